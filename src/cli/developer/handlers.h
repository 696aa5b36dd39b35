// The handlers of the devmode group's commands and their result functions.
// Failures print their result and end the process with their exit code; the
// root post-run then does not run.
#pragma once

#include <string>

#include "errors/errors.h"
#include "framework/group.h"

namespace orvo::cli::developer {

// The group's handler table: "login", "logout", "enable-device",
// "list-vendors" and "" for the group, each with its options, texts and
// action; a handler not written yet is framework::NotAvailable.
framework::HandlerTable DeveloperHandlers();

Err RunLogin(framework::Command& cmd, const framework::Args& args);
Err HandleLoginSuccess(framework::Command& cmd);
[[noreturn]] void HandleLoginError(framework::Command& cmd, int code, const std::string& message);

Err RunLogout(framework::Command& cmd, const framework::Args& args);
// Asks on standard output, reads one line of standard input.
Result<bool> ConfirmLogout(framework::Command& cmd);
// Whether the profile file was there and has been removed.
Result<bool> RemoveProfileData();
Err HandleLogoutSuccess(framework::Command& cmd);
Err HandleLogoutCancelled(framework::Command& cmd);
[[noreturn]] void HandleLogoutError(framework::Command& cmd, int code, const std::string& message);

}  // namespace orvo::cli::developer
