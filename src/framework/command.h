// The command tree: nested commands with aliases, hidden commands, groups,
// persistent and local options, raw-argument commands, argument-count rules,
// annotations, nearest-only pre-run/post-run hooks, help and completion.
//
// How a run goes (Command::Execute on the root):
//  1. The shell-completion command "completion" and, unless replaced with
//     SetHelpCommand, a "help" command are added to the root.
//  2. Find: walks down from the root. At each level the first word that is
//     not an option (words starting with "-" are skipped; a "--name" without
//     "=" that is not a declared Boolean, or a two-character "-x" that is not
//     a declared Boolean short form, also skips the word after it; "--" ends
//     the search) is matched against the names and aliases of the
//     subcommands, hidden ones included. The matched word is removed from
//     the list handed down.
//  3. The found command parses its options (local, its own persistent and
//     those inherited from its ancestors) unless flag parsing is disabled,
//     in which case it receives the arguments unchanged. "--help"/"-h" shows
//     its help and ends the run successfully, without hooks.
//  4. A command with subcommands below the root takes no arguments of its
//     own: a word left (one that names none of its subcommands or aliases)
//     is an UnknownCommandError, but for "help", which shows its help. A
//     command without an action shows its help (success).
//  5. Its argument rule is checked.
//  6. The nearest pre-run on the path from the command up to the root runs;
//     an error stops the run.
//     Then mutually exclusive options are checked.
//  7. The action runs. After success only, the nearest post-run runs.
// The framework itself never prints an error or usage text when errors and
// usage are silenced (the tool silences both at the root).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "framework/flags.h"

namespace orvo::framework {

class Command;

using Args = std::vector<std::string>;
// Action and hook signature: the invoked command and its arguments.
using RunFunc = std::function<Err(Command& cmd, const Args& args)>;
// Argument-count rule: returns an error when `args` do not fit.
using PositionalArgs = std::function<Err(Command& cmd, const Args& args)>;
using HelpFunc = std::function<void(Command& cmd, const Args& args)>;
// Where help text goes; default: standard output, one write per page.
using OutputFunc = std::function<void(std::string_view text)>;

// Argument-count rules with the framework's texts.
PositionalArgs ArbitraryArgs();
PositionalArgs NoArgs();                     // "unknown command %q for %q"
PositionalArgs ExactArgs(int n);             // "accepts %d arg(s), received %d"
PositionalArgs MinimumNArgs(int n);          // "requires at least %d arg(s), only received %d"
PositionalArgs MaximumNArgs(int n);          // "accepts at most %d arg(s), received %d"
PositionalArgs RangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

struct Group {
  std::string id;
  std::string title;
};

// A group named with a word that is none of its subcommands: "unknown
// command %q for %q", the nearest visible subcommands when some are near
// (" (did you mean a or b?)"), then how to see the group's commands
// ("; run 'orvo sdk --help' to see its commands").
class UnknownCommandError : public errors::SimpleError {
 public:
  using SimpleError::SimpleError;
};

// Outcome of the subcommand search.
struct FindResult {
  Command* command = nullptr;  // the deepest command matched (the start when none)
  Args args;                   // the arguments with the matched names removed
  Err err;                     // an unknown command for a root without an argument rule
};

class Command {
 public:
  Command() = default;
  explicit Command(std::string use, std::string short_desc = "", std::string long_desc = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // ---- settings (public, set while building the tree) ----
  std::string use;  // "name [args]"; the name is its first word
  std::string short_desc;
  std::string long_desc;
  std::string example;
  std::vector<std::string> aliases;
  std::string group_id;  // the parent's group this command is listed under
  bool hidden = false;
  std::map<std::string, std::string> annotations;
  // Unset: any arguments, except that a root with subcommands refuses an
  // unknown first word ("unknown command %q for %q").
  PositionalArgs args_rule;
  // The command receives every argument unchanged; no option is parsed
  // (not even --help).
  bool disable_flag_parsing = false;
  bool silence_errors = false;
  bool silence_usage = false;
  bool disable_auto_gen_tag = false;
  RunFunc run;  // the action; a command without one shows its help
  // Hooks for this command and its descendants; only the nearest to the
  // invoked command runs. The post-run runs only after a successful action.
  RunFunc pre_run;
  RunFunc post_run;
  HelpFunc help_func;  // unset: inherited from the parent, else the default

  // ---- tree ----
  Command* AddCommand(std::unique_ptr<Command> child);
  void RemoveCommand(Command* child);
  Command* Parent() const { return parent_; }
  Command* Root();
  bool HasParent() const { return parent_ != nullptr; }
  // Subcommands sorted by name.
  std::vector<Command*> Commands() const;
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;
  void AddGroup(Group group);
  // Replaces the framework's "help" command of the root.
  void SetHelpCommand(std::unique_ptr<Command> help);
  // The command given to SetHelpCommand, once Execute has added it; null
  // before, and when the framework's own is used.
  const Command* ReplacedHelpCommand() const { return replaced_help_; }

  // ---- identity ----
  std::string Name() const;
  bool HasAlias(std::string_view name) const;
  // Name or alias.
  bool NameMatches(std::string_view name) const;
  // "orvo sdk install".
  std::string CommandPath() const;
  // The command path followed by the rest of the usage line.
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(run); }
  // Visible in listings: not hidden, and runnable or with visible children.
  bool IsAvailableCommand() const;

  // ---- options ----
  FlagSet& Flags() { return local_flags_; }                 // this command only
  FlagSet& PersistentFlags() { return persistent_flags_; }  // and descendants
  // Searches the local options, the own persistent ones, then the
  // ancestors' persistent ones.
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(std::string_view shorthand);
  bool Changed(std::string_view name);
  Result<bool> GetBool(std::string_view name);
  Result<int> GetInt(std::string_view name);
  Result<std::string> GetString(std::string_view name);
  Result<std::vector<std::string>> GetStringSlice(std::string_view name);
  // Options that may not be given together; checked after the pre-run:
  // "if any flags in the group [a b] are set none of the others can be; [a b]
  // were all set".
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names);
  // Parses `args` against every option that applies to this command.
  Result<ParsedArgs> ParseFlags(const Args& args);

  // ---- running ----
  // The subcommand search from this command.
  FindResult Find(const Args& args);
  // Runs the tree with `args` (without the program name); returns the
  // action's, a hook's or the framework's error, null on success.
  Err Execute(const Args& args);
  // The same, also telling which command was invoked.
  Err ExecuteC(const Args& args, Command** invoked);

  // ---- help ----
  // Shows this command's help through its help function.
  Err Help();
  // Long (else short) description followed by the usage text.
  std::string HelpText();
  std::string UsageString();
  void SetOutput(OutputFunc out) { out_ = std::move(out); }
  // Writes through the nearest output set on the path to the root.
  void Print(std::string_view text);

  // Adds the "completion" group (framework::kCompletionGroup) to the root
  // when it has subcommands and none exists (Execute does this).
  void InitDefaultCompletionCmd();
  void InitDefaultHelpCmd();
  void InitDefaultHelpFlag();

 private:
  Err ExecuteFound(const Args& args);
  Err ValidateFlagRules();
  std::vector<std::shared_ptr<Flag>> ApplicableFlags();
  friend struct FindAccess;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;  // in the order added
  std::vector<Group> groups_;
  FlagSet local_flags_;
  FlagSet persistent_flags_;
  std::unique_ptr<Command> help_command_;  // set by SetHelpCommand, added at Execute
  bool help_command_set_ = false;
  Command* replaced_help_ = nullptr;  // help_command_ once added
  OutputFunc out_;
  std::vector<std::vector<std::string>> exclusive_groups_;
};

// Annotation (value "true"): the command's arguments are a command line of
// their own, a program and its arguments; shell completion offers program
// names for the first and that program's own completion for the rest.
inline constexpr char kCommandLineArgsAnnotation[] = "framework_command_line_args";

// True when the command carries `key` with exactly `value`.
bool HasAnnotation(const Command& cmd, const std::string& key, const std::string& value);

}  // namespace orvo::framework
