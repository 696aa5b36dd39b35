// The shell-completion command: scripts for bash, zsh and fish that complete
// the visible command names (and aliases) and options of the tree, and those
// below a hidden command once its name (or an alias) has been typed.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strfmt.h"
#include "framework/command.h"
#include "framework/group.h"

namespace orvo::framework {
namespace {

struct Node {
  std::vector<std::string> paths;  // every spelling of the path (aliases included)
  std::vector<std::string> words;  // visible subcommand names and options
  std::vector<std::pair<std::string, std::string>> described;  // name, short
};

// Collects one entry per runnable or parent command, keyed by each spelling
// of its path below the root ("", "sdk", "sdk ls", ...).
void Collect(Command& cmd, const std::vector<std::string>& spellings, std::vector<Node>& out) {
  Node node;
  node.paths = spellings;
  for (Command* c : cmd.Commands()) {
    if (!c->IsAvailableCommand()) continue;
    node.words.push_back(c->Name());
    node.described.emplace_back(c->Name(), c->short_desc);
  }
  cmd.InitDefaultHelpFlag();
  for (Command* p = &cmd; p; p = p->Parent()) {
    for (FlagSet* set : {&p->Flags(), &p->PersistentFlags()}) {
      if (p != &cmd && set == &p->Flags()) continue;
      for (const auto& f : set->All()) {
        if (!f->hidden) node.words.push_back("--" + f->name);
      }
    }
  }
  out.push_back(node);
  // A hidden command stays out of its parent's words, but once typed its own
  // subcommands and options complete like those of any other.
  for (Command* c : cmd.Commands()) {
    if (!c->IsAvailableCommand() && !c->hidden) continue;
    std::vector<std::string> child;
    for (const auto& base : spellings) {
      std::string prefix = base.empty() ? "" : base + " ";
      child.push_back(prefix + c->Name());
      for (const auto& a : c->aliases) child.push_back(prefix + a);
    }
    Collect(*c, child, out);
  }
}

std::string BashScript(Command& root) {
  std::vector<Node> nodes;
  Collect(root, {""}, nodes);
  const std::string name = root.Name();
  std::string fn = "__" + name + "_complete";
  std::string s = fmt::format("# bash completion for {0}\n{1}() {{\n", name, fn);
  s += "  local cur path i w words\n";
  s += "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "  path=\"\"\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=\"${COMP_WORDS[i]}\"\n";
  s += "    case \"$w\" in -*) continue ;; esac\n";
  s += "    if [ -z \"$path\" ]; then path=\"$w\"; else path=\"$path $w\"; fi\n";
  s += "  done\n";
  s += "  case \"$path\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> quoted;
    for (const auto& p : n.paths) quoted.push_back(base::ShellQuote(p));
    s += fmt::format("    {}) words={} ;;\n", base::Join(quoted, "|"),
                     base::ShellQuote(base::Join(n.words, " ")));
  }
  s += "    *) words=\"\" ;;\n";
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "}\n";
  s += fmt::format("complete -o default -F {} {}\n", fn, name);
  return s;
}

std::string ZshScript(Command& root) {
  return fmt::format("#compdef {0}\nautoload -U +X bashcompinit && bashcompinit\n{1}", root.Name(),
                     BashScript(root));
}

std::string FishScript(Command& root, bool descriptions) {
  std::vector<Node> nodes;
  Collect(root, {""}, nodes);
  const std::string name = root.Name();
  std::string s = fmt::format("# fish completion for {}\n", name);
  for (const Node& n : nodes) {
    for (const auto& path : n.paths) {
      std::string cond = path.empty()
                             ? "__fish_use_subcommand"
                             : "__fish_seen_subcommand_from " + path.substr(path.rfind(' ') + 1);
      for (const auto& [word, desc] : n.described) {
        s += fmt::format("complete -c {} -f -n {} -a {}", name, base::ShellQuote(cond),
                         base::ShellQuote(word));
        if (descriptions && !desc.empty()) s += " -d " + base::ShellQuote(desc);
        s += "\n";
      }
    }
  }
  return s;
}

struct ShellOptions {
  bool no_descriptions = false;  // --no-descriptions
};

// The texts of the completion commands name the root: they are set once the
// command sits under it.
void DefineShell(Command& cmd, ShellOptions& options) {
  cmd.long_desc = fmt::format(
      "Generate the autocompletion script for the {0} shell.\n\n"
      "To load completions in your current shell session:\n\n"
      "\tsource <({1} completion {0})\n",
      cmd.Name(), cmd.Root()->Name());
  cmd.Flags().BoolVar(&options.no_descriptions, "no-descriptions", false,
                      "disable completion descriptions");
}

// The shell is the command's name.
Err RunShell(Command& self, const Args&, const ShellOptions& options) {
  Command* root = self.Root();
  const std::string shell = self.Name();
  std::string script;
  if (shell == "bash") {
    script = BashScript(*root);
  } else if (shell == "zsh") {
    script = ZshScript(*root);
  } else {
    script = FishScript(*root, !options.no_descriptions);
  }
  self.Print(script);
  return nullptr;
}

void DefineCompletion(Command& cmd) {
  cmd.long_desc = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      cmd.Root()->Name());
}

constexpr Subcommand kBashCommand = {
    .use = "bash",
    .short_desc = "Generate the autocompletion script for bash",
    .args_rule = NoArgsRule,
    .action = Action<DefineShell, RunShell>,
};

constexpr Subcommand kZshCommand = {
    .use = "zsh",
    .short_desc = "Generate the autocompletion script for zsh",
    .args_rule = NoArgsRule,
    .action = Action<DefineShell, RunShell>,
};

constexpr Subcommand kFishCommand = {
    .use = "fish",
    .short_desc = "Generate the autocompletion script for fish",
    .args_rule = NoArgsRule,
    .action = Action<DefineShell, RunShell>,
};

}  // namespace

constexpr Subcommand kCompletionGroup = {
    .use = "completion",
    .short_desc = "Generate the autocompletion script for the specified shell",
    .args_rule = NoArgsRule,
    .action = Action<DefineCompletion, nullptr>,
    .commands = {&kBashCommand, &kZshCommand, &kFishCommand},
};

void Command::InitDefaultCompletionCmd() {
  if (parent_ || !HasSubCommands()) return;
  for (const auto& c : children_) {
    if (c->Name() == "completion") return;
  }
  BuildGroupUnder(*this, kCompletionGroup);
}

}  // namespace orvo::framework
