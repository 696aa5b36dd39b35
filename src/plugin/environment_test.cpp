/*
 * Checks how component directories turn into environment variables for a child process: the
 * variable names, the walk over dependencies, the merge into an existing environment and the
 * aggregate over active components. The naming and merging functions are tested with plain values,
 * while the other tests use a fixture whose Install gives back a component's directory and whose
 * cm_ is passed to the resolver as its configuration. Those tests first lay out real directories,
 * manifests and a requirements file on disk, then resolve and compare, so the setup has to come
 * before the call under test.
 */
#include "plugin/environment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/components_test.h"

namespace orvo::plugin {
namespace {

using test_support::ComponentsTest;
using test_support::WriteText;

// Only dashes and letter case change. The dot in a.b survives, and a name that already starts with
// orvo keeps that word after the prefix.
TEST(EnvVarNameTest, TurnsDashesIntoUnderscoresAndUpperCases) {
  EXPECT_EQ(EnvVarName("my-tool"), "ORVO_COMPONENT_MY_TOOL_PATH");
  EXPECT_EQ(EnvVersionVarName("my-tool"), "ORVO_COMPONENT_MY_TOOL_VERSION");
  EXPECT_EQ(EnvVarName("orvo-virtual-device"), "ORVO_COMPONENT_ORVO_VIRTUAL_DEVICE_PATH");
  EXPECT_EQ(EnvVarName("a.b"), "ORVO_COMPONENT_A.B_PATH");
}

// Lets a table row below build its environment in one expression; a list that is left out stays
// empty and so adds nothing.
ExecutionEnvironment Env(std::vector<std::string> path, std::vector<std::string> lib = {},
                         std::map<std::string, std::string> vars = {}) {
  ExecutionEnvironment env;
  env.path_prepend = std::move(path);
  env.lib_path_prepend = std::move(lib);
  env.env_vars = std::move(vars);
  return env;
}

TEST(ApplyToEnvironmentTest, PrependsAndSets) {
  struct Case {
    const char* what;
    std::vector<std::string> base;
    ExecutionEnvironment env;
    std::vector<std::string> want;
  };
  // Results are compared as ordered vectors, so the rows also pin positions: a variable already in
  // the base keeps its slot and a new one goes to the end. In the row with X and Y, X=new takes
  // the first slot, the second X stays as it was and Y=y is appended.
  std::vector<Case> cases = {
      {"PATH unset: the directory alone, no trailing colon",
       {"A=1"},
       Env({"/c/bin"}),
       {"A=1", "PATH=/c/bin"}},
      {"PATH empty", {"PATH="}, Env({"/c/bin"}), {"PATH=/c/bin"}},
      {"directories in order before the tool's PATH",
       {"PATH=/usr/bin", "LD_LIBRARY_PATH=/usr/lib"},
       Env({"/a/bin", "/b/bin"}, {"/a/lib"}),
       {"PATH=/a/bin:/b/bin:/usr/bin", "LD_LIBRARY_PATH=/a/lib:/usr/lib"}},
      {"no prepends leave PATH alone", {"PATH=/usr/bin"}, {}, {"PATH=/usr/bin"}},
      {"first entry of a name is replaced, others kept",
       {"X=old", "PATHX=1", "X=second"},
       Env({}, {}, {{"X", "new"}, {"Y", "y"}}),
       {"X=new", "PATHX=1", "X=second", "Y=y"}},
      {"names that cannot form one entry are not exported",
       {},
       Env({}, {}, {{"A=B", "x"}, {"", "y"}, {"OK", "z"}}),
       {"OK=z"}},
      {"a directory holding a colon or not absolute is left out of both lists",
       {"PATH=/usr/bin"},
       Env({"/sdk/co:lon/main/1.0.0/bin", "lon/bin", "", "/ok/bin"},
           {"/sdk/co:lon/main/1.0.0/lib", "./lib"}),
       {"PATH=/ok/bin:/usr/bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyToEnvironment(c.env, c.base), c.want) << c.what;
  }
}

class EnvironmentTest : public ComponentsTest {};

// The walk goes depth first and lists a component before its own dependencies: a, then c through
// a, then plugin through c, and only then b. When b asks for c and a again, both are already
// listed and are not added twice.
TEST_F(EnvironmentTest, DependencyChainListsEachOnceInWalkOrder) {
  // plugin -> [a, b]; a -> [c]; b -> [c, a]; c -> [plugin] (cycle back).
  std::string plugin = Install("plugin", "3.0.0");
  std::string a = Install("a");
  std::string b = Install("b", "2.0.0");
  std::string c = Install("c");
  std::filesystem::create_directories(a + "/bin");
  std::filesystem::create_directories(c + "/lib");
  WriteText(b + "/bin", "a plain file named bin does not count");
  WriteManifest(a, R"({"name": "a", "version": "1.0.0",
                       "dependencies": [{"package": "c", "version_spec": "^1"}]})");
  WriteManifest(b, R"({"name": "b", "version": "2.0.0", "dependencies": [
                       {"package": "c", "version_spec": "^1"}, {"package": "a"}]})");
  WriteManifest(c, R"({"name": "c", "version": "1.0.0",
                       "dependencies": [{"package": "plugin", "version_spec": "*"}]})");

  // The walk starts from this manifest built in memory, so its order of a before b sets the order
  // of the chain.
  Manifest m;
  m.name = "plugin";
  m.version = "3.0.0";
  m.dependencies = {{"a", ">=1"}, {"b", ">=2"}};
  auto chain = ResolveDependencyChain(m, *cm_);
  ASSERT_TRUE(chain) << errors::Text(chain.error());
  std::vector<std::string> names;
  for (const auto& p : *chain) names.push_back(p.name);
  // The plugin's own component is not marked visited, so c's dependency on
  // it is resolved like any other.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "plugin", "b"}));
  // A missing directory, or a plain file in its place, gives an empty path and no error: a has no
  // lib, and the bin of b is a file.
  EXPECT_EQ((*chain)[0].bin_path, a + "/bin");
  EXPECT_EQ((*chain)[0].lib_path, "");
  EXPECT_EQ((*chain)[0].version, "main@1.0.0");
  EXPECT_EQ((*chain)[1].lib_path, c + "/lib");
  EXPECT_EQ((*chain)[3].bin_path, "");
  EXPECT_EQ((*chain)[3].install_path, b);

  // A component with an empty bin or lib path adds nothing to the prepend lists but still gets its
  // PATH and VERSION variables, as b shows.
  ExecutionEnvironment env = BuildExecutionEnvironment(plugin, *chain);
  EXPECT_EQ(env.path_prepend, std::vector<std::string>{a + "/bin"});
  EXPECT_EQ(env.lib_path_prepend, std::vector<std::string>{c + "/lib"});
  EXPECT_EQ(env.env_vars.at("ORVO_COMPONENT_B_PATH"), b);
  EXPECT_EQ(env.env_vars.at("ORVO_COMPONENT_B_VERSION"), "main@2.0.0");
}

// The gap is one level down: my-plugin needs a, which is installed, and a needs ghost, which is
// not. The message must name a 1.0.0, the component that asked, and not the plugin where the walk
// began.
TEST_F(EnvironmentTest, MissingDependencyGivesTheInstallHint) {
  Install("a");
  WriteManifest(root_ + "/installs/a/1.0.0",
                R"({"name": "a", "version": "1.0.0",
                    "dependencies": [{"package": "ghost", "version_spec": ">=2.0.0"}]})");
  Manifest m;
  m.name = "my-plugin";
  m.version = "0.1.0";
  m.dependencies = {{"a", "^1"}};
  auto chain = ResolveDependencyChain(m, *cm_);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error()->Message(),
            "a 1.0.0 requires ghost >=2.0.0, but ghost is not installed.\n"
            "Install it with:\n  orvo component install ghost");

  // Recorded but without an active version in the configuration.
  Install("idle", "1.0.0", /*make_active=*/false);
  // The * accepts any version, so this refusal comes from the lack of an active version and not
  // from a range that is not met.
  m.dependencies = {{"idle", "*"}};
  ASSERT_FALSE(ResolveDependencyChain(m, *cm_));
}

// A project's entry, whatever its form, is resolved against what is
// installed; the chain uses the version it stands for, and an entry that
// nothing installed meets is named in the error.
TEST_F(EnvironmentTest, RequirementsFileEntriesResolveAgainstWhatIsInstalled) {
  Install("a");
  std::string newer = Install("a", "1.4.0", /*make_active=*/false);
  Manifest m;
  m.name = "p";
  m.version = "1";
  m.dependencies = {{"a", "*"}};

  // Without its SDK version the file is passed over.
  WriteText(work_ + "/orvo-sdk-requirements.json", R"({"components": {"a": "1.4.0"}})");
  EXPECT_EQ(ActiveVersionForComponent("a", *cm_).value_or("?"), "main@1.0.0");

  // Both installed versions meet ^1.0.0, and the active 1.0.0 must be the answer; ~1.4.0 rules
  // that one out and must reach the inactive 1.4.0.
  const struct {
    const char* entry;
    const char* version;    // "" when nothing installed meets the entry
    const char* hint = "";  // the entry as the install hint writes it
  } cases[] = {
      {"1.0.0", "main@1.0.0"},          {"^1.0.0", "main@1.0.0"},     {"~1.4.0", "main@1.4.0"},
      {"1.4.0", "main@1.4.0"},          {"main@1.4.0", "main@1.4.0"}, {"^2.0.0", "", "'^2.0.0'"},
      {"beta@1.0.0", "", "beta@1.0.0"},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each row under the same cm_, so an answer remembered from an
    // earlier row would fail the test.
    WriteText(work_ + "/orvo-sdk-requirements.json",
              std::string(R"({"orvoSdkVersion": "1.0.0", "components": {"a": ")") + c.entry +
                  R"(", "b": ""}})");
    // An entry that nothing meets must give a version that is present but empty; an absent one
    // would turn into "?" and fail the comparison.
    EXPECT_EQ(ActiveVersionForComponent("a", *cm_).value_or("?"), c.version) << c.entry;
    auto chain = ResolveDependencyChain(m, *cm_);
    // The first character is tested because the pointer itself is never null, even for an empty
    // version.
    if (*c.version) {
      ASSERT_TRUE(chain) << c.entry << ": " << errors::Text(chain.error());
      EXPECT_EQ(chain->at(0).version, c.version) << c.entry;
      if (std::string(c.version) == "main@1.4.0") {
        EXPECT_EQ(chain->at(0).install_path, newer);
      }
    } else {
      ASSERT_FALSE(chain) << c.entry;
      EXPECT_EQ(chain.error()->Message(),
                std::string("p 1 requires a *, but a is pinned to \"") + c.entry + "\" in " +
                    work_ + "/orvo-sdk-requirements.json and no installed version meets that.\n" +
                    "Install it with:\n  orvo component install a " + c.hint);
    }
  }
}

// The component idle is installed but not active, and comparing the whole map shows that no
// variable of it slips in. my-tool comes before orvo-sdk although it was installed later, so the
// order does not follow installation.
TEST_F(EnvironmentTest, AggregateEnvironmentCoversInstalledActiveComponents) {
  std::string sdk = Install("orvo-sdk", "1.2.3");
  std::string tool = Install("my-tool", "0.5.0");
  Install("idle", "1.0.0", /*make_active=*/false);
  std::filesystem::create_directories(sdk + "/bin");
  std::filesystem::create_directories(tool + "/bin");
  std::filesystem::create_directories(tool + "/lib");

  auto env = BuildAggregateEnvironment(*cm_);
  ASSERT_TRUE(env) << errors::Text(env.error());
  EXPECT_EQ(env->path_prepend, (std::vector<std::string>{tool + "/bin", sdk + "/bin"}));
  EXPECT_EQ(env->lib_path_prepend, std::vector<std::string>{tool + "/lib"});
  EXPECT_EQ(env->env_vars, (std::map<std::string, std::string>{
                               {"ORVO_COMPONENT_MY_TOOL_PATH", tool},
                               {"ORVO_COMPONENT_MY_TOOL_VERSION", "main@0.5.0"},
                               {"ORVO_COMPONENT_ORVO_SDK_PATH", sdk},
                               {"ORVO_COMPONENT_ORVO_SDK_VERSION", "main@1.2.3"},
                           }));
}

// Having nothing installed is a valid state with an empty environment, whereas a registry that
// does not parse is an error.
TEST_F(EnvironmentTest, AggregateEnvironmentFailsOnlyOnUnreadableRegistry) {
  auto empty = BuildAggregateEnvironment(*cm_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());

  WriteText(ComponentsPath(), "{not json");
  auto broken = BuildAggregateEnvironment(*cm_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error()->Message().starts_with("failed to load components config: "))
      << broken.error()->Message();
  // A failed read must not repair or replace the registry, so its text has to be the same
  // afterwards.
  EXPECT_EQ(test_support::ReadText(ComponentsPath()), "{not json");
}

}  // namespace
}  // namespace orvo::plugin
