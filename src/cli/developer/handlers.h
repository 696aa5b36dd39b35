// The handlers of the devmode group's commands.
#pragma once

#include "cli/framework/group.h"

namespace orvo::cli::developer {

// The group's handler table: "login", "logout", "enable-device",
// "list-vendors" and "" for the group, each with its options, texts and
// action; a handler not written yet is framework::NotAvailable.
framework::HandlerTable DeveloperHandlers();

}  // namespace orvo::cli::developer
