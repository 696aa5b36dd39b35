// `sdk config doctor`, `sdk link` and `sdk config setup` through the built
// binary, on real install trees, shell start-up files and terminals in a
// temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e_harness.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Given relative to the temporary home, as home_.ReadFile, WriteFile and At take it. It names the
// registry of the initial installation directory, so after a successful `sdk config setup` the
// helpers built on it no longer reach the live registry, and the setup tests open the moved
// components.json themselves.
constexpr const char* kRegistry = "orvo/sdk/components.json";

// Gives the doctor, link and setup tests direct access to the registry file, so they can plant
// records that no command would produce and check what a command left on disk rather than what it
// printed.
class SdkConfigE2ETest : public E2ETest {
 protected:
  // Reads the file anew on each call, so a check after Run sees what the binary wrote. A missing
  // or malformed registry does not pass for an empty one here: the JSON parser throws on bad text
  // and the test fails.
  nlohmann::json Registry() const { return nlohmann::json::parse(home_.ReadFile(kRegistry)); }
  bool Recorded(const std::string& component, const std::string& channel,
                const std::string& version) const {
    // The local copies are not const on purpose: operator[] on a missing key then adds a null, and
    // contains() on a null is false, so an absent component, channel or version gives false at
    // whichever level it is missing. A version whose record is a JSON null still counts as
    // recorded, because just the key is looked up.
    auto r = Registry();
    auto c = r["installedComponents"];
    return c.contains(component) && c[component]["channels"].contains(channel) &&
           c[component]["channels"][channel]["versions"].contains(version);
  }
  // Adds a version record of any component (path may be empty; `null`
  // writes a JSON null in place of the record).
  void AddRecord(const std::string& component, const std::string& channel,
                 const std::string& version, const std::string& path, bool null = false) const {
    // ordered_json keeps the keys in the order they stand in the file, so adding one record does
    // not sort the rest. An absent registry starts as an empty object, which lets a test plant a
    // record without installing anything first.
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    if (home_.Exists(kRegistry)) r = nlohmann::ordered_json::parse(home_.ReadFile(kRegistry));
    // operator[] creates every missing level on the way down, and the reference points into r, so
    // assigning to slot edits the document that is written back below. An existing record of the
    // same version is replaced as a whole.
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
  // The whole text is compared, which pins that an empty registry is reported under the issues and
  // still ends with the healthy line: the issue is a remark and does not count as corruption.
  EXPECT_EQ(r.out,
            "SDK Configuration Doctor Results:\n  Validated components: 0\n  Corrupted "
            "components: 0\n  Removed components: 0\n\nIssues found:\n  - No components "
            "installed\n\n\u2713 All components are healthy!\n");

  RunResult j = Run({"sdk", "config", "doctor", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  // Parsing the complete standard output also proves that JSON mode prints nothing around the
  // document, since any extra text would make the parser throw.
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
  // Three is the two SDK versions plus simulator-tv, which passes although its directory is empty.
  EXPECT_THAT(r.out, HasSubstr("  Validated components: 3\n  Corrupted components: 0\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Issues found")));
  EXPECT_THAT(r.out, HasSubstr("\u2713 All components are healthy!"));
  EXPECT_THAT(r.out, Not(HasSubstr("Do you want")));
}

TEST_F(SdkConfigE2ETest, DoctorJsonListsWithoutAskingOrRemoving) {
  fs::path missing = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  // With bin/orvo gone the version has no program under either name, and the expected issue then
  // names bin/tavrin. A bin/orvo that exists but lacks the execute bit is reported under its own
  // name, as the second version shows.
  fs::remove(missing / "bin/orvo");
  fs::path noexec = InstallFakeSdk(home_, "1.1.0", "exit 0\n");
  // Read and write for the owner leave no execute bit set for anyone, so the program counts as not
  // executable even when the tests run as superuser.
  fs::permissions(noexec / "bin/orvo", fs::perms::owner_read | fs::perms::owner_write);
  const std::string gone = home_.At("orvo/sdk/simulator-tv/main/2.0.0").string();
  AddRecord("simulator-tv", "main", "2.0.0", gone);

  RunOptions o;
  o.args = {"sdk", "config", "doctor", "--json"};
  // One "y" is supplied for each of the three broken components. If JSON mode read its input, the
  // records checked below would disappear, so their survival shows that the answers went unused.
  o.stdin_text = "y\ny\ny\n";
  RunResult r = Run(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out);
  // The validated count covers each record that was looked at, not those that passed: all three
  // are broken here, and both counters read 3.
  EXPECT_EQ(doc["validatedComponents"], 3);
  EXPECT_EQ(doc["corruptedComponents"], 3);
  EXPECT_EQ(doc["removedComponents"], 0);
  // The array is compared element by element, so the order is part of the check: orvo-sdk before
  // simulator-tv, and 1.0.0 before 1.1.0.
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
  // The two passes share one home. The human pass uses the records planted above and drops them,
  // so the JSON pass has to plant them again before it has anything to find.
  for (const char* mode : {"human", "json"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {"sdk", "config", "doctor"};
    if (std::string(mode) == "json") {
      AddRecord("orvo-sdk", "main", "1.1.0", "");
      AddRecord("orvo-sdk", "beta", "1.2.0", "", true);
      args.push_back("--json");
    }
    // No input text is set, so the command has to finish without an answer.
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("Do you want")));
    EXPECT_THAT(r.out, HasSubstr("Component orvo-sdk@main (1.1.0): missing binary path"));
    EXPECT_THAT(r.out, HasSubstr("Component orvo-sdk@beta (1.2.0): missing binary path"));
    if (std::string(mode) == "json") {
      auto doc = nlohmann::json::parse(r.out);
      // Three records are looked at, 1.0.0, 1.1.0 and 1.2.0, and the last two are corrupted.
      // Dropping a record that has no path is not counted as a removal, so the third counter stays
      // 0 although both records are gone afterwards. JSON mode drops them too, unlike broken
      // records that do have a path.
      EXPECT_EQ(doc["validatedComponents"], 3);
      EXPECT_EQ(doc["corruptedComponents"], 2);
      EXPECT_EQ(doc["removedComponents"], 0);
    }
    // For the beta record this means that the key itself is gone, since Recorded would still find
    // a key that holds null.
    EXPECT_FALSE(Recorded("orvo-sdk", "main", "1.1.0"));
    EXPECT_FALSE(Recorded("orvo-sdk", "beta", "1.2.0"));
    EXPECT_TRUE(Recorded("orvo-sdk", "main", "1.0.0"));
  }
}

// Each answer to the removal question, for a version whose program is
// missing but whose directory (with a user's file) is still there.
TEST_F(SdkConfigE2ETest, DoctorAnswers) {
  // Consent needs a "y" or "yes" in a completed line, with case and surrounding blanks ignored.
  // Everything else keeps the version, including a "y" that ends without a newline, so input cut
  // off in the middle cannot delete anything.
  struct Case {
    const char* name;
    std::optional<std::string> input;
    bool removed;
  } cases[] = {
      {"Y", "Y\n", true},
      {"yes with blanks", "  yes \n", true},
      {"n", "n\n", false},
      {"empty line", "\n", false},
      {"closed input", std::nullopt, false},
      {"no line end", "y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts by installing again, because a preceding case that answered yes has removed
    // the directory, the record and the default version.
    fs::path dir = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    WriteConfig(home_, "main@1.0.0");
    // Just the program goes. The directory stays, so its later absence can be blamed on the doctor
    // and not on this setup.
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
    // The count, the record, the directory and the configured default must agree: on a yes all
    // four show the removal, on any other answer none does.
    EXPECT_THAT(r.out, HasSubstr(std::string("  Removed components: ") + (c.removed ? "1" : "0")));
    EXPECT_EQ(Recorded("orvo-sdk", "main", "1.0.0"), !c.removed);
    EXPECT_EQ(fs::exists(dir), !c.removed);
    auto config = nlohmann::json::parse(home_.ReadFile("orvo/config.json"));
    // Removing the default version leaves no default configured.
    EXPECT_EQ(config.contains("defaultVersion"), !c.removed);
  }
}

// A marker `.<version>.orvo-partial` that an install killed between its
// record and the marker's removal left beside a recorded version goes with
// that version, whichever command removes it: `sdk uninstall`, or `sdk
// config doctor` answered "y" once the version's program is gone. The
// channel directory, left empty, goes too.
TEST_F(SdkConfigE2ETest, AStrayMarkerGoesWithTheVersionWhicheverCommandRemovesIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool broken;  // the version's program is gone
  } cases[] = {
      {"sdk uninstall", {"sdk", "uninstall", "1.0.0"}, false},
      {"sdk config doctor", {"sdk", "config", "doctor"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    WriteConfig(home_, "main@1.0.0");
    // The doctor offers removal just for a version that fails its check, so its case needs the
    // program gone. `sdk uninstall` is tried on an intact version.
    if (c.broken) fs::remove(dir / "bin/orvo");
    const fs::path marker = dir.parent_path() / ".1.0.0.orvo-partial";
    // home_.WriteFile takes a path relative to the home, so the absolute marker path is converted
    // first.
    home_.WriteFile(fs::relative(marker, home_.Path()).string(), "", 0600);
    RunOptions o;
    o.args = c.args;
    o.stdin_text = "y\n";
    RunResult r = Run(o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(Recorded("orvo-sdk", "main", "1.0.0"));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(marker)) << r.out << r.err;
    // An empty channel directory can be deleted, one that still holds the marker cannot. This
    // check therefore fails if the marker is cleaned up too late or not at all.
    EXPECT_FALSE(fs::exists(dir.parent_path())) << r.out << r.err;
  }
}

// ---- sdk link ----

class SdkLinkE2ETest : public SdkConfigE2ETest {
 protected:
  // An SDK of the older layout: <dir>/bin/orvo answering the validation.
  fs::path MakeSdk(const std::string& rel, bool executable = true) const {
    // The script does nothing but exit with 0, which is enough to pass validation. The value
    // returned to the caller is the version directory, the thing `sdk link` is pointed at, not the
    // program inside it.
    fs::path p = home_.WriteScript(rel + "/bin/orvo", "exit 0\n");
    if (!executable) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return home_.At(rel);
  }
  // The place where the link for a version is expected, which is also where a real installation of
  // that version lives. A linked and an installed version therefore compete for one path, and
  // DirectLinkErrors relies on that collision.
  fs::path LinkPlace(const std::string& version, const std::string& channel = "main") const {
    return home_.At("orvo/sdk/orvo-sdk/" + channel + "/" + version);
  }
  // Runs `sdk link` with the given arguments behind the subcommand. Leaving input as nullopt
  // supplies no text at all, which differs from "\n", the Enter that accepts the default answer.
  RunResult Link(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                 std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = {"sdk", "link"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdin_text = std::move(input);
    o.env = std::move(env);
    return Run(o);
  }
  // Converting the JSON value to a string throws when the record or its path is missing, so a
  // version that was not recorded fails the test instead of comparing as an empty path.
  std::string RecordedPath(const std::string& version, const std::string& channel = "main") const {
    return Registry()["installedComponents"]["orvo-sdk"]["channels"][channel]["versions"][version]
                     ["path"];
  }
};

// Discovery reads the first assignment of exactly TAVRIN_SDK_PATH in the
// start-up files, skipping commented lines and longer names, and expands a
// leading home reference.
TEST_F(SdkLinkE2ETest, DiscoveryFromEachStartupFile) {
  // Of these four just 0.20.0 and 1.0.0 are expected in the result: 0.19.5 is below the minimum
  // that discovery accepts and 0.21.0-rc1 is a pre-release. The directory "notes" is no version at
  // all and has to be passed over without an error.
  for (const char* v : {"0.19.5", "0.20.0", "1.0.0", "0.21.0-rc1"})
    MakeSdk(std::string("old/tavrin/sdk/") + v);
  fs::create_directories(home_.At("old/tavrin/sdk/notes"));
  const std::string abs = home_.At("old/tavrin/sdk").string();
  struct Case {
    const char* file;
    // The five lines vary the quoting, the export keyword, the blanks and a trailing comment, and
    // all must give the same directory. The reading is looser than a shell's: a shell leaves a
    // tilde inside single quotes alone, while here it is expanded.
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
      // Clears what the previous case wrote, so that its assignment cannot answer for this one.
      // fs::remove just returns false for a file that is not there.
      fs::remove(home_.At(f));
    }
    // Ignored everywhere: a comment and a longer name, ahead of the real line.
    home_.WriteFile(".bashrc",
                    "  # export TAVRIN_SDK_PATH=/nowhere\nMY_TAVRIN_SDK_PATH=/nowhere\n");
    // When .bashrc itself is under test, the next write would replace the two decoy lines, so they
    // are read back and put in front. In the other cases .bashrc holds nothing but the decoys, and
    // the search has to go on to the file under test.
    std::string content = std::string(c.file) == ".bashrc" ? home_.ReadFile(".bashrc") : "";
    home_.WriteFile(c.file, content + "alias ll='ls -l'\n" + c.line + "\n");

    RunResult r = Link({"--non-interactive", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["status"], "success");
    EXPECT_EQ(doc["path"], abs);
    EXPECT_EQ(doc["sdksFound"], nlohmann::json::array({abs + "/0.20.0", abs + "/1.0.0"}));
    // From the second case on the links already exist, and they are still reported as created:
    // linking again replaces them.
    EXPECT_EQ(doc["symlinksCreated"],
              nlohmann::json::array({LinkPlace("0.20.0").string(), LinkPlace("1.0.0").string()}));
    EXPECT_EQ(fs::read_symlink(LinkPlace("1.0.0")), fs::path(abs + "/1.0.0"));
    // The record holds the place of the link inside the installation directory, not the directory
    // the link leads to.
    EXPECT_EQ(RecordedPath("0.20.0"), LinkPlace("0.20.0").string());
  }
}

// A start-up file that is a FIFO or a device neither blocks nor is read
// (a warning names it); a link to a regular file is still read; only the
// first MiB of a file counts.
TEST_F(SdkLinkE2ETest, StartupFilesThatAreNotRegularFilesAreSkipped) {
  MakeSdk("good/tavrin/sdk/0.20.0");
  MakeSdk("late/tavrin/sdk/0.20.0");
  // Opening a FIFO for reading blocks until some process opens it for writing, and none does here.
  // A command that opened this file in the plain way would hang.
  ASSERT_EQ(::mkfifo(home_.At(".bashrc").c_str(), 0600), 0);
  // Reading the random device has no end, so following this link like an ordinary file would not
  // finish either.
  fs::create_symlink("/dev/urandom", home_.At(".bash_profile"));
  std::string filler;
  // Two characters, 61 times x and the newline make 64 bytes, and 1024 * 1024 / 64 = 16384 lines
  // fill exactly 1 MiB. The assignment appended to .profile thus begins at the first byte past the
  // limit. A different line length would shift that boundary and weaken the test.
  const std::string line = "# " + std::string(61, 'x') + "\n";
  while (filler.size() < 1024 * 1024) filler += line;
  home_.WriteFile(".profile", filler + "export TAVRIN_SDK_PATH=~/late/tavrin/sdk\n");
  home_.WriteFile("dotfiles/zshrc", "export TAVRIN_SDK_PATH=~/good/tavrin/sdk\n");
  fs::create_symlink(home_.At("dotfiles/zshrc"), home_.At(".zshrc"));

  RunOptions o;
  o.args = {"sdk", "link", "--non-interactive"};
  // Turns a command that hangs on one of the special files into a failed check of timed_out.
  o.timeout = std::chrono::seconds(20);
  RunResult r = Run(o);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(LinkPlace("0.20.0").string()));
  // Both trees hold the same version, so the link target is what tells them apart: "good" means
  // that the value came through the linked .zshrc and not from the part of .profile past the
  // limit.
  EXPECT_EQ(fs::read_symlink(LinkPlace("0.20.0")), home_.At("good/tavrin/sdk/0.20.0"));
  for (const char* name : {".bashrc", ".bash_profile"}) {
    EXPECT_THAT(r.err, HasSubstr("Warning: skipping shell startup file " + home_.At(name).string() +
                                 ": not a regular file\n"));
  }
  // .zshrc is a link as well, but one to a regular file, so it must not be warned about.
  EXPECT_THAT(r.err, Not(HasSubstr(".zshrc")));
}

TEST_F(SdkLinkE2ETest, NoAssignmentSucceedsWithWarnings) {
  home_.WriteFile(".bashrc", "export PATH=$PATH:/opt/bin\n");
  RunResult r = Link({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Comparing the whole document shows that the fields path, sdksFound and symlinksCreated are
  // left out when nothing was discovered, rather than being present and empty. The explanation
  // goes to standard error.
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json({{"status", "success"}}));
  EXPECT_THAT(r.err, HasSubstr("TAVRIN_SDK_PATH not set for auto-linking."));
  EXPECT_THAT(r.err,
              HasSubstr("You can manually link individual SDKs by running: orvo sdk link --path"));

  // An assignment without a value names a path that does not exist.
  home_.WriteFile(".profile", "export TAVRIN_SDK_PATH=\n");
  // An empty value counts as a setting that was found, so the result is an error about an empty
  // path and not the "not set" warning from above. The message therefore ends right after the
  // colon and blank.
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
  // The environment variable stands in for --non-interactive. The exact output expected below
  // contains neither the list of SDKs nor a question.
  RunResult r = Link({}, std::nullopt, {{"NONINTERACTIVE", "true"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The order is 0.20.0, 0.22.0, 0.21.0: ascending except for the version named in the start-up
  // file, which is moved to the end.
  EXPECT_EQ(r.out, "\u2713 SDK link operation completed successfully\nCreated symlinks:\n  " +
                       LinkPlace("0.20.0").string() + "\n  " + LinkPlace("0.22.0").string() +
                       "\n  " + LinkPlace("0.21.0").string() + "\n");
  auto v = Registry()["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
  // RFC 3339 times of one zone compare as texts.
  EXPECT_GT(v["0.21.0"]["installTime"].get<std::string>(),
            v["0.22.0"]["installTime"].get<std::string>());
}

TEST_F(SdkLinkE2ETest, QuestionAndAnswers) {
  // The parent is simply called "base". A directory that directly contains version directories is
  // accepted without the tavrin/sdk layout.
  MakeSdk("base/0.20.0");
  MakeSdk("base/0.21.0");
  const std::string base = home_.At("base").string();
  RunResult no = Link({"--path", base}, "n\n");
  ASSERT_EQ(no.exit_code, 0) << no.err;
  // The answer arrives through the input and is not echoed, so the text printed after it continues
  // on the line of the question.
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
  // No default version is set here, just the default channel beta, and the links below must land
  // under beta although the command line names no channel.
  WriteConfig(home_, "", "beta");
  RunOptions o;
  o.args = {"sdk", "link", "--path", "legacy/0.18.0"};
  // The path on the command line is relative and is resolved against this working directory. The
  // link target compared below is the absolute form, since a relative target would be looked up
  // from the directory of the link.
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
  // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
  // removed link from one whose target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(LinkPlace("0.18.0", "beta"))));
  EXPECT_TRUE(fs::exists(sdk / "bin/orvo"));
}

// Each case has a single cause. The sources ok/0.22.0 and ok/0.23.0 are valid SDKs, so those two
// can fail only because their link place is taken, once by a real installation and once by a
// regular file.
TEST_F(SdkLinkE2ETest, DirectLinkErrors) {
  MakeSdk("noexec/0.21.0", /*executable=*/false);
  fs::create_directories(home_.At("empty/0.21.0"));
  MakeSdk("ok/0.22.0");
  MakeSdk("ok/0.23.0");
  fs::path installed = InstallFakeSdk(home_, "0.22.0", "exit 0\n");
  home_.WriteFile("orvo/sdk/orvo-sdk/main/0.23.0", "a file, not a link\n");
  // The last part of this path is no version, so the command tries discovery instead of a direct
  // link, and the message carries the discovery prefix.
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
    // Just the beginning is compared, because the two "failed to remove" messages go on with a
    // reason that the expected text leaves open.
    EXPECT_THAT(r.out, ::testing::StartsWith("\u2717 SDK link operation failed: " + c.message));
  }
  // What was there before stays as it was.
  EXPECT_TRUE(fs::exists(installed / "bin/orvo"));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/orvo-sdk/main/0.23.0"), "a file, not a link\n");
  // The record must still point to the real installation. A link attempt that wrote the registry
  // before the place was free would show up here or in the file check above.
  EXPECT_EQ(RecordedPath("0.22.0"), installed.string());
}

// A channel directory that became a link leading nowhere cannot be walked
// through: the uninstall refuses before anything is asked of the package
// source, naming the link and where it leads, and the record, the link and
// the place it names stay as they are. The refusal names the doctor, which
// drops the record and leaves the link.
TEST_F(SdkConfigE2ETest, AnUninstallRefusesAChannelThatIsALinkLeadingNowhere) {
  fs::path version = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  WriteConfig(home_, "main@1.0.0");
  // The version directory sits directly in the channel directory, so replacing the parent breaks
  // the path of the version while its record stays valid JSON with a path in it.
  const fs::path channel = version.parent_path();
  fs::remove_all(channel);
  fs::create_directory_symlink(home_.At("nowhere/main"), channel);
  const std::string registry = home_.ReadFile(kRegistry);

  RunResult r = Run({"sdk", "uninstall", "1.0.0"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("refusing to remove \"" + version.string() + "\": " + channel.string() +
                        " is a symbolic link to " + home_.At("nowhere/main").string()));
  EXPECT_THAT(r.out, HasSubstr("put back (or mount) the directory it leads to, or remove the "
                               "link; nothing was removed\nTo drop the record of main@1.0.0 "
                               "instead, run: orvo sdk config doctor\n"));
  // Byte for byte comparison with the copy taken before the command, so even a rewrite with the
  // same content in another layout would be noticed.
  EXPECT_EQ(home_.ReadFile(kRegistry), registry);
  EXPECT_TRUE(fs::is_symlink(channel));
  // Creating the missing target in order to get through the link would be a side effect, so its
  // absence is checked after the uninstall and again after the doctor.
  EXPECT_FALSE(fs::exists(home_.At("nowhere")));

  RunOptions doctor;
  doctor.args = {"sdk", "config", "doctor"};
  doctor.stdin_text = "y\n";
  RunResult d = Run(doctor);
  ASSERT_EQ(d.exit_code, 0) << d.out << d.err;
  // Counted as a removal although there was no directory left to delete. The user answered yes and
  // the record went, in contrast to records without a path, which are dropped without being
  // counted.
  EXPECT_THAT(d.out, HasSubstr("  Removed components: 1\n"));
  EXPECT_FALSE(Recorded("orvo-sdk", "main", "1.0.0"));
  EXPECT_TRUE(fs::is_symlink(channel));
  EXPECT_FALSE(fs::exists(home_.At("nowhere")));
}

// In discovery a failing SDK is skipped; when nothing could be linked the
// command fails, unless the only obstacle was a version already installed.
TEST_F(SdkLinkE2ETest, DiscoveryFailures) {
  MakeSdk("a/tavrin/sdk/0.20.0", /*executable=*/false);
  MakeSdk("a/tavrin/sdk/0.21.0");
  // One of the two SDKs can be linked, which is enough for exit code 0. The failing one is
  // reported as a warning on standard error.
  RunResult partial = Link({"--path", home_.At("a/tavrin/sdk").string(), "--non-interactive"});
  ASSERT_EQ(partial.exit_code, 0) << partial.out << partial.err;
  EXPECT_THAT(partial.err, HasSubstr("Failed to create symlink for " +
                                     home_.At("a/tavrin/sdk/0.20.0").string()));
  EXPECT_TRUE(Recorded("orvo-sdk", "main", "0.21.0"));

  MakeSdk("b/tavrin/sdk/0.20.0", /*executable=*/false);
  RunResult none =
      Link({"--path", home_.At("b/tavrin/sdk").string(), "--non-interactive", "--json"});
  EXPECT_EQ(none.exit_code, 1);
  auto doc = nlohmann::json::parse(none.out);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["errorCode"], 1);
  EXPECT_THAT(doc["errorMessage"].get<std::string>(),
              HasSubstr(home_.At("b/tavrin/sdk/0.20.0").string() + ": binary validation failed"));

  // The same version exists as a real installation and in the tree to be linked. The identical
  // obstacle is an error in DirectLinkErrors, where the user named that one version, but in
  // discovery it is skipped and the command succeeds.
  InstallFakeSdk(home_, "0.30.0", "exit 0\n");
  MakeSdk("c/tavrin/sdk/0.30.0");
  RunResult skipped =
      Link({"--path", home_.At("c/tavrin/sdk").string(), "--non-interactive", "--json"});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out;
  EXPECT_EQ(nlohmann::json::parse(skipped.out)["status"], "success");
}

// ---- sdk config setup ----

class SdkSetupE2ETest : public SdkConfigE2ETest {
 protected:
  // Input and tty are separate sources and can both be given, which lets a test show which of them
  // the question is read from.
  RunResult Setup(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                  std::map<std::string, std::string> env = {},
                  std::optional<std::string> tty = std::nullopt) {
    RunOptions o;
    o.args = {"sdk", "config", "setup"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdin_text = std::move(input);
    o.env = std::move(env);
    o.tty_input = std::move(tty);
    return Run(o);
  }
  // The configuration file stays at this place when the installation directory moves. The
  // conversion to a string throws if sdkPath is missing, so a configuration has to be written
  // before the first call.
  std::string ConfiguredPath() const {
    return nlohmann::json::parse(home_.ReadFile("orvo/config.json"))["sdkPath"];
  }
  std::string Old() const { return home_.At("orvo/sdk").string(); }
};

// A move on one file system: every version follows, with its record, and
// the SDK runs from its new place.
TEST_F(SdkSetupE2ETest, MovesInstallationsOnOneFileSystem) {
  InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_));
  InstallFakeSdk(home_, "1.1.0", "exit 0\n");
  WriteConfig(home_, "main@1.0.0");
  // The registry is extended by hand with dependency data that the fake installation is not asked
  // for. It must survive the move, which rewrites the path in the same record.
  auto reg = nlohmann::ordered_json::parse(home_.ReadFile(kRegistry));
  // The outermost braces form an array and the next pair its single object, matching the
  // ["dependencies"][0]["name"] lookup after the move.
  reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"]["1.0.0"]["dependencies"] =
      {{{"name", "simulator-tv"}, {"version_spec", ">=1.0.0"}}};
  reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"]["1.0.0"]["depsSource"] =
      "manifest";
  home_.WriteFile(kRegistry, reg.dump(2), 0600);

  // The blanks around the value are dropped and the tilde becomes the home, as the exact output
  // below shows.
  RunResult r = Setup({"--component-path", "  ~/new-place  "});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string dest = home_.At("new-place").string();
  EXPECT_EQ(r.out, "Component installation directory configured: " + dest +
                       "\nMigrated 2 existing installations:\n  - orvo-sdk (main): 1.0.0\n  - "
                       "orvo-sdk (main): 1.1.0\nConfiguration saved to: " +
                       home_.At("orvo/config.json").string() + "\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Enter new")));
  EXPECT_EQ(ConfiguredPath(), dest);
  EXPECT_FALSE(fs::exists(home_.At(kRegistry)));
  EXPECT_FALSE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.0.0")));
  auto moved = nlohmann::json::parse(home_.ReadFile("new-place/components.json"));
  auto v = moved["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
  // Recorded paths are rewritten to the new directory. A path that still named the old place would
  // point at a directory that no longer exists.
  EXPECT_EQ(v["1.0.0"]["path"], dest + "/orvo-sdk/main/1.0.0");
  EXPECT_EQ(v["1.0.0"]["depsSource"], "manifest");
  EXPECT_EQ(v["1.0.0"]["dependencies"][0]["name"], "simulator-tv");

  // Version 1.0.0 is the default and carries the recording script, so a forwarded command that
  // leaves its arguments in sdk-args proves that the moved SDK is found through the new
  // configuration.
  RunResult fwd = Run({"build", "--flag"});
  ASSERT_EQ(fwd.exit_code, 0) << fwd.err;
  EXPECT_EQ(ReadLines(home_.At("sdk-args")), (std::vector<std::string>{"build", "--flag"}));

  // The same directory again (written differently) moves nothing.
  RunResult again = Setup({"--sdk-path", dest + "/", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  auto doc = nlohmann::json::parse(again.out);
  EXPECT_EQ(doc["sdkPath"], dest);
  // The key is absent when no move took place, which differs from a move that found nothing to
  // carry over.
  EXPECT_FALSE(doc.contains("migratedVersions"));
  EXPECT_TRUE(fs::exists(home_.At("new-place/components.json")));
}

// Where the directory comes from: options, variables, the question on the
// terminal or standard input, or the configuration.
TEST_F(SdkSetupE2ETest, ChoosingTheDirectory) {
  WriteConfig(home_, "");
  // In the "variables" case WHERE is the home and SUB is "c", so "$WHERE/${SUB}x" becomes
  // <home>/cx. When both options are given, --component-path wins. A NONINTERACTIVE value that
  // cannot be read as a boolean is treated as not set, so the question is asked.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> input;
    std::optional<std::string> tty;
    std::string want;  // relative to the home; "" = the current directory
    bool asked;
  } cases[] = {
      {"both options", {"--component-path", "~/a", "--sdk-path", "~/b"}, {}, {}, {}, "a", false},
      {"variables",
       {"--sdk-path", "$WHERE/${SUB}x"},
       {{"WHERE", home_.Path().string()}, {"SUB", "c"}},
       {},
       {},
       "cx",
       false},
      {"flag", {"--non-interactive"}, {}, "d\n", {}, "", false},
      {"variable true", {}, {{"NONINTERACTIVE", "true"}}, "d\n", {}, "", false},
      {"unparsable variable asks", {}, {{"NONINTERACTIVE", "perhaps"}}, "~/e\n", {}, "e", true},
      {"standard input", {}, {}, "~/f\n", {}, "f", true},
      {"terminal over redirected input", {}, {}, "~/wrong\n", "~/g\n", "g", true},
      {"enter on the terminal keeps", {}, {}, "~/wrong\n", "\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the command runs, because both the question text and the cases with an empty
    // `want` refer to the directory configured at that moment.
    const std::string before = ConfiguredPath();
    RunResult r = Setup(c.args, c.input, c.env, c.tty);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string want = c.want.empty() ? before : home_.At(c.want).string();
    EXPECT_EQ(ConfiguredPath(), want);
    // True just when the output starts with the question. Comparing it with `asked` checks both
    // directions: find gives npos when no question was printed, which is not 0.
    EXPECT_EQ(r.out.find("Current component installation directory: " + before +
                         "\nEnter new component installation directory (press Enter to keep "
                         "current): ") == 0,
              c.asked)
        << r.out;
    if (!c.want.empty()) {
      EXPECT_TRUE(fs::is_directory(want));
    }
    // Back to the start for the next case.
    ASSERT_EQ(Setup({"--component-path", Old()}).exit_code, 0);
  }
}

// The one installed version is there to be moved, so a case that went ahead despite its error
// would show up as a missing program at the end.
TEST_F(SdkSetupE2ETest, BadInputChangesNothing) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  WriteConfig(home_, "");
  home_.WriteFile("a-file", "x");
  fs::create_directories(home_.At("taken"));
  // A registry already at the target would be overwritten by a move, so its mere presence must
  // stop the command, even though it holds nothing but an empty object.
  home_.WriteFile("taken/components.json", "{}");
  const std::string config_before = home_.ReadFile("orvo/config.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string message;
  } cases[] = {
      {"blank", {"--component-path", "   "}, {}, "Error: SDK path cannot be empty"},
      {"unset variable",
       {"--component-path", "$ORVO_TEST_UNSET_VAR"},
       {},
       "Error: SDK path cannot be empty"},
      {"root", {"--component-path", "/tmp/.."}, {}, "Error: SDK path cannot be the root directory"},
      {"shell character", {}, "~/a;b\n", "Error: invalid SDK path: "},
      {"not writable",
       {"--component-path", "~/a-file/sub"},
       {},
       "Error: SDK path is not writable: "},
      {"input ends", {}, "~/half", "Error: failed to get SDK path: failed to read input"},
      {"target holds a registry",
       {"--component-path", "~/taken"},
       {},
       "Error: failed to migrate installations: " + home_.At("taken/components.json").string() +
           " already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "/tmp/.." is refused because it resolves to the root, and an unset variable expands to
    // nothing and is reported like a blank path. "~/a-file/sub" cannot be created by any user,
    // since its parent is a regular file. "~/half" lacks the line end and counts as failed input,
    // not as an answer.
    RunResult r = Setup(c.args, c.input);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr(c.message));
    EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  }
  EXPECT_EQ(home_.ReadFile("taken/components.json"), "{}");
  EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.0.0/bin/orvo")));

  // An unreadable registry stops the move before anything is touched.
  home_.WriteFile(kRegistry, "{\"installedComponents\": ", 0600);
  RunResult bad = Setup({"--component-path", "~/elsewhere", "--json"});
  EXPECT_EQ(bad.exit_code, 1);
  auto doc = nlohmann::json::parse(bad.out);
  EXPECT_EQ(doc["errorCode"], 1);
  EXPECT_THAT(doc["errorMessage"].get<std::string>(),
              ::testing::StartsWith("failed to load components configuration: "));
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.0.0/bin/orvo")));
}

TEST_F(SdkSetupE2ETest, NothingToMove) {
  // Components recorded whose directories are gone: the count is 0.
  AddRecord("orvo-sdk", "main", "1.0.0", home_.At("orvo/sdk/orvo-sdk/main/1.0.0"));
  WriteConfig(home_, "");
  RunResult r = Setup({"--component-path", "~/n1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nMigrated 0 existing installations:\nConfiguration saved to: "));

  // An old directory that is missing: configured, nothing written there.
  fs::remove_all(home_.At("n1"));
  RunResult missing = Setup({"--component-path", "~/n2", "--json"});
  ASSERT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_FALSE(nlohmann::json::parse(missing.out).contains("migratedVersions"));
  EXPECT_EQ(ConfiguredPath(), home_.At("n2").string());
  EXPECT_FALSE(fs::exists(home_.At("n2/components.json")));
}

// A failure part-way moves back what was already moved.
TEST_F(SdkSetupE2ETest, FailedMoveIsRolledBack) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  InstallFakeSdk(home_, "1.1.0", "exit 0\n");
  WriteConfig(home_, "");
  const std::string registry_before = home_.ReadFile(kRegistry);
  const std::string config_before = home_.ReadFile("orvo/config.json");
  // The second version's destination is occupied.
  home_.WriteFile("dest/orvo-sdk/main/1.1.0/keep", "x");
  RunResult r = Setup({"--component-path", "~/dest"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Error: failed to migrate installations: failed to migrate "
                               "orvo-sdk channel main version 1.1.0: destination already exists"));
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  EXPECT_EQ(home_.ReadFile(kRegistry), registry_before);
  EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.0.0/bin/orvo")));
  EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.1.0/bin/orvo")));
  // Version 1.0.0 has no obstacle of its own, so it could have been moved by the time 1.1.0 fails.
  // It must end up in the old tree and leave nothing behind in the new one.
  EXPECT_FALSE(fs::exists(home_.At("dest/orvo-sdk/main/1.0.0")));
  EXPECT_FALSE(fs::exists(home_.At("dest/components.json")));
}

// Another file system: copies (links as links, modes kept) renamed into
// place; the old trees go only after the configuration names the new place.
class SdkSetupOtherFsE2ETest : public SdkSetupE2ETest {
 protected:
  void SetUp() override {
    // Runs first because the comparison and the directory name below both use home_.
    SdkSetupE2ETest::SetUp();
    struct stat a, b;
    // A rename cannot cross file systems, so different device numbers guarantee that the copying
    // path is the one under test. If /dev/shm is missing or shares the device of the home, the
    // test is skipped rather than passing without having copied.
    if (::stat(home_.Path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no second file system at /dev/shm";
    }
    other_ = fs::path("/dev/shm") / ("orvo-e2e-" + home_.Path().filename().string());
    // Clears anything left under the same name by an earlier run that did not reach TearDown.
    fs::remove_all(other_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped the test. In that case other_ is still
    // empty and there is nothing to delete.
    if (!other_.empty()) {
      // The overloads with an error code do not throw, so a directory that the test did not
      // create, or one already gone, does not fail the cleanup.
      std::error_code ec;
      fs::permissions(other_, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(other_, ec);
    }
  }
  fs::path other_;
};

TEST_F(SdkSetupOtherFsE2ETest, CopiesAcrossFileSystems) {
  fs::path v1 = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  // The mode 0640 is chosen to be checked exactly later on: owner read and write plus group read,
  // so a copy made with default permissions would be noticed.
  home_.WriteFile("orvo/sdk/orvo-sdk/main/1.0.0/lib/data", "payload", 0640);
  // The relative target must come through unchanged. Had the copy followed the link, a second
  // regular file would stand in its place and read_symlink would fail.
  fs::create_symlink("lib/data", v1 / "data-link");
  // A linked SDK lives outside the installation directory and stays there.
  home_.WriteScript("legacy/0.21.0/bin/orvo", "exit 0\n");
  fs::create_directories(home_.At("orvo/sdk/orvo-sdk/beta"));
  fs::create_symlink(home_.At("legacy/0.21.0"), home_.At("orvo/sdk/orvo-sdk/beta/0.21.0"));
  AddRecord("orvo-sdk", "beta", "0.21.0", home_.At("orvo/sdk/orvo-sdk/beta/0.21.0"));
  // This record points outside the installation directory to a path that does not exist. It must
  // be carried over with its path untouched and must not appear among the migrated versions.
  AddRecord("orvo-sdk", "beta", "0.22.0", home_.At("legacy/0.22.0").string());
  WriteConfig(home_, "");

  RunResult r = Setup({"--component-path", other_.string(), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["migratedVersions"]["orvo-sdk"]["main"], nlohmann::json::array({"1.0.0"}));
  EXPECT_EQ(doc["migratedVersions"]["orvo-sdk"]["beta"], nlohmann::json::array({"0.21.0"}));
  fs::path n1 = other_ / "orvo-sdk/main/1.0.0";
  EXPECT_EQ(fs::read_symlink(n1 / "data-link"), "lib/data");
  EXPECT_EQ(fs::status(n1 / "lib/data").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(n1 / "bin/orvo").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(other_ / "orvo-sdk/beta/0.21.0"), home_.At("legacy/0.21.0"));
  EXPECT_FALSE(fs::exists(v1));
  EXPECT_FALSE(fs::exists(home_.At(kRegistry)));
  // The new directory lies outside the home, so the file is opened directly instead of through
  // home_.ReadFile.
  std::ifstream registry(other_ / "components.json");
  auto moved = nlohmann::json::parse(registry);
  auto beta = moved["installedComponents"]["orvo-sdk"]["channels"]["beta"]["versions"];
  EXPECT_EQ(beta["0.22.0"]["path"], home_.At("legacy/0.22.0").string());
  EXPECT_EQ(beta["0.21.0"]["path"], (other_ / "orvo-sdk/beta/0.21.0").string());
  RunResult ls = Run({"sdk", "config", "doctor", "--json"});
  EXPECT_EQ(nlohmann::json::parse(ls.out)["corruptedComponents"], 1) << ls.out;  // 0.22.0
}

TEST_F(SdkSetupOtherFsE2ETest, FailedCopyIsRolledBack) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  fs::path v2 = InstallFakeSdk(home_, "1.1.0", "exit 0\n");
  WriteConfig(home_, "");
  // Something the copy cannot take: an unreadable directory, or for a
  // superuser (who reads anything) a named pipe.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkfifo((v2 / "pipe").c_str(), 0600), 0);
  } else {
    fs::create_directories(v2 / "locked");
    // Without any permission an ordinary user cannot list the directory, so the copy of 1.1.0
    // fails after it has started on a version that otherwise looks intact.
    fs::permissions(v2 / "locked", fs::perms::none);
  }
  const std::string registry_before = home_.ReadFile(kRegistry);
  const std::string config_before = home_.ReadFile("orvo/config.json");
  RunResult r = Setup({"--component-path", other_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("failed to migrate orvo-sdk channel main version 1.1.0: "));
  // Restored right after the run, ahead of the checks, so that the temporary home can be deleted
  // whatever they find.
  if (::geteuid() != 0) fs::permissions(v2 / "locked", fs::perms::owner_all);
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  EXPECT_EQ(home_.ReadFile(kRegistry), registry_before);
  EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/orvo-sdk/main/1.0.0/bin/orvo")));
  EXPECT_FALSE(fs::exists(other_ / "orvo-sdk/main/1.0.0"));
  // The version that failed must not leave a partial copy under its final name either.
  EXPECT_FALSE(fs::exists(other_ / "orvo-sdk/main/1.1.0"));
  EXPECT_FALSE(fs::exists(other_ / "components.json"));
}

}  // namespace
}  // namespace orvo::testing
