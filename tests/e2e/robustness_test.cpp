// The built binary against hostile or damaged input and unkind conditions:
// header values with line breaks, deeply nested and malformed JSON, control
// characters in server text, damaged or linked state files, failing result
// writes, installers that install nothing, concurrent first installs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/held_open.h"
#include "tests/support/processes.h"
#include "tests/support/sdk_release_e2e.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::Not;

class RobustnessE2ETest : public test_support::SdkReleaseE2ETest {
 protected:
  // `sdk install` without the virtual device.
  RunResult Install(std::vector<std::string> args) {
    args.insert(args.begin(), {"sdk", "install"});
    return Orvo(args, {{"SKIP_OVD_INSTALL", "true"}});
  }
  nlohmann::json ReadJson(const std::string& rel) const {
    return nlohmann::json::parse(home_.ReadFile(rel));
  }

  RunResult Orvo(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env.emplace("ORVO_BACKEND_CONFIG_OVERRIDE_PATH", override_path_);
    return Run(o);
  }
};

// A header value with a line break would add headers of its own: the request
// is refused before anything is sent, and the error does not echo the value.
TEST_F(RobustnessE2ETest, HeaderValuesWithLineBreaksAreRefused) {
  struct Case {
    const char* name;
    std::string version_override;
    std::string token;
  } cases[] = {
      {"version CRLF", "1.0\r\nX-Injected: yes", ""},
      {"version LF", "1.0\nX-Injected: yes", ""},
      {"token CRLF", "", "SECRET\r\nX-Injected: yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_, 1, 1, 60, c.token));
    std::map<std::string, std::string> env;
    if (!c.version_override.empty()) env["ORVO_CLI_VERSION_OVERRIDE"] = c.version_override;
    RunResult r = Orvo({"sdk", "list-remote"}, env);
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("CR, LF or NUL"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("X-Injected")));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("SECRET")));
    for (const auto& req : server_.Requests()) EXPECT_FALSE(req.HasHeader("X-Injected"));
    EXPECT_TRUE(server_.Requests().empty());
  }
  // A clean value still goes through.
  ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
  RunResult ok = Orvo({"sdk", "list-remote"}, {{"ORVO_CLI_VERSION_OVERRIDE", "1.0"}});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
}

// Server text reaches a terminal in human mode: its control characters are
// shown escaped, so it can neither drive the terminal nor forge list lines;
// JSON output keeps the text as it is.
TEST_F(RobustnessE2ETest, ServerTextIsShownWithControlCharactersEscaped) {
  const std::string notes = "Notes\x1b]0;owned\x07\nsecond line\tend\r";
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3"), .release_notes = notes});
  server_.AddRelease("TavrinSDK", "main", "2.0.0\n  9.9.9 [INSTALLED]",
                     {.bytes = "x", .created_at = 1600000000});
  RunResult r = Install({"1.2.3"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Notes\\x1b]0;owned\\x07\nsecond line\tend\\x0d"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));

  RunResult listed = Orvo({"sdk", "list-remote"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("  2.0.0\\x0a  9.9.9 [INSTALLED]"));
  EXPECT_THAT(listed.out, Not(HasSubstr("\n  9.9.9")));

  RunResult json = Orvo({"sdk", "list-remote", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
  bool found = false;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  for (const auto& v : doc["versions"])
    found = found || v["version"] == "2.0.0\n  9.9.9 [INSTALLED]";
  EXPECT_TRUE(found) << json.out;

  // A hand-edited registry entry is outside text too.
  auto reg = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
  auto& versions = reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
  versions["1.2.3\x1b[2J"] = versions["1.2.3"];
  home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
  RunResult installed = Orvo({"sdk", "list-installed"});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_THAT(installed.out, HasSubstr("1.2.3\\x1b[2J"));
  EXPECT_THAT(installed.out, Not(HasSubstr("\x1b")));
}

// A cloned project's requirements file is outside text: wherever its
// versions and names reach the terminal they are shown escaped, so the file
// can neither drive the terminal nor forge lines; JSON carries them as they
// are (JSON-escaped).
TEST_F(RobustnessE2ETest, RequirementsFileTextIsShownWithControlCharactersEscaped) {
  const std::string sdk = "1.0.0\x1b]0;OWNED\x07\x1b[2J";
  const std::string sdk_shown = "1.0.0\\x1b]0;OWNED\\x07\\x1b[2J";
  const std::string name = "ovd\x1b[5m\n";
  const std::string name_shown = "ovd\\x1b[5m\\x0a";
  home_.WriteFile(
      "proj/orvo-sdk-requirements.json",
      nlohmann::json{{"orvoSdkVersion", sdk}, {"components", {{name, "^1.0.0"}}}}.dump());
  using Doc = nlohmann::json;
  const struct {
    std::vector<std::string> args;
    std::string shown;                             // in human output
    std::function<bool(const Doc&)> json_carries;  // the last JSON document; none: human only
  } cases[] = {
      {{"--version"},
       "Active SDK Version: " + sdk_shown + " (not installed)\n",
       [&](const Doc& d) { return d["sdkVersion"] == sdk; }},
      {{}, "Active SDK Version: " + sdk_shown + "\n", nullptr},
      {{"build", "--release"},
       "Error: SDK version main@" + sdk_shown + " is not installed\n",
       [&](const Doc& d) {
         return d["errorMessage"] == "SDK version main@" + sdk + " is not installed";
       }},
      {{"sdk", "install"},
       "Error: Version not found: main@" + sdk_shown + " (channel: main)\n",
       [&](const Doc& d) {
         return d["errorMessage"] == "Version not found: main@" + sdk + " (channel: main)";
       }},
      {{"component", "install"},
       "installing " + name_shown + " to satisfy requirement \"^1.0.0\"",
       [&](const Doc& d) {
         return d["errorMessage"].get<std::string>().find("\u2717 " + name + " ^1.0.0: ") !=
                std::string::npos;
       }},
      {{"component", "requirements", "list"},
       "\n" + name_shown + " ",
       [&](const Doc& d) {
         return d["requirements"]["orvoSdkVersion"] == sdk && d["satisfaction"][1]["name"] == name;
       }},
  };
  for (const auto& c : cases) {
    for (const bool json : {false, true}) {
      if (json && !c.json_carries) continue;
      RunOptions o;
      o.args = c.args;
      if (json) o.args.push_back("--json");
      o.cwd = home_.At("proj").string();
      o.env = {{"ORVO_BACKEND_CONFIG_OVERRIDE_PATH", override_path_},
               {"ORVO_API_URL", server_.BaseURL()},
               {"SKIP_OVD_INSTALL", "true"}};
      RunResult r = Run(o);
      const std::string what =
          (c.args.empty() ? "(none)" : c.args.front()) + (json ? " --json" : "");
      EXPECT_EQ((r.out + r.err).find_first_of("\x1b\x07"), std::string::npos) << what << "\n"
                                                                              << r.out << r.err;
      if (!json) {
        EXPECT_THAT(r.out + r.err, HasSubstr(c.shown)) << what;
        continue;
      }
      // The last document on standard output is the command's result.
      const size_t at = r.out.rfind("\n{");
      const Doc doc = Doc::parse(at == std::string::npos ? r.out : r.out.substr(at + 1));
      EXPECT_TRUE(c.json_carries(doc)) << what << "\n" << r.out;
    }
  }
}

std::string DeeplyNested(size_t levels = 1000000) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Every JSON reader meets a document nested a million levels deep: each ends
// with a clear error (or, for the requirements file, without a version)
// instead of a crash.
TEST_F(RobustnessE2ETest, DeeplyNestedDocumentsNeverCrash) {
  struct Case {
    const char* name;
    std::string file;  // relative to the home
    std::string content;
    std::vector<std::string> args;
    int exit_code;        // -1: any failure code
    const char* message;  // in standard output or error; "" for none
  } cases[] = {
      {"requirements above the working directory",
       "orvo-sdk-requirements.json",
       "{\"orvoSdkVersion\": " + DeeplyNested() + "}",
       {"--help"},
       0,
       ""},
      {"config.json",
       "orvo/config.json",
       DeeplyNested(),
       {"sdk", "list-installed"},
       -1,
       "nesting deeper than 512 levels"},
      {"components.json",
       "orvo/sdk/components.json",
       DeeplyNested(),
       {"sdk", "list-installed"},
       -1,
       "nesting deeper than 512 levels"},
      {"override file",
       "backend.json",
       DeeplyNested(),
       {"--help"},
       2,
       "nesting deeper than 512 levels"},
      {"manifest",
       "orvo/sdk/orvo-sdk/main/1.2.3/orvo-component-manifest.json",
       DeeplyNested(),
       {"--help"},
       0,
       ""},
      {"telemetry settings",
       "orvo/telemetry/config.json",
       DeeplyNested(),
       {"sdk", "list-installed"},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    WriteRecentMetadata(home);
    InstallFakeSdk(home, "1.2.3", "exit 0\n");
    ASSERT_TRUE(server_.WriteBackendOverride(home.At("backend.json").string()));
    home.WriteFile(c.file, c.content);
    fs::create_directories(home.At("project/sub"));
    RunOptions o;
    o.args = c.args;
    o.cwd = home.At("project/sub").string();
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = home.At("backend.json").string();
    RunResult r = RunProgram(binary_, o, BaseEnvironment(home));
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_FALSE(r.timed_out);
    if (c.exit_code >= 0) {
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err.substr(0, 2000);
    } else {
      EXPECT_GT(r.exit_code, 0) << r.out << r.err.substr(0, 2000);
    }
    if (*c.message) {
      EXPECT_THAT(r.out + r.err, HasSubstr(c.message));
    }
  }

  // A server reply.
  server_.AddFault(
      fixtures::Fault::Status("/metadata/", 200, -1, "{\"versions\": " + DeeplyNested() + "}"));
  RunResult r = Orvo({"sdk", "list-remote"});
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err.substr(0, 2000);
}

// A malformed override file stops start-up (exit 2) with the place of the
// fault, never the token it holds; the Debug dump masks the token and the
// secrets a base URL can carry.
TEST_F(RobustnessE2ETest, OverrideFileSecretsStayOutOfMessages) {
  const std::string head = R"({"backend": {"type": "http", "config": {"auth": {"bearerToken": ")";
  const std::string cases[] = {
      head + "SECRET-TOKEN-123",                // no closing quote
      head + "SECRET\tTOKEN\"}}}}",             // a raw tab
      head + "SECRET-TOKEN\" SECRET-MORE}}}}",  // text after it
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    home_.WriteFile("backend.json", text);
    RunResult r = Orvo({"--help"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("syntax error at offset"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("SECRET")));
  }

  nlohmann::json doc = nlohmann::json::parse(server_.BackendOverrideJson(1, 1, 60, "SECRET-TOKEN"));
  const std::string base = doc["backend"]["config"]["baseUrl"];
  doc["backend"]["config"]["baseUrl"] =
      "http://user:SECRET-PW@" + base.substr(std::string("http://").size()) + "?sig=SECRET-SIG";
  home_.WriteFile("backend.json", doc.dump());
  // A command that talks to the server reads the settings for its client.
  RunResult r = Orvo({"sdk", "list-channels"}, {{"DEBUG", "1"}});
  EXPECT_THAT(r.err, HasSubstr("Override config data from"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("SECRET")));
}

// A broken override file stops start-up (exit 2, nothing on standard
// output) with one line that names the file, the variable and the fault,
// then the start-up check's own text as it always read.
TEST_F(RobustnessE2ETest, ABrokenOverrideFileIsNamedBeforeTheCheckText) {
  const struct {
    const char* doc;
    std::string fault;
    std::string check;
  } cases[] = {
      {R"({"backend": )", "is not valid JSON at line 1, column 12",
       "Failed to parse build-time configuration: failed to parse embedded build config: json: "
       "syntax error at offset 12 while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal\n"},
      {R"({"backend": {"type": "ftp"}})",
       "asks for the backend type \"ftp\", which this build does not have (it has [http "
       "localfile mock simulator])",
       "Build-time validation failed: Backend type 'ftp' is not registered.\nAvailable "
       "backends: [http localfile mock simulator]\nPlease register the 'ftp' backend in "
       "internal/register/backends or update the configuration to use an available backend.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    home_.WriteFile("backend.json", c.doc);
    RunResult r = Orvo({"--version"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "The backend settings file " + override_path_ +
                         " (from ORVO_BACKEND_CONFIG_OVERRIDE_PATH) " + c.fault +
                         "; mend the file or unset the variable.\n" + c.check);
  }
}

// A requirements file's syntax error names the offending byte's position.
TEST_F(RobustnessE2ETest, RequirementsSyntaxErrorPosition) {
  home_.WriteFile("orvo-sdk-requirements.json", R"({"orvoSdkVersion" "1"})");
  RunResult r = Orvo({"sdk", "install"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.out + r.err, HasSubstr("malformed JSON at position 19 in file"));
}

// Release dates no calendar can show are never converted into nonsense
// dates: in a list such a date reads as if the server had left it out (the
// entry shows what an entry without one shows, and the other entries
// stand); the release read for its download is refused with it, before
// anything is fetched.
TEST_F(RobustnessE2ETest, OutOfRangeNumbersInRepliesAreRefused) {
  auto list_with = [&](const std::string& created) {
    server_.ClearFaults();
    const std::string date = created.empty() ? "" : R"(, "created_at": )" + created;
    server_.AddFault(
        fixtures::Fault::Status("/metadata/", 200, -1,
                                R"({"versions": [{"version": "1.0.0")" + date +
                                    R"(}, {"version": "0.9.0", "created_at": 1741132800}]})"));
    return Orvo({"sdk", "list-remote"});
  };
  const RunResult absent = list_with("");
  ASSERT_EQ(absent.exit_code, 0) << absent.out << absent.err;
  for (const char* created :
       {"1e300", "1000000000000000000", "1e30", "-1e300", "253402300800", "\"soon\""}) {
    SCOPED_TRACE(created);
    RunResult r = list_with(created);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, absent.out);
    EXPECT_THAT(r.out, HasSubstr("  0.9.0\n    Released: March 5, 2025\n"));
  }

  server_.AddRelease("TavrinSDK", "main", "1.0.0",
                     {.bytes = fixtures::SdkInstallerScript("1.0.0")});
  for (const char* created : {"1e300", "253402300800"}) {
    SCOPED_TRACE(created);
    server_.ClearFaults();
    server_.AddFault(fixtures::Fault::Status(
        "/distribution/release/", 200, -1,
        std::string(R"({"metadata": {"version": "1.0.0", "created_at": )") + created + "}}"));
    server_.ClearRequests();
    RunResult r = Install({"1.0.0"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("created_at"));
    EXPECT_TRUE(server_.RequestsMatching("/dl/").empty());
  }
}

// A registry that cannot be read stops a reinstall before anything is
// downloaded or run: the installed SDK and the user's files stay.
TEST_F(RobustnessE2ETest, UnreadableRegistryStopsTheInstallBeforeItStarts) {
  ASSERT_EQ(Install({"1.2.3"}).exit_code, 0);
  home_.WriteFile("orvo/sdk/orvo-sdk/main/1.2.3/my-project.txt", "mine");
  const std::string registry = home_.ReadFile("orvo/sdk/components.json");
  home_.WriteFile("orvo/sdk/components.json", registry.substr(0, registry.size() - 5), 0600);
  server_.ClearRequests();

  RunResult r = Install({"1.2.3"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Failed to read installed components"));
  EXPECT_EQ(home_.ReadFile("orvo/sdk/orvo-sdk/main/1.2.3/my-project.txt"), "mine");
  EXPECT_TRUE(fs::exists(SdkDir() / "bin" / "orvo"));
  EXPECT_TRUE(server_.RequestsMatching("/dl/").empty());
}

// An installer that exits 0 but installs no SDK program fails the install
// (code 3): nothing is recorded or made the default, and no empty folders
// are left in the install tree.
TEST_F(RobustnessE2ETest, AnInstallerThatInstallsNothingFails) {
  fixtures::InstallerOptions empty;
  empty.create_bin = false;
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", empty)});
  RunResult r = Install({"1.2.3", "--json"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "error") << r.out;
  EXPECT_FALSE(Recorded("1.2.3"));
  EXPECT_EQ(ReadJson("orvo/config.json").value("defaultVersion", ""), "");
  EXPECT_FALSE(fs::exists(SdkDir()));
  EXPECT_FALSE(fs::exists(home_.OrvoDir() / "sdk" / "orvo-sdk" / "main"));
}

// Of five first installs at once, exactly one reports becoming the default,
// and it is the one config.json names.
TEST_F(RobustnessE2ETest, ConcurrentFirstInstallsAgreeOnOneDefault) {
  const std::vector<std::string> versions = {"1.0.1", "1.0.2", "1.0.3", "1.0.4", "1.0.5"};
  for (const auto& v : versions)
    server_.AddRelease("TavrinSDK", "main", v, {.bytes = fixtures::SdkInstallerScript(v)});
  // The telemetry service is in place already, so the runs race on the
  // configuration only.
  home_.WriteScript("orvo/telemetry/telemetry", "exit 0\n");
  std::vector<RunResult> results(versions.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < versions.size(); ++i)
    runs.emplace_back([&, i] { results[i] = Install({versions[i], "--json"}); });
  for (auto& t : runs) t.join();

  std::vector<std::string> defaults;
  for (size_t i = 0; i < versions.size(); ++i) {
    ASSERT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
    if (nlohmann::json::parse(results[i].out).value("isDefaultVersion", false))
      defaults.push_back("main@" + versions[i]);
  }
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(ReadJson("orvo/config.json")["defaultVersion"], defaults[0]);
}

// A recorded path outside the installation directory is never removed, even
// when it ends in orvo-sdk/<channel>/<version>.
TEST_F(RobustnessE2ETest, UninstallRemovesNothingOutsideTheInstallDirectory) {
  ASSERT_EQ(Install({"1.2.3"}).exit_code, 0);
  const fs::path elsewhere = home_.At("work/orvo-sdk/main/1.2.3");
  home_.WriteFile("work/orvo-sdk/main/1.2.3/precious.txt", "data");
  auto reg = ReadJson("orvo/sdk/components.json");
  reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"]["1.2.3"]["path"] =
      elsewhere.string();
  home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);

  RunResult r = Orvo({"sdk", "uninstall", "1.2.3"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("is not inside the component installation directory"));
  EXPECT_EQ(home_.ReadFile("work/orvo-sdk/main/1.2.3/precious.txt"), "data");

  // A link in the install tree to a directory elsewhere goes as a link.
  fs::remove_all(SdkDir());
  fs::create_directory_symlink(home_.At("work/orvo-sdk/main/1.2.3"), SdkDir());
  reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"]["1.2.3"]["path"] =
      SdkDir().string();
  home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
  RunResult linked = Orvo({"sdk", "uninstall", "1.2.3"});
  EXPECT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(SdkDir())));
  EXPECT_EQ(home_.ReadFile("work/orvo-sdk/main/1.2.3/precious.txt"), "data");
}

// list-installed reports an unreadable configuration with its exit code
// instead of an empty listing.
TEST_F(RobustnessE2ETest, ListInstalledReportsAnUnreadableConfiguration) {
  home_.WriteFile("orvo/config.json", "{\"defaultVersion\": ", 0600);
  RunResult r = Orvo({"sdk", "list-installed"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Failed to load configuration"));
  EXPECT_THAT(r.out, Not(HasSubstr("No SDK versions installed.")));
}

// A dangling link where the telemetry executable belongs counts as no
// service: the install puts the service there.
TEST_F(RobustnessE2ETest, DanglingTelemetryLinkDoesNotBlockTheInstall) {
  fs::create_directories(home_.At("orvo/telemetry"));
  fs::create_symlink(home_.At("gone/telemetry"), home_.At("orvo/telemetry/telemetry"));
  RunResult r = Install({"1.2.3"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_.At("orvo/telemetry/telemetry"))));
  EXPECT_TRUE(Recorded("1.2.3"));
}

// The telemetry service program is run only when nobody but this user or
// root can have put it there or changed it: a link to another user's
// world-writable program is never run, while the tool's own is.
TEST_F(RobustnessE2ETest, TelemetryProgramOthersControlIsNeverRun) {
  const std::string marker = home_.At("service-ran").string();
  const std::string service = "#!/bin/sh\necho \"$*\" >> '" + marker +
                              "'\ncase \" $* \" in *' -getOptIn '*) echo true ;; esac\nexit 0\n";
  nlohmann::ordered_json cfg = {{"customerType", "3P"},
                                {"tavrinInstallationPath", home_.At("orvo/telemetry").string()},
                                {"optIn", true}};
  home_.WriteFile("orvo/telemetry/config.json", cfg.dump(2));
  InstallFakeSdk(home_, "1.2.3", "exit 0\n");
  WriteConfig(home_, "main@1.2.3");

  home_.WriteFile("other/telemetry", service, 0777);
  ASSERT_EQ(::chmod(home_.At("other/telemetry").c_str(), 0777), 0);
  ASSERT_EQ(::chown(home_.At("other/telemetry").c_str(), 12345, 12345), 0);
  fs::create_symlink(home_.At("other/telemetry"), home_.At("orvo/telemetry/telemetry"));
  RunResult refused = Orvo({"sdk", "list-installed"});
  EXPECT_EQ(refused.exit_code, 0) << refused.out << refused.err;
  EXPECT_FALSE(fs::exists(marker)) << home_.ReadFile("service-ran");

  // The same program as the tool's own file is asked.
  fs::remove(home_.At("orvo/telemetry/telemetry"));
  home_.WriteFile("orvo/telemetry/telemetry", service, 0755);
  RunResult own = Orvo({"sdk", "list-installed"});
  EXPECT_EQ(own.exit_code, 0) << own.out << own.err;
  EXPECT_TRUE(fs::exists(marker));
}

// The root dispatch takes no SDK version from a requirements file that
// another user may have planted in a shared directory: it warns and
// forwards to the configured SDK.
TEST_F(RobustnessE2ETest, ForwardingIgnoresAnotherUsersRequirementsFile) {
  InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_));
  WriteConfig(home_, "main@1.2.3");
  const fs::path file = home_.At("shared/project/orvo-sdk-requirements.json");
  home_.WriteFile("shared/project/orvo-sdk-requirements.json", R"({"orvoSdkVersion":"9.9.9"})");
  ASSERT_EQ(::chown(file.c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chmod(home_.At("shared/project").c_str(), 01777), 0);
  RunOptions o;
  o.args = {"build", "--fast"};
  o.cwd = home_.At("shared/project").string();
  RunResult r = Run(o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadLines(home_.At("sdk-args")), (std::vector<std::string>{"build", "--fast"}));
  EXPECT_THAT(
      r.err,
      HasSubstr("Warning: ignoring " + file.string() + ": it is owned by uid 12345 and lies in " +
                home_.At("shared/project").string() + ", which others can write to\n"));
}

// State files that are not regular files give a clear error at once: no
// endless read of a device, no wait on a FIFO, no abort.
TEST_F(RobustnessE2ETest, StateFilesThatAreNotRegularFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> make;
  } cases[] = {
      {"components.json linked to /dev/zero",
       [](const TempHome& h) {
         fs::create_directories(h.At("orvo/sdk"));
         fs::create_symlink("/dev/zero", h.At("orvo/sdk/components.json"));
       }},
      {"config.json a FIFO",
       [](const TempHome& h) {
         fs::create_directories(h.At("orvo"));
         ASSERT_EQ(::mkfifo(h.At("orvo/config.json").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    WriteRecentMetadata(home);
    c.make(home);
    RunOptions o;
    o.args = {"sdk", "list-installed"};
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    RunResult r = RunProgram(binary_, o, BaseEnvironment(home));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("is not a regular file"));
  }
}

// Root working over a home that another user owns is killed while it holds
// config.json's lock: the lock file it leaves it gave that user, and that
// user's next write takes it at once rather than waiting five minutes for
// it.
TEST_F(RobustnessE2ETest, ALockFileRootLeftBehindIsStaleForTheHomesUser) {
  if (const std::string why = test_support::WhyNoUnprivilegedCommand(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  WriteConfig(home_, "");
  test_support::GiveToUnprivilegedUser(home_.Path().string());
  const fs::path lock = home_.At("orvo/config.json.lock");
  // Held at the open of the temporary file, the lock taken: killed there.
  auto root = test_support::trace::RunHeldAtOpen(
      binary_, {"sdk", "set-channel", "beta"}, Env(), home_.Path().string(),
      [](const std::string& path) { return path.find(".tmp-config.json-") != std::string::npos; },
      [&] {
        const pid_t holder = watch::LockHolder(lock);
        ASSERT_GT(holder, 0) << "nobody holds " << lock;
        ::kill(holder, SIGKILL);
      });
  if (!root.traced) GTEST_SKIP() << "cannot trace system calls here: " << root.why;
  ASSERT_TRUE(root.held) << root.out << root.err;
  ASSERT_EQ(root.term_signal, SIGKILL);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0) << "no lock file left behind";
  ASSERT_EQ(st.st_uid, test_support::kUnprivilegedId);

  test_support::Command command =
      test_support::UnprivilegedCommand(binary_, {"sdk", "set-channel", "beta", "--json"});
  RunOptions o = Options(std::move(command.args));
  RunResult r = RunProgram(command.program, o, Env());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("has been held")));
  EXPECT_EQ(ReadJson("orvo/config.json")["defaultChannel"], "beta");
  EXPECT_FALSE(fs::exists(lock));
}

// What stands at a lock file's name and is no file is named as what it is,
// never reported as a lock someone holds, and left for the user to remove.
TEST_F(RobustnessE2ETest, ALockNameThatIsNoFileIsNamedAsWhatItIs) {
  const fs::path lock = home_.At("orvo/config.json.lock");
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a directory", [&] { fs::create_directories(lock); }},
      {"a symbolic link", [&] { fs::create_symlink(home_.At("elsewhere"), lock); }},
      {"a named pipe (FIFO)", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  WriteConfig(home_, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    RunResult r = Orvo({"sdk", "set-channel", "beta"});
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err,
                HasSubstr(lock.string() + "': it is " + c.what + ", not a lock file; remove it"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("held")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
    EXPECT_EQ(ReadJson("orvo/config.json")["defaultChannel"], "main");
    fs::remove(lock);
  }
}

// A state file kept elsewhere through a link stays linked: the write
// replaces the link's target, with the lock file beside the target.
TEST_F(RobustnessE2ETest, LinkedStateFilesStayLinked) {
  home_.WriteFile("dotfiles/orvo-config.json", R"({"defaultChannel": "main"})", 0600);
  fs::create_directories(home_.OrvoDir());
  fs::create_symlink(home_.At("dotfiles/orvo-config.json"), home_.At("orvo/config.json"));
  RunResult r = Orvo({"sdk", "set-channel", "beta"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(home_.At("orvo/config.json")));
  EXPECT_EQ(ReadJson("dotfiles/orvo-config.json")["defaultChannel"], "beta");

  ASSERT_EQ(Install({"main@1.2.3"}).exit_code, 0);
  fs::rename(home_.At("orvo/sdk/components.json"), home_.At("dotfiles/components.json"));
  fs::create_symlink(home_.At("dotfiles/components.json"), home_.At("orvo/sdk/components.json"));
  ASSERT_EQ(Orvo({"sdk", "uninstall", "main@1.2.3"}).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(home_.At("orvo/sdk/components.json")));
  EXPECT_FALSE(Recorded("1.2.3"));
  for (const auto& e : fs::directory_iterator(home_.At("orvo/sdk")))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-"))) << e.path();
}

// Small ones: an empty channel is refused; a settings value of the wrong
// type is shown as written.
TEST_F(RobustnessE2ETest, EmptyChannelAndNumericRepositoryAreRefusedClearly) {
  ASSERT_EQ(Orvo({"sdk", "set-channel", "main"}).exit_code, 0);
  RunResult r = Orvo({"sdk", "set-channel", ""});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("invalid channel name"));
  EXPECT_EQ(ReadJson("orvo/config.json").value("defaultChannel", "?"), "main");

  auto doc = nlohmann::json::parse(server_.BackendOverrideJson());
  doc["backend"]["config"]["channelRepoMap"]["beta"] = 5;
  home_.WriteFile("backend.json", doc.dump());
  RunResult bad = Orvo({"sdk", "list-remote"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_THAT(bad.out + bad.err, HasSubstr("channelRepoMap='5'"));
}

// Runs the binary with standard output (and descriptor 3 when `fd3` is
// given) opened on the named files, standard error captured.
struct RawRun {
  int exit_code = -1;
  std::string err;
};
RawRun RunWithDescriptors(const std::string& binary, const std::vector<std::string>& args,
                          const TempHome& home, int stdout_fd, int fd3 = -1) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : BaseEnvironment(home)) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  RawRun out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0)
      out.err.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(err_pipe[0]);
  return out;
}

// Help pages, completion scripts and a link's report go to standard output
// whatever --output-fd says; a failed write of them fails the run all the
// same, with the message of a failed result.
TEST_F(RobustnessE2ETest, FailedWritesOfDirectOutputAreReported) {
  home_.WriteScript("legacy/0.18.0/bin/orvo", "exit 0\n");
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"},
           {"sdk", "--help"},
           {"completion", "bash"},
           {"sdk", "link", "--path", home_.At("legacy/0.18.0").string()}}) {
    SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
    RawRun r = RunWithDescriptors(binary_, args, home_, full);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("failed to write the result to standard output"));
  }
  ::close(full);
}

// A result that cannot be written is no success: a message and a non-zero
// status; a reader that went away ends the run quietly, still non-zero.
TEST_F(RobustnessE2ETest, FailedResultWritesAreReported) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-v"}, std::vector<std::string>{"-v", "--json"}}) {
    RawRun r = RunWithDescriptors(binary_, args, home_, full);
    EXPECT_EQ(r.exit_code, 1) << args.size() << r.err;
    EXPECT_THAT(r.err, HasSubstr("failed to write the result to standard output"));
  }
  ::close(full);

  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int read_only = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  RawRun fd = RunWithDescriptors(binary_, {"-v", "--output-fd", "3"}, home_, null_out, read_only);
  EXPECT_EQ(fd.exit_code, 1) << fd.err;
  EXPECT_THAT(fd.err, HasSubstr("failed to write the result to output file descriptor 3"));
  ::close(read_only);
  ::close(null_out);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);  // the reader is gone before anything is written
  RawRun gone = RunWithDescriptors(binary_, {"-v"}, home_, pipe_fds[1]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(gone.exit_code, 1) << gone.err;
  EXPECT_THAT(gone.err, Not(HasSubstr("failed to write")));
}

}  // namespace
}  // namespace orvo::testing
