// The built binary's global options, the framework's refusals and the exit
// statuses they lead to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ShellPreparseTest : public E2ETest {};

struct RefusalCase {
  std::vector<std::string> args;
  std::string stderr_text;  // exact
};

// The case's arguments, as its test name shows them.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  for (size_t i = 0; i < c.args.size(); ++i) *os << (i ? " " : "") << c.args[i];
}

class ShellRefusalTest : public E2ETest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ShellRefusalTest, PlainErrorLineAndStatusOne) {
  // An installed SDK must not be reached by any of these.
  InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_));
  RunResult r = Run(GetParam().args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, GetParam().stderr_text);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(home_.Exists("sdk-args")) << "the SDK program ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellRefusalTest,
    ::testing::Values(
        RefusalCase{{"build", "--output-fd"},
                    "Error: --output-fd flag requires a file descriptor number\n"},
        RefusalCase{{"--output-fd", "three", "build"},
                    "Error: --output-fd requires a valid file descriptor number, got \"three\"\n"},
        RefusalCase{{"--output-fd", "3=x"},
                    "Error: --output-fd requires a valid file descriptor number, got \"3=x\"\n"},
        // Undeclared options of commands that parse their own flags.
        RefusalCase{{"sdk", "list-installed", "--output-fd", "3"},
                    "Error: unknown flag: --output-fd\n"},
        RefusalCase{{"update", "-v"}, "Error: unknown shorthand flag: 'v' in -v\n"},
        RefusalCase{{"--json", "update", "--v"}, "Error: unknown flag: --v\n"},
        RefusalCase{{"completion", "bash", "extra"},
                    "Error: unknown command \"extra\" for \"orvo completion bash\"\n"},
        // A mistyped option names the nearest option of that command.
        RefusalCase{{"sdk", "install", "--non-interactiv", "1.2.3"},
                    "Error: unknown flag: --non-interactiv (did you mean --non-interactive?)\n"},
        RefusalCase{{"component", "list", "--jsno"},
                    "Error: unknown flag: --jsno (did you mean --json?)\n"},
        RefusalCase{{"devmode", "login", "--verbsoe"},
                    "Error: unknown flag: --verbsoe (did you mean --verbose?)\n"}));

// A group named with a word that is none of its subcommands or aliases: the
// word, the group, the nearest visible subcommands (within two edits, or
// starting with the word; a hidden one never) and how to see the group's
// commands; status 1, nothing run, nothing on standard output.
INSTANTIATE_TEST_SUITE_P(
    UnknownSubcommands, ShellRefusalTest,
    ::testing::Values(
        RefusalCase{{"sdk", "instal", "1.2.3"},
                    "Error: unknown command \"instal\" for \"orvo sdk\" (did you mean install?); "
                    "run 'orvo sdk --help' to see its commands\n"},
        // Near an alias: "ls" of list-installed, "lr" of list-remote.
        RefusalCase{{"sdk", "lst"},
                    "Error: unknown command \"lst\" for \"orvo sdk\" (did you mean "
                    "list-installed, list-remote or use?); run 'orvo sdk --help' to see its "
                    "commands\n"},
        RefusalCase{{"sdk", "inst", "1.2.3"},
                    "Error: unknown command \"inst\" for \"orvo sdk\" (did you mean install?); "
                    "run 'orvo sdk --help' to see its commands\n"},
        RefusalCase{{"sdk", "frobnicate"},
                    "Error: unknown command \"frobnicate\" for \"orvo sdk\"; run 'orvo sdk "
                    "--help' to see its commands\n"},
        RefusalCase{{"sdk", "config", "setpu"},
                    "Error: unknown command \"setpu\" for \"orvo sdk config\" (did you mean "
                    "setup?); run 'orvo sdk config --help' to see its commands\n"},
        RefusalCase{{"component", "instal", "x"},
                    "Error: unknown command \"instal\" for \"orvo component\" (did you mean "
                    "install?); run 'orvo component --help' to see its commands\n"},
        RefusalCase{{"comp", "upd"},
                    "Error: unknown command \"upd\" for \"orvo component\" (did you mean "
                    "update or use?); run 'orvo component --help' to see its commands\n"},
        RefusalCase{{"comp", "frobnicate", "x"},
                    "Error: unknown command \"frobnicate\" for \"orvo component\"; run 'orvo "
                    "component --help' to see its commands\n"},
        RefusalCase{{"component", "requirements", "ad", "x", "1.0.0"},
                    "Error: unknown command \"ad\" for \"orvo component requirements\" (did you "
                    "mean add?); run 'orvo component requirements --help' to see its commands\n"},
        RefusalCase{{"devmode", "logn"},
                    "Error: unknown command \"logn\" for \"orvo devmode\" (did you mean login?); "
                    "run 'orvo devmode --help' to see its commands\n"},
        // "list" starts the hidden list-vendors alone: nothing is offered.
        RefusalCase{{"devmode", "list"},
                    "Error: unknown command \"list\" for \"orvo devmode\"; run 'orvo devmode "
                    "--help' to see its commands\n"},
        RefusalCase{{"devmode", "frobnicate"},
                    "Error: unknown command \"frobnicate\" for \"orvo devmode\"; run 'orvo "
                    "devmode --help' to see its commands\n"},
        RefusalCase{{"completion", "bashh"},
                    "Error: unknown command \"bashh\" for \"orvo completion\" (did you mean "
                    "bash?); run 'orvo completion --help' to see its commands\n"},
        RefusalCase{{"completion", "z"},
                    "Error: unknown command \"z\" for \"orvo completion\" (did you mean zsh?); "
                    "run 'orvo completion --help' to see its commands\n"},
        RefusalCase{{"completion", "powershell"},
                    "Error: unknown command \"powershell\" for \"orvo completion\"; run 'orvo "
                    "completion --help' to see its commands\n"}));

// In JSON mode the same refusal is one error record, as a failed command
// prints, on standard error.
TEST_F(ShellPreparseTest, AnUnknownSubcommandInJSONModeIsOneErrorRecord) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "sdk", "instal", "1.2.3"}, {"component", "instal", "x", "--json"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string group = args[1] == "sdk" ? "sdk" : "component";
    EXPECT_EQ(nlohmann::json::parse(r.err),
              (nlohmann::json{{"status", "error"},
                              {"errorCode", 1},
                              {"errorMessage", "unknown command \"instal\" for \"orvo " + group +
                                                   "\" (did you mean install?); run 'orvo " +
                                                   group + " --help' to see its commands"}}));
  }
}

// The group named alone, with its help option or with the help word shows
// its help page and succeeds, in JSON mode too.
TEST_F(ShellPreparseTest, AGroupAloneOrAskedForHelpShowsItsPage) {
  for (const char* group : {"sdk", "component", "comp", "devmode", "completion"}) {
    SCOPED_TRACE(group);
    RunResult alone = Run({group});
    EXPECT_EQ(alone.exit_code, 0);
    EXPECT_EQ(alone.err, "");
    EXPECT_THAT(alone.out, HasSubstr("Available Commands:"));
    for (const char* help : {"--help", "-h", "help"}) {
      RunResult r = Run({group, help});
      EXPECT_EQ(r.exit_code, 0) << help;
      EXPECT_EQ(r.out, alone.out) << help;
    }
    EXPECT_EQ(Run({"--json", group}).exit_code, 0);
  }
}

TEST_F(ShellPreparseTest, OutputFdNotOpenStopsBeforeAnythingRuns) {
  InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_));
  RunResult r = Run({"--output-fd", "9", "build"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: invalid --output-fd: output file descriptor 9 is not "
                                "open: "));
  EXPECT_FALSE(home_.Exists("sdk-args"));
}

TEST_F(ShellPreparseTest, OutputFdZeroOrNegativeIsIgnored) {
  for (const char* fd : {"0", "-4"}) {
    RunResult r = Run({"--output-fd", fd, "--version"});
    // "--output-fd" came first, so --version is not applied: with no SDK the
    // dispatch reports root error 11 on standard output.
    EXPECT_EQ(r.exit_code, 1) << fd;
    EXPECT_THAT(r.out, HasSubstr("No SDK installed or configured")) << fd;
    EXPECT_EQ(r.err, "") << fd;
  }
}

TEST_F(ShellPreparseTest, VersionFormsWithoutAnSdk) {
  RunOptions options;
  options.env["ORVO_CLI_VERSION_OVERRIDE"] = "  7.8.9 \n";
  options.args = {"--version"};
  RunResult text = Run(options);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out,
            "No SDKs have been installed. You can install an SDK by running: orvo sdk install\n"
            "Orvo CLI Version: 7.8.9\n\n");

  options.args = {"-v", "--json"};
  RunResult json = Run(options);
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out,
            "{\n  \"status\": \"success\",\n  \"orvoCLIVersion\": \"7.8.9\",\n"
            "  \"sdkInstalled\": false\n}\n");

  options.args = {"--v"};
  RunResult only = Run(options);
  EXPECT_EQ(only.exit_code, 0);
  EXPECT_EQ(only.out,
            "No SDKs have been installed. You can install an SDK by running: orvo sdk install\n\n");
}

TEST_F(ShellPreparseTest, JsonBeforeOrAfterTheSubcommand) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "sdk", "list-installed"}, {"sdk", "list-installed", "--json"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["status"], "success");
  }
}

TEST_F(ShellPreparseTest, ResultsGoToTheOutputDescriptor) {
  RunOptions options;
  options.args = {"-v", "--json", "--output-fd", "3"};
  options.capture_fds = {3};
  RunResult r = Run(options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto doc = nlohmann::json::parse(r.fd_output[3], nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.fd_output[3];
  EXPECT_EQ(doc["status"], "success");
}

TEST_F(ShellPreparseTest, DebugRecordsOfThePreParser) {
  RunOptions options;
  options.args = {"--version", "--json"};
  options.env["DEBUG"] = "1";
  RunResult r = Run(options);
  EXPECT_EQ(r.exit_code, 0);
  // Written before the pre-run re-initialises logging: human lines.
  EXPECT_THAT(r.err, HasSubstr("Debug: Parsing flags\n"));
  EXPECT_THAT(r.err, HasSubstr("Debug: Flags parsed\n"));
}

TEST_F(ShellPreparseTest, ClosedStandardDescriptorsNeverReceiveStateFiles) {
  // With 0 and 1 closed, the first files the tool opens would get those
  // numbers; the result must not end up inside config.json.
  RunOptions options;
  options.args = {"--version"};
  options.close_fds = {0, 1};
  RunResult r = Run(options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(home_.Exists("orvo/config.json"));
  auto config = nlohmann::json::parse(home_.ReadFile("orvo/config.json"), nullptr, false);
  EXPECT_TRUE(config.is_object()) << home_.ReadFile("orvo/config.json");
}

TEST_F(ShellPreparseTest, GroupsAloneShowTheirHelpAndHiddenComponentRuns) {
  RunResult sdk = Run({"sdk"});
  EXPECT_EQ(sdk.exit_code, 0);
  EXPECT_THAT(sdk.out, StartsWith("The 'sdk' command provides functionality to manage Orvo SDKs"));
  EXPECT_THAT(sdk.out, ::testing::Not(HasSubstr("list-channels")));

  RunResult comp = Run({"comp"});
  EXPECT_EQ(comp.exit_code, 0);
  EXPECT_THAT(comp.out, HasSubstr("Orvo"));
}

}  // namespace
}  // namespace orvo::testing
