// The shell-completion command: scripts for bash, zsh and fish that carry the
// command tree and find the typed command the way the subcommand search of
// Execute does, then offer exactly what that command takes: its visible
// subcommands, or its visible options once an option is being typed. Aliases
// and hidden commands lead down the tree once typed, but are never offered.
//
// The walk over the typed words, the same in each shell:
//  - the node starts at the root; "--" ends the search (nothing is offered
//    after it but files);
//  - "--name=value" is one word; a "--name" or a two-letter "-x" that is not
//    a Boolean option of the node takes the next word as its value, which is
//    skipped; any other word starting with "-" is skipped alone;
//  - any other word is looked up among the node's subcommands (names and
//    aliases, hidden ones included, but not a command that replaced the
//    framework's help command: that one is internal); the first that is none
//    ends the search;
//  - a command whose arguments are a command line of their own (annotated
//    kCommandLineArgsAnnotation) ends it too: its first argument completes as
//    a program name, the rest as that program's own arguments.
// The word being completed then gets: nothing (files) when it is an option's
// value; the node's options when it starts with "-"; else the node's
// subcommands while the search has not ended. A command that takes its
// arguments unparsed (a plugin's) has no options to offer: every word after
// it is its own.
//
// The scripts hold the tree as it is when they are generated, so commands
// added to it before the completion command runs (plugin commands) are in.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strfmt.h"
#include "framework/command.h"
#include "framework/group.h"

namespace orvo::framework {
namespace {

struct Offer {
  std::string word;
  std::string desc;
};

struct Node {
  std::vector<std::pair<std::string, size_t>> children;  // every spelling -> node
  std::vector<Offer> commands;                           // visible subcommands
  std::vector<Offer> options;                            // visible long options
  std::vector<std::string> booleans;                     // "--name" and "-x" taking no value
  bool command_line = false;
};

// The options that apply to `cmd`: its own, then those its ancestors hand
// down, each name once (the nearest definition wins).
std::vector<const Flag*> ApplicableFlags(Command& cmd) {
  cmd.InitDefaultHelpFlag();
  std::vector<const Flag*> out;
  auto add = [&out](const FlagSet& set) {
    for (const auto& f : set.All()) {
      bool shadowed = false;
      for (const Flag* o : out) shadowed = shadowed || o->name == f->name;
      if (!shadowed) out.push_back(f.get());
    }
  };
  add(cmd.Flags());
  add(cmd.PersistentFlags());
  for (Command* p = cmd.Parent(); p; p = p->Parent()) add(p->PersistentFlags());
  return out;
}

// Adds `cmd` and everything below it to `nodes`; returns its index.
size_t Collect(Command& cmd, std::vector<Node>& nodes) {
  const size_t id = nodes.size();
  nodes.emplace_back();
  Node node;
  node.command_line = HasAnnotation(cmd, kCommandLineArgsAnnotation, "true");
  const bool raw_arguments = cmd.disable_flag_parsing && cmd.HasParent();
  if (!node.command_line && !raw_arguments) {
    for (const Flag* f : ApplicableFlags(cmd)) {
      if (f->IsBoolean()) {
        node.booleans.push_back("--" + f->name);
        if (!f->shorthand.empty()) node.booleans.push_back("-" + f->shorthand);
      }
      if (!f->hidden) node.options.push_back({"--" + f->name, f->usage});
    }
  }
  for (Command* c : cmd.Commands()) {
    if (c == cmd.ReplacedHelpCommand()) continue;
    if (c->IsAvailableCommand()) node.commands.push_back({c->Name(), c->short_desc});
    const size_t child = Collect(*c, nodes);
    node.children.emplace_back(c->Name(), child);
    for (const auto& a : c->aliases) node.children.emplace_back(a, child);
  }
  nodes[id] = std::move(node);
  return id;
}

std::vector<Node> Tree(Command& root) {
  std::vector<Node> nodes;
  Collect(root, nodes);
  return nodes;
}

// A word of fish's single-quoted form: only the backslash and the quote are
// special inside.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// One line of a description: completion menus show no more.
std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
  return out;
}

// ---- bash and zsh: the same tables as POSIX-style functions ----

// `<fn>_child NODE WORD` sets <fn>_n to the subcommand's node ("" for none);
// `<fn>_bool NODE WORD` succeeds for an option word that takes no value;
// `<fn>_line NODE` succeeds for a command whose arguments are a command line.
std::string PosixTables(const std::vector<Node>& nodes, const std::string& fn) {
  std::string s = fmt::format("{}_child() {{\n  case \"$1 $2\" in\n", fn);
  for (size_t id = 0; id < nodes.size(); ++id) {
    for (const auto& [word, child] : nodes[id].children) {
      s += fmt::format("    {}) {}_n={} ;;\n", base::ShellQuote(fmt::format("{} {}", id, word)), fn,
                       child);
    }
  }
  s += fmt::format("    *) {}_n= ;;\n  esac\n}}\n", fn);
  s += fmt::format("{}_bool() {{\n  case \"$1 $2\" in\n", fn);
  std::vector<std::string> patterns;
  for (size_t id = 0; id < nodes.size(); ++id) {
    for (const auto& b : nodes[id].booleans) {
      patterns.push_back(base::ShellQuote(fmt::format("{} {}", id, b)));
    }
  }
  if (!patterns.empty()) s += fmt::format("    {}) return 0 ;;\n", base::Join(patterns, "|"));
  s += "  esac\n  return 1\n}\n";
  s += fmt::format("{}_line() {{\n  case \"$1\" in\n", fn);
  patterns.clear();
  for (size_t id = 0; id < nodes.size(); ++id) {
    if (nodes[id].command_line) patterns.push_back(std::to_string(id));
  }
  if (!patterns.empty()) s += fmt::format("    {}) return 0 ;;\n", base::Join(patterns, "|"));
  s += "  esac\n  return 1\n}\n";
  return s;
}

// The walk over the typed words first .. CWORD-1 of the array WORDS (`first`
// is the index of the word after the program name); leaves n, skip, stop,
// dash and start (the index of a command line's first word, else -1).
// `unquote` turns a word as typed into its value. With `split_equals` (bash,
// which splits "--name=value" at the "=") the words "--name", "=" and the
// value are one option.
std::string PosixWalk(const std::string& fn, const std::string& words, const std::string& cword,
                      int first, const std::string& unquote, bool split_equals) {
  std::string s;
  s += fmt::format("  local n=0 i w skip=0 stop=0 dash=0 start=-1 {}_n\n", fn);
  s += fmt::format("  for ((i = {}; i < {}; i++)); do\n", first, cword);
  s += fmt::format("    w={}\n", fmt::format(fmt::runtime(unquote), words + "[i]"));
  s += "    if ((skip)); then skip=0; continue; fi\n";
  s += "    ((dash)) && continue\n";
  s += "    case \"$w\" in\n";
  s += "      --) dash=1; continue ;;\n";
  s += "      --*=*) continue ;;\n";
  if (split_equals) {
    s += "      --*)\n";
    s += fmt::format("        if [ \"${{{}[i + 1]}}\" = = ]; then\n", words);
    s += "          ((i += 2))\n";
    s += fmt::format("          ((i >= {})) && skip=1\n", cword);
    s += "          continue\n";
    s += "        fi\n";
    s += fmt::format("        {}_bool \"$n\" \"$w\" || skip=1\n", fn);
    s += "        continue ;;\n";
  }
  s += fmt::format("      --*|-?) {}_bool \"$n\" \"$w\" || skip=1; continue ;;\n", fn);
  s += "      -*) continue ;;\n";
  s += "    esac\n";
  s += "    ((stop)) && continue\n";
  s += fmt::format("    {}_child \"$n\" \"$w\"\n", fn);
  s += fmt::format("    if [ -z \"${}_n\" ]; then stop=1; continue; fi\n", fn);
  s += fmt::format("    n=${}_n\n", fn);
  s += fmt::format("    if {}_line \"$n\"; then start=$((i + 1)); break; fi\n", fn);
  s += "  done\n";
  return s;
}

std::string BashScript(Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string fn = "__" + name + "_complete";
  std::string s = fmt::format("# bash completion for {0}\n", name);
  s += PosixTables(nodes, fn);
  s += fmt::format("{}_words() {{\n  case \"$1\" in\n", fn);
  for (size_t id = 0; id < nodes.size(); ++id) {
    for (const auto& [kind, offers] :
         {std::pair{"c", &nodes[id].commands}, std::pair{"o", &nodes[id].options}}) {
      if (offers->empty()) continue;
      std::vector<std::string> words;
      for (const Offer& o : *offers) words.push_back(o.word);
      s += fmt::format("    {}) {}_w={} ;;\n", base::ShellQuote(fmt::format("{} {}", id, kind)), fn,
                       base::ShellQuote(base::Join(words, " ")));
    }
  }
  s += fmt::format("    *) {}_w= ;;\n  esac\n}}\n", fn);
  s += fmt::format("{}() {{\n", fn);
  s += fmt::format("  local cur=\"${{COMP_WORDS[COMP_CWORD]}}\" {}_w\n", fn);
  s += PosixWalk(fn, "COMP_WORDS", "COMP_CWORD", 1, "\"${{{}}}\"", true);
  s += "  COMPREPLY=()\n";
  s += "  if ((start >= 0)); then\n";
  s += "    if ((start < COMP_CWORD)) && [ \"${COMP_WORDS[start]}\" = -- ]; then ((start++)); fi\n";
  s += "    if ((start == COMP_CWORD)); then\n";
  // compgen -c lists a name once per place it is found (a builtin, and each
  // directory of PATH that holds it): each is offered once.
  s += "      local c\n";
  s += "      local -A seen=()\n";
  s += "      while IFS= read -r c; do\n";
  s += "        [[ -z $c || -n ${seen[$c]+x} ]] && continue\n";
  s += "        seen[$c]=1\n";
  s += "        COMPREPLY+=(\"$c\")\n";
  s += "      done < <(compgen -c -- \"$cur\")\n";
  s += "    elif declare -F _command_offset >/dev/null; then\n";
  s += "      _command_offset \"$start\"\n";
  s += "    fi\n";
  s += "    return 0\n";
  s += "  fi\n";
  s += "  ((skip)) && return 0\n";
  s += "  if ((!dash)) && [[ \"$cur\" == -* ]]; then\n";
  s += fmt::format("    {}_words \"$n o\"\n", fn);
  s += "  elif ((!dash && !stop)); then\n";
  s += fmt::format("    {}_words \"$n c\"\n", fn);
  s += "  else\n    return 0\n  fi\n";
  s += fmt::format("  COMPREPLY=($(compgen -W \"${}_w\" -- \"$cur\"))\n", fn);
  s += "}\n";
  s += fmt::format("complete -o default -F {} {}\n", fn, name);
  return s;
}

std::string ZshScript(Command& root, bool descriptions) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string fn = "__" + name + "_complete";
  std::string s = fmt::format("#compdef {0}\n# zsh completion for {0}\n", name);
  s += PosixTables(nodes, fn);
  s += fmt::format("{}_offers() {{\n  case \"$1\" in\n", fn);
  for (size_t id = 0; id < nodes.size(); ++id) {
    for (const auto& [kind, offers] :
         {std::pair{"c", &nodes[id].commands}, std::pair{"o", &nodes[id].options}}) {
      if (offers->empty()) continue;
      std::vector<std::string> entries;
      for (const Offer& o : *offers) {
        std::string entry;
        for (char c : o.word) entry += c == ':' ? std::string("\\:") : std::string(1, c);
        if (descriptions && !o.desc.empty()) entry += ":" + OneLine(o.desc);
        entries.push_back(base::ShellQuote(entry));
      }
      s += fmt::format("    {}) offers=({}) ;;\n", base::ShellQuote(fmt::format("{} {}", id, kind)),
                       base::Join(entries, " "));
    }
  }
  s += "    *) offers=() ;;\n  esac\n}\n";
  s += fmt::format("_{}() {{\n", name);
  s += "  local cur=${(Q)words[CURRENT]}\n";
  s += PosixWalk(fn, "words", "CURRENT", 2, "${{(Q){}}}", false);
  s += "  if ((start >= 0)); then\n";
  s += "    if ((start < CURRENT)) && [[ ${(Q)words[start]} == -- ]]; then ((start++)); fi\n";
  s += "    if ((start == CURRENT)); then\n";
  s += "      _command_names -e\n";
  s += "    else\n";
  s += "      words=(\"${(@)words[start,-1]}\")\n";
  s += "      ((CURRENT -= start - 1))\n";
  s += "      _normal\n";
  s += "    fi\n";
  s += "    return\n";
  s += "  fi\n";
  s += "  local -a offers\n";
  s += "  if ((!skip && !dash)) && [[ $cur == -* ]]; then\n";
  s += fmt::format("    {}_offers \"$n o\"\n", fn);
  s += "    _describe -t options option offers\n";
  s += "    return\n";
  s += "  fi\n";
  s += fmt::format("  ((!skip && !dash && !stop)) && {}_offers \"$n c\"\n", fn);
  s += "  if ((${#offers})); then\n";
  s += "    _describe -t commands command offers\n";
  s += "  else\n";
  s += "    _files\n";
  s += "  fi\n";
  s += "}\n";
  // Autoloaded from a file named _<name> in $fpath, the file is the function
  // body; sourced, it registers itself, which needs compinit to have run.
  s += fmt::format("if [ \"$funcstack[1]\" = _{0} ]; then\n  _{0} \"$@\"\n", name);
  s += "elif (( $+functions[compdef] )); then\n";
  s += fmt::format("  compdef _{0} {0}\n", name);
  s += "else\n";
  s += fmt::format(
      "  print -u2 '{0} completion: the zsh completion system is not enabled; run "
      "\"autoload -U compinit && compinit\" first'\n",
      name);
  s += "  return 1\n";
  s += "fi\n";
  return s;
}

std::string FishScript(Command& root, bool descriptions) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string fn = "__" + name + "_complete";
  std::string s = fmt::format("# fish completion for {}\n", name);
  s += fmt::format("function {}_child --argument-names n w\n    switch \"$n $w\"\n", fn);
  for (size_t id = 0; id < nodes.size(); ++id) {
    for (const auto& [word, child] : nodes[id].children) {
      s += fmt::format("        case {}\n            echo {}\n",
                       FishQuote(fmt::format("{} {}", id, word)), child);
    }
  }
  s += "    end\nend\n";
  s += fmt::format("function {}_bool --argument-names n w\n    switch \"$n $w\"\n", fn);
  std::vector<std::string> patterns;
  for (size_t id = 0; id < nodes.size(); ++id) {
    for (const auto& b : nodes[id].booleans) {
      patterns.push_back(FishQuote(fmt::format("{} {}", id, b)));
    }
  }
  if (!patterns.empty())
    s += fmt::format("        case {}\n            return 0\n", base::Join(patterns, " "));
  s += "    end\n    return 1\nend\n";
  s += fmt::format("function {}_line --argument-names n\n", fn);
  patterns.clear();
  for (size_t id = 0; id < nodes.size(); ++id) {
    if (nodes[id].command_line) patterns.push_back(std::to_string(id));
  }
  s += fmt::format("    contains -- $n {}\nend\n", base::Join(patterns, " "));
  s += fmt::format("function {}_offers --argument-names key\n    switch $key\n", fn);
  for (size_t id = 0; id < nodes.size(); ++id) {
    for (const auto& [kind, offers] :
         {std::pair{"c", &nodes[id].commands}, std::pair{"o", &nodes[id].options}}) {
      if (offers->empty()) continue;
      std::vector<std::string> entries;
      for (const Offer& o : *offers) {
        std::string entry = o.word;
        if (descriptions && !o.desc.empty()) entry += "\t" + OneLine(o.desc);
        entries.push_back(FishQuote(entry));
      }
      s += fmt::format("        case {}\n            printf '%s\\n' {}\n",
                       FishQuote(fmt::format("{} {}", id, kind)), base::Join(entries, " "));
    }
  }
  s += "    end\nend\n";
  s += fmt::format("function {}\n", fn);
  s += "    set -l words (commandline -opc)\n";
  s += "    set -l cur (commandline -ct)\n";
  s += "    set -l n 0\n    set -l skip 0\n    set -l stop 0\n    set -l dash 0\n";
  s += "    set -l start 0\n";
  s += "    set -l i 1\n";
  s += "    while test $i -lt (count $words)\n";
  s += "        set i (math $i + 1)\n";
  s += "        set -l w $words[$i]\n";
  s += "        if test $skip = 1\n            set skip 0\n            continue\n        end\n";
  s += "        test $dash = 1; and continue\n";
  s += "        switch $w\n";
  s += "            case --\n                set dash 1\n                continue\n";
  s += "            case '--*=*'\n                continue\n";
  s += "            case '--*' '-?'\n";
  s += fmt::format("                {}_bool $n $w; or set skip 1\n", fn);
  s += "                continue\n";
  s += "            case '-*'\n                continue\n";
  s += "        end\n";
  s += "        test $stop = 1; and continue\n";
  s += fmt::format("        set -l next ({}_child $n $w)\n", fn);
  s += "        if test -z \"$next\"\n            set stop 1\n            continue\n        end\n";
  s += "        set n $next\n";
  s += fmt::format("        if {}_line $n\n", fn);
  s += "            set start (math $i + 1)\n            break\n        end\n";
  s += "    end\n";
  s += "    if test $start -gt 0\n";
  s += "        set -l rest $words[$start..-1]\n";
  s += "        test \"$rest[1]\" = --; and set -e rest[1]\n";
  s += "        if test (count $rest) -eq 0\n";
  s += "            __fish_complete_command\n";
  s += "        else\n";
  s += "            complete -C \"$(string escape -- $rest | string join ' ') $cur\"\n";
  s += "        end\n";
  s += "        return\n";
  s += "    end\n";
  s += "    if test $skip = 0 -a $dash = 0; and string match -q -- '-*' $cur\n";
  s += fmt::format("        {}_offers \"$n o\"\n", fn);
  s += "        return\n";
  s += "    end\n";
  s += "    set -l offers\n";
  s += "    if test $skip = 0 -a $dash = 0 -a $stop = 0\n";
  s += fmt::format("        set offers ({}_offers \"$n c\")\n", fn);
  s += "    end\n";
  s += "    if set -q offers[1]\n";
  s += "        printf '%s\\n' $offers\n";
  s += "    else\n";
  s += "        __fish_complete_path $cur\n";
  s += "    end\n";
  s += "end\n";
  s += fmt::format("complete -c {0} -e\ncomplete -c {0} -f -a '({1})'\n", name, fn);
  return s;
}

struct ShellOptions {
  bool no_descriptions = false;  // --no-descriptions
};

// How each shell loads the script, in its help.
std::string LoadingHelp(const std::string& shell, const std::string& root) {
  if (shell == "bash") {
    return fmt::format(
        "To load completions in your current shell session:\n\n"
        "\tsource <({0} completion bash)\n\n"
        "To load completions for every new session, add that line to your ~/.bashrc.\n",
        root);
  }
  if (shell == "zsh") {
    return fmt::format(
        "The script needs the zsh completion system, which compinit starts: if it\n"
        "is not already enabled in your environment, run this first (and put it in\n"
        "your ~/.zshrc):\n\n"
        "\tautoload -U compinit && compinit\n\n"
        "To load completions in your current shell session:\n\n"
        "\tsource <({0} completion zsh)\n\n"
        "To load completions for every new session, add that line to your ~/.zshrc,\n"
        "after compinit, or write the script as a file named _{0} into a directory\n"
        "of your $fpath.\n",
        root);
  }
  return fmt::format(
      "To load completions in your current shell session:\n\n"
      "\t{0} completion fish | source\n\n"
      "To load completions for every new session:\n\n"
      "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n",
      root);
}

// The texts of the completion commands name the root: they are set once the
// command sits under it.
void DefineShell(Command& cmd, ShellOptions& options) {
  cmd.long_desc = fmt::format("Generate the autocompletion script for the {} shell.\n\n{}",
                              cmd.Name(), LoadingHelp(cmd.Name(), cmd.Root()->Name()));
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
    script = ZshScript(*root, !options.no_descriptions);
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
