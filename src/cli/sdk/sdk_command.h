// The `sdk` command group: its shape (names, aliases, hidden commands, the
// persistent --status-fd option, the install annotation, the group's own
// pre-run) and the table through which the handlers attach.
//
// Attaching handlers: the group builder, GetSDKCommand(), first calls
// RegisterSDKHandlers() when the header "cli/sdk/handlers.h" exists in this
// module (it must declare `void RegisterSDKHandlers();` in orvo::cli::sdk),
// then builds every subcommand and applies the handler registered for its
// path. A handler file therefore only does, in RegisterSDKHandlers():
//
//   RegisterSDKHandler("install", {.configure = [](framework::Command& c) {
//                                    c.Flags().BoolVar(&nonInteractive, "non-interactive", ...);
//                                  },
//                                  .run = RunInstall});
//
// Paths are the subcommand names below the group ("install", "config setup");
// "" is the group itself (e.g. to set its help function). A subcommand
// without a registered action fails with "... is not available in this
// build" (exit status 1) rather than reporting success.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/framework/command.h"

namespace orvo::cli::sdk {

// The group's persistent option (sdkFlags).
struct SDKFlags {
  int status_fd = 0;  // --status-fd
};
SDKFlags& GetSDKFlags();

struct SubcommandHandler {
  // Adds the command's own options, argument rule, texts, help function.
  std::function<void(framework::Command&)> configure;
  // The action; unset keeps the "not available" action (or, for a parent
  // such as "config", its help page).
  framework::RunFunc run;
};

// Registers (or replaces) the handler of one path; call before GetSDKCommand.
void RegisterSDKHandler(const std::string& path, SubcommandHandler handler);

// The group: "sdk", "Manage Orvo SDKs", with install, uninstall,
// list-installed (ls), list-remote (lr, list-remotes), use (sv, set-ver),
// list-channels (hidden), set-channel (hidden; sc, set-default-channel),
// config (setup, doctor) and link.
std::unique_ptr<framework::Command> GetSDKCommand();

}  // namespace orvo::cli::sdk
