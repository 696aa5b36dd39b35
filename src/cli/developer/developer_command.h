// The `devmode` command group's record: login, logout, enable-device and the
// hidden list-vendors, each a record beside its handler
// (cli/developer/handlers.h), with no hooks of their own (the root pre-run
// and post-run apply).
#pragma once

#include "framework/group.h"

namespace orvo::cli::developer {

extern const framework::Subcommand kDevmodeGroup;

}  // namespace orvo::cli::developer
