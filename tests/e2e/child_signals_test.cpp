// Signals while a program stands in for the tool (a forwarded SDK command,
// `exec`, a plugin), through the built binary and real processes: the tool outlives
// its child and ends as the child ends. At a terminal, where Ctrl-C reaches
// the whole foreground group, the child sees each Ctrl-C once; a signal a
// process sends to the tool alone (a CI timeout, a supervisor) is passed on
// to the child once, and the tool returns the child's status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "e2e_harness.h"
#include "plugins_e2e_util.h"
#include "pty_session.h"
#include "tests/support/processes.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

using watch::ProcessGone;

class ChildSignalsTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    WriteConfig(home_, "main@1.0.0");
  }
  // The SDK's program: `traps` first, then it records its pid, marks
  // itself ready and waits until `go` exists; then `last`.
  // The same program is the plugin command `deploy` of component my-tool.
  void Sdk(const std::string& traps, const std::string& last) {
    const std::string body = traps + "\necho $$ > '" + home_.At("sdk-pid").string() + "'\n: > '" +
                             home_.At("ready").string() + "'\necho ready\nwhile [ ! -e '" +
                             home_.At("go").string() + "' ]; do sleep 0.02; done\n" + last + "\n";
    InstallFakeSdk(home_, "1.0.0", body);
    const fs::path tool = plugins::InstallComponent(home_, "my-tool", "1.0.0");
    home_.WriteScript((tool / "bin/tool").lexically_relative(home_.Path()).string(), body);
    plugins::WriteManifest(tool, R"({"name": "my-tool", "version": "1.0.0",
        "commands": [{"name": "deploy", "binary": "bin/tool"}]})");
  }
  pid_t SdkPid() const {
    std::ifstream in(home_.At("sdk-pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  void AwaitReady() const {
    for (int i = 0; i < 30000 && !fs::exists(home_.At("ready")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a script's mark, polled
  }
};

// Each Ctrl-C reaches the program once (the terminal signals the whole
// foreground group; the tool does not add its own). A program that catches
// it goes on, and its status is the tool's; one that ends of it ends the
// tool by the same signal, as a shell loop expects.
TEST_F(ChildSignalsTest, EachCtrlCReachesTheProgramOnce) {
  const std::string counted = home_.At("count").string();
  Sdk("n=0\ntrap 'n=$((n+1)); echo \"got $n\"' INT", "echo \"$n\" > '" + counted + "'\nexit 3");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build"}, std::vector<std::string>{"exec", "x"}}) {
    SCOPED_TRACE(args[0]);
    fs::remove(home_.At("go"));
    fs::remove(counted);
    auto s = PtySession::StartProgram(binary_, args, BaseEnvironment(home_), home_.Path().string());
    ASSERT_TRUE(s->WaitForText("ready")) << s->Output();
    s->Type("\x03");
    ASSERT_TRUE(s->WaitForText("got 1")) << s->Output();
    s->Type("\x03");
    ASSERT_TRUE(s->WaitForText("got 2")) << s->Output();
    home_.WriteFile("go", "");
    PtyExit exit = s->Wait();
    EXPECT_EQ(exit.term_signal, 0) << s->Output();
    EXPECT_EQ(exit.exit_code, 3) << s->Output();
    EXPECT_EQ(home_.ReadFile("count"), "2\n");
  }

  // Ended by the Ctrl-C: so is the tool.
  Sdk("", "exit 0");
  fs::remove(home_.At("go"));
  auto s =
      PtySession::StartProgram(binary_, {"build"}, BaseEnvironment(home_), home_.Path().string());
  ASSERT_TRUE(s->WaitForText("ready")) << s->Output();
  s->Type("\x03");
  PtyExit exit = s->Wait();
  EXPECT_EQ(exit.term_signal, SIGINT) << s->Output();
}

// kill -TERM (or -HUP) to the tool alone: the program gets it once, and the
// tool waits for it and returns its status; a program that ends of it ends
// the tool by that signal, and never runs on alone.
TEST_F(ChildSignalsTest, ASignalSentToTheToolIsPassedOnOnceAndItsChildsStatusReturned) {
  const std::string log = home_.At("signals").string();
  // A plugin's own status is reported as its error (status 1).
  struct Case {
    int sig;
    bool caught;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {SIGTERM, true, {"build"}, 7},     {SIGHUP, true, {"build"}, 7},
      {SIGTERM, true, {"exec", "x"}, 7}, {SIGTERM, true, {"deploy"}, 1},
      {SIGTERM, false, {"build"}, 0},    {SIGTERM, false, {"exec", "x"}, 0},
      {SIGHUP, false, {"deploy"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.caught ? ", caught, " : ", not caught, ") +
                 c.args[0]);
    fs::remove(home_.At("ready"));
    fs::remove(home_.At("go"));
    fs::remove(log);
    Sdk(c.caught ? "trap 'echo seen >> \"" + log + "\"; exit 7' TERM HUP" : "", "exit 0");
    std::promise<pid_t> started;
    std::thread signaller([&, pid = started.get_future()]() mutable {
      const pid_t tool = pid.get();
      AwaitReady();
      ::kill(tool, c.sig);
    });
    RunOptions o;
    o.args = c.args;
    o.on_started = [&](pid_t pid) { started.set_value(pid); };
    RunResult r = Run(o);
    signaller.join();
    const pid_t sdk = SdkPid();
    ASSERT_GT(sdk, 0);
    EXPECT_TRUE(ProcessGone(sdk)) << "the program runs on after the tool";
    ::kill(sdk, SIGKILL);
    if (c.caught) {
      EXPECT_EQ(r.term_signal, 0) << r.out << r.err;
      EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
      std::ifstream in(log);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(all, "seen\n") << "the program saw the signal once";
    } else {
      EXPECT_EQ(r.term_signal, c.sig) << r.out << r.err;
    }
  }
}

// A process of the program's own tree (the program itself, or one it
// started, however deep) that sends SIGINT to the whole process group
// reaches the program directly; the tool, in that group too, does not pass
// it on again. The tool is held stopped while the signal is sent, so the
// program has handled the direct copy before the tool could add its own;
// then a SIGTERM sent to the tool alone is passed on, and the program ends
// of it.
TEST_F(ChildSignalsTest, AGroupSignalFromTheProgramsOwnTreeReachesItOnce) {
  const std::string log = home_.At("signals").string();
  const std::string send = home_.At("send").string();
  const std::string done = home_.At("done").string();
  const std::string await_send = "while [ ! -e '" + send + "' ]; do sleep 0.02; done\n";
  // Signals the group once `send` exists and stays until `done` (so that
  // its parents can still be read), ignoring the signal itself.
  const std::string sender =
      home_
          .WriteScript("sender", "trap '' INT\necho $$ > '" + home_.At("sender-pid").string() +
                                     "'\n" + await_send + "kill -INT 0\nwhile [ ! -e '" + done +
                                     "' ]; do sleep 0.02; done\n")
          .string();
  struct Case {
    const char* name;
    std::string body;  // run by the program once it is ready
  } cases[] = {
      {"the program itself", await_send + "kill -INT 0\n"},
      {"a process it started", "sh '" + sender + "' &\n"},
      {"a process started by one it started", "(sh '" + sender + "'; :) &\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"ready", "send", "done", "signals", "sender-pid"})
      fs::remove(home_.At(f));
    InstallFakeSdk(home_, "1.0.0",
                   "trap 'echo int >> \"" + log + "\"' INT\ntrap 'echo term >> \"" + log +
                       "\"; exit 5' TERM\n: > '" + home_.At("ready").string() + "'\n" + c.body +
                       "while :; do sleep 0.02; done\n");
    std::promise<pid_t> started;
    auto tool_pid = started.get_future();
    RunResult r;
    std::thread run([&] {
      RunOptions o;
      o.args = {"build"};
      o.on_started = [&](pid_t pid) { started.set_value(pid); };
      r = Run(o);
    });
    const pid_t tool = tool_pid.get();
    AwaitReady();
    ASSERT_EQ(::kill(tool, SIGSTOP), 0);
    for (int i = 0; i < 30000 && !watch::ProcessStopped(tool); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the kernel's stop, polled
    EXPECT_TRUE(watch::ProcessStopped(tool));
    home_.WriteFile("send", "");
    EXPECT_TRUE(watch::WaitInDir(home_.Path(), [&] {
      return fs::exists(log) && !home_.ReadFile("signals").empty();
    })) << "the program did not get the signal";
    // Pending together, they reach the tool in signal order: SIGINT first.
    ::kill(tool, SIGTERM);
    ::kill(tool, SIGCONT);
    run.join();
    home_.WriteFile("done", "");
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_EQ(home_.ReadFile("signals"), "int\nterm\n") << r.err;
    std::ifstream in(home_.At("sender-pid"));
    pid_t p = 0;
    in >> p;
    if (p > 0 && !ProcessGone(p)) ::kill(p, SIGKILL);
  }
}

// A script without job control starts the tool in the background and sends
// it SIGTERM (`kill $!`): the tool and the script share one process group,
// and the program gets the signal, passed on by the tool.
TEST_F(ChildSignalsTest, KillOfTheToolFromAScriptWithoutJobControlReachesTheProgram) {
  const std::string log = home_.At("signals").string();
  InstallFakeSdk(home_, "1.0.0",
                 "trap 'echo term >> \"" + log + "\"; exit 5' TERM\n: > '" +
                     home_.At("ready").string() + "'\nwhile :; do sleep 0.02; done\n");
  RunOptions o;
  o.args = {"-c", "\"$ORVO\" build & tool=$!\nwhile [ ! -e '" + home_.At("ready").string() +
                      "' ]; do sleep 0.02; done\nkill $tool\nwait $tool\necho $? > '" +
                      home_.At("status").string() + "'\n"};
  o.env["ORVO"] = binary_;
  RunResult r = RunProgram("/bin/sh", o, BaseEnvironment(home_));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(home_.ReadFile("status"), "5\n") << r.out << r.err;
  EXPECT_EQ(home_.ReadFile("signals"), "term\n");
}

}  // namespace
}  // namespace orvo::testing
