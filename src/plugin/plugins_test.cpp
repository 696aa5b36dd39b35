/*
 * Takes plugin commands from a manifest on disk to a running child process. Discovery reads
 * components installed in a temporary setup, registration attaches the found entries to a small
 * root command, and execution starts shell scripts that write their arguments and environment to
 * files for the test to read back. The registration tests need no installed components: they build
 * their entries by hand and pass a null configuration manager. The fixture tests share one
 * configuration manager and one working directory, so a component must be installed before
 * discovery or execution can see it.
 */
#include "plugin/plugins.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/strfmt.h"
#include "tests/support/components_test.h"

namespace orvo::plugin {
namespace {

using framework::Command;
using test_support::ComponentsTest;
using test_support::ReadText;
using test_support::WriteScript;
using test_support::WriteText;

// Fills just what registration looks at. The manifest and binary_error stay null, and the program
// path, such as "/nonexistent/alpha/deploy", points at nothing, so these entries are meant to be
// attached and looked up, not run.
DiscoveredPlugin Plugin(const std::string& component, const std::string& name,
                        std::vector<std::string> aliases = {}, std::string description = "") {
  DiscoveredPlugin p;
  p.component_name = component;
  p.command.name = name;
  p.command.aliases = std::move(aliases);
  p.command.description = std::move(description);
  p.binary_path = "/nonexistent/" + component + "/" + name;
  return p;
}

// The "component" command is hidden and has an alias, so tests can show that a built-in keeps its
// words even when it is not listed in help, and that its aliases count as well as its name.
std::unique_ptr<Command> RootWithBuiltins() {
  auto root = std::make_unique<Command>("orvo [command]");
  root->AddCommand(std::make_unique<Command>("sdk"));
  auto component = std::make_unique<Command>("component");
  component->hidden = true;
  component->aliases = {"comp"};
  root->AddCommand(std::move(component));
  root->AddCommand(std::make_unique<Command>("exec"));
  return root;
}

// Filtering by group leaves the built-ins out. The names keep the order in which the root lists
// its commands.
std::vector<std::string> PluginCommandNames(Command& root) {
  std::vector<std::string> names;
  for (auto* c : root.Commands()) {
    if (c->group_id == kPluginGroupID) names.push_back(c->Name());
  }
  return names;
}

// Just the last directory counts, and just when it is named "bin": "/c/scripts/tool" keeps
// "/c/scripts".
TEST(PluginInstallDirTest, BinDirectoryMeansItsParent) {
  EXPECT_EQ(PluginInstallDir("/c/bin/tool"), "/c");
  EXPECT_EQ(PluginInstallDir("/c/tool"), "/c");
  EXPECT_EQ(PluginInstallDir("/c/scripts/tool"), "/c/scripts");
}

// Entries are listed with beta before alpha, so alpha winning "deploy" shows that the component's
// name decides and not the position in the list. A contested alias costs the whole command: g1 and
// e1 are not attached at all, although their own names are free.
TEST(RegisterPluginCommandsTest, BuiltinsWinSilentlyAndFirstComponentKeepsAWord) {
  auto root = RootWithBuiltins();
  std::vector<DiscoveredPlugin> plugins = {
      Plugin("beta", "deploy"),
      Plugin("alpha", "deploy", {}, ""),
      Plugin("gamma", "sdk"),           // built-in name
      Plugin("gamma", "g1", {"comp"}),  // alias of a hidden built-in
      Plugin("delta", "d1", {"x", "dp"}),
      Plugin("epsilon", "e1", {"y", "dp"}),  // second alias clashes with delta
      Plugin("zeta", "completion"),
  };
  Err err = RegisterPluginCommands(*root, plugins, nullptr);
  // "completion" is missing too, though RootWithBuiltins adds no such command: registration holds
  // that word back by itself. The order is neither that of the input nor that of the components,
  // as alpha's "deploy" follows delta's "d1".
  EXPECT_EQ(PluginCommandNames(*root), (std::vector<std::string>{"d1", "deploy"}));

  ASSERT_NE(err, nullptr);
  // Seven entries give two conflicts, "deploy" and "dp". The words lost to built-ins ("sdk",
  // "comp", "completion") leave no trace in the text.
  EXPECT_EQ(err->Message(),
            "plugin command conflict: both \"alpha\" and \"beta\" declare a command named "
            "\"deploy\".\nTo resolve, uninstall one of the conflicting components:\n"
            "  orvo component uninstall alpha\n  orvo component uninstall beta\n\n"
            "plugin command conflict: both \"delta\" and \"epsilon\" declare an alias \"dp\".\n"
            "To resolve, uninstall one of the conflicting components:\n"
            "  orvo component uninstall delta\n  orvo component uninstall epsilon");

  {
    auto found = root->Find({"deploy"});
    ASSERT_NE(found.command, nullptr);
    // With an empty description the help text falls back to "Run deploy"; the owning component
    // follows in brackets after two spaces.
    EXPECT_EQ(found.command->short_desc, "Run deploy  [alpha]");
    // Flags must reach the plugin's program unread, so the root may not parse them for this
    // command.
    EXPECT_TRUE(found.command->disable_flag_parsing);
    EXPECT_TRUE(found.command->Runnable());
    auto by_alias = root->Find({"x"});
    EXPECT_EQ(by_alias.command->Name(), "d1");
  }
  // An empty list is no error, even on a root that already carries plugin commands.
  EXPECT_EQ(RegisterPluginCommands(*root, {}, nullptr), nullptr);
}

// A component key is the registry's, which may be edited by hand: the
// conflict text (human mode here, with no logger) shows it escaped.
TEST(RegisterPluginCommandsTest, ConflictTextShowsComponentKeysEscaped) {
  auto root = RootWithBuiltins();
  Err err = RegisterPluginCommands(
      *root, {Plugin("alpha", "deploy"), Plugin("evil\x1b]0;t\x07", "deploy")}, nullptr);
  ASSERT_NE(err, nullptr);
  // The same key is escaped in two styles: in the quoted sentence the bell character becomes \a,
  // in the uninstall line \x07. The escape character is \x1b in both.
  EXPECT_EQ(err->Message(),
            "plugin command conflict: both \"alpha\" and \"evil\\x1b]0;t\\a\" declare a command "
            "named \"deploy\".\nTo resolve, uninstall one of the conflicting components:\n"
            "  orvo component uninstall alpha\n  orvo component uninstall evil\\x1b]0;t\\x07");
}

// Runs scripts as real child processes. What a script saw is known just through the files it
// leaves in work_, so the recorder must be given work_ as its output directory for RecordedEnv to
// find them.
class PluginsTest : public ComponentsTest {
 protected:
  // Writes a program that records its arguments and environment into
  // `out_dir` and exits with $PLUGIN_EXIT (default 0).
  static void WriteRecorder(const std::string& path, const std::string& out_dir) {
    // Each argument gets a line of its own, so "a b" passed as one argument stays on one line and
    // a wrongly split one would show as two.
    WriteScript(path, "printf '%s\\n' \"$@\" > " + out_dir + "/args\nenv > " + out_dir +
                          "/env\nexit ${PLUGIN_EXIT:-0}\n");
  }
  std::map<std::string, std::string> RecordedEnv() {
    std::map<std::string, std::string> env;
    for (const auto& line : base::Split(ReadText(work_ + "/env"), "\n")) {
      // Cutting at the first '=' keeps any further '=' in the value. Lines without one are
      // skipped.
      size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
};

TEST_F(PluginsTest, DiscoversCommandsOfActiveVersionsOnly) {
  std::string alpha = Install("alpha", "1.0.0");
  // Two programs lie inside the component, one climbs out with "..", and one is absolute. All four
  // are expected back, in this order.
  WriteManifest(alpha, R"({"name": "alpha", "version": "1.0.0", "commands": [
      {"name": "deploy", "binary": "bin/deploy", "aliases": ["dp"]},
      {"name": "lint", "description": "Lint", "binary": "lint.sh"},
      {"name": "escape", "binary": "../../../../../usr/bin/env"},
      {"name": "abs", "binary": "/usr/bin/env"}]})");
  // A manifest that does not parse contributes nothing and must not stop alpha's commands from
  // being found.
  std::string broken = Install("broken");
  WriteManifest(broken, "{");
  std::string idle = Install("idle", "1.0.0", /*make_active=*/false);
  WriteManifest(idle,
                R"({"name": "idle", "version": "1", "commands": [{"name": "i", "binary": "i"}]})");
  // The requirements file does not make an inactive component contribute.
  WriteText(work_ + "/orvo-sdk-requirements.json",
            R"({"orvoSdkVersion": "1.0.0", "components": {"idle": "main@1.0.0"}})");

  auto plugins = DiscoverPlugins(*cm_);
  ASSERT_EQ(plugins.size(), 4u);
  EXPECT_EQ(plugins[0].component_name, "alpha");
  EXPECT_EQ(plugins[0].active_version, "main@1.0.0");
  EXPECT_EQ(plugins[0].install_path, alpha);
  EXPECT_EQ(plugins[0].binary_path, alpha + "/bin/deploy");
  EXPECT_EQ(plugins[1].binary_path, alpha + "/lint.sh");
  // This compares pointers: both commands hold the same manifest object, not equal copies.
  EXPECT_EQ(plugins[0].manifest, plugins[1].manifest);
  // Entries 2 and 3 are "escape" and "abs". The path is empty and the reason sits in binary_error,
  // so discovery still reports the command.
  for (int i : {2, 3}) {
    EXPECT_EQ(plugins[i].binary_path, "");
    ASSERT_NE(plugins[i].binary_error, nullptr);
    EXPECT_NE(plugins[i].binary_error->Message().find("of component \"alpha\""), std::string::npos);
    EXPECT_NE(plugins[i].binary_error->Message().find("lies outside the component directory"),
              std::string::npos);
  }

  // A command whose program lies outside its component is registered but
  // refuses to run.
  auto root = RootWithBuiltins();
  // A refused program is not a registration error; the refusal waits until the command is run.
  ASSERT_EQ(RegisterPluginCommands(*root, plugins, cm_), nullptr);
  auto found = root->Find({"escape"});
  ASSERT_EQ(found.command->Name(), "escape");
  Err err = found.command->run(*found.command, {});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Message().find("plugin command \"escape\""), std::string::npos);
}

TEST_F(PluginsTest, DiscoveryPassesOverAnUnreadableRegistry) {
  // This is valid JSON of the wrong shape, an array. Discovery has no way to return an error, so
  // an empty list is the whole answer.
  WriteText(ComponentsPath(), "[]");
  EXPECT_TRUE(DiscoverPlugins(*cm_).empty());
}

TEST_F(PluginsTest, ExecutePluginRunsInItsComponentEnvironment) {
  std::string dep = Install("base-lib", "2.0.0");
  std::filesystem::create_directories(dep + "/lib");
  std::string own = Install("my-tool", "0.1.0");
  std::filesystem::create_directories(own + "/lib");
  WriteRecorder(own + "/bin/tool", work_);
  // The manifest exists just in memory; ExecutePlugin takes the dependency list from this object.
  Manifest m;
  m.name = "my-tool";
  m.version = "0.1.0";
  m.dependencies = {{"base-lib", ">=2"}};

  // A fixed PATH makes the exact comparison below possible, and the recorder needs it to find env.
  env_.Set("PATH", "/usr/bin:/bin");
  ASSERT_EQ(ExecutePlugin(own + "/bin/tool", {"--flag", "a b", "--"}, &m, cm_.get()), nullptr);
  EXPECT_EQ(ReadText(work_ + "/args"), "--flag\na b\n--\n");
  auto env = RecordedEnv();
  // The plugin's own bin directory goes in front. The dependency has just a lib directory here and
  // adds nothing to PATH.
  EXPECT_EQ(env["PATH"], own + "/bin:/usr/bin:/bin");
  // Own libraries come before those of the dependency. Comparing just the beginning allows for an
  // inherited value after them.
  EXPECT_EQ(env["LD_LIBRARY_PATH"].substr(0, (own + "/lib:" + dep + "/lib").size()),
            own + "/lib:" + dep + "/lib");
  EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_PATH"], own);
  EXPECT_EQ(env["ORVO_COMPONENT_MY_TOOL_VERSION"], "0.1.0");
  EXPECT_EQ(env["ORVO_COMPONENT_BASE_LIB_PATH"], dep);
  // The dependency's version carries its channel, while the plugin's own is bare, as in its
  // manifest.
  EXPECT_EQ(env["ORVO_COMPONENT_BASE_LIB_VERSION"], "main@2.0.0");
}

TEST_F(PluginsTest, ExecutePluginFailures) {
  std::string own = Install("my-tool");
  WriteRecorder(own + "/bin/tool", work_);

  // The child inherits this variable from the test process, and the recorder exits with its value.
  env_.Set("PLUGIN_EXIT", "3");
  Err exited = ExecutePlugin(own + "/bin/tool", {}, nullptr, nullptr);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->Message(), "plugin exited with code 3");
  env_.Set("PLUGIN_EXIT", std::nullopt);

  // The shell kills itself, so there is no exit code to report and -1 takes its place.
  WriteScript(own + "/bin/die", "kill -KILL $$\n");
  Err killed = ExecutePlugin(own + "/bin/die", {}, nullptr, nullptr);
  ASSERT_NE(killed, nullptr);
  EXPECT_EQ(killed->Message(), "plugin exited with code -1");

  // A missing file and a directory both fail to start. The rest of the message depends on the
  // cause, so just the prefix is checked.
  for (const std::string& program : {own + "/bin/missing", own + "/bin"}) {
    Err err = ExecutePlugin(program, {}, nullptr, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(err->Message().starts_with("plugin execution failed: ")) << err->Message();
  }

  // A missing dependency stops the run before anything starts.
  std::filesystem::remove(work_ + "/args");
  Manifest m;
  m.name = "my-tool";
  m.version = "1.0.0";
  m.dependencies = {{"ghost", "^1"}};
  Err missing = ExecutePlugin(own + "/bin/tool", {}, &m, cm_.get());
  ASSERT_NE(missing, nullptr);
  // The tool's error line adds the only "Error: ".
  EXPECT_EQ(missing->Message(),
            "my-tool 1.0.0 requires ghost ^1, but ghost is not installed.\n"
            "Install it with:\n  orvo component install ghost");
  // The run that exited with 3 had written this file and it was removed since, so its absence
  // shows that the program never started.
  EXPECT_FALSE(std::filesystem::exists(work_ + "/args"));
}

}  // namespace
}  // namespace orvo::plugin
