// The `component` command group's shape: "component", alias "comp", hidden,
// its own pre-run (the shared pre-run with its error ignored), its
// subcommands, and the table through which the handlers attach.
//
// Attaching handlers: GetComponentCommand() first calls
// RegisterComponentHandlers() when the header "cli/component/handlers.h"
// exists in this module (declaring `void RegisterComponentHandlers();` in
// orvo::cli::component), then builds every subcommand and applies the
// handler registered for its path ("list", "requirements init", "" for the
// group itself). Handlers that share seams build them inside their own
// module; keep that lazy (on first use), since the tree is built at every
// start of the tool. A subcommand without a registered action fails with
// "... is not available in this build" (exit status 1).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/framework/command.h"

namespace orvo::cli::component {

struct SubcommandHandler {
  // Adds the command's own options, argument rule, texts, help function.
  std::function<void(framework::Command&)> configure;
  framework::RunFunc run;  // the action
};

void RegisterComponentHandler(const std::string& path, SubcommandHandler handler);

std::unique_ptr<framework::Command> GetComponentCommand();

}  // namespace orvo::cli::component
