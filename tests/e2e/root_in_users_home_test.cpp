// Root working in a home that another user (uid 65534) owns, as a
// container run as root over a mounted home does, through the built
// binary: what that user planted there never steers root's writes outside
// the home, and what root makes there for the tool's own state is that
// user's afterwards, so that the user keeps a working tool.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "component_e2e.h"
#include "fake_repo_server.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/telemetry_package.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {
namespace users_home {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::kUnprivilegedId;
using ::testing::HasSubstr;

constexpr const char* kSdkVersion = "1.2.3";

// A folder outside the home, root's: what the tests watch for changes.
struct Outside {
  Outside() : path(test_support::MakeTempDir("orvo-outside")) {}
  ~Outside() { test_support::RemoveTree(path); }
  std::string At(const std::string& rel) const { return path + "/" + rel; }
  std::string path;
};

class RootInUsersHomeTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    if (!test_support::IsRoot()) GTEST_SKIP() << "root in another user's home takes root";
    if (const std::string why = test_support::WhyNoUnprivilegedCommand(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    server_.AddRelease("TavrinSDK", "main", kSdkVersion,
                       {.bytes = fixtures::SdkInstallerScript(kSdkVersion)});
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
    server_.AddCatalogComponent({.package = "tool", .description = "the tool"});
  }

  // The component "tool" at `version`: bin/tool and its manifest.
  void OfferTool(const std::string& version) {
    const std::string top = "tool-" + version + "/";
    const std::string manifest =
        json{{"name", "tool"}, {"version", version}, {"commands", json::array()}}.dump();
    const std::string archive = home_.At("tool-" + version + ".tar.gz").string();
    std::string why;
    ASSERT_TRUE(fixtures::MakeTarGz(archive,
                                    {{top + "bin/tool", "#!/bin/sh\necho tool\n"},
                                     {top + "orvo-component-manifest.json", manifest}},
                                    &why))
        << why;
    server_.AddRelease("tool", "main", version, {.bytes = test_support::ReadText(archive)});
  }

  std::map<std::string, std::string> Env() const {
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["ORVO_API_URL"] = server_.BaseURL();
    env["SKIP_OVD_INSTALL"] = "true";
    return env;
  }
  RunOptions Options(std::vector<std::string> args) const {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = home_.Path().string();
    return o;
  }
  // As root.
  RunResult AsRoot(std::vector<std::string> args) {
    return RunProgram(binary_, Options(std::move(args)), Env());
  }
  // As the home's owner, leaving every file's owner as it is.
  RunResult AsOwner(std::vector<std::string> args) {
    test_support::Command command = test_support::UnprivilegedCommand(binary_, std::move(args));
    return RunProgram(command.program, Options(std::move(command.args)), Env());
  }

  uid_t OwnerOf(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(home_.At(rel).c_str(), &st), 0) << rel;
    return st.st_uid;
  }
  bool Recorded(const std::string& component, const std::string& version) const {
    auto reg = json::parse(home_.ReadFile("orvo/sdk/components.json"));
    const auto& versions = reg["installedComponents"][component]["channels"]["main"]["versions"];
    return versions.is_object() && versions.contains(version);
  }
};

// The names of the HTTP log a run started within the next two minutes
// makes (one a second, in local time, as the tool stamps them).
std::vector<std::string> NextLogNames() {
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  for (int s = -1; s < 120; ++s) {
    const std::time_t at = now + s;
    std::tm tm{};
    localtime_r(&at, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "tpx_http_%Y%m%d_%H%M%S.log", &tm);
    names.emplace_back(buf);
  }
  return names;
}

// The HTTP log is written only through its own folder, held from the tool
// home down, and only where its name holds a regular file of root's own
// with one link. What the home's owner plants at the names of the next
// logs (a link to a root file, a link into a folder only root may write, a
// FIFO, a second name of a root file) or at the folder itself (a link to a
// folder of root's) makes no log: nothing outside the home changes, and
// the failing command ends as it always does, its log dropped.
TEST_F(RootInUsersHomeTest, TheHttpLogIsWrittenOnlyAtARegularFileOfThisUsers) {
  server_.AddFault(fixtures::Fault::Status("/metadata/TavrinSDK", 500));
  const fs::path logs = home_.At("orvo/logs");
  struct Case {
    const char* what;
    std::function<void(const Outside&)> plant;
  } cases[] = {
      {"links to a root-owned file",
       [&](const Outside& out) {
         test_support::WriteText(out.At("root-file"), "root's\n");
         for (const auto& n : NextLogNames()) fs::create_symlink(out.At("root-file"), logs / n);
       }},
      {"links into a folder only root may write",
       [&](const Outside& out) {
         fs::create_directories(out.At("root-only"));
         ASSERT_EQ(::chmod(out.At("root-only").c_str(), 0700), 0);
         for (const auto& n : NextLogNames())
           fs::create_symlink(out.At("root-only/" + n), logs / n);
       }},
      {"FIFOs",
       [&](const Outside&) {
         for (const auto& n : NextLogNames()) ASSERT_EQ(::mkfifo((logs / n).c_str(), 0666), 0);
       }},
      {"second names of a root-owned file",
       [&](const Outside&) {
         test_support::WriteText(home_.At("root-file").string(), "root's\n");
         for (const auto& n : NextLogNames()) {
           ASSERT_EQ(::link(home_.At("root-file").c_str(), (logs / n).c_str()), 0);
         }
       }},
      {"the log folder a link to a folder of root's",
       [&](const Outside& out) {
         fs::remove_all(logs);
         fs::create_directories(out.At("root-dir"));
         fs::create_directory_symlink(out.At("root-dir"), logs);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outside out;
    fs::remove_all(home_.OrvoDir());
    WriteRecentMetadata(home_);
    fs::create_directories(logs);
    ASSERT_NO_FATAL_FAILURE(c.plant(out));
    const bool second_names = fs::exists(home_.At("root-file"));
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    // The second names stay root's file: handing the home over changed them.
    if (second_names) {
      ASSERT_EQ(::chown(home_.At("root-file").c_str(), 0, 0), 0);
    }
    const auto outside_before = test_support::TreeSnapshot(out.path);

    RunOptions o = Options({"sdk", "list-remote"});
    o.timeout = std::chrono::seconds(50);
    RunResult r = RunProgram(binary_, o, Env());
    EXPECT_FALSE(r.timed_out) << "a log at a planted name held the command up";
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(test_support::TreeSnapshot(out.path), outside_before);
    if (second_names) {
      EXPECT_EQ(test_support::ReadText(home_.At("root-file").string()), "root's\n");
    }
    // Nothing of root's lies in the folder the names stand in.
    if (!fs::is_symlink(logs)) {
      for (const auto& e : fs::directory_iterator(logs)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        if (!S_ISREG(st.st_mode)) continue;
        EXPECT_TRUE(st.st_nlink > 1 || st.st_uid != 0) << e.path() << " was made by root";
      }
    }
    fs::remove_all(home_.At("root-file"));
  }

  // The home's owner's own failing run writes its log, its own.
  fs::remove_all(home_.OrvoDir());
  WriteRecentMetadata(home_);
  test_support::GiveToUnprivilegedUser(home_.Path().string());
  RunResult mine = AsOwner({"sdk", "list-remote"});
  EXPECT_NE(mine.exit_code, 0) << mine.out << mine.err;
  ASSERT_TRUE(fs::is_directory(logs)) << mine.out << mine.err;
  std::vector<fs::path> written;
  for (const auto& e : fs::directory_iterator(logs)) written.push_back(e.path());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(OwnerOf("orvo/logs/" + written[0].filename().string()), kUnprivilegedId);
  EXPECT_THAT(test_support::ReadText(written[0].string()), HasSubstr("/metadata/TavrinSDK"));
}

// Root's installs, channel change and SDK install in the home of uid 65534
// (a fresh one: root makes the tool home) leave the tool's state and
// folders that user's: the state files, the lock, the tool home, its logs,
// the installation directory and its component and channel folders. The
// versions root installed stay root's, as installed. That user then lists,
// installs and changes the channel as before; their uninstall of a version
// root installed is refused before anything moves, naming its owner.
TEST_F(RootInUsersHomeTest, WhatRootMakesForTheToolsStateIsTheHomesOwners) {
  OfferTool("1.3.0");
  OfferTool("1.4.0");
  fs::remove_all(home_.OrvoDir());
  test_support::GiveToUnprivilegedUser(home_.Path().string());

  for (std::vector<std::string> args :
       {std::vector<std::string>{"component", "install", "tool", "1.3.0", "-y"},
        {"sdk", "set-channel", "beta"},
        {"sdk", "set-channel", "main"},
        {"sdk", "install", kSdkVersion, "--non-interactive"}}) {
    RunResult r = AsRoot(args);
    ASSERT_EQ(r.exit_code, 0) << args[1] << ": " << r.out << r.err;
  }
  for (const char* rel :
       {"orvo", "orvo/config.json", "orvo/install.lock", "orvo/sdk", "orvo/sdk/components.json",
        "orvo/sdk/tool", "orvo/sdk/tool/main", "orvo/sdk/orvo-sdk", "orvo/sdk/orvo-sdk/main"}) {
    EXPECT_EQ(OwnerOf(rel), kUnprivilegedId) << rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat(home_.At("orvo/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, kUnprivilegedId);
  for (const char* rel : {"orvo/.metadata.json", "orvo/logs"}) {
    if (home_.Exists(rel)) {
      EXPECT_EQ(OwnerOf(rel), kUnprivilegedId) << rel;
    }
  }
  EXPECT_EQ(OwnerOf("orvo/sdk/tool/main/1.3.0"), 0u);
  EXPECT_EQ(OwnerOf(std::string("orvo/sdk/orvo-sdk/main/") + kSdkVersion), 0u);

  for (std::vector<std::string> args : {std::vector<std::string>{"sdk", "list-installed"},
                                        {"component", "install", "tool", "1.4.0", "-y"},
                                        {"sdk", "set-channel", "beta"},
                                        {"sdk", "set-channel", "main"}}) {
    RunResult r = AsOwner(args);
    EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.out << r.err;
  }
  EXPECT_TRUE(Recorded("tool", "1.4.0"));
  EXPECT_EQ(json::parse(home_.ReadFile("orvo/config.json"))["defaultChannel"], "main");

  const std::string registry = home_.ReadFile("orvo/sdk/components.json");
  const auto files = test_support::TreeSnapshot(home_.At("orvo/sdk/tool").string());
  RunResult refused = AsOwner({"component", "uninstall", "tool", "1.3.0", "-y"});
  EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
  EXPECT_THAT(refused.out + refused.err,
              HasSubstr(home_.At("orvo/sdk/tool/main/1.3.0").string() +
                        " belongs to root (uid 0), and this user may not remove what it holds; "
                        "remove it as root"));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), registry);
  EXPECT_EQ(test_support::TreeSnapshot(home_.At("orvo/sdk/tool").string()), files);
}

// A state file that user made, root replaces keeping its owner and group
// (and the mode the tool gives state files); one with a second name may be
// anyone's file and is replaced as root's, the other name left as it was.
TEST_F(RootInUsersHomeTest, AReplacedStateFileKeepsItsOwnerOnlyWhenItHasOneName) {
  WriteConfig(json::object());
  test_support::GiveToUnprivilegedUser(home_.Path().string());
  ASSERT_EQ(::chmod(home_.At("orvo/config.json").c_str(), 0640), 0);

  RunResult r = AsRoot({"sdk", "set-channel", "beta"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(home_.At("orvo/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUnprivilegedId);
  EXPECT_EQ(st.st_gid, kUnprivilegedId);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string before = home_.ReadFile("orvo/config.json");
  ASSERT_EQ(::link(home_.At("orvo/config.json").c_str(), home_.At("orvo/second-name").c_str()), 0);
  r = AsRoot({"sdk", "set-channel", "main"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_EQ(::stat(home_.At("orvo/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(home_.ReadFile("orvo/second-name"), before);
}

// A move of the installation directory that root started in that home
// and that was killed leaves its journal root's: only root acts on it, and
// root's setup again finishes the move.
TEST_F(RootInUsersHomeTest, AMovesJournalStaysTheMovers) {
  orvo::testing::WriteConfig(home_, "main@1.0.0");
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const fs::path dest = home_.At("new");
  fs::create_directories(dest);
  // A lock of config.json that a live process (pid 1) seems to hold keeps
  // the setup from its commit: it is killed with the journal written.
  home_.WriteFile("orvo/config.json.lock", "1");
  test_support::GiveToUnprivilegedUser(home_.Path().string());
  const fs::path journal = home_.At("orvo/config.json.move-journal");

  std::promise<pid_t> started;
  std::thread killer([&, pid = started.get_future()]() mutable {
    const pid_t tool = pid.get();
    if (tool > 0 && watch::WaitInDir(dest, [&] { return fs::exists(dest / "components.json"); })) {
      ::kill(tool, SIGKILL);
    }
  });
  RunOptions o = Options({"sdk", "config", "setup", "--component-path", dest.string(), "--json"});
  bool ran = false;
  o.on_started = [&](pid_t pid) {
    ran = true;
    started.set_value(pid);
  };
  RunResult killed = RunProgram(binary_, o, Env());
  if (!ran) started.set_value(-1);
  killer.join();
  ASSERT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(OwnerOf("orvo/config.json.move-journal"), 0u);

  fs::remove(home_.At("orvo/config.json.lock"));
  RunResult again = AsRoot({"sdk", "config", "setup", "--component-path", dest.string(), "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(json::parse(home_.ReadFile("orvo/config.json"))["sdkPath"], dest.string());
}

}  // namespace users_home
}  // namespace
}  // namespace orvo::testing
