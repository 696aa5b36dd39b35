// Command groups built from records: one constant record per subcommand,
// kept in the file of its handler (its name, texts, argument rule, the
// options it binds and its action), and the group's own record, which lists
// them:
//
//   // install.cpp, beside the handler:
//   void BindInstall(framework::Command& cmd, InstallOptions& options) {
//     cmd.Flags().BoolVar(&options.non_interactive, "non-interactive", false, "...");
//   }
//   Err RunInstall(framework::Command& cmd, const framework::Args& args,
//                  const InstallOptions& options);
//   constexpr framework::Subcommand kInstallSubcommand = {
//       .use = "install [version]",
//       .short_desc = "Install an SDK version",
//       .long_desc = "Install a specific version of the SDK.\n...",
//       .action = framework::Action<BindInstall, RunInstall>,
//   };
//
//   // sdk_command.cpp: the group, its subcommands in the order they are added.
//   constexpr framework::Subcommand kSDKGroup = {
//       .use = "sdk",
//       .short_desc = "Manage Orvo SDKs",
//       .action = framework::Action<framework::ShowHelp>,
//       .commands = {&kInstallSubcommand, &kConfigSubcommand, &kSetupSubcommand},
//   };
//
// A record that a group in another file lists is declared in a header as
// `extern const framework::Subcommand kInstallSubcommand;`, which gives the
// constexpr definition external linkage.
//
// Records are constant data (no code runs for them at start-up), so a group
// costs nothing until a run reaches it and is built. Each built command owns
// a fresh options struct: the flag parser fills it, the run function gets it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <type_traits>

#include "framework/command.h"

namespace orvo::framework {

// An argument-count rule as a plain function, so that a record stays
// constant data.
using ArgsRule = Err (*)(Command& cmd, const Args& args);
// Gives a built command its options, hooks and action (see Action below).
using ActionFunc = void (*)(Command& cmd);

struct Annotation {
  const char* key;
  const char* value;
};

// One command. Fields are in the order a designated initializer lists them.
struct Subcommand {
  std::string_view use;  // "install [version]"; the name is the first word
  std::string_view short_desc;
  // Lists of plain values: g++ 12 refuses a list of class objects (say
  // std::string_view) inside a constant record.
  std::initializer_list<const char*> aliases = {};
  bool hidden = false;
  // The path of the command it sits under, below the group: "" for the
  // group itself, "config" for "config setup".
  std::string_view parent = {};
  ArgsRule args_rule = nullptr;  // null: the framework's default
  std::initializer_list<Annotation> annotations = {};
  std::string_view long_desc = {};
  // Null: no action (the command only shows its help, without hooks).
  ActionFunc action = nullptr;
  // A group's subcommands, parents before their children, in the order they
  // are added.
  std::initializer_list<const Subcommand*> commands = {};

  std::string_view Name() const { return use.substr(0, use.find(' ')); }
};

// The framework's argument rules (command.h) as plain functions.
Err ArbitraryArgsRule(Command& cmd, const Args& args);
Err NoArgsRule(Command& cmd, const Args& args);
template <int N>
Err ExactArgsRule(Command& cmd, const Args& args) {
  return ExactArgs(N)(cmd, args);
}
template <int N>
Err MaximumNArgsRule(Command& cmd, const Args& args) {
  return MaximumNArgs(N)(cmd, args);
}
template <int Min, int Max>
Err RangeArgsRule(Command& cmd, const Args& args) {
  return RangeArgs(Min, Max)(cmd, args);
}

namespace detail {
// The options struct a definition function binds: void(Command&, Options&);
// void for void(Command&).
template <class F>
struct OptionsOf {
  using type = void;
};
template <class O>
struct OptionsOf<void (*)(Command&, O&)> {
  using type = O;
};
}  // namespace detail

// The action `Run(cmd, args)`, without options.
template <auto Run>
void Action(Command& cmd) {
  cmd.run = Run;
}

// `Define(cmd, options)` binds the command's options to a struct the built
// command owns (and sets any hooks, help function or other settings);
// `Run(cmd, args, options)` is the action, which gets the parsed options.
// Either may leave the options out: `Define(cmd)`, `Run(cmd, args)`. Where
// `Define` binds no options, a null `Run` leaves the command without action;
// with options, `Run` must be a function.
template <auto Define, auto Run>
void Action(Command& cmd) {
  using Options = typename detail::OptionsOf<decltype(Define)>::type;
  if constexpr (std::is_void_v<Options>) {
    Define(cmd);
    if constexpr (!std::is_null_pointer_v<decltype(Run)>) cmd.run = Run;
  } else {
    auto options = std::make_shared<Options>();
    Define(cmd, *options);
    cmd.run = [options](Command& c, const Args& a) -> Err {
      if constexpr (std::is_invocable_v<decltype(Run), Command&, const Args&, const Options&>) {
        return Run(c, a, *options);
      } else {
        return Run(c, a);  // the options serve the hooks alone
      }
    };
  }
}

// The action of a command that only groups others: its help page.
Err ShowHelp(Command& cmd, const Args& args);

// The command of `record` with its subcommands, each under the command its
// parent path names, each given its action; the group's own action comes
// last. A parent path that names no command added before is a wiring fault
// of this build: the program stops.
std::unique_ptr<Command> BuildGroup(const Subcommand& record);
// The same, built under `parent`, so that the actions already see the
// command's ancestors (texts that name the root).
Command* BuildGroupUnder(Command& parent, const Subcommand& record);

// The command of `record` alone, bare: its use line, description, aliases
// and hidden mark.
std::unique_ptr<Command> BareCommand(const Subcommand& record);
// The bare command of `record` with its direct subcommands bare: what a list
// of the group's commands shows, without building their options and actions.
std::unique_ptr<Command> BuildListing(const Subcommand& record);

// The shell-completion group ("completion" with bash, zsh and fish) that
// Execute adds to a root; built with BuildGroupUnder(root, ...), since its
// texts carry the root's name.
extern const Subcommand kCompletionGroup;

}  // namespace orvo::framework
