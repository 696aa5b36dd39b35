// The `component` command group's record: "component", alias "comp",
// hidden, its own pre-run (the shared pre-run with its error ignored) and
// help page, and its subcommands, each a record beside its handler
// (cli/component/subcommands.h). Handlers that share seams take them from the
// group's bundle, which is made on first use: the records cost nothing at
// start-up.
#pragma once

#include "framework/group.h"

namespace orvo::cli::component {

extern const framework::Subcommand kComponentGroup;

}  // namespace orvo::cli::component
