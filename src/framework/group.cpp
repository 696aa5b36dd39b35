#include "framework/group.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "base/io.h"
#include "base/strfmt.h"

namespace orvo::framework {
namespace {

// A shape without a handler (or a handler without a shape) is a wiring
// fault of this build, never a user's mistake.
[[noreturn]] void WiringFault(const std::string& group, const std::string& what) {
  base::WriteAll(STDERR_FILENO, fmt::format("orvo: command group {}: {}\n", group, what));
  std::abort();
}

std::string PathOf(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + " " + name;
}

void Apply(Command& cmd, const Handler& handler) {
  if (handler.configure) handler.configure(cmd);
  cmd.run = handler.run;
}

}  // namespace

Err NotAvailable(Command& cmd, const Args&) {
  return errors::New(
      fmt::format("{} is not available in this build", base::Quote(cmd.CommandPath())));
}

Err ShowHelp(Command& cmd, const Args&) { return cmd.Help(); }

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
