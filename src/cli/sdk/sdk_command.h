// The `sdk` command group's record: its subcommands (install, uninstall,
// list-installed (ls), list-remote (lr, list-remotes), use (sv, set-ver),
// list-channels (hidden), set-channel (hidden; sc, set-default-channel),
// config (setup, doctor) and link), each a record beside its handler
// (cli/sdk/handlers.h); the persistent --status-fd option; the group's own
// pre-run and help page.
#pragma once

#include "framework/group.h"

namespace orvo::cli::sdk {

// "sdk", "Manage Orvo SDKs". framework::BuildListing of it gives the group
// with its direct commands bare: enough for the root's help page.
extern const framework::Subcommand kSDKGroup;

}  // namespace orvo::cli::sdk
