#include "exec/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"
#include "tests/support/capture.h"
#include "tests/support/processes.h"
#include "tests/support/temp_home.h"

namespace orvo::exec {
namespace {

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ =
        std::make_unique<test_support::TempHome>("orvo-exec", test_support::TempHome::kRootIsHome);
    dir_ = temp_->Root();
    // The tool's main opens /dev/null on closed standard streams; do the
    // same here so descriptors opened by the tests are never 0, 1 or 2.
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
    // The tool ignores SIGPIPE; children must not inherit that.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    logging::Initialize(false, false);
    temp_.reset();
  }
  std::string P(std::string_view rel) const { return base::JoinPath(dir_, rel); }

  // Runs `fn` with the tool's standard output redirected to a file and
  // returns what arrived there.
  template <class F>
  std::string CaptureToolStdout(F fn) {
    test_support::CaptureFD capture(1);
    fn();
    return capture.Finish();
  }
  std::unique_ptr<test_support::TempHome> temp_;
  std::string dir_;
  RealCommandExecutor ex_;
};

TEST_F(ExecTest, CapturesBothStreamsAndTheExitCode) {
  Captured c = ex_.Execute("sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(c.stdout_bytes, "out\n");
  EXPECT_EQ(c.stderr_bytes, "err\n");
  auto* e = errors::As<ExitError>(c.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ExitCode(), 3);
  EXPECT_EQ(c.err->Message(), "exit status 3");
  EXPECT_EQ(ExitCodeOf(c.err), 3);

  Captured ok = ex_.Execute("true", {});
  EXPECT_EQ(ok.err, nullptr);
  EXPECT_EQ(ExitCodeOf(ok.err), 0);
}

TEST_F(ExecTest, StandardErrorCanShareStandardOutputInWriteOrder) {
  Command cmd = MakeCommand("sh", {"-c", "echo out; echo err >&2; echo more"});
  std::string both;
  cmd.std_out = Output::Buffer(&both);
  cmd.std_err = Output::SameAsStdout();
  EXPECT_EQ(exec::Run(cmd), nullptr);
  EXPECT_EQ(both, "out\nerr\nmore\n");
}

TEST_F(ExecTest, DeadlineKillsTheChildAndAPassedOneStartsNothing) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // A program that cannot start shows whether a run tried to start it: a
  // passed deadline reports itself before any start, a later one does not.
  ASSERT_EQ(fileops::WriteFile(P("plain"), "#!/bin/sh\n", 0644), nullptr);
  Command plain = MakeCommand(P("plain"), {});
  plain.deadline = Clock::now() - 1ms;
  EXPECT_TRUE(errors::Is(exec::Run(plain), fileops::ErrDeadlineExceeded));
  plain.deadline = Clock::now() + 60s;
  EXPECT_NE(errors::As<StartError>(exec::Run(plain)), nullptr);

  // A child still running at the deadline is killed: it would end with
  // status 0 after 30 s (sleep is the child itself, so nothing is left).
  Command slow = MakeCommand("sh", {"-c", "exec sleep 30"});
  slow.deadline = Clock::now() + 100ms;
  EXPECT_TRUE(errors::Is(exec::Run(slow), fileops::ErrDeadlineExceeded));
}

TEST_F(ExecTest, DeadlineEndsTheWaitForAGrandchildHoldingTheOutput) {
  using namespace std::chrono_literals;
  // The child exits at once with 4 and leaves a grandchild that holds its
  // output pipe until the test closes the grandchild's input (or 30 s have
  // passed): the run ends at the deadline with the child's own status,
  // without the grandchild's last line. The deadline must come after the child's exit; on a loaded
  // machine a short one can come first (the run then reports the deadline),
  // so it doubles until the child was quicker.
  for (auto wait = 200ms;; wait *= 2) {
    SCOPED_TRACE(wait.count());
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    Command leaves =
        MakeCommand("sh", {"-c", "exec 3<&0; (timeout 30 cat <&3 >/dev/null; echo late) & exit 4"});
    leaves.std_in = Input::Fd(input[0]);
    std::string out;
    leaves.std_out = Output::Buffer(&out);
    leaves.deadline = std::chrono::steady_clock::now() + wait;
    Err err = exec::Run(leaves);
    ::close(input[0]);
    ::close(input[1]);  // the grandchild ends
    EXPECT_EQ(out, "");
    if (errors::Is(err, fileops::ErrDeadlineExceeded) && wait < 10s) continue;
    EXPECT_EQ(ExitCodeOf(err), 4) << errors::Text(err);
    break;
  }
}

// A run ends when its program exits, also when something the program
// started in the background keeps its output pipes: what arrives in the
// moment after the exit is still read, then the pipes are closed and the
// background process is left running.
TEST_F(ExecTest, TheRunEndsWithTheProgramWhateverItLeftHoldingItsOutput) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* script;
    const char* want_tail;  // what the output ends with, after the first line
  } cases[] = {
      // The background process writes once its parent has gone (it was
      // handed to another parent), then ends: its line is not lost.
      {"a late line, then the pipe closes",
       "parent=$$; (while read -r _ _ _ up _ < /proc/self/stat; [ \"$up\" = \"$parent\" ]; do "
       "sleep 0.01; done; echo late) & echo $!; exit 3",
       "late\n"},
      // Holds standard output (and error) for 30 s.
      {"a holder that stays", "sleep 30 & echo $!; echo err >&2; exit 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    Captured run = ex_.Execute("sh", {"-c", c.script});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 15s);
    EXPECT_EQ(ExitCodeOf(run.err), 3) << errors::Text(run.err);
    const size_t newline = run.stdout_bytes.find('\n');
    ASSERT_NE(newline, std::string::npos) << run.stdout_bytes;
    const pid_t background = std::stoi(run.stdout_bytes.substr(0, newline));
    EXPECT_EQ(run.stdout_bytes.substr(newline + 1), c.want_tail);
    if (std::string(c.want_tail).empty()) {
      EXPECT_EQ(run.stderr_bytes, "err\n");
      EXPECT_FALSE(::orvo::testing::watch::ProcessGone(background))
          << "the background process was stopped";
      ::kill(background, SIGKILL);
    }
  }
}

TEST_F(ExecTest, ChildEndedBySignalReportsMinusOne) {
  Captured c = ex_.Execute("sh", {"-c", "kill -KILL $$"});
  auto* e = errors::As<ExitError>(c.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ExitCode(), -1);
  EXPECT_EQ(e->Signal(), SIGKILL);
  EXPECT_EQ(c.err->Message(), "signal: killed");
}

TEST_F(ExecTest, MissingProgramIsAStartErrorAndNothingRuns) {
  Command cmd = ex_.SetupExecCommand("orvo-no-such-program", {"x"});
  ASSERT_NE(cmd.lookup_error, nullptr);
  Captured c = ex_.ExecuteCommand(cmd);
  EXPECT_TRUE(c.stdout_bytes.empty() && c.stderr_bytes.empty());
  ASSERT_NE(errors::As<StartError>(c.err), nullptr);
  EXPECT_TRUE(errors::Is(c.err, ErrNotFound));
  EXPECT_EQ(c.err->Message(), "exec: \"orvo-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(ExitCodeOf(c.err), std::nullopt);

  // A path that exists but cannot be executed fails at start.
  ASSERT_EQ(fileops::WriteFile(P("plain"), "#!/bin/sh\n", 0644), nullptr);
  Captured d = ex_.Execute(P("plain"), {});
  ASSERT_NE(errors::As<StartError>(d.err), nullptr) << errors::Text(d.err);
}

// A program just written is busy while a child started meanwhile (by
// another thread) still holds the inherited write descriptor; the start
// waits that moment out instead of failing.
TEST_F(ExecTest, AProgramBusyForAMomentStillStarts) {
  const std::string program = P("fresh");
  int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  const std::string body = "#!/bin/sh\necho started\n";
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Holds the inherited descriptor, as a child does until its exec.
    char c;
    (void)::read(go[0], &c, 1);
    ::usleep(50 * 1000);
    ::_exit(0);
  }
  ::close(fd);
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  Captured c = ex_.Execute(program, {});
  ::close(go[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(c.err, nullptr) << errors::Text(c.err);
  EXPECT_EQ(c.stdout_bytes, "started\n");
}

TEST_F(ExecTest, LookPathSkipsRelativeEntriesAndNonExecutables) {
  ASSERT_EQ(fileops::MkdirAll(P("bin"), 0755), nullptr);
  ASSERT_EQ(fileops::MkdirAll(P("other/tool"), 0755), nullptr);  // a directory of that name
  ASSERT_EQ(fileops::WriteFile(P("bin/tool"), "#!/bin/sh\n", 0755), nullptr);
  ASSERT_EQ(fileops::MkdirAll(P("noexec"), 0755), nullptr);
  ASSERT_EQ(fileops::WriteFile(P("noexec/tool"), "", 0644), nullptr);

  std::string list = P("other") + ":" + P("noexec") + "::bin:" + P("bin");
  EXPECT_EQ(LookPath("tool", list).value_or(""), P("bin/tool"));
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // Only the relative entry "bin" would find it: not taken.
  EXPECT_FALSE(LookPath("tool", "bin:."));
  EXPECT_EQ(LookPath("./bin/tool", "").value_or(""), "./bin/tool");
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(ExecTest, ChildStandardInputIsTheNullDeviceUnlessGiven) {
  // cat would wait for input forever if it inherited a terminal or pipe.
  Captured c = ex_.Execute("cat", {});
  EXPECT_EQ(c.err, nullptr);
  EXPECT_EQ(c.stdout_bytes, "");

  // Large input and output at once must not deadlock.
  std::string big(3 << 20, 'x');
  for (size_t i = 996; i < big.size(); i += 997) big[i] = '\n';
  Command cmd = ex_.SetupExecCommand("cat", {});
  cmd.std_in = Input::Data(big);
  Captured d = ex_.ExecuteCommand(cmd);
  EXPECT_EQ(d.err, nullptr);
  EXPECT_EQ(d.stdout_bytes.size(), big.size());
  EXPECT_TRUE(d.stdout_bytes == big);

  // A child that stops reading its input does not hurt the tool.
  Command head = ex_.SetupExecCommand("head", {"-c", "1"});
  head.std_in = Input::Data(big);
  Captured h = ex_.ExecuteCommand(head);
  EXPECT_EQ(h.err, nullptr);
  EXPECT_EQ(h.stdout_bytes, "x");
}

TEST_F(ExecTest, ReplacedEnvironmentAndDirectoryAreUsedExactly) {
  Command cmd = ex_.SetupExecCommand("env", {});
  cmd.env = std::vector<std::string>{"ONLY=this"};
  Captured c = ex_.ExecuteCommand(cmd);
  EXPECT_EQ(c.err, nullptr);
  EXPECT_EQ(c.stdout_bytes, "ONLY=this\n");

  Command pwd = ex_.SetupExecCommand("pwd", {});
  pwd.dir = dir_;
  EXPECT_EQ(ex_.ExecuteCommand(pwd).stdout_bytes, dir_ + "\n");

  // Arguments reach the child unchanged, no shell in between.
  Captured args = ex_.Execute("printf", {"%s|", "a b", "$HOME", "*", ""});
  EXPECT_EQ(args.stdout_bytes, "a b|$HOME|*||");
}

TEST_F(ExecTest, ChildGetsDefaultSigpipeAndNoLeakedDescriptors) {
  Captured c = ex_.Execute("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ASSERT_EQ(c.err, nullptr);
  // SIGPIPE is signal 13: bit 12 of the mask, i.e. 0x1000.
  for (const auto& line : base::Split(c.stdout_bytes, "\n")) {
    if (line.empty()) continue;
    unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x1000ULL, 0u) << line;
    if (line.starts_with("SigBlk")) {
      EXPECT_EQ(mask, 0u);
    }
  }

  auto f = fileops::File::Open(P("mine"), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(f);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(f->fd());
  Captured leak = ex_.Execute("sh", {"-c", probe});
  EXPECT_EQ(ExitCodeOf(leak.err), 1) << "descriptor leaked into the child";
}

TEST_F(ExecTest, StreamsGoToSinksAndDescriptors) {
  std::string out, err;
  Err e = ex_.ExecuteWithStream(Output::Buffer(&out),
                                Output::ToSink([&](std::string_view s) { err.append(s); }), "sh",
                                {"-c", "echo one; echo two >&2"});
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(out, "one\n");
  EXPECT_EQ(err, "two\n");

  // Swapped descriptors: each stream must land in its own file.
  auto a = fileops::File::Open(P("a"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto b = fileops::File::Open(P("b"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(a && b);
  e = ex_.ExecuteWithStream(Output::Fd(a->fd()), Output::Fd(b->fd()), "sh",
                            {"-c", "echo to-a; echo to-b >&2"});
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(fileops::ReadFile(P("a")).value_or(""), "to-a\n");
  EXPECT_EQ(fileops::ReadFile(P("b")).value_or(""), "to-b\n");
}

TEST_F(ExecTest, LoggedExecuteKeepsChildOutputOffStdoutInJsonMode) {
  struct Case {
    bool json;
    std::string want_stdout;
  } cases[] = {{false, "child says hi\n"}, {true, ""}};
  for (const auto& c : cases) {
    logging::Initialize(c.json, false);
    CapturedStderr r;
    std::string seen = CaptureToolStdout([&] {
      r = ex_.LoggedExecute("sh", {"-c", "echo child says hi; echo problem >&2; exit 4"});
    });
    EXPECT_EQ(seen, c.want_stdout) << "json=" << c.json;
    EXPECT_EQ(r.stderr_bytes, "problem\n");
    EXPECT_EQ(ExitCodeOf(r.err), 4);
  }
}

TEST_F(ExecTest, DetachedChildHasItsOwnGroupNullStreamsAndNoExtraDescriptors) {
  int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(inheritable, 3);
  std::string marker = P("report");
  std::string script =
      "r=\"$1\"; "
      "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo in-null >> \"$r\"; "
      "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && echo out-null >> \"$r\"; "
      "[ -e /proc/$$/fd/" +
      std::to_string(inheritable) +
      " ] || echo closed >> \"$r\"; "
      "echo done >> \"$r\"";
  Command cmd = MakeCommand("sh", {"-c", script, "sh", marker});
  auto pid = StartDetached(cmd);
  ::close(inheritable);
  ASSERT_TRUE(pid) << errors::Text(pid.error());
  // It is our child until it ends, so its group is visible while it runs or
  // as a zombie.
  pid_t pgid = ::getpgid(*pid);
  if (pgid >= 0) {
    EXPECT_EQ(pgid, *pid);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(fileops::ReadFile(marker).value_or(""), "in-null\nout-null\nclosed\ndone\n");
}

TEST_F(ExecTest, ParallelCallsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string want = std::to_string(t * 100 + i);
        Captured c = DefaultCommandExecutor().Execute("echo", {want});
        if (c.err || c.stdout_bytes != want + "\n") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

using ::orvo::testing::watch::ProcessGone;

// Gives up the controlling terminal, so that children run as they do away
// from one (CI, a background job) even when the tests are started from a
// terminal. A process that leads no session just loses it.
void LeaveTheTerminal() {
  if (::getsid(0) == ::getpid()) return;
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::ioctl(fd, TIOCNOTTY);
  ::close(fd);
}

// Away from a terminal, during long work an interrupt stops the child and
// what it started (its process group), whether the child's output is
// captured or not; once the run is interrupted nothing new starts. Outside
// long work the mark does not matter to children.
TEST_F(ExecTest, InterruptStopsTheChildWithItsGroupDuringLongWork) {
  LeaveTheTerminal();
  struct Case {
    const char* name;
    bool captured;
  } cases[] = {{"captured output", true}, {"no pipes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fileops::ResetInterruptForTesting();
    const std::string fifo = P(std::string("ready-") + (c.captured ? "c" : "n"));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string script = "sleep 600 & echo $! > '" + fifo + "'; wait";
    pid_t sleeper = 0;
    Err err;
    {
      fileops::InterruptScope scope;
      // Marks the interrupt once the child's own child runs.
      std::thread signaller([&] {
        std::ifstream ready(fifo);
        ready >> sleeper;
        fileops::SimulateInterruptForTesting(SIGTERM);
      });
      const auto started = std::chrono::steady_clock::now();
      err = c.captured
                ? ex_.Execute("sh", {"-c", script}).err
                : ex_.ExecuteWithStream(Output::Null(), Output::Null(), "sh", {"-c", script});
      signaller.join();
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
      EXPECT_TRUE(errors::Is(err, fileops::ErrInterrupted)) << errors::Text(err);
      ASSERT_GT(sleeper, 0);
      for (int i = 0; i < 500 && !ProcessGone(sleeper); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(ProcessGone(sleeper));

      Captured late = ex_.Execute("sh", {"-c", "touch '" + P("late") + "'"});
      EXPECT_TRUE(errors::Is(late.err, fileops::ErrInterrupted));
      EXPECT_FALSE(fileops::PathExists(P("late")));
    }
    Captured after = ex_.Execute("sh", {"-c", "echo ok"});
    EXPECT_EQ(after.err, nullptr);
    EXPECT_EQ(after.stdout_bytes, "ok\n");
  }
  fileops::ResetInterruptForTesting();
}

}  // namespace
}  // namespace orvo::exec
