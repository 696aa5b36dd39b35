// The lock module: the one rule of liveness, the one try and the one wait,
// the check that a name still leads to a held file, and the one reader of
// process ids.
#include "fileops/lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unprivileged.h"

namespace orvo::fileops {
namespace {

using namespace std::chrono_literals;

class LockModuleTest : public test_support::TempDirTest {
 protected:
  LockModuleTest() : TempDirTest("orvo-lock-module") {}
  File Open(const std::string& path) {
    auto f = File::Open(path, O_RDONLY | O_CREAT, 0600);
    EXPECT_TRUE(f) << path;
    return f ? std::move(*f) : File();
  }
};

// Every reader of a process id the tool reads back reads it here, each by
// how it was written.
TEST(ReadPidTest, EachWritingHasItsOwnRule) {
  struct Case {
    const char* text;
    PidText how;
    std::optional<pid_t> want;
  } cases[] = {
      {"4242", PidText::kInName, 4242},
      {"4194304", PidText::kInName, 4194304},  // the kernel's largest
      {"4194305", PidText::kInName, std::nullopt},
      {"04242", PidText::kInName, std::nullopt},
      {"0", PidText::kInName, std::nullopt},
      {"+42", PidText::kInName, std::nullopt},
      {"", PidText::kInName, std::nullopt},
      {"4242\n", PidText::kAloneInFile, 4242},
      {"4242 \n\n", PidText::kAloneInFile, 4242},
      {"004242", PidText::kAloneInFile, 4242},
      {"2147483647", PidText::kAloneInFile, 2147483647},
      {"2147483648", PidText::kAloneInFile, std::nullopt},
      {"0\n", PidText::kAloneInFile, std::nullopt},
      {" 4242", PidText::kAloneInFile, std::nullopt},
      {"orvo-lock 1\n4242\n", PidText::kAloneInFile, std::nullopt},
      {"4242", PidText::kWholeText, 4242},
      {"+4242", PidText::kWholeText, 4242},
      {"-5", PidText::kWholeText, -5},
      {"0", PidText::kWholeText, 0},
      {"-2147483648", PidText::kWholeText, -2147483648},
      {"4242\n", PidText::kWholeText, std::nullopt},  // nothing is trimmed
      {"+", PidText::kWholeText, std::nullopt},
      {"+-5", PidText::kWholeText, std::nullopt},
      {"x", PidText::kWholeText, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadPid(c.text, c.how), c.want)
        << '"' << c.text << "\" read as " << static_cast<int>(c.how);
  }
}

// One rule for the whole tool: a process exists when signal 0 reaches it
// or is refused (another user's answers EPERM); an id that names no single
// process never exists.
TEST(ProcessExistsTest, AnotherUsersProcessExistsAndAGoneOneDoesNot) {
  EXPECT_TRUE(ProcessExists(::getpid()));
  EXPECT_FALSE(ProcessExists(orvo::testing::watch::GonePid()));
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  // As a user who may not signal it, init answers EPERM.
  const auto run = test_support::RunUnprivileged(
      [] { return std::string(ProcessExists(1) ? "exists" : "gone"); });
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result, "exists");
}

// The one try: the lock is taken, or refused while another open file of it
// holds it, and a shared one is shared.
TEST_F(LockModuleTest, TakeIfFreeTakesOnlyAFreeLock) {
  File other = Open(P("f"));
  ASSERT_EQ(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
  File mine = Open(P("f"));
  HeldLock held;
  Verdict busy = TakeIfFree(mine, LockMode::kExclusive, &held);
  EXPECT_TRUE(busy.RefusedFor(ErrHeldByALiveProcess)) << busy.Text();
  EXPECT_FALSE(held.held());
  EXPECT_TRUE(mine.is_open());  // still the caller's

  ASSERT_EQ(::flock(other.fd(), LOCK_SH | LOCK_NB), 0);
  EXPECT_TRUE(TakeIfFree(mine, LockMode::kShared, &held).holds());
  EXPECT_TRUE(held.held());
  EXPECT_EQ(held.mode(), LockMode::kShared);
  EXPECT_FALSE(mine.is_open());  // the lock's now
  EXPECT_NE(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
  held.Release();
  EXPECT_EQ(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
}

// The one wait: at once, then on the ticker while busy, at once again after
// the way was cleared, until done or the context ends; `on_busy` is said
// once.
TEST_F(LockModuleTest, WaitForLockTriesAsItIsAsked) {
  int tries = 0, said = 0;
  const Attempt answers[] = {Attempt::kAgain, Attempt::kBusy, Attempt::kBusy, Attempt::kDone};
  EXPECT_EQ(WaitForLock(
                Context::WithTimeout(10s), [&] { return answers[tries++]; }, [&] { ++said; }),
            nullptr);
  EXPECT_EQ(tries, 4);
  EXPECT_EQ(said, 1);

  Err ended = WaitForLock(Context::WithTimeout(250ms), [] { return Attempt::kBusy; });
  EXPECT_TRUE(errors::Is(ended, ErrDeadlineExceeded)) << errors::Text(ended);
  Err failed = WaitForLock(Context::WithTimeout(10s), []() -> Result<Attempt> {
    return errors::Fail(errors::New("the lock cannot be used here"));
  });
  EXPECT_EQ(errors::Text(failed), "the lock cannot be used here");
}

// TakeLock waits for the holder: on the ticker with a deadline, in the
// kernel without one; either way it has the lock once the holder lets go.
TEST_F(LockModuleTest, TakeLockWaitsForTheHolder) {
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without one");
    File other = Open(P("f"));
    ASSERT_EQ(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> waiting{false};
    std::thread release([&] {
      while (!waiting) std::this_thread::yield();
      // The waiter said it waits; it takes the lock once this goes.
      other = File();
    });
    auto held = TakeLock(Open(P("f")), LockMode::kExclusive,
                         deadline ? Context::WithTimeout(30s) : Context::Background(),
                         [&] { waiting = true; });
    release.join();
    ASSERT_TRUE(held) << errors::Text(held.error());
    EXPECT_TRUE(held->held());
  }
  File other = Open(P("f"));
  ASSERT_EQ(::flock(other.fd(), LOCK_EX | LOCK_NB), 0);
  auto timed_out = TakeLock(Open(P("f")), LockMode::kExclusive, Context::WithTimeout(250ms));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(errors::Is(timed_out.error(), ErrDeadlineExceeded));
}

// A name still leads to a held file until the file is removed or another
// takes its name.
TEST_F(LockModuleTest, StillNamedUntilTheNameLeadsElsewhere) {
  File held = Open(P("f"));
  EXPECT_TRUE(StillNamed(held, AT_FDCWD, P("f")));
  ASSERT_EQ(::rename(P("f").c_str(), P("g").c_str()), 0);
  EXPECT_FALSE(StillNamed(held, AT_FDCWD, P("f")));
  test_support::WriteText(P("f"), "another");
  EXPECT_FALSE(StillNamed(held, AT_FDCWD, P("f")));
  EXPECT_TRUE(StillNamed(held, AT_FDCWD, P("g")));
}

}  // namespace
}  // namespace orvo::fileops
