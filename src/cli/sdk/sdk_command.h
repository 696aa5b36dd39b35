// The `sdk` command group: its shape (names, aliases, hidden commands, the
// persistent --status-fd option, the install annotation, the group's own
// pre-run), built with framework::BuildGroup from the handler table
// SDKHandlers() (cli/sdk/handlers.h, defined in actions.cpp).
#pragma once

#include <memory>
#include <string>

#include "framework/command.h"

namespace orvo::cli::sdk {

// The group's persistent option (sdkFlags).
struct SDKFlags {
  int status_fd = 0;  // --status-fd
};
SDKFlags& GetSDKFlags();

// The group: "sdk", "Manage Orvo SDKs", with install, uninstall,
// list-installed (ls), list-remote (lr, list-remotes), use (sv, set-ver),
// list-channels (hidden), set-channel (hidden; sc, set-default-channel),
// config (setup, doctor) and link.
std::unique_ptr<framework::Command> GetSDKCommand();
// The same group with its direct commands bare (name, description, aliases,
// hidden): enough for the root's help page, which lists them.
std::unique_ptr<framework::Command> GetSDKCommandListing();

}  // namespace orvo::cli::sdk
