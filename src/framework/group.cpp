#include "framework/group.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/io.h"
#include "base/strfmt.h"

namespace orvo::framework {
namespace {

// A record whose parent is not there is a wiring fault of this build, never
// a user's mistake.
[[noreturn]] void WiringFault(std::string_view group, const std::string& what) {
  // The abort below is the report; the line is only its explanation.
  (void)base::WriteAll(STDERR_FILENO, fmt::format("orvo: command group {}: {}\n", group, what));
  std::abort();
}

std::string PathOf(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{} {}", parent, name);
}

// The bare command with what running it needs: its long help, argument
// rule and annotations.
std::unique_ptr<Command> NewCommand(const Subcommand& record) {
  auto cmd = BareCommand(record);
  cmd->long_desc = std::string(record.long_desc);
  if (record.args_rule) cmd->args_rule = record.args_rule;
  for (const Annotation& a : record.annotations) cmd->annotations.emplace(a.key, a.value);
  return cmd;
}

// Adds the group's subcommands under `group` and gives each, then the group,
// its action.
void Populate(Command& group, const Subcommand& record) {
  std::map<std::string, Command*, std::less<>> by_path{{"", &group}};
  for (const Subcommand* sub : record.commands) {
    auto parent = by_path.find(sub->parent);
    if (parent == by_path.end()) {
      WiringFault(record.Name(),
                  "no parent " + base::Quote(sub->parent) + " for " + base::Quote(sub->Name()));
    }
    Command* cmd = parent->second->AddCommand(NewCommand(*sub));
    by_path[PathOf(sub->parent, sub->Name())] = cmd;
    if (sub->action) sub->action(*cmd);
  }
  if (record.action) record.action(group);
}

}  // namespace

Err ArbitraryArgsRule(Command& cmd, const Args& args) { return ArbitraryArgs()(cmd, args); }
Err NoArgsRule(Command& cmd, const Args& args) { return NoArgs()(cmd, args); }

Err ShowHelp(Command& cmd, const Args&) { return cmd.Help(); }

std::unique_ptr<Command> BuildGroup(const Subcommand& record) {
  auto group = NewCommand(record);
  Populate(*group, record);
  return group;
}

Command* BuildGroupUnder(Command& parent, const Subcommand& record) {
  Command* group = parent.AddCommand(NewCommand(record));
  Populate(*group, record);
  return group;
}

std::unique_ptr<Command> BareCommand(const Subcommand& record) {
  auto cmd = std::make_unique<Command>(std::string(record.use), std::string(record.short_desc));
  cmd->aliases.assign(record.aliases.begin(), record.aliases.end());
  cmd->hidden = record.hidden;
  return cmd;
}

std::unique_ptr<Command> BuildListing(const Subcommand& record) {
  auto group = BareCommand(record);
  for (const Subcommand* sub : record.commands) {
    if (sub->parent.empty()) group->AddCommand(BareCommand(*sub));
  }
  return group;
}

}  // namespace orvo::framework
