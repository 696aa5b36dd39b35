#include "cli/component/component_command.h"

#include <fmt/format.h>

#include <map>

#include "base/strfmt.h"
#include "cli/root/flags.h"

#if __has_include("cli/component/handlers.h")
#include "cli/component/handlers.h"
#define ORVO_COMPONENT_HAVE_HANDLERS 1
#endif

namespace orvo::cli::component {
namespace {

using framework::Args;
using framework::Command;

std::map<std::string, SubcommandHandler>& HandlerTable() {
  static auto* table = new std::map<std::string, SubcommandHandler>();
  return *table;
}

Err NotAvailable(Command& cmd, const Args&) {
  return errors::New(
      fmt::format("{} is not available in this build", base::Quote(cmd.CommandPath())));
}

Err ShowHelp(Command& cmd, const Args&) { return cmd.Help(); }

void Attach(Command& cmd, const std::string& path, framework::RunFunc fallback) {
  cmd.run = std::move(fallback);
  auto it = HandlerTable().find(path);
  if (it == HandlerTable().end()) return;
  if (it->second.configure) it->second.configure(cmd);
  if (it->second.run) cmd.run = it->second.run;
}

struct Shape {
  const char* use;
  std::vector<std::string> aliases;
  framework::PositionalArgs rule;
  const char* short_desc;
};

}  // namespace

void RegisterComponentHandler(const std::string& path, SubcommandHandler handler) {
  HandlerTable()[path] = std::move(handler);
}

std::unique_ptr<Command> GetComponentCommand() {
#ifdef ORVO_COMPONENT_HAVE_HANDLERS
  RegisterComponentHandlers();
#endif
  auto group = std::make_unique<Command>(
      "component", "Manage Orvo ecosystem components",
      "The 'component' command provides fine-grained control over individual Orvo\n"
      "ecosystem components (SDK, OVD, performance tools, debuggers, etc.).\n\n"
      "It supports dependency-aware installation, compatibility checking,\n"
      "multi-layered dependency visualization, and version discovery.");
  group->aliases = {"comp"};
  group->hidden = true;
  // The shared pre-run; an unusable --output-fd is not reported here.
  group->pre_run = [](Command& cmd, const Args&) -> Err {
    (void)root::HandleRootPreRun(cmd);
    return nullptr;
  };

  using framework::ExactArgs;
  using framework::MaximumNArgs;
  using framework::RangeArgs;
  const Shape shapes[] = {
      {"list", {"ls"}, nullptr, "List installed components and their versions"},
      {"list-remote [component]",
       {"ls-remote"},
       MaximumNArgs(1),
       "List available versions from remote"},
      {"compatible [component]",
       {},
       MaximumNArgs(1),
       "Show versions compatible with installed components"},
      {"install [component] [version]",
       {},
       MaximumNArgs(2),
       "Install a component (or all from requirements file)"},
      {"uninstall <component> <version>", {}, ExactArgs(2), "Uninstall a component"},
      {"use <component> <version>", {}, ExactArgs(2), "Set default version for a component"},
      {"use-track <component> <track>", {}, ExactArgs(2), "Switch a component's active track"},
      {"view <component> [version]",
       {},
       RangeArgs(1, 2),
       "Show remote version details (size, release date, features)"},
      {"info <component> [version]",
       {},
       RangeArgs(1, 2),
       "Show local install details (path, dependencies)"},
      {"update [component]",
       {},
       MaximumNArgs(1),
       "Update component(s) to latest compatible version"},
      {"tree", {}, nullptr, "Show dependency tree"},
  };
  for (const Shape& s : shapes) {
    auto cmd = std::make_unique<Command>(s.use, s.short_desc);
    cmd->aliases = s.aliases;
    cmd->args_rule = s.rule;
    Attach(*cmd, cmd->Name(), NotAvailable);
    group->AddCommand(std::move(cmd));
  }
  // `requirements` is a group of its own; its subcommands come with its
  // handler (registered under "requirements", configure adds them).
  auto requirements =
      std::make_unique<Command>("requirements", "Manage project-level component requirements");
  requirements->aliases = {"req"};
  Attach(*requirements, "requirements", ShowHelp);
  group->AddCommand(std::move(requirements));
  for (const Shape& s : {Shape{"prune [component]",
                               {},
                               MaximumNArgs(1),
                               "Remove non-active component versions to reclaim disk space"},
                         Shape{"doctor [component]",
                               {},
                               MaximumNArgs(1),
                               "Validate local state integrity for installed components"}}) {
    auto cmd = std::make_unique<Command>(s.use, s.short_desc);
    cmd->args_rule = s.rule;
    Attach(*cmd, cmd->Name(), NotAvailable);
    group->AddCommand(std::move(cmd));
  }
  Attach(*group, "", ShowHelp);
  return group;
}

}  // namespace orvo::cli::component
