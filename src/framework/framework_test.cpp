/*
 * Runs option parsing, command lookup, hook order, help texts and groups built from constant
 * records, and compares the results with exact texts. Parsing and lookup are table-driven: each
 * case gets a fresh flag set or tree, so nothing carries over from one case to the next. The other
 * tests build a small tree, pass word lists to Execute and look at the returned error, the
 * recorded events or the output caught through SetOutput. Hooks, actions and output callbacks
 * write into locals of the test by reference or pointer, so those locals are declared before the
 * tree and outlive it.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "framework/command.h"
#include "framework/group.h"

namespace orvo::framework {
namespace {

using Strings = std::vector<std::string>;

// A null Err means success; it is shown as "<nil>", so a test that expected an error fails with a
// readable difference instead of dereferencing null.
std::string ErrText(const Err& e) { return e ? e->Message() : "<nil>"; }

// A case's words as its test name shows them, an empty one as ''.
std::string Words(const Strings& args) {
  std::string out;
  // An empty `out` marks the first word. This works because an empty word is written as two
  // quotes, so `out` is never empty after one word: {"-", ""} gives - ''.
  for (const auto& a : args) out += (out.empty() ? "" : " ") + (a.empty() ? "''" : a);
  return out;
}

// ---- option parsing ----

struct ParseCase {
  Strings args;
  std::string error;  // empty: success
  // Compared only when `error` is empty; the refused cases leave it as {}.
  Strings positional;
};

// GoogleTest finds this by argument-dependent lookup and prints the words of the case instead of
// the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << Words(c.args); }

class FlagParseTest : public ::testing::TestWithParam<ParseCase> {};

// Values are checked here only indirectly. For {"--name", "--force"} no error and no positional
// argument means that --name took the next word as its value; the stored numbers and lists are
// compared in FlagSetTest.
TEST_P(FlagParseTest, ParsesOrRefusesWithFixedTexts) {
  FlagSet set;
  bool force = false, all = false;
  int count = 0;
  std::string name;
  set.BoolVarP(&force, "force", "f", false, "force it");
  set.BoolVarP(&all, "all", "a", false, "all of them");
  set.IntVarP(&count, "count", "c", 0, "how many");
  set.StringVarP(&name, "name", "n", "", "a name");
  const ParseCase& c = GetParam();
  auto parsed = ParseFlagArgs(set, c.args);
  if (c.error.empty()) {
    // The streamed part is evaluated only when the assertion fails, so error() is not read from a
    // successful result.
    ASSERT_TRUE(parsed.has_value()) << ErrText(parsed.error());
    EXPECT_EQ(parsed->positional, c.positional);
  } else {
    // ASSERT leaves the test here if parsing succeeded, before the next line would read an error
    // that does not exist.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error()->Message(), c.error);
  }
}

// "-c3" carries its value in the same word, while "-fa" sets two Booleans. In "-fv" the f is
// consumed first, so the error names the rest, -v. "--al" is one edit from "all", fewer than its
// two letters, and gets a suggestion. "--co" is three edits from "count" and too short to count as
// a start, so it gets none; "--cou" is just long enough. "--forcefully" is five edits from "force"
// and is not the start of any option.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagParseTest,
    ::testing::Values(
        ParseCase{{"a", "--force", "b"}, "", {"a", "b"}},
        ParseCase{{"--count", "3", "x"}, "", {"x"}}, ParseCase{{"--count=3"}, "", {}},
        ParseCase{{"-c3", "-fa"}, "", {}},
        ParseCase{{"-c", "-1"}, "", {}},  // a value may look like an option
        ParseCase{{"--name", "--force"}, "", {}},
        ParseCase{{"x", "--", "--force", "-z"}, "", {"x", "--force", "-z"}},
        ParseCase{{"-", ""}, "", {"-", ""}}, ParseCase{{"--force=false"}, "", {}},
        ParseCase{{"--output-fd", "3"}, "unknown flag: --output-fd", {}},
        ParseCase{{"--output-fd=3"}, "unknown flag: --output-fd", {}},
        // The nearest option when one is near: two edits at most (fewer than
        // the word is long), or a start of three characters or more.
        ParseCase{{"--forse"}, "unknown flag: --forse (did you mean --force?)", {}},
        ParseCase{{"--cuont=3"}, "unknown flag: --cuont (did you mean --count?)", {}},
        ParseCase{{"--nam", "x"}, "unknown flag: --nam (did you mean --name?)", {}},
        ParseCase{{"--cou"}, "unknown flag: --cou (did you mean --count?)", {}},
        ParseCase{{"--al"}, "unknown flag: --al (did you mean --all?)", {}},
        ParseCase{{"--co"}, "unknown flag: --co", {}}, ParseCase{{"--x"}, "unknown flag: --x", {}},
        ParseCase{{"--forcefully"}, "unknown flag: --forcefully", {}},
        ParseCase{{"-v"}, "unknown shorthand flag: 'v' in -v", {}},
        ParseCase{{"-fv"}, "unknown shorthand flag: 'v' in -v", {}},
        ParseCase{{"--count"}, "flag needs an argument: --count", {}},
        ParseCase{{"-c"}, "flag needs an argument: 'c' in -c", {}},
        ParseCase{{"--count", "abc"},
                  "invalid argument \"abc\" for \"-c, --count\" flag: expected a whole number: "
                  "parsing \"abc\": invalid syntax",
                  {}},
        ParseCase{{"--force=maybe"},
                  "invalid argument \"maybe\" for \"-f, --force\" flag: expected true or false: "
                  "parsing \"maybe\": invalid syntax",
                  {}},
        ParseCase{
            {"--count=99999999999"},
            "invalid argument \"99999999999\" for \"-c, --count\" flag: expected a whole number: "
            "parsing \"99999999999\": value out of range",
            {}},
        ParseCase{{"---x"}, "bad flag syntax: ---x", {}}));

TEST(FlagSetTest, ValuesDefaultsAndChanged) {
  FlagSet set;
  // Starts at a value other than the default, so the check after the definitions proves that
  // IntVar itself wrote the 0.
  int fd = 7;
  set.IntVar(&fd, "status-fd", 0, "fd");
  // The default {"a"} must disappear: the first -t replaces it with b and c, and the later --tag=d
  // appends to those.
  set.StringSliceP("tag", "t", {"a"}, "tags");
  set.StringArrayP("path", "", "paths");
  EXPECT_EQ(fd, 0);  // the default is applied at definition
  auto parsed = ParseFlagArgs(
      set, {"--status-fd", "0x10", "-t", "b,c", "--tag=d", "--path", "x,y", "--path="});
  ASSERT_TRUE(parsed.has_value()) << ErrText(parsed.error());
  // "0x10" is read as hexadecimal, so whole numbers are not limited to decimal digits.
  EXPECT_EQ(fd, 16);
  EXPECT_TRUE(set.Changed("status-fd"));
  EXPECT_EQ(set.GetStringSlice("tag").value(), (Strings{"b", "c", "d"}));
  // The comma does not split a string array, and "--path=" adds an empty element rather than
  // nothing.
  EXPECT_EQ(set.GetStringSlice("path").value(), (Strings{"x,y", ""}));  // each use whole
  // A getter compares types before it reads: asking for a bool from an int option is an error,
  // with a different text from that of an undefined name.
  EXPECT_EQ(ErrText(set.GetBool("status-fd").error()),
            "trying to get bool value of flag of type int (status-fd)");
  EXPECT_EQ(ErrText(set.GetInt("nope").error()), "flag accessed but not defined: nope");
}

TEST(FlagSetTest, UsageListingAlignsSortsAndHides) {
  FlagSet set;
  set.BoolP("verbose", "", false, "Output debug logs");
  set.IntP("page-size", "", 10, "Maximum page size");
  set.StringP("channel", "c", "", "Filter versions");
  set.StringP("secret", "", "", "hidden one");
  set.MarkHidden("secret");
  // Options are defined as verbose, page-size, channel but listed by name. The widest entry,
  // "--channel string" with 16 characters, sets the usage column three spaces further on. An
  // option without a short form keeps that space blank, and the defaults false and "" are not
  // shown, while 10 is.
  EXPECT_EQ(set.FlagUsages(),
            "  -c, --channel string   Filter versions\n"
            "      --page-size int    Maximum page size (default 10)\n"
            "      --verbose          Output debug logs\n");
}

// ---- the command tree ----

struct Trace {
  // Hooks append "hook:command" and actions append a plain name, so one comparison checks both
  // what ran and in which order.
  std::vector<std::string> events;
  Strings last_args;
};

// root (raw args, pre/post) -> group (own pre) -> leaf; root -> plain.
std::unique_ptr<Command> BuildTree(Trace& t, bool leaf_fails = false) {
  // The callbacks below capture `t` by reference, so the Trace must live as long as the returned
  // tree.
  auto root = std::make_unique<Command>("tool [command]", "Tool");
  root->silence_errors = root->silence_usage = true;
  // Applies to the root's own action, which receives its words unparsed; the commands below still
  // parse their options.
  root->disable_flag_parsing = true;
  root->args_rule = ArbitraryArgs();
  // One Boolean and one option with a value, because Find needs the difference: the word after
  // --json may be a command name, the word after --mode may not.
  root->PersistentFlags().BoolP("json", "", false, "json");
  root->PersistentFlags().StringP("mode", "", "", "takes a value");
  // The hook receives the command being run, not the one that owns the hook, so the event ends in
  // the name of the leaf.
  root->pre_run = [&t](Command& c, const Args&) -> Err {
    t.events.push_back("root-pre:" + c.Name());
    return nullptr;
  };
  root->post_run = [&t](Command& c, const Args&) -> Err {
    t.events.push_back("root-post:" + c.Name());
    return nullptr;
  };
  root->run = [&t](Command&, const Args& a) -> Err {
    t.events.push_back("root-run");
    t.last_args = a;
    return nullptr;
  };
  auto group = std::make_unique<Command>("group", "A group");
  group->aliases = {"grp"};
  // Takes the place of the root's pre-run for commands below this group. The group sets no
  // post-run, so the root's still applies to them.
  group->pre_run = [&t](Command& c, const Args&) -> Err {
    t.events.push_back("group-pre:" + c.Name());
    return nullptr;
  };
  // No argument rule is set, so "<x>" is only help text: the leaf also runs without arguments.
  auto leaf = std::make_unique<Command>("leaf <x>", "A leaf");
  leaf->Flags().IntP("size", "s", 0, "size");
  leaf->run = [&t, leaf_fails](Command&, const Args& a) -> Err {
    t.events.push_back("leaf-run");
    t.last_args = a;
    // Code 5 lets the test see that Execute passes on the very error the action returned.
    return leaf_fails ? errors::NewCommandError(5) : nullptr;
  };
  // Ownership moves to the parent and `leaf` is null from here on; later access goes through Find.
  group->AddCommand(std::move(leaf));
  auto hidden = std::make_unique<Command>("secret", "Hidden");
  hidden->hidden = true;
  hidden->run = [&t](Command&, const Args&) -> Err {
    t.events.push_back("secret-run");
    return nullptr;
  };
  group->AddCommand(std::move(hidden));
  root->AddCommand(std::move(group));
  auto plain = std::make_unique<Command>("plain", "Plain");
  plain->args_rule = ExactArgs(1);
  plain->run = [&t](Command&, const Args& a) -> Err {
    t.events.push_back("plain-run");
    t.last_args = a;
    return nullptr;
  };
  root->AddCommand(std::move(plain));
  return root;
}

struct FindCase {
  Strings args;
  std::string found;  // command path
  // The words left once the command names are taken out, in their old order, including options
  // that were skipped on the way.
  Strings rest;
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << Words(c.args); }

class FindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindTest, SkipsOptionLikeWords) {
  Trace t;
  auto root = BuildTree(t);
  FindResult r = root->Find(GetParam().args);
  ASSERT_NE(r.command, nullptr);
  EXPECT_EQ(r.command->CommandPath(), GetParam().found);
  EXPECT_EQ(r.args, GetParam().rest);
}

// An undeclared "--unknown" or "-z" is treated as if it took a value, so the "group" after it is
// not seen as a command; "--unknown=1" brings its value along and the search goes on. After "--",
// or after a word that names no command such as "build", the search stops and the rest stays with
// the command reached so far.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindTest,
    ::testing::Values(
        FindCase{{"group", "leaf", "x"}, "tool group leaf", {"x"}},
        FindCase{{"--json", "grp", "--json", "leaf"}, "tool group leaf", {"--json", "--json"}},
        FindCase{{"-h", "group"}, "tool group", {"-h"}},  // -h is a declared Boolean
        FindCase{{"--help", "group"}, "tool group", {"--help"}},
        FindCase{{"--mode", "group"}, "tool", {"--mode", "group"}},  // value of --mode
        FindCase{{"--mode", "x", "group"}, "tool group", {"--mode", "x"}},
        FindCase{{"--unknown", "group"}, "tool", {"--unknown", "group"}},
        FindCase{{"-z", "group"}, "tool", {"-z", "group"}},
        FindCase{{"--unknown=1", "group"}, "tool group", {"--unknown=1"}},
        FindCase{{"--", "group"}, "tool", {"--", "group"}},
        FindCase{{"group", "secret"}, "tool group secret", {}},  // hidden still found
        FindCase{{"build", "group"}, "tool", {"build", "group"}}));

TEST(CommandTest, NearestPreRunAndPostRunOnlyAfterSuccess) {
  {
    Trace t;
    auto root = BuildTree(t);
    EXPECT_EQ(root->Execute({"grp", "leaf", "-s", "2", "a"}), nullptr);
    // The group's pre-run stands in for the root's, so no "root-pre" appears, while the post-run
    // comes from the root.
    EXPECT_EQ(t.events, (Strings{"group-pre:leaf", "leaf-run", "root-post:leaf"}));
    EXPECT_EQ(t.last_args, (Strings{"a"}));
    // Parsed values stay in the command after Execute and can be read from it through Find.
    EXPECT_EQ(root->Find({"group", "leaf"}).command->GetInt("size").value(), 2);
  }
  {
    Trace t;
    auto root = BuildTree(t, /*leaf_fails=*/true);
    Err e = root->Execute({"group", "leaf"});
    ASSERT_NE(errors::FindCommandError(e), nullptr);
    EXPECT_EQ(errors::FindCommandError(e)->ErrorCode(), 5);
    EXPECT_EQ(t.events, (Strings{"group-pre:leaf", "leaf-run"}));  // no post-run
  }
  {
    Trace t;
    auto root = BuildTree(t);
    // "plain" has no pre-run of its own, so this one applies; its error becomes the result of
    // Execute, and neither the action nor the post-run follows.
    root->pre_run = [&t](Command&, const Args&) -> Err {
      t.events.push_back("root-pre");
      return errors::New("pre failed");
    };
    EXPECT_EQ(ErrText(root->Execute({"plain", "x"})), "pre failed");
    EXPECT_EQ(t.events, (Strings{"root-pre"}));  // the action never ran
  }
}

TEST(CommandTest, RawArgumentsRulesAndFrameworkErrors) {
  Trace t;
  auto root = BuildTree(t);
  std::string printed;
  root->SetOutput([&printed](std::string_view s) { printed += s; });

  // The root takes every argument unchanged, options included.
  EXPECT_EQ(root->Execute({"build", "--json", "-v", "--output-fd", "3"}), nullptr);
  // "build" names no command, so the root's action gets the whole list, and the undeclared -v and
  // --output-fd raise no error.
  EXPECT_EQ(t.last_args, (Strings{"build", "--json", "-v", "--output-fd", "3"}));

  EXPECT_EQ(ErrText(root->Execute({"plain"})), "accepts 1 arg(s), received 0");
  // There is no positional argument either, yet the unknown option is what gets reported: options
  // are parsed before the argument rule is checked.
  EXPECT_EQ(ErrText(root->Execute({"plain", "--json", "--verbose"})), "unknown flag: --verbose");
  EXPECT_EQ(ErrText(root->Execute({"group", "leaf", "--size"})), "flag needs an argument: --size");
  // A persistent option of the root applies below it; a local one does not.
  EXPECT_EQ(root->Execute({"plain", "x", "--json"}), nullptr);
  EXPECT_TRUE(root->Find({"plain"}).command->GetBool("json").value());
  EXPECT_EQ(printed, "");  // silenced: the framework printed nothing

  // --help shows help, runs no hooks and succeeds.
  t.events.clear();
  // The silence settings suppress errors and usage, not help that was asked for, so `printed` is
  // filled here.
  EXPECT_EQ(root->Execute({"group", "leaf", "--help"}), nullptr);
  EXPECT_TRUE(t.events.empty());
  EXPECT_NE(printed.find("Usage:\n  tool group leaf <x> [flags]"), std::string::npos) << printed;
}

TEST(CommandTest, ArgumentRuleTexts) {
  // The rules are called directly, without Execute. Each factory returns a callable that gives
  // null when the count fits, as the last check shows for one argument in the range 1 to 2.
  Command c("x");
  EXPECT_EQ(ErrText(NoArgs()(c, {"a"})), "unknown command \"a\" for \"x\"");
  EXPECT_EQ(ErrText(MinimumNArgs(2)(c, {"a"})), "requires at least 2 arg(s), only received 1");
  EXPECT_EQ(ErrText(MaximumNArgs(1)(c, {"a", "b"})), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(ErrText(RangeArgs(1, 2)(c, {})), "accepts between 1 and 2 arg(s), received 0");
  EXPECT_EQ(RangeArgs(1, 2)(c, {"a"}), nullptr);
}

TEST(CommandTest, ListingSortedHelpAndBuiltIns) {
  Trace t;
  auto root = BuildTree(t);
  // Added last but named to sort first, so the expected list tells sorting from insertion order.
  auto zed = std::make_unique<Command>("aaa", "First by name");
  zed->run = [](Command&, const Args&) -> Err { return nullptr; };
  root->AddCommand(std::move(zed));
  EXPECT_EQ(root->Execute({"plain", "x"}), nullptr);  // adds "completion" and "help"
  Strings names;
  for (Command* c : root->Commands()) names.push_back(c->Name());
  EXPECT_EQ(names, (Strings{"aaa", "completion", "group", "help", "plain"}));

  Command* group = root->Find({"group"}).command;
  std::string help = group->HelpText();
  EXPECT_NE(help.find("Aliases:\n  group, grp"), std::string::npos) << help;
  EXPECT_NE(help.find("  leaf        A leaf"), std::string::npos) << help;
  EXPECT_EQ(help.find("secret"), std::string::npos) << help;
  // The root's persistent options are listed in the group's help. The padding after --json comes
  // from the longer "--mode string": 13 characters plus 3 spaces make 16, so the 6 of "--json" are
  // followed by 10.
  EXPECT_NE(help.find("Global Flags:\n      --json          json"), std::string::npos) << help;

  std::string printed;
  root->SetOutput([&printed](std::string_view s) { printed += s; });
  EXPECT_EQ(root->Execute({"completion", "bash"}), nullptr);
  // The name of the shell function is formed from the root's name, "tool".
  EXPECT_NE(printed.find("complete -o default -F __tool_complete tool"), std::string::npos);
  // The completion commands' texts name the root they were added to, and
  // say how each shell loads its script.
  const std::pair<const char*, std::vector<std::string>> loading[] = {
      {"bash", {"\tsource <(tool completion bash)\n"}},
      {"zsh", {"\tautoload -U compinit && compinit\n", "\tsource <(tool completion zsh)\n"}},
      {"fish", {"\ttool completion fish | source\n"}},
  };
  for (const auto& [shell, lines] : loading) {
    const std::string text = root->Find({"completion", shell}).command->HelpText();
    for (const auto& line : lines) EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  EXPECT_NE(root->Find({"completion"})
                .command->HelpText()
                .find("Generate the autocompletion script for tool for the specified shell."),
            std::string::npos);
}

TEST(CommandTest, ReplacedHelpCommandAndExclusiveFlags) {
  Trace t;
  auto root = BuildTree(t);
  auto no_help = std::make_unique<Command>("no-help");
  no_help->hidden = true;
  root->SetHelpCommand(std::move(no_help));
  // The replacement is called "no-help", so "help" no longer names a command and is handled like
  // any other unknown word.
  EXPECT_EQ(root->Execute({"help"}), nullptr);
  EXPECT_EQ(t.last_args, (Strings{"help"}));  // "help" reached the root's action

  Command* leaf = root->Find({"group", "leaf"}).command;
  leaf->Flags().BoolP("discover", "", false, "d");
  leaf->Flags().StringP("path", "", "", "p");
  leaf->MarkFlagsMutuallyExclusive({"discover", "path"});
  // --path comes first on the command line, but the message lists discover first.
  EXPECT_EQ(ErrText(root->Execute({"group", "leaf", "--path", "x", "--discover"})),
            "if any flags in the group [discover path] are set none of the others can be; "
            "[discover path] were all set");
}

// ---- groups built from records ----

struct InstallFlags {
  bool force = false;
  std::vector<std::string> from;
};

// The options write straight into the fields of `flags`, so that struct must live as long as the
// command whose options are bound to it.
void BindInstall(Command& cmd, InstallFlags& flags) {
  cmd.Flags().BoolVarP(&flags.force, "force", "f", false, "force it");
  cmd.Flags().StringArrayVarP(&flags.from, "from", "", "sources");
}

// Returns what it received as an error text, so a test can read the count and the option values
// from the result of Execute.
Err RunInstall(Command&, const Args& args, const InstallFlags& flags) {
  return errors::New(fmt::format("args {} force {} from [{}]", args.size(), flags.force,
                                 fmt::join(flags.from, " ")));
}

// A definition without options: a hook of the group.
void DefineGroup(Command& cmd) {
  // Records the name of the command being run on the root, where the test can read it whichever
  // command below the group was executed.
  cmd.pre_run = [](Command& c, const Args&) -> Err {
    c.Root()->annotations["pre-ran"] = c.Name();
    return nullptr;
  };
}

// Action pairs the function that binds the options with the one that runs; both work on the same
// InstallFlags.
constexpr Subcommand kInstall = {
    .use = "install [version]",
    .short_desc = "install",
    .aliases = {"i", "add"},
    .args_rule = MaximumNArgsRule<2>,
    .annotations = {{"skip", "true"}},
    .long_desc = "long install",
    .action = Action<BindInstall, RunInstall>,
};
constexpr Subcommand kConfig = {.use = "config", .short_desc = "settings"};  // no action
// `parent` places this command under "config", although the record is listed directly in kGroup.
constexpr Subcommand kSetup = {
    .use = "setup",
    .short_desc = "set up",
    .hidden = true,
    .parent = "config",
    .args_rule = NoArgsRule,
    .action = Action<ShowHelp>,
};
// The order of `commands` matters: kConfig must come before kSetup, which names it as its parent.
constexpr Subcommand kGroup = {
    .use = "grp",
    .short_desc = "a group",
    .long_desc = "the group",
    .action = Action<DefineGroup, ShowHelp>,
    .commands = {&kInstall, &kConfig, &kSetup},
};

// The callback keeps the pointer, so the string must outlive the returned root. With errors and
// usage silenced, help text can be checked without error messages mixed in.
std::unique_ptr<Command> RootFor(std::string* out) {
  auto root = std::make_unique<Command>("orvo");
  root->silence_errors = root->silence_usage = true;
  root->SetOutput([out](std::string_view t) { *out += t; });
  return root;
}

TEST(BuildGroupTest, RecordsGiveTextsRulesOptionsAndActions) {
  std::string out;
  auto root = RootFor(&out);
  Command* grp = root->AddCommand(BuildGroup(kGroup));

  // Find works from any command, with words relative to it, and resolves the alias "add" to the
  // install command.
  Command* install = grp->Find({"add"}).command;
  ASSERT_EQ(install->Name(), "install");
  EXPECT_EQ(install->long_desc, "long install");
  EXPECT_EQ(install->aliases, (Strings{"i", "add"}));
  EXPECT_TRUE(HasAnnotation(*install, "skip", "true"));
  // The run function gets the options the parser filled in, and the group's
  // hook ran first.
  EXPECT_EQ(ErrText(root->Execute({"grp", "i", "a", "-f", "--from", "x,y", "--from", "z"})),
            "args 1 force true from [x,y z]");
  // The hook was set on the group but saw "install", the command that was run, even though it was
  // called by its alias "i".
  EXPECT_EQ(root->annotations["pre-ran"], "install");
  EXPECT_EQ(ErrText(root->Execute({"grp", "install", "a", "b", "c"})),
            "accepts at most 2 arg(s), received 3");

  Command* setup = grp->Find({"config", "setup"}).command;
  ASSERT_EQ(setup->CommandPath(), "orvo grp config setup");
  EXPECT_TRUE(setup->hidden);
  EXPECT_EQ(ErrText(root->Execute({"grp", "config", "setup", "x"})),
            "unknown command \"x\" for \"orvo grp config setup\"");

  // A record without action: the parent only shows its help, hooks unrun.
  Command* config = grp->Find({"config"}).command;
  EXPECT_FALSE(config->Runnable());
  // Earlier runs left "pre-ran" and perhaps output behind; both are cleared so the checks below
  // speak for this run alone.
  root->annotations.clear();
  out.clear();
  EXPECT_EQ(root->Execute({"grp", "config"}), nullptr);
  EXPECT_NE(out.find("settings"), std::string::npos) << out;
  EXPECT_FALSE(root->annotations.contains("pre-ran"));
}

TEST(BuildGroupTest, EachBuiltCommandOwnsItsOptions) {
  std::string out;
  auto first = RootFor(&out);
  auto second = RootFor(&out);
  first->AddCommand(BuildGroup(kGroup));
  // BuildGroupUnder attaches the group to the given parent itself, whereas BuildGroup returns a
  // command that the caller has to add.
  BuildGroupUnder(*second, kGroup);
  EXPECT_EQ(ErrText(first->Execute({"grp", "install", "-f", "--from", "a"})),
            "args 0 force true from [a]");
  // The same record was run with -f and --from in the first tree; the defaults seen here show that
  // the two trees share no InstallFlags.
  EXPECT_EQ(ErrText(second->Execute({"grp", "install"})), "args 0 force false from []");
}

TEST(BuildGroupTest, ListingHoldsTheDirectCommandsBare) {
  std::unique_ptr<Command> listing = BuildListing(kGroup);
  EXPECT_EQ(listing->short_desc, "a group");
  // kGroup has an action, but the listing drops it, just as it drops the actions and options of
  // the commands inside.
  EXPECT_FALSE(listing->Runnable());
  Strings names;
  for (Command* c : listing->Commands()) {
    names.push_back(c->Name());
    EXPECT_FALSE(c->Runnable()) << c->Name();
    EXPECT_FALSE(c->Flags().HasFlags()) << c->Name();
  }
  // "setup" is missing because it belongs under "config". The names come back sorted, although the
  // record lists install first.
  EXPECT_EQ(names, (Strings{"config", "install"}));
  EXPECT_EQ(listing->Find({"i"}).command->Name(), "install");  // aliases kept
}

constexpr Subcommand kOrphan = {.use = "orphan", .short_desc = "o", .parent = "nowhere"};
constexpr Subcommand kMiswired = {.use = "bad", .short_desc = "b", .commands = {&kOrphan}};
// Holds the same two records as kGroup but with the child first, so its parent does not exist yet
// when it is placed.
constexpr Subcommand kChildFirst = {
    .use = "bad", .short_desc = "b", .commands = {&kSetup, &kConfig}};

TEST(BuildGroupDeathTest, AParentNotAddedBeforeStopsTheProgram) {
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its
  // standard error, so the message must be written there before the program ends.
  EXPECT_DEATH(BuildGroup(kMiswired), "no parent \"nowhere\" for \"orphan\"");
  EXPECT_DEATH(BuildGroup(kChildFirst), "no parent \"config\" for \"setup\"");
}

}  // namespace
}  // namespace orvo::framework
