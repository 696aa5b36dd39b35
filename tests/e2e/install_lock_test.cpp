// The installation directory's lock (~/orvo/install.lock) as the user meets
// it through the built binary: a lock file that cannot be used stops the
// writers and the setup (it never silently lets them run unexcluded), and
// programs run from the directory (a forwarded command, `exec`) hold it
// while they run, so a setup neither moves their files away nor waits
// behind what they leave running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "component_e2e.h"
#include "fake_repo_server.h"
#include "tests/support/processes.h"
#include "tests/support/telemetry_package.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class InstallLockTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    orvo::testing::WriteConfig(home_, "main@1.0.0");
  }
  RunResult Setup(const fs::path& dir) {
    return Tool({"sdk", "config", "setup", "--component-path", dir.string(), "--json"});
  }
  // The binary as Orvo runs it, as the unprivileged user while
  // `unprivileged_` is set (the home handed to that user first).
  RunResult Tool(std::vector<std::string> args) {
    if (!unprivileged_) return Orvo(std::move(args));
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    return AsUnprivileged(std::move(args));
  }
  // The binary as the unprivileged user, the home's files as they are.
  RunResult AsUnprivileged(std::vector<std::string> args,
                           const std::map<std::string, std::string>& env = {}) {
    test_support::Command command = test_support::UnprivilegedCommand(binary_, std::move(args));
    RunOptions o;
    o.args = std::move(command.args);
    o.cwd = home_.Path().string();
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.env["ORVO_API_URL"] = server_.BaseURL();
    for (const auto& [name, value] : env) o.env[name] = value;
    return RunProgram(command.program, o, BaseEnvironment(home_));
  }
  fs::path Lock() const { return home_.At("orvo/install.lock"); }
  std::string SdkPathInConfig() const {
    return json::parse(home_.ReadFile("orvo/config.json"))["sdkPath"];
  }
  // The fake SDK's program: says it runs, waits until `go` exists (or
  // returns at once without one), records where it ran from, exits 0.
  std::string WaitingSdk(const fs::path& ready, const fs::path& go) {
    return "echo \"$0\" > '" + home_.At("ran-from").string() + "'\n: > '" + ready.string() +
           "'\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nexit 0\n";
  }
  static void AwaitFile(const fs::path& p) {
    for (int i = 0; i < 30000 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a script's mark, polled
  }

  bool unprivileged_ = false;
};

// What sits at the lock's place and cannot be locked: each writer and the
// setup stop, naming the lock file and what is wrong; nothing moves and a
// link's target is neither followed nor created. A forwarded command still
// runs (without the lock). A file of mode 0 is met as a user that mode
// binds (root opens it).
TEST_F(InstallLockTest, AnUnusableLockStopsWritersAndTheSetupNamingIt) {
  InstallFakeSdk(home_, "1.0.0", "exit 7\n");
  const fs::path target = home_.At("elsewhere/target");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
    bool unprivileged = false;
  } cases[] = {
      {"a directory", [&] { fs::create_directories(Lock()); }, "it is a directory"},
      {"a link to a file",
       [&] {
         home_.WriteFile("elsewhere/target", "keep");
         fs::create_symlink(target, Lock());
       },
       "it is a symbolic link"},
      {"a dangling link", [&] { fs::create_symlink(target, Lock()); }, "it is a symbolic link"},
      {"a file this user cannot open",
       [&] {
         home_.WriteFile("orvo/install.lock", "", 0);
         ::chmod(Lock().c_str(), 0);
       },
       "permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged) {
      const std::string why = test_support::WhyNoUnprivilegedCommand();
      if (!why.empty()) GTEST_SKIP() << c.name << ": " << why;
    }
    unprivileged_ = c.unprivileged;
    fs::remove_all(Lock());
    fs::remove_all(home_.At("elsewhere"));
    c.make();
    const std::string named =
        "the installation directory lock " + Lock().string() + " cannot be used: " + c.reason;

    RunResult setup = Setup(home_.At("new"));
    EXPECT_EQ(setup.exit_code, 1) << setup.out << setup.err;
    EXPECT_THAT(setup.out, HasSubstr(named));
    EXPECT_EQ(SdkPathInConfig(), home_.At("orvo/sdk").string());
    EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.0.0/bin/orvo")));
    EXPECT_FALSE(fs::exists(home_.At("new/orvo-sdk")));

    RunResult uninstall = Tool({"sdk", "uninstall", "1.0.0", "--json"});
    EXPECT_EQ(uninstall.exit_code, 1) << uninstall.out << uninstall.err;
    EXPECT_THAT(uninstall.out, HasSubstr(named));
    EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.0.0/bin/orvo")));

    RunResult install = Tool({"component", "install", "tools", "1.0.0", "-y", "--json"});
    EXPECT_EQ(install.exit_code, 1) << install.out << install.err;
    EXPECT_THAT(install.out, HasSubstr(named));

    if (fs::is_symlink(Lock())) {
      EXPECT_EQ(fs::exists(target), std::string(c.name) == "a link to a file");
      if (fs::exists(target)) {
        EXPECT_EQ(home_.ReadFile("elsewhere/target"), "keep");
      }
    }
    // The forwarded command runs without the lock.
    RunResult build = Tool({"build"});
    EXPECT_EQ(build.exit_code, 7) << build.out << build.err;
  }
}

// Root working in a home that another user owns (a container run as root
// over a mounted home) makes the install lock, gives it that user and
// leaves it: that user's install takes the same lock and succeeds. While
// root's setup holds it, the user's install waits, naming that run, and
// goes on once the setup has ended. The file stays the one root made all
// along (never removed or replaced).
TEST_F(InstallLockTest, RootsLockInAUsersHomeExcludesThatUserOnlyWhileHeld) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "root's lock in another user's home takes root";
  const std::string why = test_support::WhyNoUnprivilegedCommand();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const char* v : {"1.2.3", "1.2.4"}) {
    server_.AddRelease("TavrinSDK", "main", v, {.bytes = fixtures::SdkInstallerScript(v)});
  }
  server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
  const fs::path dest = home_.At("moved");
  fs::create_directories(dest);
  // The home's state is its owner's: root's runs replace those files
  // keeping their owner.
  WriteRegistry(json::object());
  fs::create_directories(home_.At("orvo/logs"));
  test_support::GiveToUnprivilegedUser(home_.Path().string());
  // As the home's owner, leaving the files as they are (Tool hands the
  // whole home over again, root's lock included).
  auto as_owner = [&](std::vector<std::string> args) {
    return AsUnprivileged(std::move(args), {{"SKIP_OVD_INSTALL", "true"}});
  };
  struct stat made {};
  auto roots_lock = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(Lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test_support::kUnprivilegedId);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (made.st_ino == 0) made = st;
    EXPECT_EQ(st.st_ino, made.st_ino);
  };

  // Root's run takes the lock (making it) and ends.
  RunResult roots = Orvo({"exec", "true"});
  ASSERT_EQ(roots.exit_code, 0) << roots.out << roots.err;
  roots_lock();
  RunResult mine = as_owner({"sdk", "install", "1.2.3", "--non-interactive"});
  EXPECT_EQ(mine.exit_code, 0) << mine.out << mine.err;
  EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.2.3/bin/orvo"))) << mine.out;
  roots_lock();

  // Root's setup holds the lock while config.json's lock file is taken.
  home_.WriteFile("orvo/config.json.lock", "1");
  pid_t setup_pid = 0;
  RunResult setup, waiting;
  std::thread moving([&] {
    RunOptions o;
    o.args = {"sdk", "config", "setup", "--component-path", dest.string(), "--json"};
    o.on_started = [&](pid_t p) { setup_pid = p; };
    setup = Orvo(std::move(o));
  });
  ASSERT_TRUE(watch::WaitInDir(dest, [&] { return fs::exists(dest / "components.json"); }));
  std::thread installing([&] {
    waiting = as_owner({"sdk", "install", "1.2.4", "--non-interactive"});
  });
  const bool waited = watch::WaitUntilSomeoneWaitsFor(Lock());
  fs::remove(home_.At("orvo/config.json.lock"));
  moving.join();
  installing.join();

  EXPECT_TRUE(waited);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_THAT(waiting.err, HasSubstr("Waiting for another orvo run (pid " +
                                     std::to_string(setup_pid) + ": orvo sdk config setup"));
  // What the install does once the setup has ended is not this lock's.
  roots_lock();
}

// An install lock of mode 0600 that an earlier build left owned by root
// in another user's home: that user can open it neither way, and the
// error names the file, its owner and what to do.
TEST_F(InstallLockTest, AnEarlierBuildsRootOnlyLockNamesItsOwner) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "a file of root's in another user's home takes root";
  const std::string why = test_support::WhyNoUnprivilegedCommand();
  if (!why.empty()) GTEST_SKIP() << why;
  test_support::GiveToUnprivilegedUser(home_.Path().string());
  home_.WriteFile("orvo/install.lock", "", 0600);
  ::chmod(Lock().c_str(), 0600);
  RunResult r = AsUnprivileged({"component", "install", "tools", "1.0.0", "-y", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("the installation directory lock " + Lock().string() +
                               " cannot be used: permission denied; it belongs to root and this "
                               "user may not read it (earlier builds made it readable by its "
                               "owner only): remove it as root, then run the command again"));
  struct stat st {};
  ASSERT_EQ(::lstat(Lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A tool home on a file system mounted read-only: with no lock file yet,
// the install says that file system is read-only, naming the directory and
// the mount point, and gives no advice about the file; with one left by
// an earlier run, the lock is taken read-only and the file is not blamed.
TEST_F(InstallLockTest, AReadOnlyHomeIsNamedAsSuch) {
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3")});
  server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
  const fs::path orvo = home_.OrvoDir();
  if (fixtures::RunProgram({"unshare", "--mount", "--propagation", "private", "mount", "--bind",
                            "-o", "ro", orvo.string(), orvo.string()}) != 0) {
    GTEST_SKIP() << "cannot bind-mount read-only in a mount namespace of the test's own "
                    "(unshare --mount, mount --bind -o ro): no privilege for it here";
  }
  // The run with the tool home bind-mounted read-only on itself, in a mount
  // namespace of its own.
  auto read_only = [&](std::vector<std::string> args) {
    RunOptions o;
    o.args = {"--mount", "--propagation",
              "private", "/bin/sh",
              "-c",      "mount --bind -o ro \"$1\" \"$1\" || exit 99; shift; exec \"$@\"",
              "sh",      orvo.string(),
              binary_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.env["ORVO_API_URL"] = server_.BaseURL();
    o.env["SKIP_OVD_INSTALL"] = "true";
    return RunProgram("/usr/bin/unshare", o, BaseEnvironment(home_));
  };
  for (bool lock_there : {false, true}) {
    SCOPED_TRACE(lock_there ? "a lock file left there" : "no lock file yet");
    fs::remove(Lock());
    if (lock_there) home_.WriteFile("orvo/install.lock", "", 0644);
    const std::string before = home_.ReadFile("orvo/config.json");
    RunResult r = read_only({"sdk", "install", "1.2.3", "--non-interactive"});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.exit_code, 99) << r.out << r.err;
    const std::string said = r.out + r.err;
    EXPECT_THAT(said, Not(HasSubstr("make it a regular file"))) << said;
    if (!lock_there) {
      EXPECT_THAT(said,
                  HasSubstr("the installation directory lock " + Lock().string() +
                            " cannot be made: " + orvo.string() +
                            " is on a read-only file system (mounted at " + orvo.string() + ")"))
          << said;
    }
    EXPECT_THAT(said, HasSubstr("read-only file system")) << said;
    EXPECT_EQ(fs::exists(Lock()), lock_there);
    EXPECT_EQ(home_.ReadFile("orvo/config.json"), before);
    EXPECT_FALSE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.2.3")));
  }
}

// While a forwarded command or `exec` runs the SDK's program, a setup is
// refused and names it; once it has ended the setup moves the directory.
// What the program leaves running holds nothing.
TEST_F(InstallLockTest, ASetupWhileAProgramRunsFromTheDirectoryIsRefusedNamingIt) {
  const fs::path ready = home_.At("ready"), go = home_.At("go");
  InstallFakeSdk(home_, "1.0.0",
                 "sleep 600 >/dev/null 2>&1 </dev/null &\necho $! > '" +
                     home_.At("left-running").string() + "'\n" + WaitingSdk(ready, go));
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {{{"build", "x"}, "orvo build x"}, {{"exec", "true"}, "orvo exec true"}};
  fs::path dir = home_.At("orvo/sdk");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    fs::remove(ready);
    fs::remove(go);
    std::promise<pid_t> started;
    auto pid = started.get_future();
    RunResult running;
    std::thread run([&] {
      RunOptions o;
      o.args = c.args;
      o.on_started = [&](pid_t p) { started.set_value(p); };
      running = Orvo(std::move(o));
    });
    const pid_t tool = pid.get();
    AwaitFile(ready);
    const fs::path dest = home_.At("moved-" + std::to_string(n++));
    RunResult refused = Setup(dest);
    home_.WriteFile("go", "");
    run.join();

    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_THAT(json::parse(refused.out)["errorMessage"].get<std::string>(),
                HasSubstr("in use by another orvo run (pid " + std::to_string(tool) + ": " +
                          c.shown + ")"));
    EXPECT_EQ(running.exit_code, 0) << running.out << running.err;
    EXPECT_EQ(SdkPathInConfig(), dir.string());
    EXPECT_TRUE(fs::exists(dir / "orvo-sdk/main/1.0.0/bin/orvo"));

    // The program's own child still runs, and holds no lock.
    RunResult moved = Setup(dest);
    EXPECT_EQ(moved.exit_code, 0) << moved.out << moved.err;
    EXPECT_EQ(SdkPathInConfig(), dest.string());
    std::ifstream left(home_.At("left-running"));
    pid_t sleeper = 0;
    left >> sleeper;
    if (sleeper > 0) ::kill(sleeper, SIGKILL);
    dir = dest;
  }
}

// A forwarded command that starts while a setup moves the directory waits
// for it (saying so), then runs the SDK from its new place.
TEST_F(InstallLockTest, AForwardedCommandDuringASetupWaitsAndRunsFromTheNewDirectory) {
  InstallFakeSdk(home_, "1.0.0", WaitingSdk(home_.At("ready"), home_.At("ready")));
  const fs::path dest = home_.At("new");
  fs::create_directories(dest);
  // The setup holds the directory while config.json's lock file is taken.
  home_.WriteFile("orvo/config.json.lock", "1");
  RunResult setup, build;
  std::thread moving([&] { setup = Setup(dest); });
  ASSERT_TRUE(watch::WaitInDir(dest, [&] { return fs::exists(dest / "components.json"); }));
  std::thread forwarding([&] { build = Orvo({"build"}); });
  const bool waited = watch::WaitUntilSomeoneWaitsFor(Lock());
  fs::remove(home_.At("orvo/config.json.lock"));
  moving.join();
  forwarding.join();

  EXPECT_TRUE(waited);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  ASSERT_EQ(build.exit_code, 0) << build.out << build.err;
  EXPECT_THAT(build.err, HasSubstr("Waiting for another orvo run (pid "));
  EXPECT_EQ(home_.ReadFile("ran-from"), (dest / "orvo-sdk/main/1.0.0/bin/orvo").string() + "\n");
}

// `sdk config setup` typed in the shell that `orvo env` opened: that
// `orvo env` run (the shell's parent, or further up when the SDK's `exec`
// starts the shell) holds the directory until the shell ends, so the setup
// is refused, and the message says it runs inside `orvo env` and to leave
// that first.
TEST_F(InstallLockTest, ASetupInsideOrvoEnvSaysToLeaveItFirst) {
  const fs::path answer = home_.At("answer");
  const fs::path dest = home_.At("moved");
  const fs::path shell =
      home_.WriteScript("shell", "\"$ORVO\" sdk config setup --component-path '" + dest.string() +
                                     "' --json > '" + answer.string() + "'\nexit 0\n");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no SDK: orvo env starts the shell", [] {}},
      {"the SDK's exec starts the shell",
       [&] { InstallFakeSdk(home_, "1.0.0", "[ \"$1\" = exec ] || exit 9\nshift\n\"$@\"\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    fs::remove(answer);
    const std::string before = home_.ReadFile("orvo/config.json");
    pid_t env_pid = 0;
    RunOptions o;
    o.args = {"env"};
    o.env["SHELL"] = shell.string();
    o.env["ORVO"] = binary_;
    o.on_started = [&](pid_t pid) { env_pid = pid; };
    RunResult env = Orvo(std::move(o));
    EXPECT_EQ(env.exit_code, 0) << env.out << env.err;
    const json refused = json::parse(home_.ReadFile("answer"));
    EXPECT_EQ(refused["errorCode"], 1);
    EXPECT_EQ(refused["errorMessage"].get<std::string>(),
              "this command runs inside `orvo env` (pid " + std::to_string(env_pid) +
                  "), which keeps the component installation directory in use; leave it and "
                  "run the setup again");
    EXPECT_EQ(home_.ReadFile("orvo/config.json"), before);
  }
}

// A lock file that cannot be made at all: the advice names the directory
// it goes in and says this user must be able to write there (a tool home
// left root's by an earlier run as root, a home that holds no tool home yet
// and cannot be written). A lock file that is there and cannot be opened
// keeps the advice to make it readable.
TEST_F(InstallLockTest, ALockThatCannotBeMadeNamesTheDirectoryToWrite) {
  if (!test_support::IsRoot()) GTEST_SKIP() << "a directory of root's in a user's home takes root";
  const std::string why = test_support::WhyNoUnprivilegedCommand();
  if (!why.empty()) GTEST_SKIP() << why;
  const fs::path orvo = home_.OrvoDir();
  const std::string write_advice =
      " must be a directory this user can write: make it one (or run the command with a HOME "
      "that can be written), then run the command again";
  struct Case {
    const char* name;
    std::function<void()> make;  // after the home was handed to the user
    std::string said;
  } cases[] = {
      {"a tool home of root's", [&] { ASSERT_EQ(::chown(orvo.c_str(), 0, 0), 0); },
       "the installation directory lock " + Lock().string() +
           " cannot be made: permission denied; " + orvo.string() + write_advice},
      {"no tool home in a home of root's",
       [&] {
         fs::remove_all(orvo);
         ASSERT_EQ(::chown(home_.Path().c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(home_.Path().c_str(), 0755), 0);
       },
       "the installation directory lock " + Lock().string() +
           " cannot be made: permission denied; " + home_.Path().string() + write_advice},
      {"a lock of the user's that the user cannot open",
       [&] {
         home_.WriteFile("orvo/install.lock", "", 0);
         ASSERT_EQ(
             ::chown(Lock().c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId),
             0);
         ::chmod(Lock().c_str(), 0);
       },
       "the installation directory lock " + Lock().string() +
           " cannot be used: permission denied; make it a regular file this user can read (or "
           "remove it), then run the command again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(home_.Path().c_str(), 0, 0), 0);
    fs::remove_all(orvo);
    orvo::testing::WriteConfig(home_, "main@1.0.0");
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    c.make();
    RunResult r = AsUnprivileged({"component", "install", "tools", "1.0.0", "-y", "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.said)) << r.err;
  }
}

}  // namespace
}  // namespace orvo::testing
