// `component uninstall` (with -r) and `component prune` through the built
// binary, on real config.json and components.json files and real installed
// trees: files, a linked local directory, a shared dependency, hand-edited
// records that point elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e_harness.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// RFC 3339 in UTC, `days` before now.
std::string DaysAgo(int days) {
  // Goes back in whole days of 86400 seconds and formats the result in UTC, so the local time zone
  // and clock changes have no effect. The text is 20 characters long, as in 2024-01-02T03:04:05Z,
  // and fits the buffer with its terminator.
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds the state in memory first: Install, Record and Activate change only registry_ and cfg_
// (Install also writes the payload), and the binary sees those changes only once Save has written
// both JSON files. A test that changes records after SetUp must therefore call Save again before
// Orvo. Registry, Recorded and Config read the files back from disk, so they show what the command
// left and not what the test prepared.
class ComponentRemovalTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    sdk_ = home_.OrvoDir() / "sdk";
    cfg_ = {{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}};
    registry_ = json::object();
  }

  // Records a version installed at its own place with one file of `size`
  // bytes (no file when size < 0).
  void Install(const std::string& name, const std::string& version, json deps = json::array(),
               int size = 10, const std::string& last_used = "0001-01-01T00:00:00Z",
               const std::string& channel = "main") {
    // The tree follows name/channel/version below the installation directory, and the record gets
    // the same path. Removal depends on that agreement, since a recorded path with another ending
    // is refused. A size of 0 still makes an empty file, while a negative one leaves a record
    // without a tree.
    fs::path dir = sdk_ / name / channel / version;
    if (size >= 0) {
      home_.WriteFile(fs::relative(dir / "payload.bin", home_.Path()).string(),
                      std::string(static_cast<size_t>(size), 'x'));
    }
    Record(name, version, dir.string(), std::move(deps), last_used, channel);
  }
  void Record(const std::string& name, const std::string& version, const std::string& path,
              json deps = json::array(), const std::string& last_used = "0001-01-01T00:00:00Z",
              const std::string& channel = "main") {
    // The default last use, 0001-01-01T00:00:00Z, is the zero time that prune shows as "never" and
    // that no --older-than value protects. The dependencies key is left out entirely when there
    // are none.
    json r = {{"version", version},
              {"path", path},
              {"installTime", "2024-01-02T03:04:05Z"},
              {"lastUsed", last_used}};
    if (!deps.empty()) r["dependencies"] = std::move(deps);
    // Missing levels are created on the way down. A second call with the same name, channel and
    // version replaces the whole record, dependencies included, which is how tests redirect an
    // installed version to another path.
    registry_[name]["channels"][channel]["versions"][version] = std::move(r);
  }
  void Activate(const std::string& name, const std::string& track,
                std::map<std::string, std::string> versions) {
    // Replaces the component's whole entry, so all its tracks must be passed in one call. The
    // track names the one in use, while versions may hold entries for further tracks, as PruneTest
    // does with stable and beta.
    cfg_["channels"]["main"]["components"][name] = {{"track", track}, {"versions", versions}};
  }
  static json Deps(std::vector<std::pair<std::string, std::string>> list) {
    json a = json::array();
    // A braced list made up of two-element lists that start with a string becomes a JSON object,
    // so each pair is appended as one object with the keys name and version_spec.
    for (auto& [n, s] : list) a.push_back({{"name", n}, {"version_spec", s}});
    return a;
  }
  void Save() {
    home_.WriteFile("orvo/config.json", cfg_.dump(2), 0600);
    // The registry file wraps the components in an installedComponents table, and Registry unwraps
    // it again. This path must stay the one sdk_ stands for, because cfg_ tells the binary to use
    // sdk_ as its sdkPath.
    home_.WriteFile("orvo/sdk/components.json", json{{"installedComponents", registry_}}.dump(2),
                    0600);
  }
  json Registry() {
    // A file without the table reads as an empty object, so Recorded answers false for it instead
    // of throwing.
    return json::parse(home_.ReadFile("orvo/sdk/components.json"))
        .value("installedComponents", json::object());
  }
  bool Recorded(const std::string& name, const std::string& version) {
    // Works on a copy, because operator[] on a non-const json inserts missing keys. The checks go
    // from the outside in and stop at the first missing level, so a component whose whole entry is
    // gone counts the same as one that lost just this version. Only the main channel is looked at.
    json r = Registry();
    return r.contains(name) && r[name]["channels"].contains("main") &&
           r[name]["channels"]["main"]["versions"].contains(version);
  }
  json Config() { return json::parse(home_.ReadFile("orvo/config.json")); }
  bool Present(const std::string& name, const std::string& version) {
    // symlink_status looks at the entry itself and does not follow it, so a link left behind
    // counts as present even when its target is gone.
    return fs::exists(fs::symlink_status(sdk_ / name / "main" / version));
  }
  RunResult Orvo(std::vector<std::string> args, std::optional<std::string> input = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.stdin_text = std::move(input);
    return Run(o);
  }

  fs::path sdk_;
  json cfg_;
  json registry_;
};

// lib 2.0.0 is active and app depends on it; tool depends on lib and base.
class UninstallTest : public ComponentRemovalTest {
 protected:
  void SetUp() override {
    ComponentRemovalTest::SetUp();
    Install("lib", "1.0.0");
    Install("lib", "2.0.0");
    // A prerelease recorded in the main channel beside the stable versions. It is the highest lib
    // version, so the tests can tell "next stable version" from "highest version" when the active
    // one is removed.
    Install("lib", "2.1.0-beta.1");
    Install("app", "1.0.0", Deps({{"lib", "^2.0.0"}}));
    Install("base", "1.0.0");
    Activate("lib", "stable", {{"stable", "2.0.0"}});
    Activate("app", "stable", {{"stable", "1.0.0"}});
    cfg_["defaultVersion"] = "main@1.0.0";
    Save();
  }
};

TEST_F(UninstallTest, WithoutDependantsRemovesQuietlyAndKeepsTheSdkDefault) {
  // Nothing depends on base, so the command runs without -y and without input and asks nothing.
  // The success line goes to standard error, which leaves standard output empty in human mode.
  RunResult human = Orvo({"component", "uninstall", "base", "1.0.0"});
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, "✓ base 1.0.0 uninstalled\n");
  EXPECT_FALSE(Recorded("base", "1.0.0"));
  // The emptied component directory goes; the installation directory stays.
  EXPECT_FALSE(fs::exists(sdk_ / "base"));
  EXPECT_TRUE(fs::exists(sdk_ / "lib" / "main" / "1.0.0" / "payload.bin"));
  // The same version text as the SDK's default version does not unset it.
  EXPECT_EQ(Config()["defaultVersion"], "main@1.0.0");

  // app's range excludes lib 1.0.0, yet app counts as orphaned: -y accepts.
  RunResult old = Orvo({"component", "uninstall", "lib", "1.0.0", "-y", "--json"});
  ASSERT_EQ(old.exit_code, 0) << old.err;
  EXPECT_EQ(
      json::parse(old.out),
      json::parse(R"({"status":"success","uninstalled":[{"name":"lib","version":"1.0.0"}]})"));
  EXPECT_EQ(Config()["defaultVersion"], "main@1.0.0");
}

TEST_F(UninstallTest, OrphansAskFirstInEitherMode) {
  // JSON mode does not prompt. It prints the question, the plan and the flag that accepts it, then
  // exits with 0 and removes nothing. A caller has to read the status, since the exit code is the
  // same as for a finished uninstall. The steps below share one state: the first three must leave
  // lib 2.0.0 in place for the fourth to remove it.
  RunResult asked = Orvo({"component", "uninstall", "lib", "2.0.0", "--json"});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_EQ(json::parse(asked.out), json::parse(R"({
    "status":"confirmation_required","prompt":"Proceed with uninstall?","default":true,
    "accept_flag":"-y",
    "plan":{"action":"uninstall","target":{"name":"lib","version":"2.0.0"},
            "orphaned":[{"name":"app","version":"1.0.0"}]},
    "alternatives":[{"description":"Also uninstall orphaned components",
                     "command":"orvo component uninstall lib 2.0.0 -r -y --json"}]})"));
  EXPECT_THAT(asked.err, HasSubstr("app 1.0.0"));

  // The prompt shows Y as its default, so refusing takes an explicit "n". Declining also exits
  // with 0, and the cancellation text goes to standard output while the warning goes to standard
  // error.
  RunResult declined = Orvo({"component", "uninstall", "lib", "2.0.0"}, "n\n");
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_THAT(declined.out, HasSubstr("Proceed with uninstall? [Y]: "));
  EXPECT_THAT(declined.out,
              HasSubstr("Error: Uninstall cancelled.\nTo also uninstall orphaned components, "
                        "run:\n  orvo component uninstall lib 2.0.0 -r\n"));
  EXPECT_EQ(declined.err,
            "Warning: The following components will be orphaned (no compatible parent):\n"
            "  - app 1.0.0\n\nOrphaned components won't work until lib is reinstalled.\n"
            "To also uninstall them, re-run with -r.\n\n");
  EXPECT_TRUE(Present("lib", "2.0.0"));
  EXPECT_TRUE(Recorded("lib", "2.0.0"));

  RunResult dry = Orvo({"component", "uninstall", "lib", "2.0.0", "-d"});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_EQ(dry.out, "Dry run complete. No components were uninstalled.\n");
  EXPECT_THAT(dry.err, HasSubstr("The following components will be uninstalled:\n  lib 2.0.0\n"));
  EXPECT_TRUE(Present("lib", "2.0.0"));

  // Three lib versions are installed: 1.0.0, 2.0.0 and 2.1.0-beta.1. Removing the active 2.0.0
  // moves the stable track down to 1.0.0 and passes over the higher beta, because a stable version
  // is still there. app stays installed and is only reported as orphaned.
  RunResult yes = Orvo({"component", "uninstall", "lib", "2.0.0", "-y"});
  ASSERT_EQ(yes.exit_code, 0) << yes.out << yes.err;
  EXPECT_EQ(yes.out, "");
  EXPECT_THAT(yes.err,
              HasSubstr("Warning: lib 2.0.0 was your active version (stable track). Switched "
                        "active to lib 1.0.0\n✓ lib 2.0.0 uninstalled\nWarning: \nNote: app "
                        "1.0.0 are now orphaned.\nTo clean up orphaned components:\n  orvo "
                        "component uninstall app 1.0.0\n"));
  EXPECT_FALSE(Present("lib", "2.0.0"));
  EXPECT_TRUE(Recorded("app", "1.0.0"));
  EXPECT_EQ(Config()["channels"]["main"]["components"]["lib"]["versions"]["stable"], "1.0.0");

  // The last stable version goes: the beta one takes over with its track.
  RunResult last = Orvo({"component", "uninstall", "lib", "1.0.0"});
  EXPECT_THAT(last.err, HasSubstr("lib 1.0.0 was your active version (stable track). Switched "
                                  "to beta track: lib 2.1.0-beta.1"));
  EXPECT_EQ(Config()["channels"]["main"]["components"]["lib"]["track"], "beta");
}

TEST_F(UninstallTest, LinksGoAsLinksAndMissingTreesStillUnregister) {
  // A local directory install: the version's place is a link to the user's
  // own directory.
  fs::path own = home_.WriteFile("work/plug/bin/tool", "#!/bin/sh\n").parent_path().parent_path();
  fs::create_directories(sdk_ / "plug" / "main");
  fs::create_directory_symlink(own, sdk_ / "plug" / "main" / "0.1.0");
  Record("plug", "0.1.0", (sdk_ / "plug" / "main" / "0.1.0").string());
  // Only a record, with no directory behind it. Uninstalling it must succeed and drop the record,
  // or a tree deleted by hand could never be unregistered.
  Record("gone", "1.0.0", (sdk_ / "gone" / "main" / "1.0.0").string());
  Save();

  RunResult link = Orvo({"component", "uninstall", "plug", "0.1.0"});
  ASSERT_EQ(link.exit_code, 0) << link.out << link.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(sdk_ / "plug")));
  EXPECT_TRUE(fs::exists(own / "bin" / "tool"));

  RunResult gone = Orvo({"component", "uninstall", "gone", "1.0.0", "--json"});
  ASSERT_EQ(gone.exit_code, 0) << gone.out;
  EXPECT_FALSE(Recorded("gone", "1.0.0"));
}

// A tree an earlier install left with directories the owner may not list,
// enter or change still goes, whichever command removes it.
TEST_F(ComponentRemovalTest, LockedDirectoriesDoNotStopTheRemoval) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"uninstall", {"component", "uninstall", "tool", "1.0.0", "-y"}},
      {"prune", {"component", "prune", "-y"}},
  };
  const fs::path dir = sdk_ / "tool" / "main" / "1.0.0";
  // Read and search for everyone but write for nobody, mode 0555. Entries in such a directory can
  // be listed and opened but not deleted until its owner gets write permission back.
  const fs::perms ro = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                       fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case removed tool 1.0.0, so each case starts from a fresh registry and
    // reinstalls both versions. 2.0.0 is made active, which leaves 1.0.0 as the one version prune
    // may take.
    registry_ = json::object();
    Install("tool", "1.0.0");
    Install("tool", "2.0.0");
    Activate("tool", "stable", {{"stable", "2.0.0"}});
    Save();
    for (const char* f : {"locked/inner/data", "ro/data"})
      home_.WriteFile(fs::relative(dir / f, home_.Path()).string(), "x");
    // The inner directory is locked before its parent. With the parent at mode 000 a normal user
    // could no longer reach the inner one to change it.
    fs::permissions(dir / "locked" / "inner", fs::perms::none);
    fs::permissions(dir / "locked", fs::perms::none);
    fs::permissions(dir / "ro", ro);

    RunResult r = Orvo(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(Present("tool", "1.0.0"));
    EXPECT_FALSE(Recorded("tool", "1.0.0"));
    EXPECT_TRUE(Present("tool", "2.0.0"));
    std::error_code ec;  // what a failed run left must not outlive the test home
    // Opens the directories from the outside in, the reverse of how they were locked, because
    // locked/inner can only be reached once locked is open. After a successful removal none of
    // them exist, and the error code overloads keep that from throwing.
    for (const char* d : {"locked", "locked/inner", "ro"})
      fs::permissions(dir / d, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
}

// Run as a normal user, a version below a directory its owner cannot search
// cannot be looked at: whether it is there, and what lies on the way to it,
// is unknown. Uninstall and prune refuse it, naming why, and keep it and
// its record; once the directory can be searched again, the version goes.
TEST_F(ComponentRemovalTest, AVersionThatCannotBeLookedAtIsKeptWithItsRecord) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"uninstall", {"component", "uninstall", "tool", "1.0.0", "-y"}},
      {"prune", {"component", "prune", "-y"}},
  };
  // Permission bits do not hold root back, so the command must run as another user for the refusal
  // to appear at all. Where that cannot be arranged the test is skipped with the reason.
  if (const std::string why = test_support::WhyNoUnprivilegedCommand(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto as_normal_user = [&](const std::vector<std::string>& args) {
    // Done before each run and not once, since every case writes new files as the test's own user
    // and the command must be able to read and change them. The helper returns another program to
    // start, with the binary and its arguments inside command.args, so RunProgram is called
    // directly instead of through Orvo.
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    test_support::Command command = test_support::UnprivilegedCommand(binary_, args);
    RunOptions o;
    o.args = std::move(command.args);
    o.cwd = home_.Path().string();
    return RunProgram(command.program, o, BaseEnvironment(home_));
  };
  const fs::path channel = sdk_ / "tool" / "main";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_ = json::object();
    Install("tool", "1.0.0");
    Install("tool", "2.0.0");
    Activate("tool", "stable", {{"stable", "2.0.0"}});
    Save();
    // Read and write without search: the names in the directory can be listed, but nothing below
    // it can be examined. That makes the state of 1.0.0 unknown, which must not be taken for a
    // missing tree, whose record would simply be dropped.
    fs::permissions(channel, fs::perms::owner_read | fs::perms::owner_write);
    RunResult refused = as_normal_user(c.args);
    // Opened again before any check, because Present has to look inside this directory and the
    // second run must find it searchable.
    fs::permissions(channel, fs::perms::owner_all);
    EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
    // The two commands report on different streams: uninstall puts its error on standard output,
    // while prune lists a failed version on standard error. Joining both lets one check serve
    // either case.
    EXPECT_THAT(refused.out + refused.err, HasSubstr("permission denied"));
    EXPECT_TRUE(Recorded("tool", "1.0.0"));
    EXPECT_TRUE(Present("tool", "1.0.0"));

    RunResult again = as_normal_user(c.args);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_FALSE(Recorded("tool", "1.0.0"));
    EXPECT_FALSE(Present("tool", "1.0.0"));
    EXPECT_TRUE(Present("tool", "2.0.0"));
  }
}

TEST_F(UninstallTest, RefusalsChangeNothing) {
  // Hand-edited records: outside the installation directory with the right
  // ending, the wrong ending, and a link above the version's own entry that
  // someone else made (another user's).
  fs::path outside = home_.WriteFile("elsewhere/lib/main/3.0.0/keep", "x").parent_path();
  Record("lib", "3.0.0", outside.string());
  // This path lies outside the installation directory and also has the wrong ending. The expected
  // message names the ending, so that check comes before the one on location. The 3.0.0 record
  // above has the right ending and so gets as far as the location check.
  fs::path mine = home_.WriteFile("mine/keep", "x").parent_path();
  Record("base", "2.0.0", mine.string());
  home_.WriteFile("victim/main/1.0.0/keep", "x");
  fs::create_directory_symlink(home_.At("victim"), sdk_ / "evil");
  // lchown changes the owner of the link itself, where chown would follow it and give away the
  // directory it leads to. Handing a file to another user takes privileges, so without them the
  // test stops here.
  ASSERT_EQ(::lchown((sdk_ / "evil").c_str(), test_support::kUnprivilegedId,
                     test_support::kUnprivilegedId),
            0);
  Record("evil", "1.0.0", (sdk_ / "evil" / "main" / "1.0.0").string());
  // Installed in the beta channel only. Asking for lib 4.0.0 therefore fails while looking up its
  // path, with another message than lib 9.9.9, which is in no channel at all.
  Install("lib", "4.0.0", json::array(), 10, "0001-01-01T00:00:00Z", "beta");
  Save();
  const std::string registry_before = home_.ReadFile("orvo/sdk/components.json");

  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  } refusals[] = {
      {{"lib", "9.9.9"}, "lib 9.9.9 is not installed"},
      {{"nothing", "1.0.0"}, "nothing 1.0.0 is not installed"},
      {{"nothing", "1.0.0", "-r"}, "nothing 1.0.0 is not installed"},
      {{"lib", "4.0.0"}, "failed to get install path: version does not exist 4.0.0"},
      {{"lib", "3.0.0"},
       "failed to remove directory " + outside.string() + ": refusing to remove \"" +
           outside.string() + "\": it is not inside the component installation directory \"" +
           sdk_.string() + "\""},
      {{"base", "2.0.0"},
       "failed to remove directory " + mine.string() + ": refusing to remove \"" + mine.string() +
           "\": the recorded path of main@2.0.0 of base does not end in "
           "base/main/2.0.0"},
      {{"evil", "1.0.0"},
       "failed to remove directory " + (sdk_ / "evil/main/1.0.0").string() +
           ": refusing to remove \"" + (sdk_ / "evil/main/1.0.0").string() + "\": " +
           (sdk_ / "evil").string() + " is a symbolic link to " + home_.At("victim").string() +
           ", owned by uid 65534: its owner is neither this user nor root, so someone else "
           "could have made or changed it, and no such link is followed inside " +
           sdk_.string() +
           "; remove it, or put the directory it leads to in its place; nothing was removed"},
  };
  for (const auto& r : refusals) {
    // Every refusal runs twice, in human and in JSON mode, which works because the first run must
    // leave the state untouched. With -y no run can end at a confirmation question, so an exit
    // code of 1 comes from the refusal itself.
    std::vector<std::string> args = {"component", "uninstall"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back("-y");
    RunResult human = Orvo(args);
    EXPECT_EQ(human.exit_code, 1) << r.message;
    EXPECT_THAT(human.out, HasSubstr("Error: " + r.message + "\n")) << human.err;
    args.push_back("--json");
    RunResult as_json = Orvo(args);
    EXPECT_EQ(as_json.exit_code, 1);
    EXPECT_EQ(json::parse(as_json.out),
              (json{{"status", "error"}, {"errorCode", 1}, {"errorMessage", r.message}}));
  }
  EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), registry_before);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(mine / "keep"));
  EXPECT_TRUE(home_.Exists("victim/main/1.0.0/keep"));
}

// plug depends on app depends on lib; tool also depends on base, so it stays.
class RecursiveUninstallTest : public ComponentRemovalTest {
 protected:
  void SetUp() override {
    ComponentRemovalTest::SetUp();
    Install("lib", "1.0.0");
    // Both app versions accept lib 1.0.0, but the plan takes one version per dependant, here the
    // higher 1.1.0, and leaves app 1.0.0 installed.
    Install("app", "1.0.0", Deps({{"lib", "^1.0.0"}}));
    Install("app", "1.1.0", Deps({{"lib", "^1.0.0"}}));
    Install("plug", "1.0.0", Deps({{"app", ""}}));
    Install("tool", "3.0.0", Deps({{"lib", ""}, {"base", ""}}));
    Install("base", "1.0.0");
    Activate("lib", "stable", {{"stable", "1.0.0"}});
    Save();
  }
};

TEST_F(RecursiveUninstallTest, PlansDependantsByNameThenTheTarget) {
  // Dependants come in order of name, not of depth: app precedes plug although plug depends on
  // app. The target comes last, so a failure on the way leaves lib in place.
  const json plan = json::parse(R"([{"name":"app","version":"1.1.0"},
    {"name":"plug","version":"1.0.0"},{"name":"lib","version":"1.0.0"}])");
  RunResult dry = Orvo({"component", "uninstall", "lib", "1.0.0", "-r", "-d", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // Uninstall spells this status "dry-run" with a hyphen, while prune answers "dry_run". Scripts
  // compare the exact text, so the two are checked separately.
  EXPECT_EQ(json::parse(dry.out), (json{{"status", "dry-run"}, {"uninstalled", plan}}));

  RunResult asked = Orvo({"component", "uninstall", "lib", "1.0.0", "-r", "--json"});
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_EQ(json::parse(asked.out), (json{{"status", "confirmation_required"},
                                          {"prompt", "Proceed with uninstall?"},
                                          {"default", true},
                                          {"accept_flag", "-y"},
                                          {"plan", {{"action", "uninstall"}, {"items", plan}}}}));

  RunResult declined = Orvo({"component", "uninstall", "lib", "1.0.0", "-r"}, "no\n");
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_THAT(declined.out, HasSubstr("Error: Uninstall cancelled.\n"));
  EXPECT_EQ(declined.err,
            "The following components will be uninstalled:\n  app 1.1.0\n  plug 1.0.0\n  lib "
            "1.0.0\n");
  EXPECT_TRUE(Present("app", "1.1.0"));

  RunResult done = Orvo({"component", "uninstall", "lib", "1.0.0", "-r"}, "y\n");
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  EXPECT_THAT(done.out, HasSubstr("✓ 3 component(s) uninstalled\n"));
  EXPECT_THAT(done.err, HasSubstr("✓ plug 1.0.0 uninstalled\n✓ lib 1.0.0 uninstalled\n"));
  // Only the first pair spells out its type; the list takes its element type from it and the other
  // two entries convert to that.
  for (auto [n, v] : {std::pair{"app", "1.1.0"}, {"plug", "1.0.0"}, {"lib", "1.0.0"}}) {
    EXPECT_FALSE(Recorded(n, v)) << n;
    EXPECT_FALSE(Present(n, v)) << n;
  }
  // One version per dependant; tool has another parent.
  EXPECT_TRUE(Recorded("app", "1.0.0"));
  EXPECT_TRUE(Recorded("tool", "3.0.0"));
  EXPECT_TRUE(Present("tool", "3.0.0"));
}

TEST_F(RecursiveUninstallTest, StopsAtTheFirstFailure) {
  // plug's record was edited to point outside: app goes, plug and lib stay.
  fs::path outside = home_.WriteFile("elsewhere/plug/main/1.0.0/keep", "x").parent_path();
  // Record replaces the earlier entry, so the dependency on app must be given again. Without it
  // plug would no longer be a dependant and would drop out of the plan. Removal follows plan
  // order: app 1.1.0 succeeds, plug is refused, lib is never reached, and app is not put back.
  Record("plug", "1.0.0", outside.string(), Deps({{"app", ""}}));
  Save();
  RunResult r = Orvo({"component", "uninstall", "lib", "1.0.0", "-r", "-y", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(json::parse(r.out)["errorMessage"].get<std::string>(),
              HasSubstr("not inside the component installation directory"));
  EXPECT_FALSE(Recorded("app", "1.1.0"));
  EXPECT_TRUE(Recorded("plug", "1.0.0"));
  EXPECT_TRUE(Recorded("lib", "1.0.0"));
  EXPECT_TRUE(Present("lib", "1.0.0"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// lib: 1.0.0 used 40 days ago, 1.2.0 needed by the active app, 1.5.0 used
// 10 days ago, 2.0.0 active, 3.0.0-beta.1 configured for the beta track;
// tool: a linked local directory and a version whose tree is gone; SDK
// versions, never pruned.
class PruneTest : public ComponentRemovalTest {
 protected:
  void SetUp() override {
    ComponentRemovalTest::SetUp();
    // The sizes make a wrong choice visible in the totals. The two lib candidates add up to 100 +
    // 50 = 150 bytes, and counting any of the versions with 30, 40 or 70 bytes would change that
    // sum.
    Install("lib", "1.0.0", json::array(), 100, DaysAgo(40));
    Install("lib", "1.2.0", json::array(), 30);
    Install("lib", "1.5.0", json::array(), 50, DaysAgo(10));
    Install("lib", "2.0.0", json::array(), 70);
    Install("lib", "3.0.0-beta.1", json::array(), 70);
    // The range ~1.2.0 admits 1.2.x but not 1.5.0. So 1.2.0 is protected as a dependency of the
    // active app while 1.5.0 stays a candidate.
    Install("app", "1.0.0", Deps({{"lib", "~1.2.0"}}));
    own_ = home_.WriteFile("work/tool/bin/tool", "#!/bin/sh\n").parent_path().parent_path();
    fs::create_directories(sdk_ / "tool" / "main");
    link_ = sdk_ / "tool" / "main" / "1.0.0";
    fs::create_directory_symlink(own_, link_);
    Record("tool", "1.0.0", link_.string());
    Record("tool", "0.5.0", (sdk_ / "tool" / "main" / "0.5.0").string());
    Install("orvo-sdk", "0.9.0", json::array(), 40);
    Install("orvo-sdk", "1.0.0", json::array(), 40);
    // Both entries count as active although the component's track is stable, so the beta version
    // is protected as well.
    Activate("lib", "stable", {{"stable", "2.0.0"}, {"beta", "3.0.0-beta.1"}});
    Activate("app", "stable", {{"stable", "1.0.0"}});
    cfg_["defaultVersion"] = "main@1.0.0";
    Save();
  }
  // The size of a symbolic link is the length of the path text it holds, not the size of what it
  // leads to. A link to /tmp/h/work/tool would count 16 bytes. The value varies with the location
  // of the test home, hence the computation.
  int64_t LinkSize() const { return static_cast<int64_t>(own_.string().size()); }

  fs::path own_;
  fs::path link_;
};

TEST_F(PruneTest, DryRunAndConfirmationChangeNothing) {
  const std::string registry_before = home_.ReadFile("orvo/sdk/components.json");
  // --dry-run wins over -y: the result is reported and nothing is removed.
  RunResult dry = Orvo({"component", "prune", "--dry-run", "-y", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  json d = json::parse(dry.out);
  EXPECT_EQ(d["status"], "dry_run");
  json names = json::array();
  // The order is part of the check, by name and then by version. The index 2 used below is tool
  // 0.5.0, which has no tree and counts 0 bytes, and index 3 is the linked tool 1.0.0.
  for (const auto& r : d["removed"])
    names.push_back(r["name"].get<std::string>() + " " + r["version"].get<std::string>());
  EXPECT_EQ(names, json::parse(R"(["lib 1.0.0","lib 1.5.0","tool 0.5.0","tool 1.0.0"])"));
  EXPECT_EQ(d["removed"][2]["file_size_bytes"], 0);
  EXPECT_EQ(d["removed"][3]["file_size_bytes"], LinkSize());
  EXPECT_EQ(d["removed"][2]["last_used"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(d["bytes_reclaimed"], 150 + LinkSize());
  json reasons = json::object();
  // Collected into an object keyed by name and version, so the order of the skipped list does not
  // matter here. The orvo-sdk versions appear neither among the removed nor among the skipped
  // ones.
  for (const auto& s : d["skipped"]) {
    reasons[s["name"].get<std::string>() + " " + s["version"].get<std::string>()] = s["reason"];
  }
  EXPECT_EQ(reasons, json::parse(R"({"app 1.0.0":"active","lib 1.2.0":"active_dependency",
    "lib 2.0.0":"active","lib 3.0.0-beta.1":"active"})"));

  RunResult asked = Orvo({"component", "prune", "--json"});
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  json a = json::parse(asked.out);
  EXPECT_EQ(a["status"], "confirmation_required");
  EXPECT_EQ(a["prompt"], "Proceed with removal?");
  EXPECT_EQ(a["plan"]["action"], "prune");
  EXPECT_EQ(a["plan"]["total_size_bytes"], 150 + LinkSize());
  // The plan writes "never" for a version without a recorded use, where the dry-run result above
  // gives the raw zero time.
  EXPECT_EQ(a["plan"]["items"][2],
            json::parse(R"({"name":"tool","version":"0.5.0","file_size_bytes":0,
                            "last_used":"never"})"));

  RunResult human_dry = Orvo({"component", "prune", "--dry-run"});
  EXPECT_EQ(human_dry.out, "\nDry run complete — no changes made.\n");
  // 40 days are shown as 1mo and 10 days as 10d. The row for tool 1.0.0 is left out of the
  // expected text because its size depends on the path length of the test home.
  EXPECT_THAT(human_dry.err,
              HasSubstr("Dry run — the following versions would be removed:\n\n"
                        "  COMPONENT            VERSION      SIZE         LAST USED\n"
                        "  lib                  1.0.0        100 B        1mo ago\n"
                        "  lib                  1.5.0        50 B         10d ago\n"
                        "  tool                 0.5.0        0 B          never\n"));

  // --older-than protects what was used recently; "n" keeps everything.
  RunResult declined = Orvo({"component", "prune", "--older-than", "2w"}, "n\n");
  EXPECT_EQ(declined.exit_code, 0);
  EXPECT_THAT(declined.err, HasSubstr("\nTotal space to reclaim: "));
  EXPECT_THAT(declined.err,
              HasSubstr("\n(Skipping lib 1.5.0 — last used 10d ago, within threshold)\n"));
  EXPECT_THAT(declined.err, Not(HasSubstr("  lib                  1.5.0")));
  EXPECT_THAT(declined.out, HasSubstr("\nProceed with removal? [Y]: "));
  EXPECT_THAT(declined.out, HasSubstr("Error: Prune cancelled.\n"));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), registry_before);
}

TEST_F(PruneTest, RemovesCandidatesOnlyInsideTheInstallationDirectory) {
  // With 30 days as the limit, lib 1.0.0 at 40 days goes and 1.5.0 at 10 days stays. Both tool
  // versions were never used, so no limit protects them. That makes three versions and 100 + 0 +
  // LinkSize() bytes, and the expected text relies on a total small enough to be printed in plain
  // bytes.
  RunResult r = Orvo({"component", "prune", "--older-than", "30d", "-y"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "\n✓ Pruned 3 version(s), reclaimed " + std::to_string(100 + LinkSize()) + " B\n");
  EXPECT_THAT(r.err, HasSubstr("✓ Removed lib 1.0.0 (100 B)\n✓ Removed tool 0.5.0 (0 B)\n"));
  EXPECT_FALSE(Recorded("lib", "1.0.0"));
  EXPECT_FALSE(Present("lib", "1.0.0"));
  EXPECT_TRUE(Recorded("lib", "1.5.0"));
  // The link went, the directory it pointed to stays; the emptied tool
  // directories go, the installation directory stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sdk_ / "tool")));
  EXPECT_TRUE(fs::exists(own_ / "bin" / "tool"));
  for (const char* v : {"1.2.0", "2.0.0", "3.0.0-beta.1"}) EXPECT_TRUE(Present("lib", v)) << v;
  EXPECT_TRUE(Present("orvo-sdk", "0.9.0"));
  EXPECT_TRUE(Recorded("orvo-sdk", "0.9.0"));
  EXPECT_EQ(Config()["defaultVersion"], "main@1.0.0");
  EXPECT_EQ(Config()["channels"], cfg_["channels"]);

  // Only the named component; nothing left to prune.
  RunResult named = Orvo({"component", "prune", "app"});
  EXPECT_EQ(named.exit_code, 0);
  EXPECT_EQ(named.out, "✓ All components have only one installed version. Nothing to prune.\n");
  RunResult unknown = Orvo({"component", "prune", "nothing"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "Error: nothing is not installed\n");
}

// With every candidate kept for its recent use there is nothing to prune;
// human mode names each kept version first, JSON mode lists them as skipped.
TEST_F(PruneTest, EverythingUsedRecentlyLeavesNothingToPrune) {
  // 52w is 364 days, which covers uses 10 and 40 days ago. Naming lib matters: without it the tool
  // versions, never used, would still be candidates.
  RunResult human = Orvo({"component", "prune", "lib", "--older-than", "52w"});
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  EXPECT_EQ(human.out, "✓ All components have only one installed version. Nothing to prune.\n");
  EXPECT_EQ(human.err,
            "(Skipping lib 1.0.0 — last used 1mo ago, within threshold)\n"
            "(Skipping lib 1.5.0 — last used 10d ago, within threshold)\n");
  RunResult j = Orvo({"component", "prune", "lib", "--older-than", "52w", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.out << j.err;
  json result = json::parse(j.out);
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["removed"], json::array());
  // All five lib versions are skipped: 2.0.0 and 3.0.0-beta.1 as active, 1.2.0 as a dependency,
  // and 1.0.0 and 1.5.0 for their recent use.
  EXPECT_EQ(result["skipped"].size(), 5u);
  EXPECT_EQ(j.err, "");
  EXPECT_TRUE(Recorded("lib", "1.0.0"));
}

TEST_F(PruneTest, AFailedCandidateKeepsItsRecordAndFailsTheCommand) {
  fs::path outside = home_.WriteFile("elsewhere/lib/main/1.5.0/keep", "x").parent_path();
  Record("lib", "1.5.0", outside.string());
  Save();
  RunResult r = Orvo({"component", "prune", "lib", "-y", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  json j = json::parse(r.out);
  // The status stays "success" even though one candidate failed. The failure shows in the failed
  // list and in the exit code, so a caller must look at one of those. Prune goes on past a failed
  // version, unlike a recursive uninstall, and counts only the bytes really removed.
  EXPECT_EQ(j["status"], "success");
  ASSERT_EQ(j["removed"].size(), 1u);
  EXPECT_EQ(j["removed"][0]["version"], "1.0.0");
  EXPECT_EQ(j["bytes_reclaimed"], 100);
  ASSERT_EQ(j["failed"].size(), 1u);
  EXPECT_EQ(j["failed"][0]["version"], "1.5.0");
  EXPECT_THAT(j["failed"][0]["error"].get<std::string>(),
              HasSubstr("not inside the component installation directory"));
  EXPECT_TRUE(Recorded("lib", "1.5.0"));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // lib 1.0.0 went in the first run, so 1.5.0 is the only candidate left. It fails again, which
  // gives 0 versions and 0 bytes.
  RunResult human = Orvo({"component", "prune", "lib", "-y"});
  EXPECT_EQ(human.exit_code, 1);
  EXPECT_THAT(human.err, HasSubstr("✗ lib 1.5.0: failed to remove directory " + outside.string() +
                                   ": refusing to remove"));
  EXPECT_EQ(human.out, "\n✓ Pruned 0 version(s), reclaimed 0 B\n");
}

// Only a registry without the installed-components table has nothing
// installed; an empty table is classified like any other.
TEST_F(ComponentRemovalTest, PruneTellsAMissingTableFromAnEmptyOne) {
  const std::string none = "No components installed. Nothing to prune.";
  const std::string empty = "✓ All components have only one installed version. Nothing to prune.";
  const json empty_result =
      json::parse(R"({"status":"success","removed":[],"skipped":null,"bytes_reclaimed":0})");
  struct Case {
    const char* registry;
    std::string human;
    json as_json;
  } cases[] = {
      {"{}", none, none},
      {R"({"installedComponents":null})", none, none},
      {R"({"installedComponents":{}})", empty, empty_result},
  };
  // Save is not used here, as it would write the installedComponents table in each case. The
  // config is written once and the registry text is replaced per case.
  home_.WriteFile("orvo/config.json", cfg_.dump(2), 0600);
  for (const Case& c : cases) {
    home_.WriteFile("orvo/sdk/components.json", c.registry, 0600);
    RunResult human = Orvo({"component", "prune"});
    EXPECT_EQ(human.exit_code, 0) << c.registry;
    EXPECT_EQ(human.out, c.human + "\n") << c.registry;
    RunResult j = Orvo({"component", "prune", "-y", "--json"});
    EXPECT_EQ(j.exit_code, 0) << c.registry;
    EXPECT_EQ(json::parse(j.out), c.as_json) << c.registry;
  }
}

// A name from the registry reaches a log record once: escaped for the
// terminal in human mode, JSON-encoded (and nothing more) in JSON mode.
TEST_F(ComponentRemovalTest, OutsideTextInLogRecordsIsEscapedOnce) {
  const std::string evil = "evil\x1b[2J";
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::string record;  // the line on standard error
  } cases[] = {
      {{"component", "prune", "-y"}, false, "✓ Removed evil\\x1b[2J 0.9.0 (10 B)\n"},
      {{"component", "prune", "-y", "--json"}, true, "✓ Removed evil\x1b[2J 0.9.0 (10 B)"},
  };
  for (const Case& c : cases) {
    registry_ = json::object();
    Install(evil, "0.9.0");
    Install(evil, "1.0.0");
    Activate(evil, "stable", {{"stable", "1.0.0"}});
    Save();
    RunResult r = Orvo(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(Recorded(evil, "0.9.0"));
    if (!c.json) {
      EXPECT_THAT(r.err, HasSubstr(c.record));
      continue;
    }
    // The raw line holds the JSON escape alone, never a backslash-x escape.
    EXPECT_THAT(r.err, HasSubstr("evil\\u001b[2J 0.9.0"));
    EXPECT_THAT(r.err, Not(HasSubstr("x1b")));
    std::vector<std::string> messages;
    std::istringstream lines(r.err);
    // In JSON mode each line on standard error must be a JSON object of its own. Parsing undoes
    // the one JSON escape, so a message that had been escaped twice would not match the expected
    // record.
    for (std::string line; std::getline(lines, line);) {
      messages.push_back(json::parse(line)["message"]);
    }
    EXPECT_THAT(messages, ::testing::Contains(c.record)) << r.err;
  }
}

TEST(PruneDurations, BadValuesAreRefusedBeforeAnyStateIsRead) {
  TempHome home;
  WriteRecentMetadata(home);
  // An unreadable registry would fail the command later than the value.
  home.WriteFile("orvo/sdk/components.json", "{not json");
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {"30", "unknown duration unit \"0\" in \"30\": use d (days) or w (weeks)"},
      {"abc", "invalid duration \"abc\": expected a positive number followed by d or w"},
      {"5D", "unknown duration unit \"D\" in \"5D\": use d (days) or w (weeks)"},
      {"-2d", "invalid duration \"-2d\": expected a positive number followed by d or w"},
      {"   ", "empty duration string"},
  };
  // The last character is taken as the unit and the rest as the number, and the number is checked
  // first. "30" is thus 3 with the unit "0", "5D" fails on its unit because case matters, and
  // "abc" is refused for its number before its unit is considered. Blanks alone count as empty,
  // yet the message still quotes them as given.
  for (const auto& c : cases) {
    RunOptions o;
    o.args = {"component", "prune", "--older-than", c.value, "--json"};
    RunResult r = RunProgram(OrvoBinaryPath(), o, BaseEnvironment(home));
    EXPECT_EQ(r.exit_code, 1) << c.value;
    EXPECT_EQ(
        json::parse(r.out),
        (json{{"status", "error"},
              {"errorCode", 1},
              {"errorMessage", "invalid --older-than value \"" + c.value + "\": " + c.message}}));
  }
}

}  // namespace
}  // namespace orvo::testing
