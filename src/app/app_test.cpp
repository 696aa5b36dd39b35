#include "app/app.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvo::app {
namespace {

using framework::Command;

std::vector<const framework::Subcommand*> Records(const cli::CommandGroups& groups) {
  return {groups.sdk, groups.developer, groups.component, groups.env, groups.exec, groups.update};
}

// The root lists the groups it has not built as bare commands of their
// records: a group whose build said otherwise (an action that renames or
// hides it) would change the help page and the pre-parser once built.
TEST(CommandGroupsTest, StandInsSayWhatTheBuiltGroupsSay) {
  const cli::CommandGroups groups = CommandGroups();
  for (const framework::Subcommand* record : Records(groups)) {
    ASSERT_NE(record, nullptr);
    std::unique_ptr<Command> stand_in = framework::BareCommand(*record);
    std::unique_ptr<Command> built = framework::BuildGroup(*record);
    EXPECT_EQ(built->Name(), stand_in->Name());
    EXPECT_EQ(built->short_desc, stand_in->short_desc) << stand_in->Name();
    EXPECT_EQ(built->aliases, stand_in->aliases) << stand_in->Name();
    EXPECT_EQ(built->hidden, stand_in->hidden) << stand_in->Name();
    EXPECT_EQ(built->group_id, "") << stand_in->Name();
  }
}

// A stand-in neither runs nor has subcommands; every built group does one.
std::set<std::string> BuiltGroups(const std::vector<std::string>& args) {
  std::unique_ptr<Command> root =
      cli::CreateCLIRoot(cli::NewCommandDependencies(), CommandGroups(), args);
  std::set<std::string> built;
  std::set<std::string> names;
  for (Command* c : root->Commands()) {
    names.insert(c->Name());
    if (c->Name() != "update" && c->Name() != "completion" &&
        (c->Runnable() || c->HasSubCommands())) {
      built.insert(c->Name());
    }
  }
  // Built or not, every group is on the root.
  EXPECT_EQ(names, (std::set<std::string>{"completion", "component", "devmode", "env", "exec",
                                          "sdk", "update"}));
  return built;
}

TEST(CommandGroupsTest, OnlyTheGroupsACommandLineReachesAreBuilt) {
  const std::set<std::string> all = {"component", "devmode", "env", "exec", "sdk"};
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> built;
  };
  const std::vector<Case> cases = {
      {{"build", "--release"}, {}},  // forwarded to the SDK
      {{"--version"}, {}},
      {{"--json", "-v"}, {}},
      {{"update"}, all},  // a command of the root that is no group
      {{}, {"sdk"}},      // the help page lists the sdk group's commands
      {{"--help"}, {"sdk"}},
      {{"myplugin", "-h"}, {"sdk"}},
      {{"--help", "component"}, {"component"}},
      {{"sdk", "install", "1.2.3"}, {"sdk"}},
      {{"--json", "comp", "list"}, {"component"}},  // an alias, after an option
      {{"devmode", "login"}, {"devmode"}},
      {{"exec", "sdk", "--help"}, {"exec"}},
      {{"--", "sdk"}, {}},            // "--" ends the search: forwarded
      {{"completion", "bash"}, all},  // the script walks the whole tree
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(BuiltGroups(c.args), c.built) << line;
  }
}

}  // namespace
}  // namespace orvo::app
