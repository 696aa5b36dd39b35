// The `component` command group's shape: "component", alias "comp", hidden,
// its own pre-run (the shared pre-run with its error ignored) and its
// subcommands, built with framework::BuildGroup from the handler table
// ComponentHandlers() (cli/component/handlers.h). Handlers that share seams
// build them inside their own module; keep that lazy (on first use), since
// the tree is built at every start of the tool.
#pragma once

#include <memory>

#include "framework/command.h"

namespace orvo::cli::component {

std::unique_ptr<framework::Command> GetComponentCommand();

}  // namespace orvo::cli::component
