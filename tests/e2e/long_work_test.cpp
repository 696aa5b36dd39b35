// Long work under signals, kills and hostile sizes, through the built binary
// against the fake repository server: SIGINT, SIGTERM and SIGHUP end an
// install through its failure path (temporary files removed, rollback, the
// progress bar line ended, exit status 128 + the signal), what a SIGKILL
// leaves behind is removed by the next run that works in the same place, and
// a download stops once it passes the size its server announced.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "component_e2e.h"
#include "pty_session.h"
#include "tests/support/processes.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::Fault;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using test_support::kTelemetryScript;
constexpr const char* kSdkLink = "/dl/tpx-default-prod-local/TavrinSDK/";
constexpr const char* kAppLink = "/dl/tpx-default-prod-local/app/";

using watch::GonePid;
using watch::ProcessGone;

class LongWorkE2ETest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = kTelemetryScript});
    server_.AddRelease("TavrinSDK", "main", "1.2.3",
                       {.bytes = fixtures::SdkInstallerScript("1.2.3")});
    server_.AddRelease("app", "main", "1.0.0", {.bytes = AppPackage()});
    server_.AddCatalogComponent({.package = "app", .description = "the app"});
    WriteConfig(json::object());
  }

  // A gzip tar archive with app-1.0.0/bin/app.
  std::string AppPackage() {
    home_.WriteFile("pkg/app-1.0.0/bin/app", "#!/bin/sh\necho app\n", 0755);
    const std::string out = home_.At("pkg.tar.gz").string();
    EXPECT_EQ(fixtures::RunProgram({"tar", "-czf", out, "-C", home_.At("pkg").string(), "."}), 0);
    std::string bytes = home_.ReadFile("pkg.tar.gz");
    fs::remove_all(home_.At("pkg"));
    fs::remove(out);
    return bytes;
  }

  RunOptions Options(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env["SKIP_OVD_INSTALL"] = "true";
    return o;
  }
  std::map<std::string, std::string> Environment() {
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["ORVO_API_URL"] = server_.BaseURL();
    env["SKIP_OVD_INSTALL"] = "true";
    return env;
  }

  // Runs the binary; once `ready` returns (on another thread), sends `sig`.
  RunResult RunAndSignal(RunOptions o, std::function<void()> ready, int sig,
                         pid_t* tool_pid = nullptr) {
    std::promise<pid_t> started;
    std::thread signaller([&, pid = started.get_future()]() mutable {
      const pid_t tool = pid.get();
      if (tool <= 0) return;
      ready();
      ::kill(tool, sig);
    });
    bool ran = false;
    o.on_started = [&](pid_t pid) {
      ran = true;
      if (tool_pid) *tool_pid = pid;
      started.set_value(pid);
    };
    RunResult r = Orvo(std::move(o));
    if (!ran) started.set_value(-1);
    signaller.join();
    return r;
  }
  std::function<void()> Requested(const std::string& path) {
    return [this, path] {
      EXPECT_TRUE(server_.WaitForRequest(path, std::chrono::seconds(60))) << path;
    };
  }

  // Staging and temporary entries in the temporary directory and the
  // install tree.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.Path())) {
      const std::string name = e.path().filename().string();
      for (const char* prefix : {"tavrin-install-", "orvo-install-", ".orvo-extract-"}) {
        if (name.rfind(prefix, 0) == 0) out.push_back(fs::relative(e.path(), home_.Path()));
      }
    }
    return out;
  }
  bool Registered(const std::string& component) const {
    if (!home_.Exists("orvo/sdk/components.json")) return false;
    json reg = json::parse(home_.ReadFile("orvo/sdk/components.json"));
    return reg["installedComponents"].contains(component);
  }
};

// At a terminal: the bar line is ended before the error, the partial
// download and its directory are gone, nothing is recorded.
TEST_F(LongWorkE2ETest, SignalDuringTheSdkDownloadEndsThroughTheFailurePath) {
  server_.AddFault(Fault::StallBody(kSdkLink, 10, 120000));
  struct Case {
    int sig;
    int code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    auto s = PtySession::StartProgram(binary_, {"sdk", "install", "1.2.3"}, Environment(),
                                      home_.Path().string());
    ASSERT_TRUE(s->WaitForText("Downloading Orvo SDK (main@1.2.3): [")) << s->Output();
    s->Signal(c.sig);
    PtyExit exit = s->Wait();
    EXPECT_EQ(exit.term_signal, 0) << s->Output();
    EXPECT_EQ(exit.exit_code, c.code) << s->Output();
    bool failed_line = false;
    for (const auto& line : s->Screen().Lines()) {
      EXPECT_FALSE(line.find("[") != std::string::npos &&
                   line.find("Installation failed") != std::string::npos)
          << "error text on the bar's line: " << line;
      failed_line = failed_line || line.rfind("Installation failed: Orvo SDK", 0) == 0;
    }
    EXPECT_TRUE(failed_line) << s->Output();
    EXPECT_THAT(s->Output(), HasSubstr("interrupted"));
    EXPECT_THAT(Leftovers(), IsEmpty());
    EXPECT_FALSE(fs::exists(sdk_ / "orvo-sdk" / "main" / "1.2.3"));
    EXPECT_FALSE(Registered("orvo-sdk"));
  }
}

// The installer is stopped with everything it started, and what it put
// into the install tree is removed.
TEST_F(LongWorkE2ETest, SignalDuringTheInstallerStepStopsItAndRemovesItsFiles) {
  const fs::path ready = home_.At("ready");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  fixtures::InstallerOptions waits;
  waits.extra_commands = "sleep 600 & echo $! > '" + ready.string() + "'; wait";
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", waits)});
  pid_t sleeper = 0;
  RunResult r = RunAndSignal(
      Options({"sdk", "install", "1.2.3"}),
      [&] {
        std::ifstream in(ready);
        in >> sleeper;
      },
      SIGTERM);
  EXPECT_EQ(r.exit_code, 143) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Installation failed: Orvo SDK"));
  ASSERT_GT(sleeper, 0);
  for (int i = 0; i < 500 && !ProcessGone(sleeper); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ProcessGone(sleeper)) << "the installer's own child still runs";
  EXPECT_FALSE(fs::exists(sdk_ / "orvo-sdk" / "main" / "1.2.3"));
  EXPECT_THAT(Leftovers(), IsEmpty());
  EXPECT_FALSE(Registered("orvo-sdk"));
}

// An interrupted install says it was interrupted, whichever step the signal
// met, and gives none of the advice of a failed one: nothing is wrong with
// the file permissions or the disk space.
TEST_F(LongWorkE2ETest, AnInterruptedInstallSaysSoWithoutTheAdviceOfAFailure) {
  const fs::path ready = home_.At("ready");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  fixtures::InstallerOptions waits;
  waits.extra_commands = "echo started > '" + ready.string() + "'; sleep 600";
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", waits)});
  struct Case {
    const char* name;
    std::function<void()> before;  // the run
    std::function<void()> ready;   // for the signal
  } cases[] = {
      {"in the installer step", [] {},
       [&] {
         std::string line;
         std::ifstream(ready) >> line;
       }},
      {"in the download", [&] { server_.AddFault(Fault::StallBody(kSdkLink, 10, 120000)); },
       Requested(kSdkLink)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    c.before();
    RunResult r = RunAndSignal(Options({"sdk", "install", "1.2.3"}), c.ready, SIGINT);
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Installation failed: Orvo SDK")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("The installation was interrupted.")) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("file permissions"))) << r.out;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("disk space"))) << r.out;
    EXPECT_FALSE(Registered("orvo-sdk"));
  }
}

// Run from a terminal, the installer may ask there (a password, say): it
// shares the tool's foreground job, so reading the terminal does not stop
// it. A Ctrl-C typed while it waits there ends the install through its
// failure path.
TEST_F(LongWorkE2ETest, InstallerAtTheTerminalCanReadItAndCtrlCStopsIt) {
  const fs::path answer = home_.At("answer");
  fixtures::InstallerOptions asks;
  asks.extra_commands =
      "printf 'Password: ' > /dev/tty; read -r secret < /dev/tty; printf '%s' \"$secret\" > '" +
      answer.string() + "'";
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", asks)});
  struct Case {
    const char* name;
    const char* typed;
    int code;
  } cases[] = {{"answered", "hunter2\n", 0}, {"Ctrl-C", "\x03", 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sdk_);
    fs::remove(answer);
    auto s = PtySession::StartProgram(binary_, {"sdk", "install", "1.2.3"}, Environment(),
                                      home_.Path().string());
    ASSERT_TRUE(s->WaitForText("Password:")) << s->Output();
    s->Type(c.typed);
    PtyExit exit = s->Wait();
    EXPECT_FALSE(exit.timed_out) << "the installer was stopped at the terminal: " << s->Output();
    EXPECT_EQ(exit.exit_code, c.code) << s->Output();
    EXPECT_THAT(Leftovers(), IsEmpty());
    if (c.code == 0) {
      EXPECT_EQ(home_.ReadFile("answer"), "hunter2");
      EXPECT_TRUE(Registered("orvo-sdk"));
    } else {
      EXPECT_THAT(s->Output(), HasSubstr("interrupted"));
      EXPECT_FALSE(fs::exists(answer));
      EXPECT_FALSE(fs::exists(sdk_ / "orvo-sdk" / "main" / "1.2.3"));
      EXPECT_FALSE(Registered("orvo-sdk"));
    }
  }
}

// At a terminal the installer shares the tool's foreground group, and an
// interrupt still stops everything it started before the rollback: a child
// that ignores every end signal, and one left behind when the installer
// itself ends; nothing writes into the version's place afterwards. Ctrl-C
// interrupts also when the installer ignores it.
TEST_F(LongWorkE2ETest, AtTheTerminalNothingTheInstallerStartedOutlivesTheRollback) {
  const fs::path pids = home_.At("pids");
  fixtures::InstallerOptions leaves;
  leaves.extra_commands =
      "trap '' INT\n"
      "( trap '' INT TERM HUP; while :; do mkdir -p \"$dest/late\" && : > \"$dest/late/file\"; "
      "sleep 0.05; done ) </dev/null >/dev/null 2>&1 &\n"
      "echo $! > '" +
      pids.string() +
      "'\n"
      "sleep 600 </dev/null >/dev/null 2>&1 &\n"
      "echo $! >> '" +
      pids.string() +
      "'\n"
      "printf 'Working\\n' > /dev/tty\n"
      "wait";
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", leaves)});
  struct Case {
    const char* name;
    std::function<void(PtySession&)> interrupt;
    int code;
  } cases[] = {
      {"Ctrl-C", [](PtySession& s) { s.Type("\x03"); }, 130},
      {"SIGTERM", [](PtySession& s) { s.Signal(SIGTERM); }, 143},
      {"SIGHUP", [](PtySession& s) { s.Signal(SIGHUP); }, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sdk_);
    fs::remove(pids);
    auto s = PtySession::StartProgram(binary_, {"sdk", "install", "1.2.3"}, Environment(),
                                      home_.Path().string());
    ASSERT_TRUE(s->WaitForText("Working")) << s->Output();
    c.interrupt(*s);
    PtyExit exit = s->Wait();
    EXPECT_EQ(exit.exit_code, c.code) << s->Output();
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t p; in >> p;) started.push_back(p);
    ASSERT_EQ(started.size(), 2u);
    for (pid_t p : started) {
      EXPECT_TRUE(ProcessGone(p)) << "pid " << p << " outlived the tool";
      ::kill(p, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(sdk_ / "orvo-sdk" / "main" / "1.2.3"));
    EXPECT_FALSE(Registered("orvo-sdk"));
  }
}

// Once the work is committed (the registry records the install; config.json
// names the moved directory) a signal no longer changes the outcome: the
// run reports its success and exits 0, so the status and the printed
// result agree. config.json's lock file, held here, keeps each run waiting
// at the commit (the setup) or just after it (the install's activation)
// until the signal has arrived.
TEST_F(LongWorkE2ETest, AnInterruptAfterTheCommitLeavesTheResultStanding) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const fs::path moved = home_.At("moved");
  fs::create_directories(moved);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path watch;
    std::function<bool()> committed;
  } cases[] = {
      {"component install",
       {"component", "install", "app", "1.0.0", "-y", "--json"},
       sdk_,
       [&] { return Registered("app"); }},
      {"setup",
       {"sdk", "config", "setup", "--component-path", moved.string(), "--json"},
       moved,
       [&] { return fs::exists(moved / "components.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.WriteFile("orvo/config.json.lock", "1");
    std::promise<pid_t> started;
    std::thread signaller([&, pid = started.get_future()]() mutable {
      const pid_t tool = pid.get();
      EXPECT_TRUE(watch::WaitInDir(c.watch, c.committed));
      ::kill(tool, SIGINT);
      fs::remove(home_.At("orvo/config.json.lock"));
    });
    RunOptions o = Options(c.args);
    o.on_started = [&](pid_t pid) { started.set_value(pid); };
    RunResult r = Orvo(std::move(o));
    signaller.join();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(json::parse(r.out)["status"], "success") << r.out;
  }
  EXPECT_EQ(json::parse(home_.ReadFile("orvo/config.json"))["sdkPath"], moved.string());
  EXPECT_TRUE(fs::exists(moved / "app/main/1.0.0/bin/app"));
}

// Both component roads that download: the named install and the exact
// install of the requirements file.
TEST_F(LongWorkE2ETest, SignalDuringAComponentDownloadRemovesTheTemporaryFile) {
  server_.AddFault(Fault::StallBody(kAppLink, 10, 120000));
  home_.WriteFile("proj/orvo-sdk-requirements.json",
                  json{{"orvoSdkVersion", "1.2.3"}, {"components", {{"app", "1.0.0"}}}}.dump());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
  } cases[] = {
      {"named", {"component", "install", "app", "1.0.0"}, ""},
      {"requirements file", {"component", "install"}, home_.At("proj").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    RunOptions o = Options(c.args);
    o.cwd = c.cwd;
    RunResult r = RunAndSignal(o, Requested(kAppLink), SIGINT);
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("interrupted"));
    EXPECT_THAT(Leftovers(), IsEmpty());
    EXPECT_FALSE(fs::exists(sdk_ / "app"));
    EXPECT_FALSE(Registered("app"));
  }
}

// A temporary goes at the end of its run only while its name still leads to
// what the run made: what was put under that name while the download ran
// (a file of someone else's for the component's package, a link to a folder
// for the SDK's directory) stays, and so does the run's own entry, moved
// away meanwhile.
TEST_F(LongWorkE2ETest, ATemporarySwappedForAnotherEntryStaysWhenTheRunEnds) {
  server_.AddFault(Fault::StallBody(kSdkLink, 10, 120000));
  server_.AddFault(Fault::StallBody(kAppLink, 10, 120000));
  home_.WriteFile("theirs/keep", "theirs");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* link;
    std::string prefix;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"the component's package file",
       {"component", "install", "app", "1.0.0"},
       kAppLink,
       "orvo-install-app-1.0.0-",
       [&](const fs::path& at) {
         home_.WriteFile(fs::relative(at, home_.Path()).string(), "theirs");
       }},
      {"the SDK's download directory",
       {"sdk", "install", "1.2.3"},
       kSdkLink,
       "tavrin-install-",
       [&](const fs::path& at) { fs::create_directory_symlink(home_.At("theirs"), at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    fs::path made;
    RunResult r = RunAndSignal(
        Options(c.args),
        [&] {
          Requested(c.link)();
          for (const auto& e : fs::directory_iterator(home_.Path())) {
            if (e.path().filename().string().rfind(c.prefix, 0) == 0) made = e.path();
          }
          ASSERT_FALSE(made.empty());
          fs::rename(made, home_.At("mine"));
          c.plant(made);
        },
        SIGINT);
    EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(fs::exists(fs::symlink_status(made))) << "what was swapped in went";
    if (fs::is_symlink(made)) {
      EXPECT_EQ(home_.ReadFile("theirs/keep"), "theirs");
    }
    if (fs::is_regular_file(fs::symlink_status(made))) {
      EXPECT_EQ(home_.ReadFile(fs::relative(made, home_.Path()).string()), "theirs");
    }
    EXPECT_TRUE(fs::exists(home_.At("mine")));
    fs::remove_all(home_.At("mine"));
    fs::remove(made);
  }
}

// A SIGKILL skips every clean-up; the next run in the same place removes
// what it left.
TEST_F(LongWorkE2ETest, KilledRunsLeftoversAreRemovedByTheNextRun) {
  server_.AddFault(Fault::StallBody(kSdkLink, 10, 120000, 1));
  pid_t pid = 0;
  RunResult killed =
      RunAndSignal(Options({"sdk", "install", "1.2.3"}), Requested(kSdkLink), SIGKILL, &pid);
  EXPECT_EQ(killed.term_signal, SIGKILL);
  // The partial download in the killed run's own directory.
  ASSERT_EQ(Leftovers().size(), 1u);
  EXPECT_EQ(Leftovers()[0].rfind("tavrin-install-" + std::to_string(pid) + "-", 0), 0u)
      << Leftovers()[0];

  RunResult again = Orvo(Options({"sdk", "install", "1.2.3"}));
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_THAT(Leftovers(), IsEmpty());
}

// Only the leftovers of runs that are gone go: entries of the exact shape
// the tool makes that no live run holds. A live run's entries (held by its
// lock, whatever id their name carries: a run in another pid namespace
// shows an id this one cannot see) and names that merely look alike stay,
// byte for byte, in every place where staging entries live.
TEST_F(LongWorkE2ETest, OnlyLeftoversOfRunsThatAreGoneAreRemoved) {
  const std::string gone = std::to_string(GonePid());
  const std::string r = "0123456789abcdef";
  const std::string beside = "orvo/sdk/app/main/";
  struct Entry {
    std::string top;  // the entry a run would make, or a user's look-alike
    bool removed;
    bool held = false;  // a live run holds it
  } entries[] = {
      {"tavrin-install-" + gone + "-" + r, true},
      {"tavrin-install-" + gone + "-1111111111111111", false, true},
      {"tavrin-install-" + gone + "-1", false},
      {"tavrin-install-2024-notes", false},
      {"orvo-install-" + gone + "-" + r + ".tar.gz", true},
      {"orvo-install-app-1.0.0-" + gone + "-" + r + ".tar.gz", true},
      {"orvo-install-app-1.0.0-" + gone + "-2222222222222222.tar.gz", false, true},
      {"orvo-install-2023-12.tar.gz", false},
      {"orvo-install-" + gone + "-AbC123.tar.gz", false},
      {beside + ".orvo-extract-" + gone + "-" + r, true},
      {beside + ".orvo-extract-" + gone + "-3333333333333333", false, true},
      {beside + ".orvo-extract-" + gone + "-6", false},
  };
  std::vector<int> locks;
  for (const auto& e : entries) {
    const bool file = e.top.ends_with(".tar.gz");
    home_.WriteFile(file ? e.top : e.top + "/bin/app", "left " + e.top);
    if (!e.held) continue;
    int fd = ::open(home_.At(e.top).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << e.top;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0) << e.top;
    locks.push_back(fd);
  }

  RunResult sdk = Orvo(Options({"sdk", "install", "1.2.3"}));
  ASSERT_EQ(sdk.exit_code, 0) << sdk.out << sdk.err;
  RunResult app = Orvo(Options({"component", "install", "app", "1.0.0"}));
  ASSERT_EQ(app.exit_code, 0) << app.out << app.err;
  for (const auto& e : entries) {
    EXPECT_EQ(home_.Exists(e.top), !e.removed) << e.top;
    if (e.removed) continue;
    const bool file = e.top.ends_with(".tar.gz");
    EXPECT_EQ(home_.ReadFile(file ? e.top : e.top + "/bin/app"), "left " + e.top) << e.top;
  }
  for (int fd : locks) ::close(fd);
}

// A run in a pid namespace of its own (a container sharing the temporary
// directory) sees no process with the id in a live host run's file name;
// the host run's lock still tells it that the file is in use.
TEST_F(LongWorkE2ETest, ARunInAnotherPidNamespaceLeavesALiveRunsFiles) {
  if (fixtures::RunProgram({"unshare", "--pid", "--fork", "true"}) != 0) {
    GTEST_SKIP() << "no pid namespaces here";
  }
  const std::string me = std::to_string(::getpid());
  const std::string live = "orvo-install-app-1.0.0-" + me + "-0123456789abcdef.tar.gz";
  home_.WriteFile(live, "being written");
  int fd = ::open(home_.At(live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  RunOptions o = Options({"--pid", "--fork", binary_, "component", "install", "app", "1.0.0"});
  o.cwd = home_.Path().string();
  RunResult r = RunProgram("/usr/bin/unshare", o, Environment());
  ::close(fd);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(home_.ReadFile(live), "being written");
}

// A body that never ends, where the server announced 126 bytes: the
// download stops with a clear error instead of filling the disk, on the SDK
// road and on the component road alike, and leaves no temporary file.
TEST_F(LongWorkE2ETest, DownloadPastTheAnnouncedSizeStops) {
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3"), .announced_size = 126});
  server_.AddRelease("app", "main", "1.0.0", {.bytes = AppPackage(), .announced_size = 126});
  server_.AddFault(Fault::Endless(kSdkLink));
  server_.AddFault(Fault::Endless(kAppLink));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"sdk", "install", "1.2.3"}, "download failed: received more than the announced 126 bytes"},
      {{"component", "install", "app", "1.0.0"},
       "download: received more than the announced 126 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    server_.ClearRequests();
    RunResult r = Orvo(Options(c.args));
    EXPECT_EQ(r.exit_code, c.args[0] == "sdk" ? 3 : 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.message));
    EXPECT_EQ(server_.RequestsMatching(c.args[0] == "sdk" ? kSdkLink : kAppLink).size(), 1u)
        << "no new request";
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
  EXPECT_FALSE(Registered("orvo-sdk"));
  EXPECT_FALSE(Registered("app"));
}

}  // namespace
}  // namespace orvo::testing
