/*
 * Runs a command line against a tree of commands and writes their help. ExecuteC on the root adds
 * the built-in commands, Find picks the command and the words left for it, and ExecuteFound
 * parses, checks and calls the action. A help option, a group's "help" word or a missing action
 * comes back to ExecuteC as one internal error, which it turns into printed help and success.
 * Parents own their children, and parent_ is the way back up by which options, hooks, help
 * functions and outputs are inherited, nearest first.
 */
#include "framework/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strfmt.h"
#include "framework/nearest.h"
#include "logging/output.h"

namespace orvo::framework {
namespace {

// Marks "show the help of the invoked command" inside one run.
const Err& ErrHelp() {
  // Allocated once and never freed, so it stays valid during static destruction. ExecuteC
  // recognises it by pointer, not by text, so another error reading "help requested" is not taken
  // for it.
  static const Err* const kErr = new Err(errors::New("help requested"));
  return *kErr;
}

constexpr size_t kMinNamePadding = 11;

// A word that names none of the group's subcommands. Hidden commands run
// when named but are never offered.
Err UnknownSubcommand(Command& group, const std::string& word) {
  // Aliases are handed over as further spellings of the same offer, so that a mistyped alias can
  // also lead to its command.
  std::vector<NameOffer> offers;
  for (Command* c : group.Commands()) {
    if (!c->IsAvailableCommand()) continue;
    NameOffer offer{c->Name(), {c->Name()}};
    offer.spellings.insert(offer.spellings.end(), c->aliases.begin(), c->aliases.end());
    offers.push_back(std::move(offer));
  }
  const std::string path = group.CommandPath();
  std::string message =
      fmt::format("unknown command {} for {}", base::Quote(word), base::Quote(path));
  const std::vector<std::string> near = NearestNames(word, offers, 1);
  if (!near.empty()) message += fmt::format(" (did you mean {}?)", JoinAlternatives(near));
  message += fmt::format("; run '{} --help' to see its commands", path);
  return std::make_shared<UnknownCommandError>(std::move(message));
}

// Works on its own copy and strips the end only. Descriptions and flag tables may end in line
// breaks, and the help text adds its own spacing after them.
std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

// ---- argument rules ----

PositionalArgs ArbitraryArgs() {
  return [](Command&, const Args&) -> Err { return nullptr; };
}

PositionalArgs NoArgs() {
  // For a group below the root, ExecuteFound has answered any leftover word before the rule runs,
  // so this text is reached by commands without subcommands and by the root. A root with this rule
  // skips the unknown-word check in Find and is refused here instead.
  return [](Command& cmd, const Args& args) -> Err {
    if (!args.empty()) {
      return errors::New(fmt::format("unknown command {} for {}", base::Quote(args[0]),
                                     base::Quote(cmd.CommandPath())));
    }
    return nullptr;
  };
}

PositionalArgs ExactArgs(int n) {
  return [n](Command&, const Args& args) -> Err {
    if (static_cast<int>(args.size()) != n) {
      return errors::New(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return nullptr;
  };
}

PositionalArgs MinimumNArgs(int n) {
  return [n](Command&, const Args& args) -> Err {
    if (static_cast<int>(args.size()) < n) {
      return errors::New(
          fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return nullptr;
  };
}

PositionalArgs MaximumNArgs(int n) {
  return [n](Command&, const Args& args) -> Err {
    if (static_cast<int>(args.size()) > n) {
      return errors::New(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return nullptr;
  };
}

PositionalArgs RangeArgs(int min, int max) {
  return [min, max](Command&, const Args& args) -> Err {
    int n = static_cast<int>(args.size());
    // Both ends are included: RangeArgs(1, 3) accepts 1, 2 and 3 arguments and refuses 0 and 4.
    if (n < min || n > max) {
      return errors::New(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
    }
    return nullptr;
  };
}

// ---- tree ----

Command::Command(std::string use, std::string short_desc, std::string long_desc)
    : use(std::move(use)), short_desc(std::move(short_desc)), long_desc(std::move(long_desc)) {}

Command* Command::AddCommand(std::unique_ptr<Command> child) {
  // The child must not be null. The tree takes ownership, and the returned pointer survives later
  // additions because the vector moves only the unique_ptr, not the command.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

void Command::RemoveCommand(Command* child) {
  // Erasing below destroys the command and its whole subtree, so the remembered help command is
  // forgotten with it; otherwise ReplacedHelpCommand would hand out a dangling pointer.
  if (child == replaced_help_) replaced_help_ = nullptr;
  std::erase_if(children_, [child](const auto& c) { return c.get() == child; });
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  // Stable, so children of the same name keep the order they were added in. The pointers are
  // borrowed from children_ and die with RemoveCommand.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

void Command::AddGroup(Group group) { groups_.push_back(std::move(group)); }

void Command::SetHelpCommand(std::unique_ptr<Command> help) {
  help_command_ = std::move(help);
  help_command_set_ = true;
}

// ---- identity ----

std::string Command::Name() const {
  // The first space ends the name: "help [command]" gives "help", and a usage line without a space
  // is the name as a whole.
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

bool Command::HasAlias(std::string_view name) const {
  return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

bool Command::NameMatches(std::string_view name) const { return Name() == name || HasAlias(name); }

std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // ApplicableFlags is not const but only reads, so casting const away changes nothing here.
  auto* self = const_cast<Command*>(this);
  bool has_flags = false;
  for (const auto& f : self->ApplicableFlags()) has_flags = has_flags || !f->hidden;
  // A usage line that already places "[flags]" itself keeps it there and gets no second one.
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  // Recurses with HasAvailableSubCommands: a group without an action is listed only if some
  // command below it, reached through visible ones, can run. Hiding a group therefore hides its
  // subtree from its parent's listing.
  return Runnable() || HasAvailableSubCommands();
}

bool HasAnnotation(const Command& cmd, const std::string& key, const std::string& value) {
  auto it = cmd.annotations.find(key);
  return it != cmd.annotations.end() && it->second == value;
}

// ---- options ----

std::vector<std::shared_ptr<Flag>> Command::ApplicableFlags() {
  std::vector<std::shared_ptr<Flag>> out;
  auto add = [&out](const FlagSet& set) {
    for (const auto& f : set.All()) {
      // Shadowing goes by name only, in the order local, own persistent, then parent by parent.
      // LookupFlag searches in the same order, so the option that parsing fills is the one the
      // getters find.
      bool shadowed =
          std::any_of(out.begin(), out.end(), [&](const auto& o) { return o->name == f->name; });
      if (!shadowed) out.push_back(f);
    }
  };
  add(local_flags_);
  add(persistent_flags_);
  for (Command* p = parent_; p; p = p->parent_) add(p->persistent_flags_);
  return out;
}

Flag* Command::LookupFlag(std::string_view name) {
  if (Flag* f = local_flags_.Lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(std::string_view shorthand) {
  if (Flag* f = local_flags_.ShorthandLookup(shorthand)) return f;
  for (Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.ShorthandLookup(shorthand)) return f;
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  return f && f->changed;
}

namespace {
template <class T, class Getter>
Result<T> GetVia(Command& cmd, std::string_view name, Getter get) {
  // An empty set, used only to produce the flag set's own error for a name that is not defined.
  FlagSet one;
  Flag* f = cmd.LookupFlag(name);
  if (!f) return get(one, name);  // the "not defined" error
  for (Command* c = &cmd; c; c = c->Parent()) {
    for (FlagSet* set : {&c->Flags(), &c->PersistentFlags()}) {
      // The sets are compared by the flag's address, not just its name. An ancestor's local option
      // of the same name does not apply to this command and must not be read in place of the one
      // LookupFlag chose.
      if (set->Lookup(name) == f) return get(*set, name);
    }
  }
  return get(one, name);
}
}  // namespace

Result<bool> Command::GetBool(std::string_view name) {
  return GetVia<bool>(*this, name, [](FlagSet& s, std::string_view n) { return s.GetBool(n); });
}
Result<int> Command::GetInt(std::string_view name) {
  return GetVia<int>(*this, name, [](FlagSet& s, std::string_view n) { return s.GetInt(n); });
}
Result<std::string> Command::GetString(std::string_view name) {
  return GetVia<std::string>(*this, name,
                             [](FlagSet& s, std::string_view n) { return s.GetString(n); });
}
Result<std::vector<std::string>> Command::GetStringSlice(std::string_view name) {
  return GetVia<std::vector<std::string>>(
      *this, name, [](FlagSet& s, std::string_view n) { return s.GetStringSlice(n); });
}

Result<ParsedArgs> Command::ParseFlags(const Args& args) {
  FlagSet merged;
  // The merged set shares the flag objects with the tree, so values parsed through it are visible
  // to Changed and the getters after the set itself is gone.
  for (const auto& f : ApplicableFlags()) merged.AddExisting(f);
  return ParseFlagArgs(merged, args);
}

void Command::InitDefaultHelpFlag() {
  // Makes repeated calls harmless, and leaves a "help" option alone that the command declares or
  // inherits.
  if (LookupFlag("help")) return;
  std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
  // The short form is given up when "h" already belongs to another option that applies here;
  // "--help" still works.
  local_flags_.BoolP("help", LookupShorthand("h") ? "" : "h", false, usage);
}

// ---- subcommand search ----

struct FindAccess {
  // A word that names a Boolean option (which takes no value word).
  static bool IsBooleanLong(Command& c, std::string_view name) {
    Flag* f = c.LookupFlag(name);
    return f && f->IsBoolean();
  }
  static bool IsBooleanShort(Command& c, std::string_view shorthand) {
    Flag* f = c.LookupShorthand(shorthand);
    return f && f->IsBoolean();
  }
  // Whether `s` is an option that takes the following word as its value.
  static bool TakesValue(Command& c, const std::string& s) {
    // With "--out" not a declared Boolean, "--out x" takes two words and "--out=x" one; "-o x"
    // takes two and "-ox" one. An undeclared option counts as taking a value. The bare "--" would
    // too, so callers must test for it first.
    if (s.find('=') != std::string::npos) return false;
    if (base::HasPrefix(s, "--")) return !IsBooleanLong(c, std::string_view(s).substr(2));
    if (base::HasPrefix(s, "-") && s.size() == 2)
      return !IsBooleanShort(c, std::string_view(s).substr(1));
    return false;
  }

  static Args StripFlags(Command& c, const Args& args) {
    Args commands;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") break;
      if (TakesValue(c, s)) {
        ++i;  // skip the option's value
        continue;
      }
      // A lone "-" is dropped like an option, and an empty word can never name a command.
      if (!s.empty() && s[0] != '-') commands.push_back(s);
    }
    return commands;
  }

  // Removes the first word equal to x that stands where a command could. It has to skip option
  // values exactly as StripFlags does: with a "--target" that takes a value, {"--target", "sdk",
  // "sdk"} and x "sdk" lose the last word, not the value.
  static Args ArgsMinusFirst(Command& c, const Args& args, const std::string& x) {
    for (size_t pos = 0; pos < args.size(); ++pos) {
      const std::string& s = args[pos];
      if (s == "--") break;
      if (TakesValue(c, s)) {
        ++pos;
        continue;
      }
      if (s.empty() || s[0] != '-') {
        if (s == x) {
          Args out(args.begin(), args.begin() + static_cast<long>(pos));
          out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
          return out;
        }
      }
    }
    return args;
  }

  static Command* FindNext(Command& c, const std::string& name) {
    for (const auto& child : c.children_) {
      // The first match in the order added wins, so an earlier child's alias beats a later child's
      // name.
      if (child->NameMatches(name)) return child.get();
    }
    return nullptr;
  }
};

FindResult Command::Find(const Args& args) {
  Command* c = this;
  Args rest = args;
  for (;;) {
    // Must come before the words are read: until "--help" is declared it counts as taking a value,
    // and "--help sdk" would swallow the command's name.
    c->InitDefaultHelpFlag();
    Args words = FindAccess::StripFlags(*c, rest);
    if (words.empty()) break;
    Command* next = FindAccess::FindNext(*c, words[0]);
    if (!next) break;
    // Options typed before the name stay in the list: with a Boolean "--verbose", {"--verbose",
    // "sdk", "install"} becomes {"--verbose", "install"}. The next level judges them again by the
    // options that apply there.
    rest = FindAccess::ArgsMinusFirst(*c, rest, words[0]);
    c = next;
  }
  FindResult result{c, rest, nullptr};
  // Having no parent means that no subcommand matched from the root. Deeper groups get no error
  // here; ExecuteFound answers their leftover words, with suggestions.
  if (!c->args_rule && c->HasSubCommands() && !c->HasParent()) {
    c->InitDefaultHelpFlag();
    Args words = FindAccess::StripFlags(*c, rest);
    if (!words.empty()) {
      result.err = errors::New(fmt::format("unknown command {} for {}", base::Quote(words[0]),
                                           base::Quote(c->CommandPath())));
    }
  }
  return result;
}

void Command::MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
  exclusive_groups_.push_back(std::move(names));
}

Err Command::ValidateFlagRules() {
  // Only the groups declared on this command count, not those of its ancestors, though the names
  // in them may be inherited options. The first group broken is the one reported, and a name that
  // is not declared counts as not set.
  for (const auto& group : exclusive_groups_) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (Changed(name)) set.push_back(name);
    }
    if (set.size() > 1) {
      std::sort(set.begin(), set.end());
      return errors::New(fmt::format(
          "if any flags in the group [{}] are set none of the others can be; [{}] were all set",
          base::Join(group, " "), base::Join(set, " ")));
    }
  }
  return nullptr;
}

// ---- running ----

Err Command::Execute(const Args& args) { return ExecuteC(args, nullptr); }

Err Command::ExecuteC(const Args& args, Command** invoked) {
  // Started from any node, the run begins at the root, so `args` must be the full line from there.
  if (parent_) return Root()->ExecuteC(args, invoked);
  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();

  FindResult found = Find(args);
  Command* cmd = found.command;
  // Set before any error is handled, so the caller learns the command even when the run fails.
  if (invoked) *invoked = cmd;
  if (found.err) {
    // Silencing on either the root or the found command is enough; what lies between them is not
    // asked. The error is returned in both cases.
    if (!silence_errors && !cmd->silence_errors) {
      Print(fmt::format("Error: {}\nRun '{} --help' for usage.\n", found.err->Message(),
                        cmd->CommandPath()));
    }
    return found.err;
  }
  Err err = cmd->ExecuteFound(found.args);
  if (err == ErrHelp()) {
    if (Err e = cmd->Help()) return e;
    return nullptr;
  }
  if (err) {
    if (!silence_errors && !cmd->silence_errors) Print(fmt::format("Error: {}\n", err->Message()));
    if (!silence_usage && !cmd->silence_usage) Print(cmd->UsageString() + "\n");
  }
  return err;
}

Err Command::ExecuteFound(const Args& args) {
  InitDefaultHelpFlag();
  Args positional = args;
  if (!disable_flag_parsing) {
    auto parsed = ParseFlags(args);
    if (!parsed) return parsed.error();
    positional = std::move(parsed->positional);
    // Asked before leftover words, argument rules and hooks, so "--help" works on a line that
    // would otherwise be refused. A line that fails to parse has already returned its error.
    if (auto help = GetBool("help"); help && *help) return ErrHelp();
  }
  // The root is left out because Find has refused its unknown words already, unless it has an
  // argument rule, which then decides.
  if (parent_ && HasSubCommands() && !positional.empty()) {
    // The tool's help word asks for the group's help, as it always did.
    if (positional[0] == "help") return ErrHelp();
    return UnknownSubcommand(*this, positional[0]);
  }
  // Also guards the call of run further down, which would throw on an empty function.
  if (!Runnable()) return ErrHelp();
  if (args_rule) {
    if (Err e = args_rule(*this, positional)) return e;
  }
  for (Command* p = this; p; p = p->parent_) {
    if (p->pre_run) {
      // The hook gets the invoked command, not the one that declares it. The break keeps hooks
      // further up from running, so a nearer hook replaces them rather than adding to them.
      if (Err e = p->pre_run(*this, positional)) return e;
      break;
    }
  }
  if (Err e = ValidateFlagRules()) return e;
  if (Err e = run(*this, positional)) return e;
  for (Command* p = this; p; p = p->parent_) {
    if (p->post_run) {
      // Reached only when the action succeeded; an error here becomes the result of the whole run.
      if (Err e = p->post_run(*this, positional)) return e;
      break;
    }
  }
  return nullptr;
}

// ---- help ----

void Command::Print(std::string_view text) {
  for (Command* c = this; c; c = c->parent_) {
    if (c->out_) {
      c->out_(text);
      return;
    }
  }
  // Help and completion scripts are what the command was asked for: a
  // failed write ends the run non-zero like a failed result.
  logging::WriteResultTo(1, text);
}

Err Command::Help() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->help_func) {
      // An inherited help function is given the command that was asked about, so one function on
      // the root can serve the tree.
      c->help_func(*this, {});
      return nullptr;
    }
  }
  Print(HelpText());
  return nullptr;
}

std::string Command::HelpText() {
  InitDefaultHelpFlag();
  std::string out;
  std::string desc = TrimRight(long_desc.empty() ? short_desc : long_desc);
  if (!desc.empty()) out += desc + "\n\n";
  // Hidden children count here, so a group whose subcommands are all hidden still shows its usage
  // text.
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

std::string Command::UsageString() {
  InitDefaultHelpFlag();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) out += ", " + a;
  }
  if (!example.empty()) out += "\n\nExamples:\n" + example;

  if (HasAvailableSubCommands()) {
    size_t pad = kMinNamePadding;
    // The column is sized over all children, hidden ones included: the longest name sets it, but
    // never below the minimum. A name of 14 characters pads every row to 14.
    for (const auto& c : children_) pad = std::max(pad, base::CharCount(c->Name()));
    auto row = [pad](Command* c) {
      return "\n  " + base::PadRight(c->Name(), pad) + " " + c->short_desc;
    };
    auto cmds = Commands();
    if (groups_.empty()) {
      out += "\n\nAvailable Commands:";
      for (Command* c : cmds) {
        // "help" is listed by name even when it is hidden or cannot run.
        if (c->IsAvailableCommand() || c->Name() == "help") out += row(c);
      }
    } else {
      for (const Group& g : groups_) {
        out += "\n\n" + g.title;
        for (Command* c : cmds) {
          // A group_id has to match the id of an added group: a command with any other non-empty
          // id is listed neither here nor under the additional ones.
          if (c->group_id == g.id && (c->IsAvailableCommand() || c->Name() == "help")) {
            out += row(c);
          }
        }
      }
      bool all_grouped = std::all_of(cmds.begin(), cmds.end(), [](Command* c) {
        return !c->group_id.empty() || !(c->IsAvailableCommand() || c->Name() == "help");
      });
      if (!all_grouped) {
        out += "\n\nAdditional Commands:";
        for (Command* c : cmds) {
          if (c->group_id.empty() && (c->IsAvailableCommand() || c->Name() == "help")) {
            out += row(c);
          }
        }
      }
    }
  }

  FlagSet local, inherited;
  for (const auto& f : local_flags_.All()) local.AddExisting(f);
  for (const auto& f : persistent_flags_.All()) local.AddExisting(f);
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistent_flags_.All()) {
      // An ancestor's option that this command redefines is left out, since its own definition is
      // the one in force.
      if (!local.Lookup(f->name)) inherited.AddExisting(f);
    }
  }
  if (local.HasAvailableFlags()) out += "\n\nFlags:\n" + TrimRight(local.FlagUsages());
  if (inherited.HasAvailableFlags()) {
    out += "\n\nGlobal Flags:\n" + TrimRight(inherited.FlagUsages());
  }
  if (HasAvailableSubCommands()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

// ---- built-in commands ----

void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands()) return;
  if (help_command_set_) {
    // Moving leaves help_command_ empty while the set mark stays, so a second Execute adds
    // nothing. Setting a null help command leaves the tree without one.
    if (help_command_) replaced_help_ = AddCommand(std::move(help_command_));
    return;
  }
  // Keeps a command that already answers to "help", by name or alias, including the one added by
  // an earlier run.
  if (FindAccess::FindNext(*this, "help")) return;
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + Name() +
          " help [path to command] for full details.");
  help->run = [](Command& self, const Args& args) -> Err {
    Command* root = self.Root();
    FindResult r = root->Find(args);
    // Only an unknown first word fails here. In "help sdk nosuch" the search stops at sdk without
    // an error, and sdk's help is shown.
    if (!r.command || r.err) {
      self.Print(fmt::format("Unknown help topic `{}`\n", base::Join(args, " ")));
      self.Print(root->UsageString());
      return nullptr;
    }
    return r.command->Help();
  };
  AddCommand(std::move(help));
}

}  // namespace orvo::framework
