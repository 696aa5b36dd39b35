/*
 * Defines the constant record of the `devmode` group, whose own action only shows help. It holds
 * the addresses of its four subcommand records, so a further command becomes reachable here once
 * its record is added to `.commands`.
 */
#include "cli/developer/developer_command.h"

#include "cli/developer/handlers.h"

namespace orvo::cli::developer {

constexpr framework::Subcommand kDevmodeGroup = {
    .use = "devmode",
    .short_desc = "Manage developer mode activation",
    .long_desc =
        "The devmode command provides functionality to manage developer mode activation "
        "including:\n"
        "- Logging in with Norvane Developer Services\n"
        "- Logging out and clearing stored credentials\n"
        "- Enabling devices for developer mode",
    .action = framework::Action<framework::ShowHelp>,
    .commands = {&kLoginSubcommand, &kLogoutSubcommand, &kEnableDeviceSubcommand,
                 &kListVendorsSubcommand},
};

}  // namespace orvo::cli::developer
