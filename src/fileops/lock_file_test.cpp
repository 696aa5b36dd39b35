// The state files' lock file against holders that were killed, the lock
// files of earlier builds, a holder whose file has been replaced, a holder
// older than five minutes, a rival that judges a lock file between its
// name and its flock, another user's lock file, and what is no lock file.
#include "fileops/lock_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "errors/errors.h"
#include "fileops/context.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir_test.h"
#include "tests/support/unprivileged.h"

namespace orvo::fileops {
namespace {

using namespace std::chrono_literals;
using test_support::ReadText;

// How the lock files are made: unnamed and then linked to their name, or,
// as where a directory cannot hold an unnamed file, named first.
enum class Making { kUnnamed, kNamed };

class LockFileTest : public test_support::TempDirTest {
 protected:
  LockFileTest() : TempDirTest("orvo-lock") {}

  static std::unique_ptr<ScopedNamedLockMakingForTesting> Use(Making making) {
    if (making == Making::kUnnamed) return nullptr;
    return std::make_unique<ScopedNamedLockMakingForTesting>();
  }
  static const char* Name(Making making) {
    return making == Making::kUnnamed ? "unnamed" : "named";
  }
  // 0 when nothing is there.
  static ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static void Backdate(const std::string& path, std::chrono::seconds by) {
    const time_t then = ::time(nullptr) - by.count();
    struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static std::string Tagged(pid_t pid) { return "orvo-lock 1\n" + std::to_string(pid) + "\n"; }
  static bool TimedOut(const Err& e) { return errors::As<errors::TimeoutError>(e) != nullptr; }
  // A child process that holds the lock at `path` until it is killed; -1
  // when it could not take it.
  static pid_t StartHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t holder = ::fork();
    if (holder == 0) {
      FileLock lock(path);
      const char c = lock.Lock(Context::WithTimeout(5s)) == nullptr ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool took = holder > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    if (took) return holder;
    if (holder > 0) Kill(holder);
    return -1;
  }
  static void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// A holder killed while it holds the lock leaves its file; the next locker
// takes it at once, not after five minutes, however it was made.
TEST_F(LockFileTest, AKilledHoldersLockIsTakenAtOnce) {
  for (Making making : {Making::kUnnamed, Making::kNamed}) {
    SCOPED_TRACE(Name(making));
    auto scope = Use(making);
    const std::string path = P(std::string(Name(making)) + "/config.json.lock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      FileLock lock(path);
      const char c = lock.Lock(Context::WithTimeout(5s)) == nullptr ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(test_support::Exists(path));  // left behind

    FileLock next(path);
    ASSERT_EQ(next.Lock(Context::WithTimeout(2s)), nullptr);
    EXPECT_EQ(ReadText(path), Tagged(::getpid()));
    ASSERT_EQ(next.Unlock(), nullptr);
    EXPECT_FALSE(test_support::Exists(path));
  }
}

// An earlier build's lock file holds its process id alone and no flock: it
// is stale when that process does not exist, or once five minutes old.
TEST_F(LockFileTest, AnEarlierBuildsLockFileGoesByItsProcessAndItsAge) {
  const std::string live = std::to_string(::getpid());
  const std::string dead = std::to_string(orvo::testing::watch::GonePid());
  struct Case {
    const char* what;
    std::string content;
    std::chrono::seconds age;
    bool taken;
  } cases[] = {
      {"process gone, fresh", dead, 0s, true},
      {"process gone, with a line feed", dead + "\n", 10s, true},
      {"process running, fresh", live, 10s, false},
      {"process running, four minutes old", live, 240s, false},
      {"process running, over five minutes old", live, 301s, true},
      {"no process id yet, fresh", "", 0s, false},
      {"no process id, over five minutes old", "", 301s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = P("components.json.lock");
    test_support::WriteText(path, c.content, 0600);
    Backdate(path, c.age);
    FileLock lock(path);
    Err e = lock.Lock(Context::WithTimeout(c.taken ? 2s : 300ms));
    if (c.taken) {
      ASSERT_EQ(e, nullptr) << errors::Text(e);
      EXPECT_EQ(ReadText(path), Tagged(::getpid()));
      ASSERT_EQ(lock.Unlock(), nullptr);
    } else {
      EXPECT_TRUE(TimedOut(e)) << errors::Text(e);
      EXPECT_EQ(ReadText(path), c.content);
      ::unlink(path.c_str());
    }
  }
}

// A holder keeps its lock however long it holds it: the age of its file
// does not make it stale.
TEST_F(LockFileTest, AHolderOlderThanFiveMinutesKeepsItsLock) {
  for (Making making : {Making::kUnnamed, Making::kNamed}) {
    SCOPED_TRACE(Name(making));
    auto scope = Use(making);
    const std::string path = P(std::string(Name(making)) + "/config.json.lock");
    FileLock holder(path);
    ASSERT_EQ(holder.Lock(Context::WithTimeout(5s)), nullptr);
    const ino_t held = InodeOf(path);
    Backdate(path, 3600s);
    FileLock rival(path);
    EXPECT_TRUE(TimedOut(rival.Lock(Context::WithTimeout(300ms))));
    EXPECT_EQ(InodeOf(path), held);
    EXPECT_TRUE(holder.held());
  }
}

// A holder whose file was removed (by hand, as the time-out message offers,
// or by an earlier build that judged it by its age) and taken by another
// leaves that other's file when it unlocks.
TEST_F(LockFileTest, UnlockLeavesTheFileOfALaterHolder) {
  for (Making making : {Making::kUnnamed, Making::kNamed}) {
    SCOPED_TRACE(Name(making));
    auto scope = Use(making);
    const std::string path = P(std::string(Name(making)) + "/config.json.lock");
    FileLock first(path);
    ASSERT_EQ(first.Lock(Context::WithTimeout(5s)), nullptr);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    FileLock second(path);
    ASSERT_EQ(second.Lock(Context::WithTimeout(2s)), nullptr);
    const ino_t seconds = InodeOf(path);

    EXPECT_EQ(first.Unlock(), nullptr);
    EXPECT_FALSE(first.held());
    EXPECT_EQ(InodeOf(path), seconds);
    FileLock third(path);
    EXPECT_TRUE(TimedOut(third.Lock(Context::WithTimeout(300ms))));
    ASSERT_EQ(second.Unlock(), nullptr);
    EXPECT_FALSE(test_support::Exists(path));
  }
}

// Where the name comes before the flock, a rival that looks in between sees
// a file no process holds and takes the lock; the maker then finds that its
// name leads elsewhere and waits for the rival instead of holding too.
TEST_F(LockFileTest, ARivalBetweenTheNameAndTheFlockLeavesTheMakerWaiting) {
  const std::string path = P("config.json.lock");
  std::unique_ptr<FileLock> rival;
  Err rival_result = errors::New("the rival never ran");
  ino_t rivals = 0;
  ScopedNamedLockMakingForTesting named([&](const std::string& made) {
    if (rival) return;  // the rival's own making passes here too
    rival = std::make_unique<FileLock>(made);
    rival_result = rival->Lock(Context::WithTimeout(2s));
    rivals = InodeOf(made);
  });
  FileLock maker(path);
  Err e = maker.Lock(Context::WithTimeout(500ms));
  ASSERT_NE(rival, nullptr);
  ASSERT_EQ(rival_result, nullptr) << errors::Text(rival_result);
  EXPECT_TRUE(TimedOut(e)) << errors::Text(e);
  EXPECT_FALSE(maker.held());
  EXPECT_TRUE(rival->held());
  EXPECT_EQ(InodeOf(path), rivals);

  ASSERT_EQ(rival->Unlock(), nullptr);
  ASSERT_EQ(maker.Lock(Context::WithTimeout(2s)), nullptr);
  EXPECT_EQ(ReadText(path), Tagged(::getpid()));
}

// Root working over a home that another user owns: that user judges root's
// lock files as root would. One that a live root process holds keeps it
// waiting; one that a killed root process left (tagged, readable by all) is
// stale for it at once; an earlier build's file of root's that it cannot
// open goes by its age, and the time-out says whose the file is.
TEST_F(LockFileTest, AnotherUsersLockFileIsJudgedByItsFlockToo) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "needs root's lock files in another user's folder";
  ASSERT_NO_FATAL_FAILURE(test_support::GiveToUnprivilegedUser(dir_));
  const std::string path = P("config.json.lock");
  enum class Left { kLiveHolder, kKilledHolder, kEarlierBuild };
  struct Case {
    const char* what;
    Left left;
    std::chrono::seconds age;
    bool taken;
    const char* says;  // in the time-out
  } cases[] = {
      {"held by a live process", Left::kLiveHolder, 0s, false, "has been held for"},
      {"left by a killed holder", Left::kKilledHolder, 0s, true, ""},
      {"an earlier build's 0600 file, fresh", Left::kEarlierBuild, 0s, false,
       "; it belongs to root (uid 0) and this user cannot open it to see whether a live process "
       "holds it (remove it if no other orvo process is running)"},
      {"an earlier build's 0600 file, over five minutes old", Left::kEarlierBuild, 301s, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t holder = -1;
    if (c.left == Left::kEarlierBuild) {
      test_support::WriteText(path, std::to_string(::getpid()), 0600);
    } else {
      holder = StartHolder(path);
      ASSERT_GT(holder, 0);
      if (c.left == Left::kKilledHolder) Kill(holder);
    }
    Backdate(path, c.age);
    const ino_t before = InodeOf(path);
    const auto run = test_support::RunUnprivileged([&]() -> std::string {
      FileLock lock(path);
      Err e = lock.Lock(Context::WithTimeout(c.taken ? 5s : 300ms));
      if (e) return (TimedOut(e) ? "timed out: " : "failed: ") + errors::Text(e);
      return ReadText(path) == Tagged(::getpid()) ? "taken" : "taken, not written";
    });
    if (c.left == Left::kLiveHolder) Kill(holder);
    if (!run.ran) GTEST_SKIP() << run.why;
    if (c.taken) {
      EXPECT_EQ(run.result, "taken");
      EXPECT_FALSE(test_support::Exists(path));  // released by its taker
    } else {
      EXPECT_THAT(run.result, ::testing::StartsWith("timed out: "));
      EXPECT_THAT(run.result, ::testing::HasSubstr(c.says));
      if (c.left == Left::kLiveHolder) {
        EXPECT_THAT(run.result, ::testing::Not(::testing::HasSubstr("belongs to")));
      }
      EXPECT_EQ(InodeOf(path), before);
    }
    ::unlink(path.c_str());
  }
}

// What stands at a lock file's name and is no regular file is no lock
// anyone holds, and never becomes one: the locker names it at once, whatever
// its age, instead of waiting for it or reporting it as held, and leaves it
// where it is.
TEST_F(LockFileTest, WhatIsNoFileAtTheNameIsNamedNotWaitedFor) {
  namespace fs = std::filesystem;
  const std::string path = P("config.json.lock");
  test_support::WriteText(P("target"), "keep", 0644);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* kind;
  } cases[] = {
      {"a directory", [&] { fs::create_directory(path); }, "a directory"},
      {"a link to a file", [&] { fs::create_symlink(P("target"), path); }, "a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink(P("missing"), path); }, "a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "a named pipe (FIFO)"},
  };
  for (const Case& c : cases) {
    for (std::chrono::seconds age : {0s, 3600s}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(age.count()) + "s old");
      c.make();
      Backdate(path, age);
      const ino_t there = InodeOf(path);
      FileLock lock(path);
      Err e = lock.Lock(Context::WithTimeout(5s));
      const auto* le = errors::As<errors::LockError>(e);
      ASSERT_NE(le, nullptr) << errors::Text(e);
      EXPECT_EQ(le->path, path);
      EXPECT_EQ(le->reason, std::string("it is ") + c.kind + ", not a lock file; remove it");
      EXPECT_FALSE(lock.held());
      EXPECT_EQ(InodeOf(path), there);
      fs::remove(path);
    }
  }
  EXPECT_EQ(ReadText(P("target")), "keep");
}

}  // namespace
}  // namespace orvo::fileops
