// The root dispatch of the built binary: forwarding to an installed fake SDK,
// root errors 11 and 14, the help page and the version output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e_harness.h"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the built tool as a child process and judges it from outside, by its exit status, the text
// on each stream and the traces it leaves on disk. Most tests install a fake SDK script, run the
// tool, then read what the recording script wrote to sdk-args and sdk-env, or the lastUsed stamp
// in the registry. A new recording replaces the previous one, so a test that runs twice must check
// in between, and a missing sdk-args file shows that no recording SDK ran. The plugin fixture near
// the end builds on the same helpers and puts an active component beside the SDK.
class ShellDispatchTest : public E2ETest {
 protected:
  // The lines compare one to one with the argument vector passed to the tool, empty arguments
  // included, so tests can hold them directly against options.args.
  std::vector<std::string> SdkArgs() { return ReadLines(home_.At("sdk-args")); }
  std::string SdkEnv(const std::string& name) {
    for (const auto& line : ReadLines(home_.At("sdk-env"))) {
      // The "=" is part of the prefix, so a name cannot match a longer variable that merely starts
      // with it. For ORVO_PROFILES_DIR, 17 characters, the value starts at offset 18.
      if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    // A marker rather than an empty string, so that a variable the tool did not export differs
    // from one exported empty.
    return "<unset>";
  }
  std::string LastUsed(const std::string& version) {
    // The file is parsed afresh on each call, so the answer reflects the latest run. A version the
    // registry lacks does not come back empty: indexing yields a JSON null, and converting that to
    // a string throws, which fails the test.
    auto registry = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    return registry["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"][version]
                   ["lastUsed"];
  }
};

TEST_F(ShellDispatchTest, ForwardsArgumentsUnchangedWithStartupExports) {
  InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_, 0, "sdk says hi\n"));
  RunOptions options;
  // The list mixes options the tool itself knows with an argument holding a space and an empty
  // one. Dropping, reordering, splitting or re-quoting any of them would break the comparison with
  // SdkArgs() below.
  options.args = {"build", "--json", "-v", "--output-fd", "3", "--verbose", "a b", ""};
  // Descriptor 3 has to be open in the child, because the tool refuses an --output-fd that names a
  // closed descriptor before it forwards anything.
  options.capture_fds = {3};
  RunResult r = Run(options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "sdk says hi\n");  // the SDK's own streams are the tool's
  EXPECT_EQ(SdkArgs(), options.args);
  EXPECT_EQ(SdkEnv("ORVO_SDK_MANAGER_PATH"), binary_);
  EXPECT_EQ(SdkEnv("ORVO_PROFILES_DIR"), home_.OrvoDir().string());
  EXPECT_EQ(SdkEnv("ORVO_COMPONENT_TELEMETRY_PATH"), (home_.OrvoDir() / "telemetry").string());
  // Success records the last use.
  EXPECT_NE(LastUsed("1.2.3"), "0001-01-01T00:00:00Z");
}

TEST_F(ShellDispatchTest, SdkManagerPathIsTheResolvedBinaryHoweverTheToolWasStarted) {
  InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_, 0, ""));
  std::filesystem::create_directories(home_.At("bin"));
  // The link gives the tool a start path that differs from its real file, so an export that merely
  // repeated the start path would fail the comparison with the canonical one.
  std::filesystem::create_symlink(binary_, home_.At("bin/orvo"));
  const std::string expected = std::filesystem::canonical(binary_).string();
  // An absolute path, a relative one and one with a ".." step all reach the same link. The two
  // relative forms resolve only because the run's working directory is set to the home below.
  for (const std::string& program :
       {home_.At("bin/orvo").string(), std::string("bin/orvo"), std::string("./bin/../bin/orvo")}) {
    SCOPED_TRACE(program);
    RunOptions options;
    options.args = {"build"};
    options.cwd = home_.Path().string();
    RunResult r = RunProgram(program, options, BaseEnvironment(home_));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(SdkEnv("ORVO_SDK_MANAGER_PATH"), expected);
  }
}

TEST_F(ShellDispatchTest, LastUseIsRecordedOverWhatTheSdkChangedMeanwhile) {
  // The tool keeps the registry it read before forwarding; the SDK program
  // replaces it meanwhile (as a concurrent install does). The last-use
  // record must be written over the registry as it is then, not as it was.
  std::filesystem::path dir = InstallFakeSdk(home_, "1.2.3", "");
  // The ordered variant keeps the keys in file order when the document is dumped again, so the new
  // registry differs from the installed one only by the added version.
  auto registry = nlohmann::ordered_json::parse(home_.ReadFile("orvo/sdk/components.json"));
  // Only the record is added; no 9.9.9 directory is created. The entry serves as a marker that
  // exists solely in the replacement registry.
  registry["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"]["9.9.9"] = {
      {"version", "9.9.9"},
      {"path", (dir.parent_path() / "9.9.9").string()},
      {"installTime", "2025-01-01T00:00:00Z"},
      {"lastUsed", "0001-01-01T00:00:00Z"}};
  // The replacement waits under another name, so the tool still reads the registry without 9.9.9
  // at start-up. It becomes the real one only when the SDK program runs.
  home_.WriteFile("orvo/sdk/components.next", registry.dump(2), 0600);
  // This overwrites the empty program installed above. The move happens between the tool's first
  // read of the registry and its last-use record, which is the overlap the test needs.
  home_.WriteScript("orvo/sdk/orvo-sdk/main/1.2.3/bin/orvo",
                    "mv \"" + home_.At("orvo/sdk/components.next").string() + "\" \"" +
                        home_.At("orvo/sdk/components.json").string() + "\"\n");
  RunResult r = Run({"build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The two checks work as a pair. This one shows that the record was written after the move; the
  // next shows that it was written onto the new registry. Had the tool saved its early copy, 9.9.9
  // would be gone and LastUsed would throw.
  EXPECT_NE(LastUsed("1.2.3"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(LastUsed("9.9.9"), "0001-01-01T00:00:00Z");  // still there, untouched
}

// Input the tool never reads (more than a pipe holds) is dropped when it
// ends; the run reports the tool's own status.
TEST_F(ShellDispatchTest, UnreadInputDoesNotDisturbTheRun) {
  RunOptions o;
  o.args = {"--version"};
  o.env["ORVO_CLI_VERSION_OVERRIDE"] = "5.0.0";
  // 1 << 20 is 1,048,576 bytes, far beyond the 64 KiB a Linux pipe holds by default, so the writer
  // still has data left when the tool exits.
  o.stdin_text = std::string(1 << 20, 'x');
  RunResult r = Run(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Orvo CLI Version: 5.0.0\n"));
}

TEST_F(ShellDispatchTest, ChildStatusBecomesTheToolsStatus) {
  struct Case {
    std::string body;
    int status;
  };
  // The middle script kills itself with a signal and so has no exit code of its own; the tool
  // reports 255, not the 137 (128 + 9) a shell would give. The 200 case shows that codes above 127
  // pass through unchanged.
  for (const Case& c : {Case{"echo out; echo err >&2; exit 3\n", 3}, Case{"kill -KILL $$\n", 255},
                        Case{"exit 200\n", 200}}) {
    // Installing the same version again replaces the previous case's script.
    InstallFakeSdk(home_, "1.0.0", c.body);
    RunResult r = Run({"build"});
    EXPECT_EQ(r.exit_code, c.status) << c.body;
    // Nothing of the tool's own: no error line, no last-use record.
    EXPECT_THAT(r.err, Not(HasSubstr("Error: "))) << c.body;
    // The stamp still has its initial value: a run that ends with a nonzero status does not count
    // as a use.
    EXPECT_EQ(LastUsed("1.0.0"), "0001-01-01T00:00:00Z") << c.body;
  }
}

TEST_F(ShellDispatchTest, VersionFlagOnlyAppliesInFirstPosition) {
  InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_));
  RunOptions options;
  // "--version" stands third, behind an option the tool does know. Even so it counts as an
  // argument for the SDK, since only the first position makes it a question to the tool.
  options.args = {"--output-fd", "3", "--version"};
  options.capture_fds = {3};
  RunResult r = Run(options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(SdkArgs(), options.args);  // forwarded, not answered

  // This run replaces the earlier recording, so the check on SdkArgs() above has to come before
  // it.
  RunResult build_v = Run({"build", "-v"});
  EXPECT_EQ(build_v.exit_code, 0);
  EXPECT_EQ(SdkArgs(), (std::vector<std::string>{"build", "-v"}));
}

TEST_F(ShellDispatchTest, VersionOutputWithAnInstalledSdk) {
  auto dir = InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_));
  RunOptions options;
  // Pinning the tool's version lets the tests below compare whole outputs instead of fragments.
  options.env["ORVO_CLI_VERSION_OVERRIDE"] = "5.0.0";
  options.args = {"--version"};
  RunResult text = Run(options);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "Active SDK Version: 1.2.3\nOrvo CLI Version: 5.0.0\n\n");
  // The version is answered without starting the SDK program; the recording script would have left
  // this file behind.
  EXPECT_FALSE(home_.Exists("sdk-args"));

  // "--v" is a form of its own: it prints the bare SDK version, with no label and no line for the
  // tool.
  options.args = {"--v"};
  EXPECT_EQ(Run(options).out, "1.2.3\n");

  options.args = {"-v", "--json"};
  RunResult json = Run(options);
  // The text is compared rather than parsed, so key order, the two-space indent and the final line
  // break are all part of the contract.
  EXPECT_EQ(json.out,
            "{\n  \"status\": \"success\",\n  \"sdkVersion\": \"main@1.2.3\",\n"
            "  \"sdkPath\": \"" +
                dir.string() +
                "\",\n  \"orvoCLIVersion\": \"5.0.0\",\n  \"sdkInstalled\": true\n}\n");
}

TEST_F(ShellDispatchTest, ConfiguredButMissingVersionInTheVersionOutput) {
  InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_));
  // The configuration names 2.0.0 while only 1.0.0 is installed. The version output reports that
  // and still succeeds, whereas "build" in the same state ends with root error 11, as RootErrors
  // checks.
  WriteConfig(home_, "main@2.0.0");
  RunResult version = Run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // Only the start is compared, because the tool's own version is not pinned in this test.
  EXPECT_THAT(version.out, StartsWith("Active SDK Version: 2.0.0 (not installed)\n"
                                      "  Run 'orvo sdk install' to install this version.\n"));
}

// Root errors 11 (no usable SDK) and 14 (its program cannot start): the run
// ends with status 1 and the error record on standard output, nothing on
// standard error in JSON mode, and no SDK program runs.
TEST_F(ShellDispatchTest, RootErrors) {
  const auto human = [](const std::string& operation, const std::string& error,
                        const std::string& hint) {
    // The trailing blank lines belong to the expected text, since the whole of standard output is
    // compared with it.
    return "Command failed: " + operation + "\n\nError: " + error + "\n\n" + hint +
           "\n\nFor more details, run the command again with --verbose\n\n\n";
  };
  const auto json = [](int code, const std::string& message) {
    return "{\n  \"status\": \"error\",\n  \"errorCode\": " + std::to_string(code) +
           ",\n  \"errorMessage\": \"" + message + "\"\n}\n";
  };
  const std::string no_sdk = "No SDK installed or configured";
  const std::string install_hint = "Run 'orvo sdk install' to install an SDK first.";
  const std::string forwarding_hint =
      "The SDK command failed. Please check your command syntax and try again.";
  // The recording script matters even though these cases expect a refusal: if the tool fell back
  // to 1.0.0, sdk-args would appear and the last check in the loop would fail.
  const auto installed = [this] { InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_)); };
  // The registry still lists 1.0.0 and its directory exists; only the program file is gone. The
  // availability check therefore passes and the run fails later, at forwarding, which is error 14
  // rather than 11.
  const auto without_program = [this] {
    auto dir = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    std::filesystem::remove(dir / "bin" / "orvo");
  };
  struct Case {
    const char* name;
    // Runs inside the loop, after the home has been emptied, so that each case builds its state
    // from nothing.
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string out;
    // What standard error says; empty: nothing in JSON mode.
    std::string err_has = "";
  } cases[] = {
      {"nothing installed",
       [] {},
       {"build"},
       human("SDK availability check", no_sdk, install_hint)},
      {"nothing installed, JSON", [] {}, {"build", "--json"}, json(11, no_sdk)},
      {"configured version not installed",
       [&] {
         installed();
         WriteConfig(home_, "main@2.0.0");
       },
       {"build"},
       human("SDK availability check", "SDK version main@2.0.0 is not installed", install_hint)},
      {"requirements file without a version",
       [&] {
         installed();
         // A requirements file that names no version is not ignored: the installed 1.0.0 is not
         // used instead, and the error is the same as with nothing installed.
         home_.WriteFile("orvo-sdk-requirements.json", "{\"components\": {}}");
       },
       {"build"},
       human("SDK availability check", no_sdk, install_hint)},
      {"program missing",
       without_program,
       {"build"},
       human("SDK forwarding", "SDK command execution failed", forwarding_hint),
       "Error: The SDK's program is missing: "},
      {"program missing, JSON",
       without_program,
       {"--json", "build"},
       json(14, "SDK command execution failed"),
       "{\"level\":\"error\",\"message\":\"The SDK's program is missing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home (with the update checks quiet).
    std::filesystem::remove_all(home_.OrvoDir());
    // This file lies outside the directory removed above, so it needs its own removal, or the case
    // that writes it would affect those after it. Removing a file that does not exist is not an
    // error.
    std::filesystem::remove(home_.At("orvo-sdk-requirements.json"));
    // Must follow the removal, which would delete the metadata, and precede the run, whose
    // standard error is compared exactly in some cases.
    WriteRecentMetadata(home_);
    c.setup();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
    // There are three outcomes: a given text must start standard error; without one, JSON mode
    // demands silence; a plain run without one leaves standard error unchecked.
    if (!c.err_has.empty()) {
      EXPECT_THAT(r.err, ::testing::StartsWith(c.err_has));
    } else if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(home_.Exists("sdk-args"));
  }
}

TEST_F(ShellDispatchTest, TavrinProgramIsUsedWhenOrvoIsAbsent) {
  auto dir = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  // Renaming, rather than adding a second file, makes sure that no bin/orvo is left to be
  // preferred.
  std::filesystem::rename(dir / "bin" / "orvo", dir / "bin" / "tavrin");
  // The renamed program records nothing, so its body is replaced by the recording script; sdk-args
  // then proves that tavrin was the program started.
  home_.WriteScript("orvo/sdk/orvo-sdk/main/1.0.0/bin/tavrin", RecordingSdkScript(home_));
  EXPECT_EQ(Run({"run"}).exit_code, 0);
  EXPECT_EQ(SdkArgs(), (std::vector<std::string>{"run"}));
}

// The doubled backslashes reach the shell as the two characters \n, which its printf turns into
// line breaks. The text is used as a printf format inside single quotes, so it must contain
// neither a percent sign nor a single quote. It holds an alias ("build, b") and a description
// wrapped onto a second line, the two shapes the page has to tidy up.
constexpr char kSdkHelp[] =
    "Usage: orvo <command>\\n\\nCommands:\\n"
    "  orvo build, b    Build the project\\n"
    "  orvo run         Run the app\\n"
    "                   on a device\\n\\nOptions:\\n  -h  help\\n";

TEST_F(ShellDispatchTest, HelpPageJoinsSdkCommands) {
  // The script answers only when its first argument is -h and otherwise exits with 9, so a 9
  // further down means that the tool forwarded the command line.
  InstallFakeSdk(home_, "1.2.3",
                 std::string("[ \"$1\" = -h ] && printf '") + kSdkHelp + "' && exit 0\nexit 9\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"help", "sdk"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("\nOrvo CLI provides a unified interface for SDK management "
                                  "and development.\n\nActive SDK Version: 1.2.3\n"));
    // The alias is dropped, and the wrapped description is joined with a single space into "Run
    // the app on a device".
    EXPECT_THAT(r.out, HasSubstr("Development Commands:\n"
                                 "  orvo build                     Build the project\n"
                                 "  orvo run                       Run the app on a device\n"));
    EXPECT_THAT(r.out, HasSubstr("Root Commands:\n  orvo devmode "));
    // The component group works when it is named but stays hidden, so the page must not mention
    // it.
    EXPECT_THAT(r.out, Not(HasSubstr("orvo component")));
    EXPECT_THAT(r.out, HasSubstr("SDK Management Commands:\n  orvo sdk config "));
  }
  // A help word beside a word the tool does not know goes to the SDK.
  EXPECT_EQ(Run({"build", "--help"}).exit_code, 9);

  // "--json" beside a help word names no command, so that goes to the SDK;
  // beside one of the tool's own commands the page is the tool's, as JSON.
  EXPECT_EQ(Run({"--json", "-h"}).exit_code, 9);
  RunResult json = Run({"help", "sdk", "--json"});
  // With exceptions off, a parse failure gives a discarded value that is not an object, so the
  // next check fails and prints the raw output.
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_THAT(doc["help"].get<std::string>(), HasSubstr("Root Commands:"));
}

// The SDK's help is one text whichever stream each line went to: the rows
// of its command list keep the order the program wrote them in, every run.
TEST_F(ShellDispatchTest, HelpPageReadsBothSdkStreamsAsOneText) {
  // Rows alternate between the two streams. Read one after the other, standard output would give
  // only "run" before the Options heading, and "build" and "test" would arrive too late to be
  // listed. "orvo late" looks like a command row but follows that heading, so it has to stay off
  // the page.
  InstallFakeSdk(home_, "1.2.3",
                 "[ \"$1\" = -h ] || exit 9\n"
                 "printf 'Usage: orvo <command>\\n\\nCommands:\\n'\n"
                 "printf '  orvo build    Build the project\\n' >&2\n"
                 "printf '  orvo run      Run the app\\n'\n"
                 "printf '  orvo test     Test the app\\n' >&2\n"
                 "printf '\\nOptions:\\n'\n"
                 "printf '  orvo late     After the list\\n' >&2\n");
  // Mixing up the streams would depend on timing, so a single good run would prove little.
  for (int run = 0; run < 5; ++run) {
    RunResult r = Run({"--help"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Development Commands:\n"
                                 "  orvo build                     Build the project\n"
                                 "  orvo run                       Run the app\n"
                                 "  orvo test                      Test the app\n\n"))
        << "run " << run;
    EXPECT_THAT(r.out, Not(HasSubstr("orvo late"))) << "run " << run;
  }
}

TEST_F(ShellDispatchTest, HelpPageFailsWhenSdkHelpFails) {
  InstallFakeSdk(home_, "1.2.3", "echo nope; exit 1\n");
  RunResult r = Run({"--help"});
  EXPECT_EQ(r.exit_code, 1);
  // No part of the page is printed when the SDK's help fails, so a reader of standard output never
  // gets half a page.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: failed to get SDK help menu: exit status 1\n"));
}

TEST_F(ShellDispatchTest, HelpPageWithoutSdk) {
  // The type is spelled out because Run also accepts a RunOptions, which empty braces could
  // equally mean.
  RunResult r = Run(std::vector<std::string>{});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, Not(HasSubstr("Active SDK Version")));
  EXPECT_THAT(r.out, HasSubstr("Development Commands:\n"
                               "  No SDK installed. To access, please install an SDK:\n"
                               "    orvo sdk install\n"));
  EXPECT_THAT(r.out, HasSubstr("Global Flags:\n"
                               "  --help, -h                     Show help information\n"
                               "  --version, -v                  Show version information\n"));
}

// The bash script, asked the way bash asks it: the generated function runs
// on the typed words. (Real shells on a terminal: completion_shells_test.)
TEST_F(ShellDispatchTest, CompletionReachesTheHiddenGroupOnceNamed) {
  RunResult bash_script = Run({"completion", "bash"});
  ASSERT_EQ(bash_script.exit_code, 0) << bash_script.err;
  // The generated script is saved to a file so that bash can source it by path.
  const std::string script = home_.WriteFile("orvo.bash", bash_script.out).string();
  // Returns what the generated function offers for the given words, in its order. Bash takes
  // "bash" as $0 and the script as $1; after the shift, the remaining arguments are "orvo" and the
  // typed words. For {"comp", "pr"} that makes COMP_WORDS (orvo comp pr) and COMP_CWORD 3 - 1 = 2,
  // the index of the word being completed.
  auto answers = [&](std::vector<std::string> words) {
    RunOptions o;
    o.args = {"-c",
              "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
              "__orvo_complete; printf '%s\\n' \"${COMPREPLY[@]}\"",
              "bash", script, "orvo"};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.cwd = home_.Path().string();
    RunResult r = RunProgram("/bin/bash", o, BaseEnvironment(home_));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      // With an empty COMPREPLY, printf still prints one blank line. Skipping blanks turns that
      // into an empty list, which the cases expecting {} need.
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  };
  using Words = std::vector<std::string>;
  // Order counts, because the answers are compared as vectors.
  const Words group = {"compatible",  "doctor", "info",         "install", "list",
                       "list-remote", "prune",  "requirements", "tree",    "uninstall",
                       "update",      "use",    "use-track",    "view"};
  // Hidden names are the thread through these cases: "comp" as the last word completes only to
  // "completion", yet "comp" followed by another word opens the hidden group. The case with a
  // separate "=" mirrors bash, which by default splits "--channel=beta" into three words.
  struct Case {
    Words typed;  // after "orvo"; the last is the word being completed
    Words want;
  } cases[] = {
      // options only once one is being typed
      {{""}, {"completion", "devmode", "env", "exec", "sdk", "update"}},
      {{"-"}, {"--version", "--help", "--json", "--verbose"}},
      {{"comp"}, {"completion"}},
      {{"component", ""}, group},
      {{"comp", ""}, group},
      {{"comp", "pr"}, {"prune"}},
      {{"--json", "component", "use"}, {"use", "use-track"}},
      {{"component", "prune", "--"},
       {"--older-than", "--dry-run", "--yes", "--help", "--json", "--verbose"}},
      {{"comp", "req", ""}, {"add", "init", "list", "remove"}},
      {{"comp", "req", "add", ""}, {}},  // a leaf's arguments: the shell's files
      {{"component", "ls-remote", "--v"}, {"--version-spec", "--verbose"}},
      // an option's value is no command, whichever way it is written
      {{"sdk", "list-remote", "--channel", "beta", "--ch"}, {"--channel"}},
      {{"sdk", "list-remote", "--channel", "=", "beta", "--ch"}, {"--channel"}},
      {{"sdk", "list-remote", "--channel", ""}, {}},
      // a word that is no command ends the search
      {{"sdk", "nosuch", ""}, {}},
      {{"--", "sdk", ""}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answers(c.typed), c.want) << ::testing::PrintToString(c.typed);
  }
}

}  // namespace
}  // namespace orvo::testing

namespace orvo::testing {
namespace {

// A component "alpha" whose manifest declares plugin commands, installed
// and active beside an SDK.
class ShellPluginDispatchTest : public ShellDispatchTest {
 protected:
  // The SDK goes in first because the registry its installation leaves is then read and extended
  // with alpha. Being listed there makes alpha installed; the configuration written at the end
  // makes it active.
  void SetUp() override {
    ShellDispatchTest::SetUp();
    InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_));
    const std::string dir = "orvo/sdk/alpha/main/2.0.0";
    // The tool writes one argument per line to plugin-args, so that file shows both that the
    // plugin ran and what it was given.
    home_.WriteScript(dir + "/bin/tool", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                             home_.At("plugin-args").string() + "'\nexit 0\n");
    // Both command names are chosen to collide: "build" would otherwise be forwarded to the SDK,
    // and "sdk" is one of the tool's own groups.
    home_.WriteFile(dir + "/orvo-component-manifest.json", R"({
      "name": "alpha", "version": "2.0.0",
      "commands": [
        {"name": "build", "description": "Build with alpha", "binary": "bin/tool"},
        {"name": "sdk", "binary": "bin/tool"}
      ]})");
    auto registry = nlohmann::ordered_json::parse(home_.ReadFile("orvo/sdk/components.json"));
    registry["installedComponents"]["alpha"]["channels"]["main"]["versions"]["2.0.0"] = {
        {"version", "2.0.0"},
        {"path", home_.At(dir).string()},
        {"installTime", "2024-01-01T00:00:00Z"},
        {"lastUsed", "0001-01-01T00:00:00Z"}};
    home_.WriteFile("orvo/sdk/components.json", registry.dump(2), 0600);
    // The track "stable" points to 2.0.0, the version registered above; the two must agree. The
    // nesting of braces decides the shape: a list made up of pairs that start with a string
    // becomes an object, anything else an array.
    nlohmann::ordered_json config{
        {"defaultChannel", "main"},
        {"sdkPath", home_.At("orvo/sdk").string()},
        {"channels",
         {{"main",
           {{"components",
             {{"alpha", {{"track", "stable"}, {"versions", {{"stable", "2.0.0"}}}}}}}}}}}};
    home_.WriteFile("orvo/config.json", config.dump(2), 0600);
  }
};

TEST_F(ShellPluginDispatchTest, PluginCommandWinsOverForwarding) {
  // The global option stands before the command word. The plugin gets everything except that word,
  // in the original order, so "--json build --fast x" arrives as "--json --fast x".
  RunResult r = Run({"--json", "build", "--fast", "x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(home_.Exists("sdk-args"));
  EXPECT_EQ(ReadLines(home_.At("plugin-args")),
            (std::vector<std::string>{"--json", "--fast", "x"}));

  // A built-in word is never a plugin's: "sdk" stays the tool's group.
  RunResult sdk = Run({"sdk"});
  EXPECT_THAT(sdk.out, StartsWith("The 'sdk' command"));
}

TEST_F(ShellPluginDispatchTest, VersionAndHelpListPlugins) {
  RunOptions options;
  options.env["ORVO_CLI_VERSION_OVERRIDE"] = "5.0.0";
  options.args = {"--version"};
  RunResult version = Run(options);
  // The whole text is compared, so the number of rows counts too: alpha appears twice, and its
  // manifest declares two commands.
  EXPECT_EQ(version.out,
            "Active SDK Version: 1.0.0\nOrvo CLI Version: 5.0.0\n\nInstalled Plugins:\n"
            "  alpha                          2.0.0\n"
            "  alpha                          2.0.0\n\n");
  EXPECT_FALSE(home_.Exists("plugin-args"));  // --version runs no plugin

  InstallFakeSdk(home_, "1.0.0", "exit 0\n");  // answers -h with nothing
  RunResult help = Run(std::vector<std::string>{});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  // The component's name follows the description in brackets, which tells the reader where the
  // command comes from.
  EXPECT_THAT(help.out, HasSubstr("\nPlugin Commands:\n"
                                  "  orvo build                     Build with alpha  [alpha]\n"));
}

}  // namespace
}  // namespace orvo::testing
