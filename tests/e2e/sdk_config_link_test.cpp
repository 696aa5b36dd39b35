// `sdk config doctor`, `sdk link` and `sdk config setup` through the built
// binary, on real install trees, shell start-up files and terminals in a
// temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e_harness.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRegistry = "orvo/sdk/components.json";

class SdkConfigE2ETest : public E2ETest {
 protected:
  nlohmann::json Registry() const { return nlohmann::json::parse(home_.ReadFile(kRegistry)); }
  bool Recorded(const std::string& component, const std::string& channel,
                const std::string& version) const {
    auto r = Registry();
    auto c = r["installedComponents"];
    return c.contains(component) && c[component]["channels"].contains(channel) &&
           c[component]["channels"][channel]["versions"].contains(version);
  }
  // Adds a version record of any component (path may be empty; `null`
  // writes a JSON null in place of the record).
  void AddRecord(const std::string& component, const std::string& channel,
                 const std::string& version, const std::string& path, bool null = false) const {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    if (home_.Exists(kRegistry)) r = nlohmann::ordered_json::parse(home_.ReadFile(kRegistry));
    auto& slot = r["installedComponents"][component]["channels"][channel]["versions"][version];
    if (null) {
      slot = nullptr;
    } else {
      slot = {{"version", version},
              {"path", path},
              {"installTime", "2024-01-01T00:00:00Z"},
              {"lastUsed", "0001-01-01T00:00:00Z"}};
    }
    home_.WriteFile(kRegistry, r.dump(2), 0600);
  }
};

// ---- sdk config doctor ----

TEST_F(SdkConfigE2ETest, DoctorEmptyRegistryIsHealthy) {
  RunResult r = Run({"sdk", "config", "doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "SDK Configuration Doctor Results:\n  Validated components: 0\n  Corrupted "
            "components: 0\n  Removed components: 0\n\nIssues found:\n  - No components "
            "installed\n\n\u2713 All components are healthy!\n");

  RunResult j = Run({"sdk", "config", "doctor", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["status"], "success");
  EXPECT_EQ(doc["validatedComponents"], 0);
  EXPECT_EQ(doc["corruptedComponents"], 0);
  EXPECT_EQ(doc["removedComponents"], 0);
  EXPECT_EQ(doc["issues"], nlohmann::json::array({"No components installed"}));
}

TEST_F(SdkConfigE2ETest, DoctorHealthySdksAndOtherComponents) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  InstallFakeSdk(home_, "1.1.0", "exit 0\n");
  // Another component needs only its directory, no SDK program.
  fs::create_directories(home_.At("orvo/sdk/simulator-tv/main/2.0.0"));
  AddRecord("simulator-tv", "main", "2.0.0", home_.At("orvo/sdk/simulator-tv/main/2.0.0"));

  RunResult r = Run({"sdk", "config", "doctor"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Validated components: 3\n  Corrupted components: 0\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Issues found")));
  EXPECT_THAT(r.out, HasSubstr("\u2713 All components are healthy!"));
  EXPECT_THAT(r.out, Not(HasSubstr("Do you want")));
}

TEST_F(SdkConfigE2ETest, DoctorJsonListsWithoutAskingOrRemoving) {
  fs::path missing = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  fs::remove(missing / "bin/orvo");
  fs::path noexec = InstallFakeSdk(home_, "1.1.0", "exit 0\n");
  fs::permissions(noexec / "bin/orvo", fs::perms::owner_read | fs::perms::owner_write);
  const std::string gone = home_.At("orvo/sdk/simulator-tv/main/2.0.0").string();
  AddRecord("simulator-tv", "main", "2.0.0", gone);

  RunOptions o;
  o.args = {"sdk", "config", "doctor", "--json"};
  o.stdin_text = "y\ny\ny\n";
  RunResult r = Run(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["validatedComponents"], 3);
  EXPECT_EQ(doc["corruptedComponents"], 3);
  EXPECT_EQ(doc["removedComponents"], 0);
  EXPECT_EQ(doc["issues"],
            nlohmann::json::array(
                {"Component orvo-sdk@main (1.0.0): binary not found at path: " +
                     (missing / "bin/tavrin").string(),
                 "Component orvo-sdk@main (1.1.0): binary at " + (noexec / "bin/orvo").string() +
                     " is not executable",
                 "Component simulator-tv@main (2.0.0): install directory not found: " + gone}));
  EXPECT_TRUE(Recorded("orvo-sdk", "main", "1.0.0"));
  EXPECT_TRUE(Recorded("orvo-sdk", "main", "1.1.0"));
  EXPECT_TRUE(Recorded("simulator-tv", "main", "2.0.0"));
  EXPECT_TRUE(fs::exists(noexec));
}

TEST_F(SdkConfigE2ETest, DoctorDropsRecordsWithoutPathWithoutAsking) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  AddRecord("orvo-sdk", "main", "1.1.0", "");
  AddRecord("orvo-sdk", "beta", "1.2.0", "", /*null=*/true);
  for (const char* mode : {"human", "json"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"sdk", "config", "doctor"};
    if (std::string(mode) == "json") {
      AddRecord("orvo-sdk", "main", "1.1.0", "");
      AddRecord("orvo-sdk", "beta", "1.2.0", "", true);
      args.push_back("--json");
    }
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Do you want")));
    EXPECT_THAT(r.out, HasSubstr("Component orvo-sdk@main (1.1.0): missing binary path"));
    EXPECT_THAT(r.out, HasSubstr("Component orvo-sdk@beta (1.2.0): missing binary path"));
    if (std::string(mode) == "json") {
      auto doc = nlohmann::json::parse(r.out);
      EXPECT_EQ(doc["validatedComponents"], 3);
      EXPECT_EQ(doc["corruptedComponents"], 2);
      EXPECT_EQ(doc["removedComponents"], 0);
    }
    EXPECT_FALSE(Recorded("orvo-sdk", "main", "1.1.0"));
    EXPECT_FALSE(Recorded("orvo-sdk", "beta", "1.2.0"));
    EXPECT_TRUE(Recorded("orvo-sdk", "main", "1.0.0"));
  }
}

// Each answer to the removal question, for a version whose program is
// missing but whose directory (with a user's file) is still there.
TEST_F(SdkConfigE2ETest, DoctorAnswers) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    bool removed;
  } cases[] = {
      {"Y", "Y\n", true},         {"yes with blanks", "  yes \n", true},
      {"n", "n\n", false},        {"empty line", "\n", false},
      {"closed input", std::nullopt, false}, {"no line end", "y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    WriteConfig(home_, "main@1.0.0");
    fs::remove(dir / "bin/orvo");
    RunOptions o;
    o.args = {"sdk", "config", "doctor"};
    o.stdin_text = c.input;
    RunResult r = Run(o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\nFound corrupted component: orvo-sdk (main@1.0.0)\nError: "
                                 "binary not found at path: " +
                                 (dir / "bin/tavrin").string() +
                                 "\nDo you want to uninstall this version and remove it from the "
                                 "configuration? (y/N): "));
    EXPECT_THAT(r.out, HasSubstr(std::string("  Removed components: ") + (c.removed ? "1" : "0")));
    EXPECT_EQ(Recorded("orvo-sdk", "main", "1.0.0"), !c.removed);
    EXPECT_EQ(fs::exists(dir), !c.removed);
    auto config = nlohmann::json::parse(home_.ReadFile("orvo/config.json"));
    // Removing the default version leaves no default configured.
    EXPECT_EQ(config.contains("defaultVersion"), !c.removed);
  }
}


// ---- sdk link ----

class SdkLinkE2ETest : public SdkConfigE2ETest {
 protected:
  // An SDK of the older layout: <dir>/bin/orvo answering the validation.
  fs::path MakeSdk(const std::string& rel, bool executable = true) const {
    fs::path p = home_.WriteScript(rel + "/bin/orvo", "exit 0\n");
    if (!executable) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return home_.At(rel);
  }
  fs::path LinkPlace(const std::string& version, const std::string& channel = "main") const {
    return home_.At("orvo/sdk/orvo-sdk/" + channel + "/" + version);
  }
  RunResult Link(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                 std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = {"sdk", "link"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdin_text = std::move(input);
    o.env = std::move(env);
    return Run(o);
  }
  std::string RecordedPath(const std::string& version, const std::string& channel = "main") const {
    return Registry()["installedComponents"]["orvo-sdk"]["channels"][channel]["versions"][version]
                     ["path"];
  }
};

// Discovery reads the first assignment of exactly TAVRIN_SDK_PATH in the
// start-up files, skipping commented lines and longer names, and expands a
// leading home reference.
TEST_F(SdkLinkE2ETest, DiscoveryFromEachStartupFile) {
  for (const char* v : {"0.19.5", "0.20.0", "1.0.0", "0.21.0-rc1"}) MakeSdk(std::string("old/tavrin/sdk/") + v);
  fs::create_directories(home_.At("old/tavrin/sdk/notes"));
  const std::string abs = home_.At("old/tavrin/sdk").string();
  struct Case {
    const char* file;
    std::string line;
  } cases[] = {
      {".bashrc", "export TAVRIN_SDK_PATH=\"$HOME/old/tavrin/sdk\""},
      {".bash_profile", "TAVRIN_SDK_PATH='~/old/tavrin/sdk'"},
      {".profile", "  export   TAVRIN_SDK_PATH=${HOME}/old/tavrin/sdk # legacy"},
      {".zshrc", "TAVRIN_SDK_PATH=~/old/tavrin/sdk"},
      {".zprofile", "export TAVRIN_SDK_PATH=" + abs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const char* f : {".bashrc", ".bash_profile", ".profile", ".zshrc", ".zprofile"}) {
      fs::remove(home_.At(f));
    }
    // Ignored everywhere: a comment and a longer name, ahead of the real line.
    home_.WriteFile(".bashrc", "  # export TAVRIN_SDK_PATH=/nowhere\nMY_TAVRIN_SDK_PATH=/nowhere\n");
    std::string content = std::string(c.file) == ".bashrc" ? home_.ReadFile(".bashrc") : "";
    home_.WriteFile(c.file, content + "alias ll='ls -l'\n" + c.line + "\n");

    RunResult r = Link({"--non-interactive", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["status"], "success");
    EXPECT_EQ(doc["path"], abs);
    EXPECT_EQ(doc["sdksFound"], nlohmann::json::array({abs + "/0.20.0", abs + "/1.0.0"}));
    EXPECT_EQ(doc["symlinksCreated"], nlohmann::json::array({LinkPlace("0.20.0").string(),
                                                             LinkPlace("1.0.0").string()}));
    EXPECT_EQ(fs::read_symlink(LinkPlace("1.0.0")), fs::path(abs + "/1.0.0"));
    EXPECT_EQ(RecordedPath("0.20.0"), LinkPlace("0.20.0").string());
  }
}

TEST_F(SdkLinkE2ETest, NoAssignmentSucceedsWithWarnings) {
  home_.WriteFile(".bashrc", "export PATH=$PATH:/opt/bin\n");
  RunResult r = Link({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json({{"status", "success"}}));
  EXPECT_THAT(r.err, HasSubstr("TAVRIN_SDK_PATH not set for auto-linking."));
  EXPECT_THAT(r.err, HasSubstr("You can manually link individual SDKs by running: orvo sdk link --path"));

  // An assignment without a value names a path that does not exist.
  home_.WriteFile(".profile", "export TAVRIN_SDK_PATH=\n");
  RunResult empty = Link({"--discover", "--json"});
  EXPECT_EQ(empty.exit_code, 1);
  auto doc = nlohmann::json::parse(empty.out);
  EXPECT_EQ(doc["errorCode"], 1);
  EXPECT_EQ(doc["errorMessage"], "path does not exist: ");
}

// A start-up value naming one version directory links every qualifying
// version beside it, that one last (so it is the most recently installed).
TEST_F(SdkLinkE2ETest, DiscoveryLinksPreferredVersionLast) {
  for (const char* v : {"0.20.0", "0.21.0", "0.22.0"}) MakeSdk(std::string("t/tavrin/sdk/") + v);
  home_.WriteFile(".zshrc", "export TAVRIN_SDK_PATH=~/t/tavrin/sdk/0.21.0\n");
  RunResult r = Link({}, std::nullopt, {{"NONINTERACTIVE", "true"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\u2713 SDK link operation completed successfully\nCreated symlinks:\n  " +
                       LinkPlace("0.20.0").string() + "\n  " + LinkPlace("0.22.0").string() +
                       "\n  " + LinkPlace("0.21.0").string() + "\n");
  auto v = Registry()["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
  // RFC 3339 times of one zone compare as texts.
  EXPECT_GT(v["0.21.0"]["installTime"].get<std::string>(),
            v["0.22.0"]["installTime"].get<std::string>());
}

TEST_F(SdkLinkE2ETest, QuestionAndAnswers) {
  MakeSdk("base/0.20.0");
  MakeSdk("base/0.21.0");
  const std::string base = home_.At("base").string();
  RunResult no = Link({"--path", base}, "n\n");
  ASSERT_EQ(no.exit_code, 0) << no.err;
  EXPECT_EQ(no.out,
            "Found SDKs:\n  - 0.20.0\n  - 0.21.0\nDo you want to link found SDK(s)? [Y]: SDKs not "
            "linked. You can manually link individual SDKs by running: orvo sdk link --path "
            "<sdk_path>\n");
  EXPECT_FALSE(fs::exists(LinkPlace("0.20.0")));

  // Enter takes the default (yes); in JSON mode the list and the question
  // go to standard error and standard output holds only the result.
  RunResult yes = Link({"--path", base, "--json"}, "\n");
  ASSERT_EQ(yes.exit_code, 0) << yes.err;
  auto doc = nlohmann::json::parse(yes.out);
  EXPECT_EQ(doc["symlinksCreated"].size(), 2u);
  EXPECT_THAT(yes.err, HasSubstr("Found SDKs:\n  - 0.20.0\n  - 0.21.0\nDo you want to link found "
                                 "SDK(s)? [Y]: "));
  EXPECT_TRUE(Recorded("orvo-sdk", "main", "0.21.0"));
}

// --path naming a version directory links just that one (also below the
// discovery minimum), with an absolute target, under the default channel;
// a second run replaces the link.
TEST_F(SdkLinkE2ETest, DirectLink) {
  fs::path sdk = MakeSdk("legacy/0.18.0");
  WriteConfig(home_, "", "beta");
  RunOptions o;
  o.args = {"sdk", "link", "--path", "legacy/0.18.0"};
  o.cwd = home_.Path().string();
  for (int run = 0; run < 2; ++run) {
    RunResult r = Run(o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\u2713 SDK link operation completed successfully\nCreated symlinks:\n  " +
                         LinkPlace("0.18.0", "beta").string() + "\n");
    EXPECT_EQ(fs::read_symlink(LinkPlace("0.18.0", "beta")), sdk);
    EXPECT_EQ(RecordedPath("0.18.0", "beta"), LinkPlace("0.18.0", "beta").string());
  }
  // The linked SDK runs as the active one; uninstall removes only the link.
  RunResult use = Run({"sdk", "use", "beta@0.18.0"});
  ASSERT_EQ(use.exit_code, 0) << use.out << use.err;
  RunResult un = Run({"sdk", "uninstall", "beta@0.18.0"});
  ASSERT_EQ(un.exit_code, 0) << un.out << un.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(LinkPlace("0.18.0", "beta"))));
  EXPECT_TRUE(fs::exists(sdk / "bin/orvo"));
}

TEST_F(SdkLinkE2ETest, DirectLinkErrors) {
  MakeSdk("noexec/0.21.0", /*executable=*/false);
  fs::create_directories(home_.At("empty/0.21.0"));
  MakeSdk("ok/0.22.0");
  MakeSdk("ok/0.23.0");
  fs::path installed = InstallFakeSdk(home_, "0.22.0", "exit 0\n");
  home_.WriteFile("orvo/sdk/orvo-sdk/main/0.23.0", "a file, not a link\n");
  fs::create_directories(home_.At("plain/dir"));
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing", home_.At("nowhere/0.21.0").string(),
       "path does not exist: " + home_.At("nowhere/0.21.0").string()},
      {"no program", home_.At("empty/0.21.0").string(),
       "binary validation failed for " + home_.At("empty/0.21.0/bin/tavrin").string() +
           ": binary not found at path: " + home_.At("empty/0.21.0/bin/tavrin").string()},
      {"not executable", home_.At("noexec/0.21.0").string(),
       "binary validation failed for " + home_.At("noexec/0.21.0/bin/orvo").string() +
           ": binary at " + home_.At("noexec/0.21.0/bin/orvo").string() + " is not executable"},
      {"installed version", home_.At("ok/0.22.0").string(),
       "failed to remove existing symlink " + installed.string() + ": "},
      {"regular file", home_.At("ok/0.23.0").string(),
       "failed to remove existing symlink " + LinkPlace("0.23.0").string() + ": "},
      {"no version directory", home_.At("plain/dir").string(),
       "failed to discover SDKs: failed to find tavrin/sdk directory: could not find valid SDK "
       "directory structure in path: " +
           home_.At("plain/dir").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Link({"--path", c.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, ::testing::StartsWith("\u2717 SDK link operation failed: " + c.message));
  }
  // What was there before stays as it was.
  EXPECT_TRUE(fs::exists(installed / "bin/orvo"));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/orvo-sdk/main/0.23.0"), "a file, not a link\n");
  EXPECT_EQ(RecordedPath("0.22.0"), installed.string());
}

// In discovery a failing SDK is skipped; when nothing could be linked the
// command fails, unless the only obstacle was a version already installed.
TEST_F(SdkLinkE2ETest, DiscoveryFailures) {
  MakeSdk("a/tavrin/sdk/0.20.0", /*executable=*/false);
  MakeSdk("a/tavrin/sdk/0.21.0");
  RunResult partial = Link({"--path", home_.At("a/tavrin/sdk").string(), "--non-interactive"});
  ASSERT_EQ(partial.exit_code, 0) << partial.out << partial.err;
  EXPECT_THAT(partial.err, HasSubstr("Failed to create symlink for " +
                                     home_.At("a/tavrin/sdk/0.20.0").string()));
  EXPECT_TRUE(Recorded("orvo-sdk", "main", "0.21.0"));

  MakeSdk("b/tavrin/sdk/0.20.0", /*executable=*/false);
  RunResult none = Link({"--path", home_.At("b/tavrin/sdk").string(), "--non-interactive", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  auto doc = nlohmann::json::parse(none.out);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["errorCode"], 1);
  EXPECT_THAT(doc["errorMessage"].get<std::string>(),
              HasSubstr(home_.At("b/tavrin/sdk/0.20.0").string() + ": binary validation failed"));

  InstallFakeSdk(home_, "0.30.0", "exit 0\n");
  MakeSdk("c/tavrin/sdk/0.30.0");
  RunResult skipped = Link({"--path", home_.At("c/tavrin/sdk").string(), "--non-interactive", "--json"});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out;
  EXPECT_EQ(nlohmann::json::parse(skipped.out)["status"], "success");
}

}  // namespace
}  // namespace orvo::testing
