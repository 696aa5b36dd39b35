// What an install finds at a version's place and what stopped runs left
// beside the versions, through the built binary: an empty directory, an
// earlier build's leftovers, two installs of one version at once, a marker
// that a killed install left beside a recorded version, and the staging
// copies that moves by earlier builds left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/sdk_release_e2e.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Opens the FIFO `path` for writing without waiting for a reader and
// writes `text`: releases a reader that waits on it, when there is one.
void WriteIfRead(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

class InstallLeftoversTest : public test_support::SdkReleaseE2ETest {
 protected:
  InstallLeftoversTest() : SdkReleaseE2ETest("2.0.0") {}
  fs::path Marker(const std::string& v = "2.0.0") const {
    return SdkDir(v).parent_path() / ("." + v + ".orvo-partial");
  }
  static std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    return test_support::TreeSnapshot(dir.string());
  }
};

// An empty directory at the version's place holds nothing and is taken;
// anything else there that no install recorded (an earlier build's killed
// install made no marker) is refused with the path and how to check and
// remove it, and stays as it is.
TEST_F(InstallLeftoversTest, WhatAnInstallFindsAtTheVersionsPlace) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool installs;
  };
  const fs::path elsewhere = home_.At("elsewhere");
  const std::vector<Case> cases = {
      {"an empty directory", [&] { fs::create_directories(SdkDir()); }, true},
      {"a directory with files",
       [&] { home_.WriteFile("orvo/sdk/orvo-sdk/main/2.0.0/lib/left.so", "half"); }, false},
      {"a link to an empty directory",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(SdkDir().parent_path());
         fs::create_directory_symlink(elsewhere, SdkDir());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.At("orvo/sdk"));
    fs::remove_all(elsewhere);
    c.plant();
    const auto before = Snapshot(SdkDir().parent_path());
    RunResult r = Orvo({"sdk", "install", "2.0.0"});
    if (c.installs) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(Recorded("2.0.0"));
      EXPECT_TRUE(fs::exists(SdkDir() / "bin" / "orvo"));
    } else {
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      const std::string dir = SdkDir().string();
      EXPECT_THAT(r.out + r.err,
                  HasSubstr(dir + " already exists, and no finished or running install recorded"));
      EXPECT_THAT(r.out + r.err, HasSubstr("`ls -la " + dir + "`"));
      EXPECT_THAT(r.out + r.err, HasSubstr("`rm -r " + dir + "`"));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("no install of this tool made it")));
      EXPECT_EQ(Snapshot(SdkDir().parent_path()), before);
    }
    EXPECT_FALSE(fs::exists(Marker()));
  }
}

// B opens the marker of A, which is installing the same version; B is held
// there (stopped after that open, before its lock) while A finishes,
// records the version and removes its marker. B's lock then holds a file
// that is no longer the marker: B starts its claim again, reads the
// registry under it, and reports the version as installed. A's install
// stays byte for byte.
TEST_F(InstallLeftoversTest, AnInstallHeldAtTheMarkerOfOneThatFinishesKeepsWhatItInstalled) {
  if (fixtures::RunProgram({"strace", "-o", "/dev/null", "true"}) != 0) {
    GTEST_SKIP() << "cannot trace system calls here";
  }
  const fs::path ready = home_.At("a-ready"), go = home_.At("a-go"), trace = home_.At("b-trace");
  for (const auto& f : {ready, go, trace}) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  // The first installer to run (A's) says so and waits; any later one runs
  // through. Each leaves its process id, so a second install shows.
  fixtures::InstallerOptions gated;
  gated.extra_commands = "echo $$ > \"$dest/installed-by\"\nif mkdir '" +
                         home_.At("gate").string() + "' 2>/dev/null; then echo ready > '" +
                         ready.string() + "'; read line < '" + go.string() + "'; fi";
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = fixtures::SdkInstallerScript("2.0.0", gated)});

  // Whatever fails below, A is released, B continued, and both waited for.
  struct Runs {
    fs::path go;
    pid_t stopped = 0;
    std::thread a, b;
    ~Runs() {
      WriteIfRead(go, "go\n");
      if (stopped > 0) ::kill(stopped, SIGCONT);
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } runs;
  runs.go = go;
  RunResult a, b;
  runs.a = std::thread([&] {
    a = Orvo({"sdk", "install", "2.0.0"});
    WriteIfRead(ready, "");  // a reader still waiting learns that A ended
  });
  std::string line;
  {
    std::ifstream in(ready);
    std::getline(in, line);
  }
  ASSERT_EQ(line, "ready") << a.out << a.err;
  ASSERT_TRUE(fs::exists(Marker()));

  // B stops right after its second open of the marker (the first is the
  // exclusive create that finds A's): it holds A's marker, not yet locked.
  // The marker is opened by its name in the channel directory's handle, so
  // the opens traced are those of the marker's path and those below that
  // handle (the claim opens nothing else there before the marker).
  RunOptions traced =
      Options({"-f", "-qq", "-o", trace.string(), "-P", Marker().string(), "-P",
               Marker().parent_path().string(), "-e", "trace=openat", "-e",
               "inject=openat:signal=SIGSTOP:when=2", binary_, "sdk", "install", "2.0.0"});
  runs.b = std::thread([&] {
    b = RunProgram("/usr/bin/strace", traced, Env());
    WriteIfRead(trace, "");
  });
  std::ifstream lines(trace);
  std::vector<std::string> seen;
  while (std::getline(lines, line)) {
    seen.push_back(line);
    if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) {
      runs.stopped = std::stoi(line);
      break;
    }
  }
  ASSERT_GT(runs.stopped, 0) << ::testing::PrintToString(seen) << b.out << b.err;

  std::ofstream(go) << "go\n";
  runs.a.join();
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_TRUE(Recorded("2.0.0"));
  ASSERT_FALSE(fs::exists(Marker()));
  const auto installed = Snapshot(SdkDir());

  ::kill(std::exchange(runs.stopped, 0), SIGCONT);
  while (std::getline(lines, line)) seen.push_back(line);
  runs.b.join();
  EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_THAT(b.out + b.err, HasSubstr("already installed"));
  EXPECT_EQ(Snapshot(SdkDir()), installed);
  EXPECT_TRUE(Recorded("2.0.0"));
  EXPECT_FALSE(fs::exists(Marker()));
  RunResult listed = Orvo({"sdk", "list-installed"});
  EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("2.0.0"));
  EXPECT_THAT(listed.out + listed.err, Not(HasSubstr("Corrupt")));
}

// A second install of a version that another run is installing stops with
// the installation error's exit status and says to wait for that run, in
// human and in JSON output; nothing sends the user to look at permissions
// or disk space. The first install goes on and installs the version.
TEST_F(InstallLeftoversTest, ASecondInstallOfAVersionBeingInstalledSaysToWaitForIt) {
  const fs::path ready = home_.At("a-ready"), go = home_.At("a-go");
  for (const auto& f : {ready, go}) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  fixtures::InstallerOptions gated;
  gated.extra_commands = "echo ready > '" + ready.string() + "'\nread line < '" + go.string() + "'";
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = fixtures::SdkInstallerScript("2.0.0", gated)});
  // Whatever fails below, the first install is released and waited for.
  struct Runs {
    fs::path go;
    std::thread a;
    ~Runs() {
      WriteIfRead(go, "go\n");
      if (a.joinable()) a.join();
    }
  } runs;
  runs.go = go;
  RunResult a;
  runs.a = std::thread([&] {
    a = Orvo({"sdk", "install", "2.0.0"});
    WriteIfRead(ready, "");  // a reader still waiting learns that it ended
  });
  std::string line;
  {
    std::ifstream in(ready);
    std::getline(in, line);
  }
  ASSERT_EQ(line, "ready") << a.out << a.err;

  RunResult human = Orvo({"sdk", "install", "2.0.0"});
  RunResult as_json = Orvo({"sdk", "install", "2.0.0", "--json"});
  std::ofstream(go) << "go\n";
  runs.a.join();

  const std::string said = "Failed to install version: another run is installing main@2.0.0 at " +
                           SdkDir().string() + "; wait for it to finish";
  EXPECT_EQ(human.exit_code, 3) << human.out << human.err;
  EXPECT_THAT(human.out, HasSubstr("Error: " + said + "\n"));
  EXPECT_THAT(human.out + human.err, Not(HasSubstr("disk space")));
  EXPECT_EQ(as_json.exit_code, 3) << as_json.out << as_json.err;
  EXPECT_EQ(nlohmann::json::parse(as_json.out),
            (nlohmann::json{{"status", "error"}, {"errorCode", 3}, {"errorMessage", said}}));
  EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
  EXPECT_TRUE(Recorded("2.0.0"));
  EXPECT_FALSE(fs::exists(Marker()));
}

// A kill between the registry write and the marker's removal leaves a free
// marker beside a recorded version: the next install of that version (which
// finds it installed) or its uninstall removes it.
TEST_F(InstallLeftoversTest, AMarkerLeftBesideARecordedVersionGoesWithItsNextInstallOrUninstall) {
  struct Case {
    std::vector<std::string> args;
    bool version_stays;
  };
  for (const auto& c :
       {Case{{"sdk", "install", "2.0.0"}, true}, Case{{"sdk", "uninstall", "2.0.0"}, false},
        Case{{"component", "uninstall", "orvo-sdk", "2.0.0"}, false}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    fs::remove_all(home_.At("orvo/sdk"));
    WriteConfig(home_, "main@2.0.0");
    InstallFakeSdk(home_, "2.0.0", "exit 0\n");
    home_.WriteFile("orvo/sdk/orvo-sdk/main/.2.0.0.orvo-partial", "", 0600);
    const auto before = Snapshot(SdkDir());
    RunResult r = Orvo(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(Marker()));
    EXPECT_EQ(Recorded("2.0.0"), c.version_stays);
    if (c.version_stays) {
      EXPECT_EQ(Snapshot(SdkDir()), before);
    } else {
      EXPECT_FALSE(fs::exists(SdkDir()));
    }
  }
}

// An install into a fresh home empties no file it has just made, the
// download's temporary among them, also when a first attempt failed and the
// download starts over: on ext4 a truncate to zero makes the whole file
// flush to disk at its last close. Traced, no ftruncate to 0 runs.
TEST_F(InstallLeftoversTest, AnInstallIntoAFreshHomeTruncatesNoFileItMade) {
  if (fixtures::RunProgram({"strace", "-o", "/dev/null", "true"}) != 0) {
    GTEST_SKIP() << "cannot trace system calls here";
  }
  const std::string download = "/dl/tpx-default-prod-local/TavrinSDK/2.0.0";
  server_.AddFault(fixtures::Fault::Status(download, 503, 1));  // its first attempt
  const fs::path trace = home_.At("trace");
  RunResult r =
      RunProgram("/usr/bin/strace",
                 Options({"-f", "-qq", "-o", trace.string(), "-e", "trace=ftruncate,truncate",
                          binary_, "sdk", "install", "2.0.0"}),
                 Env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_TRUE(Recorded("2.0.0"));
  EXPECT_EQ(server_.RequestsMatching(download).size(), 2u) << "the download started over";
  std::ifstream in(trace);
  std::vector<std::string> emptied;
  for (std::string line; std::getline(in, line);) {
    // "4242 ftruncate(5, 0) = 0": a truncate to zero bytes.
    const size_t call = line.find("truncate(");
    if (call != std::string::npos && line.find(", 0)", call) != std::string::npos)
      emptied.push_back(line);
  }
  EXPECT_TRUE(emptied.empty()) << ::testing::PrintToString(emptied);
}

// Moves by earlier builds copied a version across file systems into
// ".<version>.migrating-<pid>" beside its destination; a kill left that full
// copy behind, and neither a take-back nor a later move removed it. A setup
// that holds the install lock alone with no journal removes exactly those
// whose process is gone, beside a version recorded there; everything that
// only looks alike stays.
class EarlierBuildMoveCopiesTest : public E2ETest {
 protected:
  // The n-th of the process ids that no process has: those of children of
  // this test that ended and were reaped, which every host has, whatever
  // its largest process id.
  static pid_t DeadPid(size_t n) {
    static std::vector<pid_t> gone;
    while (gone.size() <= n) gone.push_back(watch::GonePid());
    return gone[n];
  }
  static std::string CopyName(const std::string& version, pid_t pid) {
    return "." + version + ".migrating-" + std::to_string(pid);
  }
  RunResult Setup(std::vector<std::string> more) {
    std::vector<std::string> args = {"sdk", "config", "setup", "--non-interactive"};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }
};

TEST_F(EarlierBuildMoveCopiesTest, ASetupRemovesOnlyThoseWhoseProcessIsGone) {
  WriteConfig(home_, "main@1.0.0");
  const fs::path version = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const fs::path channel = version.parent_path();
  auto copy = [&](const std::string& name) {
    home_.WriteScript((fs::path("orvo/sdk/orvo-sdk/main") / name / "bin/orvo").string(),
                      "exit 0\n");
    return channel / name;
  };
  const fs::path dead = copy(CopyName("1.0.0", DeadPid(0)));
  std::vector<fs::path> stay = {
      copy(CopyName("1.0.0", ::getpid())),                      // its process lives
      copy(CopyName("9.9.9", DeadPid(1))),                      // no such version recorded
      copy(".1.0.0.migrating-0" + std::to_string(DeadPid(2))),  // not a pid as printed
      copy(CopyName("1.0.0", DeadPid(3)) + "x"),                // not a pid
  };
  const fs::path file = channel / CopyName("1.0.0", DeadPid(4));
  home_.WriteFile(fs::relative(file, home_.Path()).string(), "a file");
  stay.push_back(file);
  home_.WriteFile("elsewhere/kept", "kept");
  const fs::path link = channel / CopyName("1.0.0", DeadPid(5));
  fs::create_directory_symlink(home_.At("elsewhere"), link);
  stay.push_back(link);
  const fs::path others = copy(CopyName("1.0.0", DeadPid(6)));
  for (const auto& e : fs::recursive_directory_iterator(others))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::lchown(others.c_str(), 65534, 65534), 0);
  stay.push_back(others);
  const std::string recorded_before = test_support::ReadText(version / "bin/orvo");

  RunResult r = Setup({});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dead))) << dead;
  for (const auto& p : stay) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(home_.ReadFile("elsewhere/kept"), "kept");
  EXPECT_EQ(test_support::ReadText(version / "bin/orvo"), recorded_before);
}

// The copy a killed move of an earlier build left in its target survives
// that move's take-back; a later move into the same target places the
// version beside it, and that setup removes it.
TEST_F(EarlierBuildMoveCopiesTest, ALaterMoveBesideTheCopyRemovesIt) {
  WriteConfig(home_, "main@1.0.0");
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const fs::path target = home_.At("new");
  const std::string left =
      (fs::path("new/orvo-sdk/main") / CopyName("1.0.0", DeadPid(0)) / "bin/orvo").string();
  home_.WriteScript(left, "exit 0\n");

  RunResult r = Setup({"--component-path", target.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(target / "orvo-sdk/main/1.0.0/bin/orvo"));
  EXPECT_FALSE(fs::exists(home_.At(left)));
  EXPECT_FALSE(fs::exists(target / "orvo-sdk/main" / CopyName("1.0.0", DeadPid(0))));
}

}  // namespace
}  // namespace orvo::testing
