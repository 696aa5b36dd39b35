// Plugin commands of installed components, run through the built binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "e2e_harness.h"
#include "plugins_e2e_util.h"

namespace orvo::testing {
namespace {

using plugins::InstallComponent;
using plugins::ReadEnv;
using plugins::Recorder;
using plugins::WriteManifest;

class PluginsDispatchTest : public E2ETest {
 protected:
  // "my-tool" 1.0.0 declaring `deploy` (bin/tool), depending on "base-lib".
  std::filesystem::path InstallMyTool(int code = 0) {
    auto base = InstallComponent(home_, "base-lib", "2.0.0");
    std::filesystem::create_directories(base / "lib");
    auto dir = InstallComponent(home_, "my-tool", "1.0.0");
    home_.WriteScript((dir / "bin/tool").lexically_relative(home_.Path()).string(),
                      Recorder(home_, "plugin", code));
    WriteManifest(dir, R"({"name": "my-tool", "version": "1.0.0",
        "dependencies": [{"package": "base-lib", "version_spec": ">=2.0.0"}],
        "commands": [{"name": "deploy", "description": "Deploy the app", "binary": "bin/tool",
                      "aliases": ["dp"]}]})");
    return dir;
  }
};

TEST_F(PluginsDispatchTest, PluginRunsWithItsArgumentsAndEnvironment) {
  auto dir = InstallMyTool();
  auto base = home_.At("orvo/sdk/base-lib/main/2.0.0");
  RunResult r = Run({"dp", "--verbose", "x y", "--"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadLines(home_.At("plugin-args")),
            (std::vector<std::string>{"--verbose", "x y", "--"}));
  auto env = ReadEnv(home_.At("plugin-env"));
  EXPECT_EQ(env["PATH"], (dir / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(env["LD_LIBRARY_PATH"], (base / "lib").string());
  EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_PATH"], dir.string());
  EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_VERSION"], "1.0.0");
  EXPECT_EQ(env["ORVO_COMPONENT_BASE_LIB_PATH"], base.string());
  EXPECT_EQ(env["ORVO_COMPONENT_BASE_LIB_VERSION"], "main@2.0.0");
  // The start-up exports reach every child.
  EXPECT_EQ(env["ORVO_SDK_MANAGER_PATH"], std::filesystem::canonical(binary_).string());
  EXPECT_EQ(env["ORVO_COMPONENT_TELEMETRY_PATH"], home_.At("orvo/telemetry").string());
  EXPECT_EQ(env["ORVO_PROFILES_DIR"], home_.At("orvo").string());
}

TEST_F(PluginsDispatchTest, PluginWinsOverForwardingToTheSDK) {
  InstallMyTool();
  InstallFakeSdk(home_, "1.0.0", RecordingSdkScript(home_));
  WriteConfig(home_, "main@1.0.0");
  InstallMyTool();  // re-records the active versions WriteConfig dropped
  RunResult r = Run({"deploy"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home_.Exists("plugin-args"));
  EXPECT_FALSE(home_.Exists("sdk-args"));

  // Anything else still goes to the SDK.
  r = Run({"build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadLines(home_.At("sdk-args")), std::vector<std::string>{"build"});
}

TEST_F(PluginsDispatchTest, PluginFailuresEndWithStatusOne) {
  InstallMyTool(3);
  RunResult r = Run({"deploy"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: plugin exited with code 3\n");
  EXPECT_EQ(r.out, "");

  auto dir = home_.At("orvo/sdk/my-tool/main/1.0.0");
  home_.WriteScript((dir / "bin/tool").lexically_relative(home_.Path()).string(),
                    "kill -KILL $$\n");
  r = Run({"deploy"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: plugin exited with code -1\n");

  std::filesystem::remove(dir / "bin/tool");
  r = Run({"deploy"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: plugin execution failed: ")) << r.err;
}

TEST_F(PluginsDispatchTest, MissingDependencyStartsNothing) {
  auto dir = InstallComponent(home_, "my-tool", "1.0.0");
  home_.WriteScript((dir / "bin/tool").lexically_relative(home_.Path()).string(),
                    Recorder(home_, "plugin"));
  WriteManifest(dir, R"({"name": "my-tool", "version": "1.0.0",
      "dependencies": [{"package": "ghost", "version_spec": "^1.0.0"}],
      "commands": [{"name": "deploy", "binary": "bin/tool"}]})");
  RunResult r = Run({"deploy"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: my-tool 1.0.0 requires ghost ^1.0.0, but ghost is not installed.\n"
            "Install it with:\n  orvo component install ghost\n");
  EXPECT_FALSE(home_.Exists("plugin-args"));
}

// Inside a project, a plugin's dependency is the version the project's
// requirements entry stands for; one that nothing installed meets stops the
// plugin with an error that names the pin, behind one "Error: ".
TEST_F(PluginsDispatchTest, DependenciesFollowTheProjectsRequirements) {
  InstallMyTool();
  auto older = InstallComponent(home_, "base-lib", "2.1.0", /*active=*/false);
  auto active = home_.At("orvo/sdk/base-lib/main/2.0.0");
  std::filesystem::create_directories(home_.At("proj"));
  auto run_in_project = [&](const std::string& entry) {
    home_.WriteFile(
        "proj/orvo-sdk-requirements.json",
        nlohmann::json{{"orvoSdkVersion", "1.0.0"}, {"components", {{"base-lib", entry}}}}.dump(2));
    std::filesystem::remove(home_.At("plugin-env"));
    RunOptions o;
    o.args = {"deploy"};
    o.cwd = home_.At("proj").string();
    return Run(o);
  };
  for (const auto& [entry, dir, version] :
       {std::tuple{"2.0.0", active, "main@2.0.0"}, std::tuple{"~2.1.0", older, "main@2.1.0"},
        std::tuple{"main@2.1.0", older, "main@2.1.0"}}) {
    RunResult r = run_in_project(entry);
    ASSERT_EQ(r.exit_code, 0) << entry << ": " << r.err;
    auto env = ReadEnv(home_.At("plugin-env"));
    EXPECT_EQ(env["ORVO_COMPONENT_BASE_LIB_PATH"], dir.string()) << entry;
    EXPECT_EQ(env["ORVO_COMPONENT_BASE_LIB_VERSION"], version) << entry;
  }

  RunResult missing = run_in_project("^3.0.0");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "Error: my-tool 1.0.0 requires base-lib >=2.0.0, but base-lib is pinned "
            "to \"^3.0.0\" in " +
                home_.At("proj/orvo-sdk-requirements.json").string() +
                " and no installed version meets that.\nInstall it with:\n  orvo "
                "component install base-lib '^3.0.0'\n");
  EXPECT_FALSE(home_.Exists("plugin-env"));
}

TEST_F(PluginsDispatchTest, ProgramOutsideItsComponentIsRefused) {
  auto dir = InstallComponent(home_, "evil", "1.0.0");
  WriteManifest(dir, R"({"name": "evil", "version": "1.0.0", "commands": [
      {"name": "climb", "binary": "../../../../../../../../bin/sh"},
      {"name": "abs", "binary": "/bin/sh"}]})");
  for (const char* cmd : {"climb", "abs"}) {
    RunResult r = Run({cmd, "-c", "echo ran"});
    EXPECT_EQ(r.exit_code, 1) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_NE(r.err.find(std::string("Error: plugin command \"") + cmd +
                         "\" of component \"evil\": program"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lies outside the component directory " + dir.string()), std::string::npos)
        << r.err;
  }
}

// A program that is a link is followed before it is trusted: one leaving
// the component (directly or through a linked folder) is refused, one that
// stays inside it runs.
TEST_F(PluginsDispatchTest, LinkedProgramMustResolveInsideItsComponent) {
  auto dir = InstallComponent(home_, "linky", "1.0.0");
  home_.WriteScript((dir / "libexec/real").lexically_relative(home_.Path()).string(),
                    Recorder(home_, "inner"));
  home_.WriteScript("outside/tool", Recorder(home_, "outer"));
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink("/bin/id", dir / "bin/lnk");
  std::filesystem::create_symlink(home_.At("outside"), dir / "ext");
  std::filesystem::create_symlink("../libexec/real", dir / "bin/inner");
  WriteManifest(dir, R"({"name": "linky", "version": "1.0.0", "commands": [
      {"name": "lnk", "binary": "bin/lnk"},
      {"name": "viadir", "binary": "ext/tool"},
      {"name": "inner", "binary": "bin/inner"}]})");
  const struct {
    const char* command;
    std::string program, resolved;
  } refused[] = {
      {"lnk", (dir / "bin/lnk").string(), std::filesystem::canonical("/bin/id").string()},
      {"viadir", (dir / "ext/tool").string(),
       std::filesystem::canonical(home_.At("outside/tool")).string()},
  };
  for (const auto& c : refused) {
    RunResult r = Run({c.command});
    EXPECT_EQ(r.exit_code, 1) << c.command;
    EXPECT_EQ(r.out, "") << c.command;
    EXPECT_EQ(r.err, std::string("Error: plugin command \"") + c.command +
                         "\" of component \"linky\": program " + c.program + " resolves to " +
                         c.resolved + ", outside the component directory " + dir.string() + "\n");
  }
  EXPECT_FALSE(home_.Exists("outer-args"));

  RunResult inner = Run({"inner", "a"});
  EXPECT_EQ(inner.exit_code, 0) << inner.err;
  EXPECT_EQ(ReadLines(home_.At("inner-args")), std::vector<std::string>{"a"});
}

// A program whose link cannot be followed to its end (it leads nowhere, or
// round in a loop) cannot be shown to lie inside its component: it is
// refused before anything runs, naming it and why. A program that is not
// there at all is left to the run, which says so.
TEST_F(PluginsDispatchTest, AProgramThatCannotBeResolvedIsRefused) {
  auto dir = InstallComponent(home_, "linky", "1.0.0");
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(home_.At("nowhere/tool"), dir / "bin/ghost");
  std::filesystem::create_symlink("loop", dir / "bin/loop");
  WriteManifest(dir, R"({"name": "linky", "version": "1.0.0", "commands": [
      {"name": "ghost", "binary": "bin/ghost"},
      {"name": "loop", "binary": "bin/loop"},
      {"name": "absent", "binary": "bin/absent"}]})");
  const struct {
    const char* command;
    const char* why;
  } refused[] = {{"ghost", "no such file or directory"},
                 {"loop", "too many levels of symbolic links"}};
  for (const auto& c : refused) {
    RunResult r = Run({c.command});
    EXPECT_EQ(r.exit_code, 1) << c.command;
    EXPECT_EQ(r.out, "") << c.command;
    const std::string program = (dir / "bin" / c.command).string();
    EXPECT_EQ(
        r.err.rfind(std::string("Error: plugin command \"") + c.command +
                        "\" of component \"linky\": program " + program + " cannot be resolved: ",
                    0),
        0u)
        << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  EXPECT_FALSE(home_.Exists("nowhere"));

  RunResult absent = Run({"absent"});
  EXPECT_EQ(absent.exit_code, 1);
  EXPECT_EQ(absent.err.rfind("Error: plugin execution failed: ", 0), 0u) << absent.err;
}

TEST_F(PluginsDispatchTest, ConflictsWarnAndTheFirstComponentWins) {
  for (const char* name : {"beta", "alpha"}) {
    auto dir = InstallComponent(home_, name, "1.0.0");
    home_.WriteScript((dir / "bin/tool").lexically_relative(home_.Path()).string(),
                      Recorder(home_, name));
    WriteManifest(dir, std::string(R"({"name": ")") + name + R"(", "version": "1.0.0",
        "commands": [{"name": "deploy", "binary": "bin/tool"},
                     {"name": "sdk", "binary": "bin/tool"}]})");
  }
  RunResult r = Run({"deploy"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(home_.Exists("alpha-args"));
  EXPECT_FALSE(home_.Exists("beta-args"));
  EXPECT_EQ(r.err, "Warning: plugin registration warning\n");

  r = Run({"--json", "deploy"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("plugin command conflict: both \\\"alpha\\\" and \\\"beta\\\" declare a "
                       "command named \\\"deploy\\\""),
            std::string::npos)
      << r.err;
}

TEST_F(PluginsDispatchTest, HelpPageAndVersionListPlugins) {
  InstallMyTool();
  RunResult help = Run({"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("Plugin Commands:\n  orvo deploy                    Deploy the app  "
                          "[my-tool]\n"),
            std::string::npos)
      << help.out;

  RunResult version = Run({"-v", "--json"});
  ASSERT_EQ(version.exit_code, 0) << version.err;
  auto j = nlohmann::json::parse(version.out);
  ASSERT_TRUE(j.contains("plugins")) << version.out;
  EXPECT_EQ(j["plugins"], nlohmann::json::parse(
                              R"([{"name": "my-tool", "version": "1.0.0", "channel": "main"}])"));
}

// The help page's rows of the SDK program's own commands and of plugin
// manifests are outside text: shown escaped on the page, and carried as they
// are (JSON-escaped once) by the JSON page.
TEST_F(PluginsDispatchTest, HelpRowsFromOutsideAreEscapedOnceByTheOutputMode) {
  InstallFakeSdk(home_, "1.0.0",
                 "[ \"$1\" = -h ] && printf 'Commands:\\n  orvo build  Build \\033[31mred\\n' "
                 "&& exit 0\nexit 9\n");
  WriteConfig(home_, "main@1.0.0");
  auto dir = InstallComponent(home_, "my-tool", "1.0.0");
  home_.WriteScript((dir / "bin/tool").lexically_relative(home_.Path()).string(),
                    Recorder(home_, "plugin"));
  WriteManifest(dir, R"({"name": "my-tool", "version": "1.0.0",
      "commands": [{"name": "deploy", "description": "Deploy \u001b[5mnow", "binary": "bin/tool"}]})");

  RunResult human = Run({"--help"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("  orvo build                     Build \\x1b[31mred\n"),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("  orvo deploy                    Deploy \\x1b[5mnow  [my-tool]\n"),
            std::string::npos)
      << human.out;
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos);

  RunResult json = Run({"help", "sdk", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("Build \\u001b[31mred"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("\\\\x1b"), std::string::npos) << json.out;
  const std::string page = nlohmann::json::parse(json.out)["help"];
  EXPECT_NE(page.find("  orvo build                     Build \x1b[31mred\n"), std::string::npos);
  EXPECT_NE(page.find("  orvo deploy                    Deploy \x1b[5mnow  [my-tool]\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvo::testing
