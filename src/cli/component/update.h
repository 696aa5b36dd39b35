// `component update`: moves installed components to the version the server
// lists first on their configured track, as the update planner allows, after
// showing the plan and asking; each move goes through the exact install
// (which prints its own result), dependencies first, then a summary.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/component/deps.h"
#include "cli/component/install.h"
#include "config/config.h"
#include "errors/errors.h"

namespace orvo::cli::component {

// What one exact install handed back (null `result` on success).
using MoveOutcome = InstallOutcome;

// Installs `version` of `name` exactly (no dependencies), printing its own
// result; `force` skips the compatibility checks.
using ApplyMoveFunc =
    std::function<MoveOutcome(const config::Config& cfg, const std::string& channel,
                              const std::string& name, const std::string& version, bool force)>;

// args: optionally the one component to update with its connected part of
// the graph. Returns null, or the exit-code carrier after printing the error
// result; exit status 1 also when any move failed (after the summary).
Err RunUpdate(ComponentDeps& deps, const std::vector<std::string>& args, bool auto_yes, bool force,
              const ApplyMoveFunc& apply_move);

}  // namespace orvo::cli::component
