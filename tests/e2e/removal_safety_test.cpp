// What the tool removes is its own, through the built binary: a removal
// never goes through a mount point below the tree it removes, and an
// install takes away only what a stopped install of its own left at the
// version's place; anything else is refused and stays, byte for byte.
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
#include <optional>
#include <thread>
#include <vector>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/files.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeRepoServer;
using ::testing::HasSubstr;

class RemovalSafetyTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    override_path_ = home_.At("backend.json").string();
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
    server_.AddRelease("TavrinSDK", "main", "1.2.3",
                       {.bytes = fixtures::SdkInstallerScript("1.2.3")});
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
  }
  std::map<std::string, std::string> Env() {
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["SKIP_OVD_INSTALL"] = "true";
    return env;
  }
  RunOptions Options(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = home_.Path().string();
    return o;
  }
  RunResult Orvo(std::vector<std::string> args) {
    return RunProgram(binary_, Options(std::move(args)), Env());
  }
  // The tool run with `source` bind-mounted at `target` in a mount namespace
  // of its own, so the mount goes when the run ends; nullopt when mounting
  // is not allowed here.
  std::optional<RunResult> OrvoWithBindMount(const fs::path& source, const fs::path& target,
                                             std::vector<std::string> args) {
    if (fixtures::RunProgram({"unshare", "--mount", "--propagation", "private", "mount", "--bind",
                              source.string(), target.string()}) != 0) {
      return std::nullopt;
    }
    std::vector<std::string> argv = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                                     "sh",
                                     source.string(),
                                     target.string(),
                                     binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/unshare", Options(argv), Env());
  }
  fs::path SdkDir(const std::string& v = "1.2.3") const {
    return home_.OrvoDir() / "sdk" / "orvo-sdk" / "main" / v;
  }
  bool Recorded(const std::string& v) const {
    auto reg = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    auto* versions = &reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
    return versions->is_object() && versions->contains(v);
  }

  FakeRepoServer server_;
  std::string override_path_;
};

// A directory bind-mounted inside a version (same file system) makes its
// uninstall fail before anything is removed, naming the mount point; the
// mounted files (a 0500 directory among them) and the version stay, byte
// for byte. Without the mount the same uninstall succeeds.
TEST_F(RemovalSafetyTest, UninstallNeverGoesThroughAMountPoint) {
  ASSERT_EQ(Orvo({"sdk", "install", "1.2.3"}).exit_code, 0);
  home_.WriteFile("precious/notes.txt", "mine");
  home_.WriteFile("precious/locked/deep.txt", "deep");
  fs::permissions(home_.At("precious/locked"), fs::perms(0500));
  fs::create_directories(SdkDir() / "data");
  const auto precious = test_support::TreeSnapshot(home_.At("precious"));
  const auto version = test_support::TreeSnapshot(SdkDir());

  auto r =
      OrvoWithBindMount(home_.At("precious"), SdkDir() / "data", {"sdk", "uninstall", "1.2.3"});
  if (!r) GTEST_SKIP() << "mounting is not allowed here";
  EXPECT_NE(r->exit_code, 0) << r->out << r->err;
  EXPECT_THAT(r->out + r->err, HasSubstr((SdkDir() / "data").string() + " is a mount point"));
  EXPECT_EQ(test_support::TreeSnapshot(home_.At("precious")), precious);
  EXPECT_EQ(test_support::TreeSnapshot(SdkDir()), version);
  EXPECT_TRUE(Recorded("1.2.3"));

  RunResult plain = Orvo({"sdk", "uninstall", "1.2.3"});
  EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  EXPECT_FALSE(fs::exists(SdkDir()));
  EXPECT_EQ(test_support::TreeSnapshot(home_.At("precious")), precious);
}

// The installer of a run that was ended at once (a second Ctrl-C) wrote
// part of the version: the next install of it takes that away and installs
// afresh, so nothing of the partial files is in the installed version.
TEST_F(RemovalSafetyTest, APartialInstallOfAStoppedRunIsNotTakenIn) {
  const fs::path fifo = home_.At("installer-ready");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fixtures::InstallerOptions stalls;
  stalls.extra_commands =
      "echo half > \"$dest/partial\"\necho $$ > '" + fifo.string() + "'\nexec sleep 600";
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", stalls)});
  RunOptions o = Options({"sdk", "install", "1.2.3"});
  o.on_started = [&](pid_t tool) {
    std::thread([tool, fifo] {
      std::ifstream ready(fifo);  // opens once the installer writes
      pid_t installer = 0;
      ready >> installer;
      ::kill(tool, SIGKILL);
      if (installer > 0) ::kill(installer, SIGKILL);
    }).detach();
  };
  RunResult killed = RunProgram(binary_, o, Env());
  ASSERT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
  ASSERT_TRUE(fs::exists(SdkDir() / "partial"));

  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3")});
  RunResult again = Orvo({"sdk", "install", "1.2.3"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(Recorded("1.2.3"));
  EXPECT_TRUE(fs::exists(SdkDir() / "bin" / "orvo"));
  EXPECT_FALSE(fs::exists(SdkDir() / "partial"));
  for (const auto& e : fs::directory_iterator(SdkDir().parent_path()))
    EXPECT_EQ(e.path().filename().string().find("orvo-partial"), std::string::npos) << e.path();
}

// A directory the tool did not make at a version's place is refused with
// an error naming it; it and its files stay, byte for byte.
TEST_F(RemovalSafetyTest, AnInstallRefusesADirectoryItDidNotMake) {
  home_.WriteFile("orvo/sdk/orvo-sdk/main/1.2.3/notes.txt", "a user's file");
  const auto before = test_support::TreeSnapshot(SdkDir());
  RunResult r = Orvo({"sdk", "install", "1.2.3"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr(SdkDir().string() + " already exists"));
  EXPECT_EQ(test_support::TreeSnapshot(SdkDir()), before);
}

// Across file systems a version holding directories its owner cannot read
// (0000) is copied: the copy keeps their modes, and the source's modes are
// what they were, after a move and after one that is taken back (a pipe in
// the closed directory stops the copy once it is opened). Run as
// a user whom the permission bits bind.
TEST_F(RemovalSafetyTest, AMoveAcrossFileSystemsCopiesDirectoriesItsOwnerCannotRead) {
  struct stat home_st {
  }, shm_st{};
  if (::stat(home_.Path().c_str(), &home_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      home_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path other = fs::path("/dev/shm") / ("orvo-closed-" + home_.Path().filename().string());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{other};
  for (bool taken_back : {true, false}) {
    SCOPED_TRACE(taken_back ? "taken back" : "moved");
    fs::remove_all(other);
    fs::create_directories(other);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    fs::remove_all(home_.At("orvo/sdk"));
    WriteConfig(home_, "main@1.0.0");
    const fs::path version = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    home_.WriteFile("orvo/sdk/orvo-sdk/main/1.0.0/share/closed/inner.txt", "inside");
    if (taken_back) {
      ASSERT_EQ(::mkfifo((version / "share/closed/pipe").c_str(), 0600), 0);
    }
    for (const auto& e : fs::recursive_directory_iterator(home_.Path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(home_.Path().c_str(), 65534, 65534), 0);
    fs::permissions(version / "share/closed", fs::perms::none);

    const fs::path target = other / "new";
    RunResult r =
        RunProgram("/usr/bin/setpriv",
                   Options({"--reuid=65534", "--regid=65534", "--clear-groups", binary_, "sdk",
                            "config", "setup", "--component-path", target.string(), "--json"}),
                   Env());
    const fs::path copy = target / "orvo-sdk/main/1.0.0";
    if (taken_back) {
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_EQ(fs::status(version / "share/closed").permissions(), fs::perms::none);
      EXPECT_EQ(home_.ReadFile("orvo/sdk/orvo-sdk/main/1.0.0/share/closed/inner.txt"), "inside");
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(version));
      EXPECT_EQ(fs::status(copy / "share/closed").permissions(), fs::perms::none);
      std::ifstream inner(copy / "share/closed/inner.txt");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(inner), {}), "inside");
    }
  }
}

// A move to another file system writes the copies to that file system's
// disk (syncfs) before config.json is committed, and only then are the
// originals removed.
TEST_F(RemovalSafetyTest, ACopyAcrossFileSystemsIsOnDiskBeforeTheCommit) {
  struct stat home_st {
  }, shm_st{};
  if (::stat(home_.Path().c_str(), &home_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      home_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  if (fixtures::RunProgram({"strace", "-o", "/dev/null", "true"}) != 0) {
    GTEST_SKIP() << "cannot trace system calls here";
  }
  const fs::path other = fs::path("/dev/shm") / ("orvo-sync-" + home_.Path().filename().string());
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{other};
  WriteConfig(home_, "main@1.0.0");
  const fs::path version = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  home_.WriteFile("orvo/sdk/orvo-sdk/main/1.0.0/share/data", std::string(1 << 20, 'x'));
  const fs::path trace = home_.At("trace");
  RunResult r = RunProgram(
      "/usr/bin/strace",
      Options({"-f", "-qq", "-o", trace.string(), "-e",
               "trace=syncfs,rename,renameat,renameat2,unlink,unlinkat", binary_, "sdk", "config",
               "setup", "--component-path", (other / "new").string(), "--json"}),
      Env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto first = [&](const std::function<bool(const std::string&)>& match) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (match(lines[i])) return static_cast<long>(i);
    return -1L;
  };
  const long synced =
      first([](const std::string& l) { return l.find("syncfs(") != std::string::npos; });
  const long committed = first([&](const std::string& l) {
    return l.find("rename") != std::string::npos &&
           l.find(home_.At("orvo/config.json").string() + "\"") != std::string::npos;
  });
  const long original_gone = first([&](const std::string& l) {
    return l.find("unlink") != std::string::npos && l.find("\"data\"") != std::string::npos &&
           l.find(" = 0") != std::string::npos;
  });
  ASSERT_GE(synced, 0) << "no syncfs";
  ASSERT_GE(committed, 0) << "no commit of config.json";
  EXPECT_LT(synced, committed);
  EXPECT_TRUE(original_gone < 0 || committed < original_gone);
  EXPECT_FALSE(fs::exists(version));
}

}  // namespace
}  // namespace orvo::testing
