// The handlers of the devmode group's commands, their result functions and
// their records. Failures print their result and end the process with their
// exit code; the root post-run then does not run.
#pragma once

#include <string>

#include "errors/errors.h"
#include "framework/group.h"

namespace orvo::cli::developer {

// ---- the group's subcommands: one record each, beside its handler ----

extern const framework::Subcommand kLoginSubcommand;         // login.cpp
extern const framework::Subcommand kLogoutSubcommand;        // logout.cpp
extern const framework::Subcommand kEnableDeviceSubcommand;  // device_commands.cpp
extern const framework::Subcommand kListVendorsSubcommand;   // device_commands.cpp

Err RunLogin(framework::Command& cmd, const framework::Args& args);
Err HandleLoginSuccess(framework::Command& cmd);
[[noreturn]] void HandleLoginError(framework::Command& cmd, int code, const std::string& message);

struct LogoutOptions {
  bool force = false;  // --force: no confirmation
};
Err RunLogout(framework::Command& cmd, const framework::Args& args, const LogoutOptions& options);
// Asks on standard output, reads one line of standard input.
Result<bool> ConfirmLogout(framework::Command& cmd);
// Whether the profile file was there and has been removed.
Result<bool> RemoveProfileData();
Err HandleLogoutSuccess(framework::Command& cmd);
Err HandleLogoutCancelled(framework::Command& cmd);
[[noreturn]] void HandleLogoutError(framework::Command& cmd, int code, const std::string& message);

}  // namespace orvo::cli::developer
