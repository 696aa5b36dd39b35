#include "cli/component/component_command.h"

#include <vector>

#include "cli/component/handlers.h"
#include "cli/root/flags.h"
#include "framework/group.h"

namespace orvo::cli::component {

using framework::Args;
using framework::Command;

std::unique_ptr<Command> GetComponentCommand() {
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
  const std::vector<framework::Shape> shapes = {
      {.use = "list", .short_desc = "List installed components and their versions", .aliases = {"ls"}},
      {.use = "list-remote [component]",
       .short_desc = "List available versions from remote",
       .aliases = {"ls-remote"},
       .args_rule = MaximumNArgs(1)},
      {.use = "compatible [component]",
       .short_desc = "Show versions compatible with installed components",
       .args_rule = MaximumNArgs(1)},
      {.use = "install [component] [version]",
       .short_desc = "Install a component (or all from requirements file)",
       .args_rule = MaximumNArgs(2)},
      {.use = "uninstall <component> <version>",
       .short_desc = "Uninstall a component",
       .args_rule = ExactArgs(2)},
      {.use = "use <component> <version>",
       .short_desc = "Set default version for a component",
       .args_rule = ExactArgs(2)},
      {.use = "use-track <component> <track>",
       .short_desc = "Switch a component's active track",
       .args_rule = ExactArgs(2)},
      {.use = "view <component> [version]",
       .short_desc = "Show remote version details (size, release date, features)",
       .args_rule = RangeArgs(1, 2)},
      {.use = "info <component> [version]",
       .short_desc = "Show local install details (path, dependencies)",
       .args_rule = RangeArgs(1, 2)},
      {.use = "update [component]",
       .short_desc = "Update component(s) to latest compatible version",
       .args_rule = MaximumNArgs(1)},
      {.use = "tree", .short_desc = "Show dependency tree"},
      // A group of its own; its subcommands are shapes with .parent = "requirements".
      {.use = "requirements",
       .short_desc = "Manage project-level component requirements",
       .aliases = {"req"}},
      {.use = "list",
       .short_desc = "Show current project requirements",
       .aliases = {"ls"},
       .parent = "requirements"},
      {.use = "add <component> <version>",
       .short_desc = "Add or update a component requirement",
       .args_rule = ExactArgs(2),
       .parent = "requirements"},
      {.use = "remove <component>",
       .short_desc = "Remove a component requirement",
       .args_rule = ExactArgs(1),
       .parent = "requirements"},
      {.use = "init",
       .short_desc = "Create requirements file with current installed versions",
       .parent = "requirements"},
      {.use = "prune [component]",
       .short_desc = "Remove non-active component versions to reclaim disk space",
       .args_rule = MaximumNArgs(1)},
      {.use = "doctor [component]",
       .short_desc = "Validate local state integrity for installed components",
       .args_rule = MaximumNArgs(1)},
  };
  return framework::BuildGroup(std::move(group), shapes, ComponentHandlers());
}

}  // namespace orvo::cli::component
