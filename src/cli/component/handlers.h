// The handlers of the component group's commands.
#pragma once

#include "framework/group.h"

namespace orvo::cli::component {

// The group's handler table: every subcommand path ("list",
// "requirements init", "" for the group) with its options, texts and
// action; a handler not written yet is framework::NotAvailable. All
// handlers share one ComponentDeps bundle, made when the table is.
framework::HandlerTable ComponentHandlers();

}  // namespace orvo::cli::component
