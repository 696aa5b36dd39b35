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

}  // namespace
}  // namespace orvo::testing
