#include "cli/component/component_command.h"

#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "cli/root/flags.h"
#include "framework/help/group_help.h"
#include "logging/output.h"

namespace orvo::cli::component {
namespace {

using framework::Args;
using framework::Command;

// The group's help page, for the group and every subcommand below it.
// With --help the pre-run does not run, so --json is read from the parsed
// global options: the page is then one JSON string as well.
void ShowComponentHelp(Command& cmd, const Args&) {
  std::string page = framework::help::GroupHelpPage(
      cmd, {.name_width = 20,
            .footer = "Use \"orvo component [command] --help\" for more information about a "
                      "command.",
            .short_when_no_long = false});
  if (!JSONMode() && root::RootFlags().json_output) {
    if (auto text = base::EncodeJson(base::OJson(page), base::JsonStyle::kResult)) {
      logging::WriteResult(*text);
    }
    return;
  }
  // A help page always encodes; a failed write is kept by the result writer.
  (void)PrintResult(page);
}

void DefineComponentGroup(Command& group) {
  // The shared pre-run, its result ignored: only an unusable --output-fd
  // comes back, which the pre-parser (not run for component commands) reads,
  // and results then stay on standard output.
  group.pre_run = [](Command& cmd, const Args&) -> Err {
    (void)root::HandleRootPreRun(cmd);
    return nullptr;
  };
  group.help_func = ShowComponentHelp;
}

}  // namespace

constexpr framework::Subcommand kComponentGroup = {
    .use = "component",
    .short_desc = "Manage Orvo ecosystem components",
    .aliases = {"comp"},
    .hidden = true,
    .long_desc =
        "The 'component' command provides fine-grained control over individual Orvo\n"
        "ecosystem components (SDK, OVD, performance tools, debuggers, etc.).\n\n"
        "It supports dependency-aware installation, compatibility checking,\n"
        "multi-layered dependency visualization, and version discovery.",
    .action = framework::Action<DefineComponentGroup, framework::ShowHelp>,
    .commands =
        {
            &kListSubcommand,
            &kListRemoteSubcommand,
            &kCompatibleSubcommand,
            &kInstallSubcommand,
            &kUninstallSubcommand,
            &kUseSubcommand,
            &kUseTrackSubcommand,
            &kViewSubcommand,
            &kInfoSubcommand,
            &kUpdateSubcommand,
            &kTreeSubcommand,
            &kRequirementsSubcommand,
            &kRequirementsListSubcommand,
            &kRequirementsAddSubcommand,
            &kRequirementsRemoveSubcommand,
            &kRequirementsInitSubcommand,
            &kPruneSubcommand,
            &kDoctorSubcommand,
        },
};

}  // namespace orvo::cli::component
