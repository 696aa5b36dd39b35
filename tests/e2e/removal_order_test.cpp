// The order every removal of an installed version keeps, through the built
// binary: nothing is moved or removed before components.json can record it
// (its lock comes first), a run stopped after its move leaves a tree of the
// tool's own name shape that the next run in that directory sweeps, and a
// failed install's rollback claims no uninstall.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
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
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// What a removal moves a version aside to, beside it: the version's
// directory name (absent in the shape of earlier builds), the pid of the
// run that moved it.
const std::regex kAsideName(R"(\.orvo-removing-(?:(.+)-)?([1-9][0-9]*)-[0-9a-f]{16})");

constexpr fs::perms kOpen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;

class RemovalOrderTest : public test_support::SdkReleaseE2ETest {
 protected:
  fs::path Sdk() const { return home_.OrvoDir() / "sdk"; }
  fs::path ToolDir(const std::string& v) const { return Sdk() / "tool" / "main" / v; }

  // The SDK 1.0.0 (the default) and 1.1.0, and a component "tool" with
  // 1.0.0 and the active 2.0.0, each on disk and recorded.
  void InstallSome() {
    std::error_code ec;
    fs::permissions(Sdk(), kOpen, ec);
    fs::remove_all(Sdk(), ec);
    WriteConfig(home_, "main@1.0.0");
    InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    InstallFakeSdk(home_, "1.1.0", "exit 0\n");
    json reg = json::parse(home_.ReadFile("orvo/sdk/components.json"));
    json cfg = json::parse(home_.ReadFile("orvo/config.json"));
    for (const char* v : {"1.0.0", "2.0.0"}) {
      home_.WriteFile("orvo/sdk/tool/main/" + std::string(v) + "/payload.bin", v);
      reg["installedComponents"]["tool"]["channels"]["main"]["versions"][v] = {
          {"version", v},
          {"path", ToolDir(v).string()},
          {"installTime", "2024-01-02T03:04:05Z"},
          {"lastUsed", "0001-01-01T00:00:00Z"}};
    }
    cfg["channels"]["main"]["components"]["tool"] = {{"track", "stable"},
                                                     {"versions", {{"stable", "2.0.0"}}}};
    home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
    home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
  }
  // The server offers tool `v` in the catalog, packed from `files`.
  void OfferTool(const std::string& v, const std::map<std::string, std::string>& files) {
    fs::create_directories(home_.At("pkg"));
    const std::string tarball = "pkg/tool-" + v + ".tar.gz";
    std::string why;
    ASSERT_TRUE(fixtures::MakeTarGz(home_.At(tarball).string(), files, &why)) << why;
    server_.AddRelease("tool", "main", v, {.bytes = home_.ReadFile(tarball)});
    server_.AddCatalogComponent({.package = "tool", .description = "the tool"});
  }
  bool ToolRecorded(const std::string& v) const {
    auto reg = json::parse(home_.ReadFile("orvo/sdk/components.json"));
    auto* versions = &reg["installedComponents"]["tool"]["channels"]["main"]["versions"];
    return versions->is_object() && versions->contains(v);
  }
  // The entries of `dir` with the name shape of a moved-aside version.
  static std::vector<std::string> AsideEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, kAsideName)) names.push_back(name);
    }
    return names;
  }
  // Stops `args` with SIGKILL at the write of components.json that
  // follows a move of a version into `dir` (before the new registry is in
  // place), the kill held there deterministically.
  test_support::trace::HeldRun KillBeforeTheRecord(const std::vector<std::string>& args,
                                                   const fs::path& dir,
                                                   std::map<std::string, std::string> env) {
    return test_support::trace::RunHeldAtOpen(
        binary_, args, env, home_.Path().string(),
        [dir](const std::string& path) {
          return fs::path(path).filename().string().starts_with(".tmp-components.json-") &&
                 !AsideEntries(dir).empty();
        },
        [dir] {
          for (const std::string& name : AsideEntries(dir)) {
            std::smatch m;
            if (std::regex_match(name, m, kAsideName)) ::kill(std::stoi(m[2]), SIGKILL);
          }
        });
  }
  RunResult OrvoAsNormalUser(std::vector<std::string> args) {
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    test_support::Command command = test_support::UnprivilegedCommand(binary_, std::move(args));
    return RunProgram(command.program, Options(std::move(command.args)), Env());
  }
};

// As a normal user, with the installation directory (which holds
// components.json) at mode 0555, the registry's lock cannot be made: each
// removal stops before anything moves, the error names the lock file and
// why, and goes where the command's other errors go, and no line claims a
// removal.
TEST_F(RemovalOrderTest, NothingIsRemovedWhileTheRegistryCannotRecordIt) {
  if (const std::string why = test_support::WhyNoUnprivilegedCommand(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    bool json;
    bool prune;
    const char* error;  // how the error begins
  } cases[] = {
      {"sdk uninstall",
       {"sdk", "uninstall", "1.0.0"},
       2,
       false,
       false,
       "Error: Failed to update configuration: "},
      {"sdk uninstall --json",
       {"sdk", "uninstall", "1.0.0", "--json"},
       2,
       true,
       false,
       "Failed to update configuration: "},
      {"component uninstall",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       1,
       false,
       false,
       "Error: failed to update installed components registry: "},
      {"component uninstall --json",
       {"component", "uninstall", "tool", "1.0.0", "-y", "--json"},
       1,
       true,
       false,
       "failed to update installed components registry: "},
      {"component prune",
       {"component", "prune", "-y"},
       1,
       false,
       true,
       "\u2717 tool 1.0.0: failed to unregister component version: "},
      {"component prune --json",
       {"component", "prune", "-y", "--json"},
       1,
       true,
       true,
       "failed to unregister component version: "},
  };
  const std::string lock = (Sdk() / "components.json.lock").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallSome();
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    const auto before = test_support::TreeSnapshot(Sdk().string());
    fs::permissions(Sdk(), static_cast<fs::perms>(0555));
    RunResult r = OrvoAsNormalUser(c.args);
    fs::permissions(Sdk(), kOpen);

    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_EQ(test_support::TreeSnapshot(Sdk().string()), before) << r.out << r.err;
    EXPECT_TRUE(Recorded("1.0.0"));
    EXPECT_TRUE(ToolRecorded("1.0.0"));
    std::string error;
    if (c.json) {
      json doc = json::parse(r.out);  // exactly one document
      if (c.prune) {
        EXPECT_TRUE(doc["removed"].empty()) << r.out;
        error = doc["failed"].at(0)["error"].get<std::string>();
      } else {
        EXPECT_EQ(doc["status"], "error");
        EXPECT_EQ(doc["errorCode"], c.code);
        error = doc["errorMessage"].get<std::string>();
      }
    } else {
      // A prune reports each version it could not remove on standard error;
      // the others print their errors as their result.
      const size_t line = r.err.find("\u2717");
      error = !c.prune ? r.out : line == std::string::npos ? r.err : r.err.substr(line);
    }
    EXPECT_THAT(error, StartsWith(c.error));
    EXPECT_THAT(error, HasSubstr(lock));
    EXPECT_THAT(error, HasSubstr("permission denied"));
    EXPECT_THAT(error, HasSubstr("nothing was removed"));
    for (const char* claim :
         {"Successfully uninstalled", "To reinstall", " uninstalled", "\u2713 Removed"}) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(claim)));
    }
  }
}

// A removal stopped after its move (killed while it deletes the moved tree,
// its record already gone) leaves that tree beside the versions, under the
// tool's own name shape; the next run that works in that directory removes
// it, and only it: a name that only looks alike, a link of that shape, one
// that a live run holds and (as root) another user's stay.
TEST_F(RemovalOrderTest, AStoppedRemovalLeavesATreeTheNextRunSweeps) {
  struct Case {
    const char* what;
    std::vector<std::string> stopped;
    bool sdk;  // the SDK's 1.0.0 is removed, else the tool's
    std::vector<std::string> next;
  } cases[] = {
      {"an SDK version, then an install",
       {"sdk", "uninstall", "1.0.0"},
       true,
       {"sdk", "install", "1.2.3"}},
      {"an SDK version, then an uninstall",
       {"sdk", "uninstall", "1.0.0"},
       true,
       {"sdk", "uninstall", "1.1.0"}},
      {"a component version, then an uninstall",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       false,
       {"component", "uninstall", "tool", "2.0.0", "-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallSome();
    const fs::path removed = c.sdk ? SdkDir("1.0.0") : ToolDir("1.0.0");
    const fs::path dir = removed.parent_path();
    const auto files = test_support::TreeSnapshot(removed.string());
    auto run = test_support::trace::RunHeldAtOpen(
        binary_, c.stopped, Env(), home_.Path().string(),
        [](const std::string& path) {
          return std::regex_match(fs::path(path).filename().string(), kAsideName);
        },
        [&] {
          // The moved tree's name carries the process that moved it.
          for (const std::string& name : AsideEntries(dir)) {
            std::smatch m;
            if (std::regex_match(name, m, kAsideName)) ::kill(std::stoi(m[2]), SIGKILL);
          }
        });
    if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
    ASSERT_TRUE(run.held) << "never opened a moved-aside tree: " << run.out << run.err;
    EXPECT_EQ(run.term_signal, SIGKILL) << run.out << run.err;
    const auto left = AsideEntries(dir);
    ASSERT_EQ(left.size(), 1u);
    // It names the version it was: one whose record is gone goes all the
    // same.
    std::smatch named;
    ASSERT_TRUE(std::regex_match(left[0], named, kAsideName));
    EXPECT_EQ(named[1], removed.filename().string());
    EXPECT_EQ(test_support::TreeSnapshot((dir / left[0]).string()), files);
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_FALSE(c.sdk ? Recorded("1.0.0") : ToolRecorded("1.0.0"));

    // What only looks alike.
    home_.WriteFile(fs::relative(dir / ".orvo-removing-notes" / "keep", home_.Path()).string(),
                    "mine");
    home_.WriteFile("elsewhere/keep", "mine");
    fs::create_directory_symlink(home_.At("elsewhere"), dir / ".orvo-removing-77-0123456789abcdef");
    const fs::path held =
        dir / (".orvo-removing-" + std::to_string(::getpid()) + "-fedcba9876543210");
    fs::create_directories(held);
    const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
    const fs::path foreign = dir / ".orvo-removing-88-00112233445566aa";
    if (test_support::IsRoot()) {
      home_.WriteFile(fs::relative(foreign / "keep", home_.Path()).string(), "theirs");
      ASSERT_EQ(
          ::lchown(foreign.c_str(), test_support::kUnprivilegedId, test_support::kUnprivilegedId),
          0);
    }

    RunResult next = Orvo(c.next);
    ::close(held_fd);
    EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_FALSE(fs::exists(dir / left[0])) << next.out << next.err;
    EXPECT_TRUE(fs::exists(dir / ".orvo-removing-notes" / "keep"));
    EXPECT_TRUE(fs::is_symlink(dir / ".orvo-removing-77-0123456789abcdef"));
    EXPECT_EQ(home_.ReadFile("elsewhere/keep"), "mine");
    EXPECT_TRUE(fs::exists(held));
    if (test_support::IsRoot()) {
      EXPECT_TRUE(fs::exists(foreign / "keep"));
    }
    std::error_code ec;
    fs::remove_all(home_.At("elsewhere"), ec);
  }
}

// A removal stopped between its move and its record write leaves the
// version recorded and its tree aside: the next install or removal in that
// directory puts the tree back in its place, so the version is recorded
// with its files whole (and a removal of it then removes it as always).
// The same for the rollback of a failed install, stopped in that window.
TEST_F(RemovalOrderTest, ARemovalStoppedBeforeItsRecordLeavesTheVersionAsItWas) {
  OfferTool("3.0.0", {{"tool-3.0.0/bin/tool", "#!/bin/sh\necho 3.0.0\n"}});
  server_.AddRelease("TavrinSDK", "main", "1.0.0",
                     {.bytes = fixtures::SdkInstallerScript("1.0.0")});
  auto env = Env();
  env["ORVO_API_URL"] = server_.BaseURL();
  env["TMPDIR"] = home_.At("pkg").string();
  auto failing_env = env;  // no virtual device on offer: the install fails after the SDK is in
  failing_env["SKIP_OVD_INSTALL"] = "false";

  struct Case {
    const char* what;
    std::vector<std::string> stopped;
    std::map<std::string, std::string> stopped_env;
    bool sdk;             // the SDK's version, else the tool's
    std::string version;  // the version the stopped run removed
    std::vector<std::string> next;
    int code;           // the next run's exit status
    bool next_removes;  // the next run removes that version itself
  } cases[] = {
      {"sdk uninstall, then an install",
       {"sdk", "uninstall", "1.0.0"},
       env,
       true,
       "1.0.0",
       {"sdk", "install", "1.2.3"},
       0,
       false},
      {"sdk uninstall, then the same uninstall",
       {"sdk", "uninstall", "1.0.0"},
       env,
       true,
       "1.0.0",
       {"sdk", "uninstall", "1.0.0"},
       0,
       true},
      {"sdk uninstall, then an install of the same version",
       {"sdk", "uninstall", "1.0.0"},
       env,
       true,
       "1.0.0",
       {"sdk", "install", "1.0.0"},
       0,
       false},
      {"component uninstall, then an install",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       env,
       false,
       "1.0.0",
       {"component", "install", "tool", "3.0.0"},
       0,
       false},
      {"component uninstall, then the same uninstall",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       env,
       false,
       "1.0.0",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       0,
       true},
      {"the rollback of a failed sdk install, then an uninstall",
       {"sdk", "install", "1.2.3"},
       failing_env,
       true,
       "1.2.3",
       {"sdk", "uninstall", "1.1.0"},
       0,
       false},
      {"sdk uninstall, then sdk config doctor",
       {"sdk", "uninstall", "1.0.0"},
       env,
       true,
       "1.0.0",
       {"sdk", "config", "doctor", "--json"},
       0,
       false},
      {"sdk uninstall, then sdk link of that version",
       {"sdk", "uninstall", "1.0.0"},
       env,
       true,
       "1.0.0",
       {"sdk", "link", "--path", home_.At("old/tavrin/sdk/1.0.0").string(), "--non-interactive"},
       1,  // the version back in its place is never replaced by a link
       false},
  };
  home_.WriteScript("old/tavrin/sdk/1.0.0/bin/tavrin", "exit 0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallSome();
    const fs::path place = c.sdk ? SdkDir(c.version) : ToolDir(c.version);
    const fs::path dir = place.parent_path();
    auto recorded = [&] { return c.sdk ? Recorded(c.version) : ToolRecorded(c.version); };
    auto run = KillBeforeTheRecord(c.stopped, dir, c.stopped_env);
    if (!run.traced) GTEST_SKIP() << "cannot trace system calls here: " << run.why;
    ASSERT_TRUE(run.held) << "never wrote the registry after a move: " << run.out << run.err;
    EXPECT_EQ(run.term_signal, SIGKILL) << run.out << run.err;
    // Recorded, its files aside: what a kill in that window leaves.
    const auto left = AsideEntries(dir);
    ASSERT_EQ(left.size(), 1u);
    const auto files = test_support::TreeSnapshot((dir / left[0]).string());
    EXPECT_FALSE(fs::exists(place));
    EXPECT_TRUE(recorded());

    RunResult next = RunProgram(binary_, Options(c.next), env);
    EXPECT_THAT(next.out + next.err, Not(HasSubstr("not installed at"))) << next.out << next.err;
    EXPECT_EQ(next.exit_code, c.code) << next.out << next.err;
    EXPECT_TRUE(AsideEntries(dir).empty()) << next.out << next.err;
    if (c.next_removes) {
      EXPECT_FALSE(fs::exists(place));
      EXPECT_FALSE(recorded());
      continue;
    }
    EXPECT_TRUE(recorded()) << next.out << next.err;
    EXPECT_TRUE(fs::exists(place)) << next.out << next.err;
    if (fs::exists(place)) {
      EXPECT_EQ(test_support::TreeSnapshot(place.string()), files);
    }
  }
}

// A removal killed at its registry write leaves the version recorded and
// its tree aside. Every install road answers "already installed" only once
// the tree is back in its place (the sweep of the version's channel
// directory comes first), and a recorded version whose files are gone is
// installed again, so that what the road prints is true and `component
// doctor` finds nothing.
TEST_F(RemovalOrderTest, AVersionLyingAsideIsInstalledOnlyOnceItIsBack) {
  OfferTool("1.0.0", {{"tool-1.0.0/payload.bin", "1.0.0"}});
  auto env = Env();
  env["ORVO_API_URL"] = server_.BaseURL();
  env["TMPDIR"] = home_.At("pkg").string();
  home_.WriteFile("project/orvo-sdk-requirements.json",
                  R"({"orvoSdkVersion": "1.0.0", "components": {"tool": "1.0.0"}})");
  struct Case {
    const char* what;
    std::vector<std::string> stopped;  // empty: the files are gone, nothing aside
    std::vector<std::string> next;
    std::string cwd;
  } cases[] = {
      {"uninstall, then the install of that version",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       {"component", "install", "tool", "1.0.0", "-y"},
       ""},
      {"prune, then the install of that version",
       {"component", "prune", "-y"},
       {"component", "install", "tool", "1.0.0", "-y"},
       ""},
      {"uninstall, then the install from the requirements file",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       {"component", "install"},
       "project"},
      {"uninstall, then an update that moves to that version",
       {"component", "uninstall", "tool", "1.0.0", "-y"},
       {"component", "update", "-y"},
       ""},
      {"files gone, then the install of that version",
       {},
       {"component", "install", "tool", "1.0.0", "-y"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallSome();
    const fs::path dir = ToolDir("1.0.0").parent_path();
    const auto files = test_support::TreeSnapshot(ToolDir("1.0.0").string());
    if (c.stopped.empty()) {
      fs::remove_all(ToolDir("1.0.0"));
    } else {
      auto killed = RunKilledAtFirstRenameat(binary_, Options(c.stopped), env);
      if (!killed) GTEST_SKIP() << "cannot trace system calls here";
      ASSERT_EQ(killed->term_signal, SIGKILL) << killed->out << killed->err;
      ASSERT_EQ(AsideEntries(dir).size(), 1u);
      ASSERT_FALSE(fs::exists(ToolDir("1.0.0")));
    }
    ASSERT_TRUE(ToolRecorded("1.0.0"));

    RunOptions next = Options(c.next);
    if (!c.cwd.empty()) next.cwd = home_.At(c.cwd).string();
    RunResult r = RunProgram(binary_, next, env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(AsideEntries(dir).empty()) << r.out << r.err;
    EXPECT_TRUE(ToolRecorded("1.0.0"));
    ASSERT_TRUE(fs::exists(ToolDir("1.0.0"))) << r.out << r.err;
    if (c.stopped.empty()) {
      EXPECT_EQ(home_.ReadFile("orvo/sdk/tool/main/1.0.0/payload.bin"), "1.0.0");
    } else {
      EXPECT_EQ(test_support::TreeSnapshot(ToolDir("1.0.0").string()), files);
    }
    // The road made it active: the doctor looks at it, and finds it whole.
    RunResult doctor = RunProgram(binary_, Options({"component", "doctor", "--json"}), env);
    EXPECT_EQ(doctor.exit_code, 0) << doctor.out << doctor.err;
    EXPECT_THAT(doctor.out, HasSubstr("\"healthy\": true")) << doctor.out;
    EXPECT_THAT(doctor.out, Not(HasSubstr("not found on disk"))) << doctor.out;
  }
}

// A prune plans only once it has swept each channel directory it plans in:
// a version a killed removal left aside is back in its place, measured and
// pruned with its files. Every version directory left is recorded, every
// record has its directory, and the count printed is the count removed.
TEST_F(RemovalOrderTest, APruneAfterAStoppedRemovalPrintsWhatItDid) {
  InstallSome();
  // A second version to prune beside 1.0.0, recorded with its files.
  json reg = json::parse(home_.ReadFile("orvo/sdk/components.json"));
  home_.WriteFile("orvo/sdk/tool/main/1.5.0/payload.bin", "1.5.0");
  reg["installedComponents"]["tool"]["channels"]["main"]["versions"]["1.5.0"] = {
      {"version", "1.5.0"},
      {"path", ToolDir("1.5.0").string()},
      {"installTime", "2024-01-02T03:04:05Z"},
      {"lastUsed", "0001-01-01T00:00:00Z"}};
  home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
  const fs::path dir = ToolDir("1.0.0").parent_path();
  auto killed = RunKilledAtFirstRenameat(
      binary_, Options({"component", "uninstall", "tool", "1.0.0", "-y"}), Env());
  if (!killed) GTEST_SKIP() << "cannot trace system calls here";
  ASSERT_EQ(killed->term_signal, SIGKILL) << killed->out << killed->err;
  ASSERT_EQ(AsideEntries(dir).size(), 1u);
  ASSERT_TRUE(ToolRecorded("1.0.0"));

  RunResult pruned = Orvo({"component", "prune", "-y", "--json"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.out << pruned.err;
  const json result = ResultDocuments(pruned.out).back();
  std::vector<std::string> removed;
  for (const auto& v : result["removed"]) {
    removed.push_back(v["version"].get<std::string>());
    EXPECT_GT(v["file_size_bytes"].get<int64_t>(), 0) << v;
  }
  EXPECT_THAT(removed, ::testing::UnorderedElementsAre("1.0.0", "1.5.0"));
  // What is on disk and what is recorded agree.
  json after = json::parse(home_.ReadFile("orvo/sdk/components.json"));
  const json& versions = after["installedComponents"]["tool"]["channels"]["main"]["versions"];
  std::vector<std::string> recorded, on_disk;
  for (const auto& [v, rec] : versions.items()) recorded.push_back(v);
  for (const auto& e : fs::directory_iterator(dir)) on_disk.push_back(e.path().filename());
  EXPECT_THAT(recorded, ::testing::ElementsAre("2.0.0"));
  EXPECT_THAT(on_disk, ::testing::ElementsAre("2.0.0"));
}

// A failed install takes back what it installed, and says nothing of that
// beyond its failure: no line claims an uninstall or advises a reinstall.
TEST_F(RemovalOrderTest, AFailedInstallsRollbackClaimsNoUninstall) {
  for (bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "json" : "human");
    std::error_code ec;
    fs::remove_all(Sdk(), ec);
    // The server offers no virtual device: it fails once the SDK is in place.
    auto env = Env();
    env["SKIP_OVD_INSTALL"] = "false";
    std::vector<std::string> args = {"sdk", "install", "1.2.3"};
    if (as_json) args.push_back("--json");
    RunResult r = RunProgram(binary_, Options(args), env);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Custom installation failed"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Successfully uninstalled")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("To reinstall")));
    EXPECT_FALSE(fs::exists(SdkDir()));
    EXPECT_FALSE(Recorded("1.2.3"));
  }
}

}  // namespace
}  // namespace orvo::testing
