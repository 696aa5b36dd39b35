#include "cli/sdk/sdk_command.h"

#include <fmt/format.h>

#include "base/io.h"
#include "base/strfmt.h"
#include "cli/root/flags.h"
#include "cli/sdk/handlers.h"
#include "framework/help/group_help.h"
#include "logging/status.h"

namespace orvo::cli::sdk {
namespace {

using framework::Args;
using framework::Command;

// The group's persistent option.
struct SDKFlags {
  int status_fd = 0;  // --status-fd
};

// The group's own pre-run: the shared pre-run (its error ignored: the
// pre-parser does not run for sdk commands), then the progress descriptor.
Err SDKPreRun(Command& cmd, const SDKFlags& flags) {
  (void)root::HandleRootPreRun(cmd);
  const int fd = flags.status_fd;
  if (fd > 0) {
    if (Err e = logging::InitializeStatusFD(fd)) {
      // The exit status reports it whether or not the line shows.
      (void)base::WriteAll(
          2, fmt::format("Error: Failed to initialize status FD {}: {}\n", fd, errors::Text(e)));
      base::ExitProcess(1);
    }
  }
  return nullptr;
}

// The help page of the group and of every subcommand, written once.
void ShowSDKHelp(Command& cmd, const Args&) {
  cmd.Print(framework::help::GroupHelpPage(
      cmd, {.name_width = 30,
            .footer = "Use \"orvo sdk [command] --help\" for more information about a command.",
            .short_when_no_long = true}));
}

void BindSDKGroup(Command& group, SDKFlags& flags) {
  group.PersistentFlags().IntVar(&flags.status_fd, "status-fd", 0,
                                 "Send machine-readable progress information to file descriptor");
  // The flags live as long as the group that owns them.
  group.pre_run = [&flags](Command& cmd, const Args&) { return SDKPreRun(cmd, flags); };
  group.help_func = ShowSDKHelp;
}

constexpr framework::Subcommand kConfigSubcommand = {
    .use = "config",
    .short_desc = "Set the directory path where SDKs are stored and managed",
    .long_desc =
        "The config command provides functionality to Set the directory path where SDKs "
        "are stored and managed including:\n"
        "- Setting up SDK installation paths\n"
        "- Migrating existing installations\n"
        "- Configuring backend settings",
    .action = framework::Action<framework::ShowHelp>,
};

}  // namespace

constexpr framework::Subcommand kSDKGroup = {
    .use = "sdk",
    .short_desc = "Manage Orvo SDKs",
    .long_desc = "The 'sdk' command provides functionality to manage Orvo SDKs",
    .action = framework::Action<BindSDKGroup, framework::ShowHelp>,
    .commands =
        {
            &kInstallSubcommand,
            &kUninstallSubcommand,
            &kListInstalledSubcommand,
            &kListRemoteSubcommand,
            &kUseSubcommand,
            &kListChannelsSubcommand,
            &kSetChannelSubcommand,
            &kConfigSubcommand,
            &kConfigSetupSubcommand,
            &kConfigDoctorSubcommand,
            &kLinkSubcommand,
        },
};

}  // namespace orvo::cli::sdk
