// `env` and `exec` through the built binary: the component variables, PATH
// and LD_LIBRARY_PATH of the child, forwarding to the SDK's exec, a real
// shell, and the child's status as the tool's.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_harness.h"
#include "plugins_e2e_util.h"

namespace orvo::testing {
namespace {

using plugins::InstallComponent;
using plugins::ReadEnv;
using plugins::Recorder;

// Each test runs the built binary against a temporary home that holds one active component,
// my-tool 0.5.0. Small scripts under tools/ act as the child program. The rec script writes its
// arguments and environment to files in the home, and a test reads them back after the run to see
// what the child was given.
class PluginsEnvExecTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    tool_ = InstallComponent(home_, "my-tool", "0.5.0");
    // InstallComponent makes only the version directory. The tests expect bin on the child's PATH
    // and lib on its LD_LIBRARY_PATH, so both are added here.
    std::filesystem::create_directories(tool_ / "bin");
    std::filesystem::create_directories(tool_ / "lib");
    home_.WriteScript("tools/rec", Recorder(home_, "rec"));
    home_.WriteScript("tools/status", "exit \"$1\"\n");
    // Here $$ is the script's own shell, so this child ends by a signal and has no exit code of
    // its own to pass on.
    home_.WriteScript("tools/die", "kill -KILL $$\n");
  }
  RunResult RunWithTools(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                         std::optional<std::string> stdin_text = std::nullopt) {
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    // Set after `env` is moved in, so a PATH given by the caller is overwritten. The tests compare
    // the child's whole PATH and need this known tail.
    o.env["PATH"] = home_.At("tools").string() + ":/usr/bin:/bin";
    o.stdin_text = std::move(stdin_text);
    // Keeps the shell of whoever runs the tests from deciding what `env` opens. A test that wants
    // a certain shell passes SHELL through `env`, and EnvUsesShellAndIsRefusedInJSONMode relies on
    // that value still reaching the tool.
    o.unset_env = {"SHELL"};
    return Run(o);
  }
  // Call it after SetUp, since it records my-tool again. InstallComponent edits the config it
  // finds instead of starting afresh, so both calls must follow WriteConfig.
  std::filesystem::path InstallSdk() {
    auto dir = InstallFakeSdk(home_, "1.2.3", RecordingSdkScript(home_));
    WriteConfig(home_, "main@1.2.3");
    // WriteConfig dropped the active versions; the SDK's own is what `sdk
    // use` records.
    InstallComponent(home_, "my-tool", "0.5.0");
    InstallComponent(home_, "orvo-sdk", "1.2.3");
    return dir;
  }

  std::filesystem::path tool_;
};

TEST_F(PluginsEnvExecTest, ExecWithoutSDKRunsTheCommandWithComponentVariables) {
  // An option after the command name belongs to the child. The recorder writes one line per
  // argument, so "a b" split in two would give three lines instead of two.
  RunResult r = RunWithTools({"exec", "rec", "--json", "a b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadLines(home_.At("rec-args")), (std::vector<std::string>{"--json", "a b"}));
  auto env = ReadEnv(home_.At("rec-env"));
  EXPECT_EQ(env["PATH"],
            (tool_ / "bin").string() + ":" + home_.At("tools").string() + ":/usr/bin:/bin");
  EXPECT_EQ(env["LD_LIBRARY_PATH"], (tool_ / "lib").string());
  EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_PATH"], tool_.string());
  EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_VERSION"], "main@0.5.0");
  EXPECT_EQ(env["ORVO_COMPONENT_TELEMETRY_PATH"], home_.At("orvo/telemetry").string());
  // The expected path has its symbolic links resolved, so the check also holds when binary_ is
  // reached through a link.
  EXPECT_EQ(env["ORVO_SDK_MANAGER_PATH"], std::filesystem::canonical(binary_).string());
}

// A recorded directory holding ":" (a component named so by hand) or one
// that is not absolute would split into entries the child resolves against
// its working directory, where a project's ./lon/main/1.0.0/bin/ls would
// replace the system's: both are left out, with a Debug line naming them.
TEST_F(PluginsEnvExecTest, DirectoriesThatWouldSplitASearchListAreLeftOut) {
  // As a PATH entry, .../co:lon/main/1.0.0/bin would read as .../co and the relative
  // lon/main/1.0.0/bin. The directories are really created, so their absence from the lists cannot
  // be put down to missing directories.
  auto colon = InstallComponent(home_, "co:lon", "1.0.0");
  std::filesystem::create_directories(colon / "bin");
  std::filesystem::create_directories(colon / "lib");
  // A relative recorded path, resolved against the working directory.
  std::filesystem::create_directories(home_.At("rel/bin"));
  InstallComponent(home_, "rel", "2.0.0");
  // InstallComponent records absolute paths, so the relative one has to be patched into the
  // registry afterwards.
  auto registry = nlohmann::ordered_json::parse(home_.ReadFile("orvo/sdk/components.json"));
  registry["installedComponents"]["rel"]["channels"]["main"]["versions"]["2.0.0"]["path"] = "rel";
  home_.WriteFile("orvo/sdk/components.json", registry.dump(2), 0600);

  RunResult r = RunWithTools({"exec", "rec"}, {{"DEBUG", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto env = ReadEnv(home_.At("rec-env"));
  EXPECT_EQ(env["PATH"],
            (tool_ / "bin").string() + ":" + home_.At("tools").string() + ":/usr/bin:/bin");
  EXPECT_EQ(env["LD_LIBRARY_PATH"], (tool_ / "lib").string());
  // The first entry spells out std::pair because the element type cannot be deduced from bare
  // braces. No lib directory is made under rel, so it is looked for only in PATH.
  for (const auto& [dir, list] : {std::pair{(colon / "bin").string(), "PATH"},
                                  {(colon / "lib").string(), "LD_LIBRARY_PATH"},
                                  {std::string("rel/bin"), "PATH"}}) {
    EXPECT_NE(r.err.find("Debug: component environment: " + dir + " left out of " + list +
                         ": not an absolute path without \":\"\n"),
              std::string::npos)
        << dir << "\n"
        << r.err;
  }
}

// A project's requirements file as the tool writes it (bare versions and
// ranges) is read against what is installed: `exec` puts the version each
// entry stands for on PATH and in the component's variables, and
// `requirements list` calls satisfied what `exec` uses.
TEST_F(PluginsEnvExecTest, ExecInsideAProjectUsesTheVersionsItsRequirementsStandFor) {
  // 0.5.0 stays the active version, so 0.6.0 can reach the child only through the project's
  // requirements.
  auto newer = InstallComponent(home_, "my-tool", "0.6.0", /*active=*/false);
  std::filesystem::create_directories(newer / "bin");
  std::filesystem::create_directories(home_.At("proj/src"));
  const std::string proj = home_.At("proj").string();
  auto in_project = [&](std::vector<std::string> args, const std::string& dir) {
    RunOptions o;
    o.args = std::move(args);
    o.env["PATH"] = home_.At("tools").string() + ":/usr/bin:/bin";
    o.cwd = dir;
    return Run(o);
  };
  ASSERT_EQ(in_project({"component", "requirements", "init"}, proj).exit_code, 0);
  ASSERT_EQ(nlohmann::json::parse(home_.ReadFile("proj/orvo-sdk-requirements.json"))["components"],
            (nlohmann::json{{"my-tool", "0.5.0"}}));

  // Both installed versions satisfy ">=0.5.0 <1.0.0", and the active 0.5.0 is expected over the
  // newer 0.6.0. "^0.6.0" rules out 0.5.0, so the inactive version is used. Nothing installed
  // satisfies "~1.0.0": `exec` then leaves my-tool out, while the list still shows 0.5.0 as
  // installed but not satisfied.
  const struct {
    const char* entry;
    std::filesystem::path dir;  // empty: my-tool is left out
    const char* version;
    const char* listed;  // the list's installed version
  } cases[] = {
      {"0.5.0", tool_, "main@0.5.0", "0.5.0"},
      {"^0.6.0", newer, "main@0.6.0", "0.6.0"},
      {">=0.5.0 <1.0.0", tool_, "main@0.5.0", "0.5.0"},
      {"~1.0.0", {}, "", "0.5.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The cases share one project, so each add must replace the entry before it. The list is
    // expected to hold two items every time.
    ASSERT_EQ(in_project({"component", "requirements", "add", "my-tool", c.entry}, proj).exit_code,
              0);
    // Run from proj/src, so the requirements file has to be found from a subdirectory of the
    // project.
    RunResult r = in_project({"exec", "rec"}, proj + "/src");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto env = ReadEnv(home_.At("rec-env"));
    const std::string system_path = home_.At("tools").string() + ":/usr/bin:/bin";
    if (c.dir.empty()) {
      EXPECT_EQ(env["PATH"], system_path);
      // Uses contains() because operator[] would insert an empty string for a missing name, hiding
      // the difference between unset and empty.
      EXPECT_FALSE(env.contains("ORVO_COMPONENT_MY_TOOL_PATH"));
      EXPECT_FALSE(env.contains("ORVO_COMPONENT_MY_TOOL_VERSION"));
    } else {
      EXPECT_EQ(env["PATH"], (c.dir / "bin").string() + ":" + system_path);
      EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_PATH"], c.dir.string());
      EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_VERSION"], c.version);
    }
    RunResult list = in_project({"component", "requirements", "list", "--json"}, proj + "/src");
    ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
    const auto items = nlohmann::json::parse(list.out)["satisfaction"];
    ASSERT_EQ(items.size(), 2u) << list.out;
    EXPECT_EQ(items[1], (nlohmann::json{{"name", "my-tool"},
                                        {"required", c.entry},
                                        {"installed", c.listed},
                                        {"satisfied", !c.dir.empty()}}));
  }
}

TEST_F(PluginsEnvExecTest, ExecStatusIsTheChildsStatus) {
  RunResult seven = RunWithTools({"exec", "status", "7"});
  EXPECT_EQ(seven.exit_code, 7);
  EXPECT_EQ(seven.out, "");
  EXPECT_EQ(seven.err, "");
  RunResult killed = RunWithTools({"exec", "die"});
  // A child killed by a signal gives 255, not the 137 (128 + 9) a shell would report for SIGKILL.
  EXPECT_EQ(killed.exit_code, 255);
  EXPECT_EQ(killed.out, "");
}

TEST_F(PluginsEnvExecTest, ExecErrors) {
  RunResult none = RunWithTools({"exec"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "Error: no command specified. Usage: orvo exec <command> [args...]\n");

  // The program is found on the tool's own PATH only, not in component bin/.
  home_.WriteScript((tool_ / "bin/hidden-tool").lexically_relative(home_.Path()).string(),
                    "exit 0\n");
  RunResult hidden = RunWithTools({"exec", "hidden-tool"});
  EXPECT_EQ(hidden.exit_code, 1);
  EXPECT_TRUE(hidden.out.starts_with("Error: command \"hidden-tool\" failed: ")) << hidden.out;

  // Options before `exec` become part of the command.
  RunResult json_first = RunWithTools({"--json", "exec", "rec"});
  EXPECT_EQ(json_first.exit_code, 1);
  EXPECT_TRUE(json_first.out.starts_with("Error: command \"--json\" failed: ")) << json_first.out;
  // The recorder creates its arguments file even when it gets no arguments, so a missing file
  // proves rec never started.
  EXPECT_FALSE(home_.Exists("rec-args"));
}

TEST_F(PluginsEnvExecTest, ExecWithAnSDKGoesThroughItsExec) {
  auto sdk = InstallSdk();
  // The "--" must reach the SDK's exec unchanged, as the recorded arguments below show.
  RunResult r = RunWithTools({"exec", "--", "make", "build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadLines(home_.At("sdk-args")),
            (std::vector<std::string>{"exec", "--", "make", "build"}));
  auto env = ReadEnv(home_.At("sdk-env"));
  EXPECT_EQ(env["ORVO_COMPONENT_ORVO_SDK_PATH"], sdk.string());
  EXPECT_EQ(env["ORVO_COMPONENT_ORVO_SDK_VERSION"], "main@1.2.3");
  EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_PATH"], tool_.string());
  EXPECT_TRUE(env["PATH"].starts_with((tool_ / "bin").string() + ":")) << env["PATH"];
}

TEST_F(PluginsEnvExecTest, EnvOpensARealShell) {
  std::string out = home_.At("shell-out").string();
  // The text on standard input is the shell's script. Its first echo truncates the file and the
  // second appends, so the two lines read back are the component's path and then PATH.
  RunResult r = RunWithTools({"env"}, {},
                             "echo \"$ORVO_COMPONENT_MY_TOOL_PATH\" > '" + out +
                                 "'\necho \"$PATH\" >> '" + out + "'\nexit 0\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The banner goes to standard error, which leaves standard output to the shell's own commands.
  EXPECT_EQ(r.err, "Entering orvo component environment. Type 'exit' to leave.\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadLines(out),
            (std::vector<std::string>{
                tool_.string(),
                (tool_ / "bin").string() + ":" + home_.At("tools").string() + ":/usr/bin:/bin"}));

  RunResult seven = RunWithTools({"env"}, {}, "exit 7\n");
  EXPECT_EQ(seven.exit_code, 7);
}

TEST_F(PluginsEnvExecTest, EnvUsesShellAndIsRefusedInJSONMode) {
  // The recorder stands in for the user's shell, so its arguments file shows that SHELL was
  // honoured.
  RunResult r = RunWithTools({"env"}, {{"SHELL", home_.At("tools/rec").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home_.Exists("rec-args"));
  // Removed so that the last check speaks only of the --json run, which must fail before any shell
  // starts.
  std::filesystem::remove(home_.At("rec-args"));

  RunResult json = RunWithTools({"env", "--json"}, {{"SHELL", home_.At("tools/rec").string()}});
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out,
            "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"--json is "
            "not supported with `orvo env` (it opens an interactive subshell)\"\n}\n");
  EXPECT_FALSE(home_.Exists("rec-args"));
}

}  // namespace
}  // namespace orvo::testing
