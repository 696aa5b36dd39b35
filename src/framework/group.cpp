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
  base::WriteAll(STDERR_FILENO, fmt::format("orvo: command group {}: {}\n", group, what));
  std::abort();
}

std::string PathOf(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{} {}", parent, name);
}

std::unique_ptr<Command> NewCommand(const Subcommand& record) {
  auto cmd = std::make_unique<Command>(std::string(record.use), std::string(record.short_desc),
                                       std::string(record.long_desc));
  cmd->aliases.assign(record.aliases.begin(), record.aliases.end());
  cmd->hidden = record.hidden;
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

void Apply(Command& cmd, const Handler& handler) {
  if (handler.configure) handler.configure(cmd);
  cmd.run = handler.run;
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

// ---- groups built from shapes and a handler table ----

Err NotAvailable(Command& cmd, const Args&) {
  return errors::New(
      fmt::format("{} is not available in this build", base::Quote(cmd.CommandPath())));
}

Handler NotAvailableHandler() { return Handler{.configure = nullptr, .run = NotAvailable}; }

std::unique_ptr<Command> BuildGroup(std::unique_ptr<Command> group,
                                    const std::vector<Shape>& shapes,
                                    const HandlerTable& handlers) {
  const std::string group_name = group->Name();
  std::map<std::string, Command*> by_path{{"", group.get()}};
  for (const Shape& s : shapes) {
    auto parent = by_path.find(s.parent);
    if (parent == by_path.end()) WiringFault(group_name, "no parent " + base::Quote(s.parent));
    auto cmd = std::make_unique<Command>(s.use, s.short_desc);
    cmd->aliases = s.aliases;
    cmd->hidden = s.hidden;
    cmd->args_rule = s.args_rule;
    cmd->annotations = s.annotations;
    const std::string path = PathOf(s.parent, cmd->Name());
    auto handler = handlers.find(path);
    if (handler == handlers.end()) WiringFault(group_name, "no handler for " + base::Quote(path));
    Apply(*cmd, handler->second);
    by_path[path] = parent->second->AddCommand(std::move(cmd));
  }
  for (const auto& [path, handler] : handlers) {
    if (!by_path.contains(path)) WiringFault(group_name, "no shape for " + base::Quote(path));
  }
  auto own = handlers.find("");
  if (own == handlers.end()) WiringFault(group_name, "no handler for the group itself");
  Apply(*group, own->second);
  return group;
}

std::unique_ptr<Command> BuildListing(std::unique_ptr<Command> group,
                                      const std::vector<Shape>& shapes) {
  for (const Shape& s : shapes) {
    if (!s.parent.empty()) continue;
    auto cmd = std::make_unique<Command>(s.use, s.short_desc);
    cmd->aliases = s.aliases;
    cmd->hidden = s.hidden;
    group->AddCommand(std::move(cmd));
  }
  return group;
}

}  // namespace orvo::framework
