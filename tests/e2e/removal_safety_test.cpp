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
#include "tests/support/held_open.h"
#include "tests/support/sdk_release_e2e.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class RemovalSafetyTest : public test_support::SdkReleaseE2ETest {
 protected:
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
  // The tool run as a user whom the permission bits bind, with the home
  // (and `more`) handed to that user first.
  RunResult OrvoAsNormalUser(std::vector<std::string> args,
                             const std::vector<fs::path>& more = {}) {
    for (const fs::path& top : more) test_support::GiveToUnprivilegedUser(top.string());
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    test_support::Command command = test_support::UnprivilegedCommand(binary_, std::move(args));
    return RunProgram(command.program, Options(std::move(command.args)), Env());
  }
  // A tree an installer may leave in a version: directories their owner
  // can read but not search ("share/ro" 0400, "share/rw" 0600) or cannot
  // open at all ("share/closed" 0000).
  void LockDirectoriesIn(const fs::path& version) const {
    for (const char* d : {"share/ro", "share/rw", "share/closed"})
      home_.WriteFile(fs::relative(version / d / "f", home_.Path()).string(), "x");
    fs::permissions(version / "share/ro", fs::perms::owner_read);
    fs::permissions(version / "share/rw", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(version / "share/closed", fs::perms::none);
  }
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
  if (!test_support::IsRoot())
    GTEST_SKIP() << "its checks look into directories of mode 0000, which only root can";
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
    fs::remove_all(home_.At("orvo/sdk"));
    WriteConfig(home_, "main@1.0.0");
    const fs::path version = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    home_.WriteFile("orvo/sdk/orvo-sdk/main/1.0.0/share/closed/inner.txt", "inside");
    if (taken_back) {
      ASSERT_EQ(::mkfifo((version / "share/closed/pipe").c_str(), 0600), 0);
    }
    fs::permissions(version / "share/closed", fs::perms::none);

    const fs::path target = other / "new";
    RunResult r = OrvoAsNormalUser(
        {"sdk", "config", "setup", "--component-path", target.string(), "--json"}, {other});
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
  // The commit renames a temporary file over config.json, by its path or
  // by its name in the directory's handle.
  const long committed = first([&](const std::string& l) {
    return l.find("rename") != std::string::npos &&
           (l.find(home_.At("orvo/config.json").string() + "\"") != std::string::npos ||
            l.find(", \"config.json\")") != std::string::npos);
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

// Run as a normal user, versions holding directories their owner can read
// but not search (or cannot open) go whole, whichever command removes them:
// an uninstall of the SDK or of a component, a prune, the clean-up of an
// install whose installer failed after making such a directory, and the
// install that takes over what a stopped run left at the version's place.
TEST_F(RemovalSafetyTest, ANormalUsersRemovalsTakeDirectoriesItsOwnerCannotSearch) {
  const fs::path sdk = home_.OrvoDir() / "sdk";
  // A component "tool" with 1.0.0 and the active 2.0.0, both on disk.
  auto record_tool = [&] {
    nlohmann::json reg = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    auto cfg = nlohmann::json::parse(home_.ReadFile("orvo/config.json"));
    for (const char* v : {"1.0.0", "2.0.0"}) {
      home_.WriteFile("orvo/sdk/tool/main/" + std::string(v) + "/payload.bin", "x");
      reg["installedComponents"]["tool"]["channels"]["main"]["versions"][v] = {
          {"version", v},
          {"path", (sdk / "tool/main" / v).string()},
          {"installTime", "2024-01-02T03:04:05Z"},
          {"lastUsed", "0001-01-01T00:00:00Z"}};
    }
    cfg["channels"]["main"]["components"]["tool"] = {{"track", "stable"},
                                                     {"versions", {{"stable", "2.0.0"}}}};
    home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
    home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
    LockDirectoriesIn(sdk / "tool/main/1.0.0");
  };
  fixtures::InstallerOptions failing;
  failing.exit_code = 1;
  failing.extra_commands =
      "mkdir -p \"$dest/share/ro\" && echo x > \"$dest/share/ro/f\" && chmod 0400 "
      "\"$dest/share/ro\"";
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::vector<std::string> args;
    fs::path gone;  // removed by the run, which succeeds
  } cases[] = {
      {"sdk uninstall",
       [&] { LockDirectoriesIn(SdkDir("1.0.0")); },
       {"sdk", "uninstall", "1.0.0"},
       SdkDir("1.0.0")},
      {"component uninstall",
       record_tool,
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       sdk / "tool/main/1.0.0"},
      {"component prune", record_tool, {"component", "prune", "-y"}, sdk / "tool/main/1.0.0"},
      {"what a stopped install left",
       [&] {
         home_.WriteFile("orvo/sdk/orvo-sdk/main/.1.2.3.orvo-partial", "", 0600);
         LockDirectoriesIn(SdkDir());
       },
       {"sdk", "install", "1.2.3"},
       SdkDir() / "share"},
  };
  // The SDK 1.0.0 installed, and nothing else.
  auto reset = [&] {
    std::error_code ec;
    for (const char* d : {"share/ro", "share/rw", "share/closed"})
      for (const fs::path& v : {SdkDir("1.0.0"), SdkDir(), sdk / "tool/main/1.0.0"})
        fs::permissions(v / d, fs::perms::owner_all, ec);
    fs::remove_all(sdk, ec);
    WriteConfig(home_, "main@1.0.0");
    InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    c.setup();
    RunResult r = OrvoAsNormalUser(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(c.gone)) << c.gone;
  }

  // An install whose installer fails after locking a directory: its
  // clean-up takes the version's directory away, and the next install of
  // that version goes through.
  reset();
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", failing)});
  RunResult failed = OrvoAsNormalUser({"sdk", "install", "1.2.3"});
  EXPECT_NE(failed.exit_code, 0) << failed.out << failed.err;
  EXPECT_THAT(failed.out + failed.err, Not(HasSubstr("Manual cleanup may be required")));
  EXPECT_FALSE(fs::exists(SdkDir())) << failed.out << failed.err;
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3")});
  RunResult again = OrvoAsNormalUser({"sdk", "install", "1.2.3"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(Recorded("1.2.3"));
}

// A move to another file system removes, run as a normal user, trees
// holding directories their owner can read but not search: the originals
// once the copies are in place, or the copies already in place when a
// later version stops the move and it is taken back (a pipe in 2.0.0 stops
// its copy). Either way the journal goes with it.
TEST_F(RemovalSafetyTest, AMoveAcrossFileSystemsRemovesTreesItsOwnerCannotSearch) {
  if (!test_support::IsRoot())
    GTEST_SKIP() << "its checks look into directories of mode 0000, which only root can";
  struct stat home_st {
  }, shm_st{};
  if (::stat(home_.Path().c_str(), &home_st) != 0 || ::stat("/dev/shm", &shm_st) != 0 ||
      home_st.st_dev == shm_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path other = fs::path("/dev/shm") / ("orvo-ro-" + home_.Path().filename().string());
  auto clear = [other] {
    std::error_code ec;
    fs::permissions(other / "new/orvo-sdk/main/1.0.0/share/ro", fs::perms::owner_all, ec);
    fs::remove_all(other, ec);
  };
  struct Cleanup {
    std::function<void()> clear;
    ~Cleanup() { clear(); }
  } cleanup{clear};
  for (bool taken_back : {false, true}) {
    SCOPED_TRACE(taken_back ? "taken back" : "moved");
    std::error_code ec;
    for (const char* d : {"share/ro", "share/rw", "share/closed"})
      fs::permissions(SdkDir("1.0.0") / d, fs::perms::owner_all, ec);
    fs::remove_all(home_.At("orvo/sdk"), ec);
    clear();
    fs::create_directories(other);
    WriteConfig(home_, "main@1.0.0");
    const fs::path version = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    LockDirectoriesIn(version);
    if (taken_back) {
      InstallFakeSdk(home_, "2.0.0", "exit 0\n");
      ASSERT_EQ(::mkfifo((SdkDir("2.0.0") / "bin/pipe").c_str(), 0600), 0);
    }
    const auto before = test_support::TreeSnapshot(version);
    const fs::path target = other / "new";
    RunResult r = OrvoAsNormalUser(
        {"sdk", "config", "setup", "--component-path", target.string(), "--json"}, {other});
    const fs::path copy = target / "orvo-sdk/main/1.0.0";
    if (taken_back) {
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      EXPECT_FALSE(fs::exists(copy)) << r.out << r.err;
      EXPECT_EQ(test_support::TreeSnapshot(version), before);
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(fs::status(copy / "share/ro").permissions(), fs::perms::owner_read);
      EXPECT_FALSE(fs::exists(version)) << r.out << r.err;
    }
    EXPECT_FALSE(home_.Exists("orvo/config.json.move-journal")) << r.out << r.err;
  }
}

// The race a walk by handle closes: the uninstall is held at its open of
// the channel directory, after all its checks, while another user who may
// write in the component's directory (mode 0777) swaps the channel for a
// link to another directory that holds a version of the same name. The
// uninstall refuses, naming the link; the swapped-out version, its record
// and what the link points to stay.
TEST_F(RemovalSafetyTest, AnUninstallRefusesAChannelSwappedForALinkAfterItsChecks) {
  if (!test_support::WhyNoUnprivilegedCommand().empty() || !test_support::IsRoot()) {
    GTEST_SKIP() << "the swap is made by another user, which takes root here";
  }
  const fs::path sdk = home_.OrvoDir() / "sdk";
  struct Case {
    const char* what;
    const char* component;
    std::vector<std::string> args;
  } cases[] = {
      {"sdk uninstall", "orvo-sdk", {"sdk", "uninstall", "1.0.0"}},
      {"component uninstall", "tool", {"component", "uninstall", "tool", "1.0.0", "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(sdk, ec);
    fs::remove_all(home_.At("elsewhere"), ec);
    WriteConfig(home_, "");
    InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    nlohmann::json reg = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    home_.WriteFile("orvo/sdk/tool/main/1.0.0/payload.bin", "x");
    reg["installedComponents"]["tool"]["channels"]["main"]["versions"]["1.0.0"] = {
        {"version", "1.0.0"},
        {"path", (sdk / "tool/main/1.0.0").string()},
        {"installTime", "2024-01-02T03:04:05Z"},
        {"lastUsed", "0001-01-01T00:00:00Z"}};
    home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
    home_.WriteFile("elsewhere/1.0.0/precious.txt", "not the tool's");
    const fs::path channel = sdk / c.component / "main";
    // The other user can reach the component's directory and write in it.
    fs::permissions(home_.Path(), fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(channel.parent_path(), fs::perms::all);
    const auto elsewhere = test_support::TreeSnapshot(home_.At("elsewhere"));
    const auto version = test_support::TreeSnapshot(channel);

    const std::string relative = std::string(c.component) + "/main";
    std::string swapped;
    auto run = test_support::trace::RunHeldAtOpen(
        binary_, c.args, Env(), home_.Path().string(),
        [&](const std::string& path) {
          return path == channel.string() || path == relative || path == "main";
        },
        [&] {
          swapped = test_support::RunUnprivileged([&]() -> std::string {
                      const std::string real = channel.string() + ".real";
                      if (::rename(channel.c_str(), real.c_str()) != 0) return "rename failed";
                      if (::symlink(home_.At("elsewhere").c_str(), channel.c_str()) != 0)
                        return "symlink failed";
                      return "";
                    }).result;
        });
    if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
    ASSERT_TRUE(run.held) << "never opened " << channel << ": " << run.out << run.err;
    ASSERT_EQ(swapped, "");
    EXPECT_NE(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(channel.string() + " is a symbolic link"));
    EXPECT_THAT(run.out + run.err, HasSubstr("owned by uid 65534"));
    EXPECT_EQ(test_support::TreeSnapshot(home_.At("elsewhere")), elsewhere);
    EXPECT_EQ(test_support::TreeSnapshot(channel.string() + ".real"), version);
    auto after = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    EXPECT_TRUE(after["installedComponents"][c.component]["channels"]["main"]["versions"].contains(
        "1.0.0"));
  }
}

}  // namespace
}  // namespace orvo::testing
