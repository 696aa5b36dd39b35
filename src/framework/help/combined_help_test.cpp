/*
 * Checks help routing against a small command tree, and row building against literal help texts
 * and that same tree. The tests that need the tree build their own through Root(), so they share
 * no state. Expected rows are spelled out with their padding, which pins the column layout as well
 * as the words.
 */
#include "framework/help/combined_help.h"

#include <gtest/gtest.h>

namespace orvo::framework::help {
namespace {

using framework::Command;

// The `sdk` subcommands are added out of name order, one of them is hidden and `config` has no
// short text, so sorting, hiding and the row without a right text each have a sample. `component`
// is hidden and has an alias, for the lookup cases.
std::unique_ptr<Command> Root() {
  auto root = std::make_unique<Command>("orvo [command]");
  root->args_rule = framework::ArbitraryArgs();
  auto sdk = std::make_unique<Command>("sdk", "Manage Orvo SDKs");
  sdk->AddCommand(std::make_unique<Command>("use", "Set the default SDK version"));
  sdk->AddCommand(std::make_unique<Command>("install [version]", "Install an SDK version"));
  auto hidden = std::make_unique<Command>("list-channels", "List channels");
  hidden->hidden = true;
  sdk->AddCommand(std::move(hidden));
  sdk->AddCommand(std::make_unique<Command>("config"));
  root->AddCommand(std::move(sdk));
  auto comp = std::make_unique<Command>("component");
  comp->hidden = true;
  comp->aliases = {"comp"};
  root->AddCommand(std::move(comp));
  return root;
}

TEST(ShouldHandleHelpInManagerTest, Cases) {
  auto root = Root();
  struct Case {
    std::vector<std::string> args;
    bool want;
  };
  // "comp" is found through its alias although its command is hidden. "--json" is the first word
  // that is no help word and names no subcommand, so the answer is false, while an empty first
  // word counts as naming nothing and gives true. "--HELP" fails the case-sensitive test before
  // any lookup.
  std::vector<Case> cases = {
      {{"build"}, false},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"help"}, true},
      {{"-?"}, true},
      {{"-h", "--help"}, true},
      {{"help", "sdk"}, true},
      {{"sdk", "--help"}, true},
      {{"comp", "-h"}, true},
      {{"help", "build"}, false},
      {{"build", "--help"}, false},
      {{"--json", "--help"}, false},
      {{"", "-h"}, true},
      {{"--HELP", "x"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldHandleHelpInManager(*root, c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(ExtractSDKCommandsTest, RowsFromTheCommandsSection) {
  // Descriptions start after 33 characters: two spaces, the 30-wide name and one space.
  const std::string rows =
      "  orvo build                     Build the project\n"
      "  orvo run                       Run the app on a device\n";
  // Both program names must give the same rows, since the prefix is replaced by "orvo".
  for (const char* program : {"orvo", "tavrin"}) {
    std::string p(program);
    // The "ignored" and "never" lines have the two-space gap of a real entry, so only their place
    // outside the section keeps them out. The indented line must join the `run` description with a
    // single space.
    std::string text = "Usage: " + p + " <command>\n" + "  " + p +
                       " ignored  before the section\n" + "Commands:\n" + "  " + p +
                       " build, b    Build the project\n" + "  " + p + " run     Run the app\n" +
                       "        on a device\n" + "\n" + "Options:\n" + "  " + p +
                       " never  listed\n";
    EXPECT_EQ(ExtractSDKCommands(text), rows) << program;
  }
}

TEST(ExtractSDKCommandsTest, EdgeCases) {
  EXPECT_EQ(ExtractSDKCommands(""), "");
  // Without an "Options:" line the last command is still written.
  EXPECT_EQ(ExtractSDKCommands("Commands:\n  orvo test  Run tests\n"),
            "  orvo test                      Run tests\n");
  // "Options:" before the section ends the walk.
  EXPECT_EQ(ExtractSDKCommands("Options:\nCommands:\n  orvo test  Run tests\n"), "");
  // A continuation must start with white space.
  EXPECT_EQ(ExtractSDKCommands("Commands:\n  orvo test  Run tests\nmore words\n"),
            "  orvo test                      Run tests\n");
  // A command line without a two-space gap writes the pending entry once
  // and starts none.
  EXPECT_EQ(ExtractSDKCommands("Commands:\n  orvo a  A\n  orvo lonely\n  orvo b  B\nOptions:\n"),
            "  orvo a                         A\n  orvo b                         B\n");
  // Long names push the description right instead of being cut.
  std::string name(40, 'n');
  // "orvo " and 40 letters make 45 characters, past the minimum width of 30, so one space is left
  // before the description.
  EXPECT_EQ(ExtractSDKCommands("Commands:\n  orvo " + name + "  D\n"), "  orvo " + name + " D\n");
}

TEST(ExtractSDKManagerCommandsTest, VisibleSubcommandsSorted) {
  auto root = Root();
  auto found = root->Find({"sdk"});
  // Ends the test on a wrong lookup, so that the rows of another command are not compared.
  ASSERT_EQ(found.command->Name(), "sdk");
  // `config` ends right after its name, without padding, and the hidden `list-channels` is absent.
  EXPECT_EQ(ExtractSDKManagerCommands(*found.command),
            "  orvo sdk config\n"
            "  orvo sdk install               Install an SDK version\n"
            "  orvo sdk use                   Set the default SDK version\n");
}

}  // namespace
}  // namespace orvo::framework::help
