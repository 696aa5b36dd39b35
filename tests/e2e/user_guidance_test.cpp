// What the built binary tells the user when something is off and the
// command's own text alone would send them the wrong way: a state or
// requirements file that cannot be parsed (named with its line and column,
// never replaced), a project pin that an install could not read, a download
// whose digest is wrong, an SDK whose program is missing, and a project pin
// that outranks what `sdk use` or `sdk uninstall` just did.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "component_e2e.h"
#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRequirements = "orvo-sdk-requirements.json";

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each text is broken at line 3, at the column the case names.
struct BrokenFile {
  std::string name;
  std::string rel;  // below the home
  std::string text;
  int column;
};

const std::vector<BrokenFile>& BrokenFiles() {
  static const std::vector<BrokenFile> files = {
      {"config.json", "orvo/config.json",
       "{\n  \"defaultChannel\": \"main\",\n  \"defaultVersion\" \"main@1.2.3\"\n}", 20},
      {"components.json", "orvo/sdk/components.json",
       "{\n  \"installedComponents\": {\n    oops\n}", 5},
      {kRequirements, std::string("project/") + kRequirements,
       "{\n  \"orvoSdkVersion\": \"1.2.3\",\n}", 1},
  };
  return files;
}

class FileFaultE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_));
    WriteConfig(home_, "main@1.2.3");
    fs::create_directories(home_.At("project"));
  }

  RunResult RunInProject(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.cwd = home_.At("project").string();
    return Run(o);
  }
};

// Whichever file keeps the SDK from being found, the command says so before
// its own text (which stays, as does its status), with the file's path, line
// and column, and leaves the file as it was.
TEST_F(FileFaultE2ETest, AFileThatDoesNotParseIsNamedWithItsPlace) {
  struct Command {
    std::vector<std::string> args;
    std::string own_text;  // "" where it depends on the file
    bool json = false;
  };
  const std::vector<Command> commands = {
      {{"--version"}, ""},
      {{"build", "--release"}, ""},
      {{"sdk", "list-installed"}, ""},
      {{"--version", "--json"}, "\"sdkInstalled\": false", true},
      {{"build", "--json"}, "\"errorCode\": 11", true},
  };
  for (const BrokenFile& file : BrokenFiles()) {
    const fs::path path = home_.WriteFile(file.rel, file.text, 0600);
    for (const Command& c : commands) {
      SCOPED_TRACE(file.name + " / " + c.args[0] + (c.json ? " --json" : ""));
      RunResult r = RunInProject(c.args);
      const std::string place =
          fmt::format("{} is not valid JSON at line 3, column {}", path.string(), file.column);
      if (c.json) {
        // One error record on standard error says it; standard output
        // holds the command's one document.
        bool found = false;
        for (const std::string& line : LinesOf(r.err)) {
          auto rec = nlohmann::json::parse(line, nullptr, false);
          if (rec.is_object() && rec.value("level", "") == "error" &&
              rec.value("message", "").find(place) != std::string::npos) {
            found = true;
          }
        }
        EXPECT_TRUE(found) << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.own_text));
        EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
      } else {
        EXPECT_THAT(r.err, HasSubstr(place + ". Mend the file or remove it.\n")) << r.err;
      }
      EXPECT_FALSE(home_.Exists("sdk-args")) << "the SDK's program ran";
      EXPECT_EQ(home_.ReadFile(file.rel), file.text) << "the file was changed";
    }
    // What each command says besides, and its status, are as before.
    RunResult version = RunInProject({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    RunResult build = RunInProject({"build"});
    EXPECT_EQ(build.exit_code, 1);
    RunResult listed = RunInProject({"sdk", "list-installed"});
    if (file.name == "config.json") {
      EXPECT_THAT(version.out, HasSubstr("No SDKs have been installed. You can install an SDK by "
                                         "running: orvo sdk install\n"));
      EXPECT_THAT(build.out, HasSubstr("Error: No SDK installed or configured\n"));
      EXPECT_EQ(listed.exit_code, 1);
      EXPECT_THAT(listed.out, HasSubstr("Error: Failed to load configuration: "));
    } else if (file.name == "components.json") {
      EXPECT_THAT(version.out, HasSubstr("Active SDK Version: 1.2.3 (not installed)\n"));
      EXPECT_THAT(build.out, HasSubstr("Error: SDK version main@1.2.3 is not installed\n"));
      EXPECT_EQ(listed.exit_code, 1);
      EXPECT_THAT(listed.out, HasSubstr("Error: Failed to get installed versions: "));
    } else {
      EXPECT_THAT(version.out, HasSubstr("No SDKs have been installed."));
      EXPECT_THAT(version.err, HasSubstr("Error: malformed JSON at position "));
      EXPECT_THAT(build.out, HasSubstr("Error: No SDK installed or configured\n"));
      EXPECT_EQ(listed.exit_code, 0);
      EXPECT_THAT(listed.out, HasSubstr("Installed SDK Versions:"));
    }
    // One line per file, however many reads it stopped.
    EXPECT_EQ(Count(listed.err, "Mend the file or remove it."), 1u) << listed.err;
    // Mended, the SDK is found again.
    fs::remove(path);
    if (file.name == "config.json") WriteConfig(home_, "main@1.2.3");
    if (file.name == "components.json") InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_));
    RunResult mended = RunInProject({"--version"});
    EXPECT_THAT(mended.out, HasSubstr("Active SDK Version: 1.2.3\n"));
    EXPECT_THAT(mended.err, Not(HasSubstr("Mend the file")));
  }
}

// A config.json that does not parse names no installation directory: the
// commands that look for installed versions name the file with its line
// and column, as the others do, and never fall back to the default
// directory, where they would call an installed version "not installed"
// (after a move) or find what is not configured; nothing is written.
TEST_F(FileFaultE2ETest, CommandsThatLookForInstalledVersionsNameAConfigurationThatDoesNotParse) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "after a move" : "at the default place");
    fs::remove_all(home_.OrvoDir());
    InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_));
    WriteConfig(home_, "main@1.2.3");
    const fs::path dir = moved ? home_.At("newsdk") : home_.OrvoDir() / "sdk";
    if (moved) {
      RunResult setup =
          Run({"sdk", "config", "setup", "--component-path", dir.string(), "--non-interactive"});
      ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
      ASSERT_FALSE(home_.Exists("orvo/sdk/components.json"));
    }
    const std::string broken =
        fmt::format("{{\n  \"defaultChannel\": \"main\",\n  \"sdkPath\" \"{}\"\n}}", dir.string());
    const fs::path config = home_.WriteFile("orvo/config.json", broken, 0600);
    const std::string registry =
        home_.ReadFile(fs::relative(dir / "components.json", home_.Path()).string());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sdk", "use", "1.2.3"},
          std::vector<std::string>{"sdk", "config", "doctor"}}) {
      SCOPED_TRACE(args[1]);
      RunResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr(config.string() +
                                   " is not valid JSON at line 3, column 13. Mend the file or "
                                   "remove it.\n"));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("not installed")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("healthy")));
      EXPECT_EQ(home_.ReadFile("orvo/config.json"), broken);
      EXPECT_EQ(home_.ReadFile(fs::relative(dir / "components.json", home_.Path()).string()),
                registry);
      if (moved) {
        EXPECT_FALSE(home_.Exists("orvo/sdk/components.json")) << "written at the default place";
      }
    }
  }
}

// A file that parses says nothing new, whatever else is missing.
TEST_F(FileFaultE2ETest, NoLineWithoutAFault) {
  WriteConfig(home_, "main@9.9.9");
  RunResult r = RunInProject({"build"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("SDK version main@9.9.9 is not installed"));
  EXPECT_EQ(r.err, "");
}

// With the default SDK's program gone from its directory, the root error
// about the command's syntax follows a line that names the programs looked
// for and what to do.
TEST_F(FileFaultE2ETest, AMissingProgramIsNamed) {
  const fs::path dir = home_.OrvoDir() / "sdk" / "orvo-sdk" / "main" / "1.2.3";
  fs::remove(dir / "bin" / "orvo");
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "human");
    std::vector<std::string> args = {"build"};
    if (json) args.push_back("--json");
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = fmt::format(
        "The SDK's program is missing: neither {} nor {} exists. Run 'orvo sdk config doctor', "
        "or reinstall the SDK with 'orvo sdk install'.",
        (dir / "bin/orvo").string(), (dir / "bin/tavrin").string());
    if (json) {
      auto rec = nlohmann::json::parse(r.err, nullptr, false);
      ASSERT_TRUE(rec.is_object()) << r.err;
      EXPECT_EQ(rec["level"], "error");
      EXPECT_EQ(rec["message"], line);
      EXPECT_EQ(nlohmann::json::parse(r.out)["errorCode"], 14);
    } else {
      EXPECT_EQ(r.err, "Error: " + line + "\n");
      EXPECT_THAT(r.out, HasSubstr("Error: SDK command execution failed\n\nThe SDK command failed. "
                                   "Please check your command syntax and try again."));
    }
  }
}

class ProjectPinE2ETest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
    for (const char* v : {"1.2.3", "1.3.0"}) {
      server_.AddRelease("TavrinSDK", "main", v, {.bytes = fixtures::SdkInstallerScript(v)});
      server_.AddRelease("Simulator", "main", v, {.bytes = "device package"});
    }
    fs::create_directories(Project() / "src");
  }

  fs::path Project() const { return home_.At("project"); }
  RunResult InProject(std::vector<std::string> args, const std::string& sub = "") {
    return Orvo(std::move(args), (Project() / sub).string());
  }
  void Pin(const std::string& version) {
    home_.WriteFile(std::string("project/") + kRequirements,
                    nlohmann::json{{"orvoSdkVersion", version}}.dump(2));
  }
};

// The install still falls back to the newest version; the user is told
// that the project's pin was not read, where, and what is installed.
TEST_F(ProjectPinE2ETest, AnUnreadablePinIsNamedByTheInstallThatPassesItOver) {
  const std::string text = "{\n  \"orvoSdkVersion\": \"1.2.3\"\n  \"components\": {}\n}";
  const fs::path file = home_.WriteFile(std::string("project/") + kRequirements, text);
  RunResult r = InProject({"sdk", "install", "--json"}, "src");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string installed = nlohmann::json::parse(r.out)["version"];
  EXPECT_THAT(r.err, HasSubstr("malformed JSON at position "));
  EXPECT_THAT(r.err,
              HasSubstr(fmt::format(
                  "The project's SDK version pin was not read: the project's requirements file "
                  "{} is not valid JSON at line 3, column 3. Installing {}, the newest version "
                  "the server lists, instead.",
                  file.string(), installed)));
  EXPECT_EQ(home_.ReadFile(std::string("project/") + kRequirements), text);

  // In human mode it is a warning line.
  RunResult again = InProject({"sdk", "install", "--non-interactive"});
  EXPECT_THAT(again.err, HasSubstr("Warning: The project's SDK version pin was not read: "));
}

// `sdk use` inside a project that pins another version succeeds and says
// that the pin stays what runs there; one that sets the pinned version, or
// runs outside the project, says nothing more.
TEST_F(ProjectPinE2ETest, UseWarnsOfThePinThatOutranksIt) {
  ASSERT_EQ(Orvo({"sdk", "install", "1.2.3"}).exit_code, 0);
  ASSERT_EQ(Orvo({"sdk", "install", "1.3.0"}).exit_code, 0);
  Pin("1.3.0");
  const std::string file = (Project() / kRequirements).string();
  const std::string warning = fmt::format(
      "{} pins SDK version 1.3.0, which stays the active version in {} and the "
      "directories below it.",
      file, Project().string());

  RunResult r = InProject({"sdk", "use", "1.2.3"}, "src");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Successfully set default SDK version to: 1.2.3\n\n");
  EXPECT_EQ(r.err, "Warning: " + warning + "\n");

  RunResult json = InProject({"sdk", "use", "main@1.2.3", "--json"});
  ASSERT_EQ(json.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(json.out)["status"], "success");
  auto rec = nlohmann::json::parse(json.err);
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["message"], warning);

  for (const auto& [args, cwd] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"sdk", "use", "1.3.0"}, Project().string()},
           {{"sdk", "use", "1.2.3"}, home_.Path().string()}}) {
    RunResult quiet = Orvo(args, cwd);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "") << cwd;
  }
}

// Uninstalling the version the project pins succeeds, then says so.
TEST_F(ProjectPinE2ETest, UninstallWarnsOfThePinItBreaks) {
  ASSERT_EQ(Orvo({"sdk", "install", "1.2.3"}).exit_code, 0);
  ASSERT_EQ(Orvo({"sdk", "install", "1.3.0"}).exit_code, 0);
  Pin("1.3.0");
  const std::string file = (Project() / kRequirements).string();

  RunResult other = InProject({"sdk", "uninstall", "1.2.3"});
  ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
  EXPECT_THAT(other.err, Not(HasSubstr("pins SDK version")));

  RunResult r = InProject({"sdk", "uninstall", "1.3.0"}, "src");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Uninstallation complete."));
  const std::string warning = fmt::format(
      "Warning: {} pins SDK version 1.3.0, the version just uninstalled: in {} and the "
      "directories below it no SDK runs until it is installed again.\n",
      file, Project().string());
  EXPECT_THAT(r.err, HasSubstr("Successfully uninstalled version main@1.3.0"));
  EXPECT_THAT(r.err, ::testing::EndsWith(warning));
}

// A download whose digest is not the announced one: both texts of the
// failure stay, and a line before the general advice gives the digest
// received and says what to do.
TEST_F(ProjectPinE2ETest, ADigestMismatchSaysWhatWasReceived) {
  const std::string bytes = fixtures::SdkInstallerScript("1.2.3");
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = bytes, .sha256 = std::string(64, 'a')});
  RunResult r = Orvo({"sdk", "install", "1.2.3"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("does not equal expected sha256 from remote: " + std::string(64, 'a')));
  EXPECT_THAT(r.out, HasSubstr(fmt::format(
                         "The file received has SHA-256 {}, not the digest the server "
                         "announced, so nothing was installed. Try again; if this persists, tell "
                         "the operator of the package server.\n\nPlease check file permissions "
                         "and available disk space, then try again.\n\n",
                         fixtures::Sha256Hex(bytes))));
  EXPECT_FALSE(fs::exists(home_.OrvoDir() / "sdk" / "orvo-sdk" / "main" / "1.2.3"));
}

}  // namespace
}  // namespace orvo::testing
