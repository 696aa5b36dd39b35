// The handlers of the component group's remote views: view, compatible and
// list-remote. Each asks the version-2 server, prints exactly one result and
// returns null, or the exit-code carrier after printing its error result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/component/deps.h"
#include "errors/errors.h"

namespace orvo::cli::component {

// args: the component, optionally a version.
Err RunView(ComponentDeps& deps, const std::vector<std::string>& args);

// args: optionally one component. `with`: hypothetical active versions by
// component name. `track`: the server-side track filter ("all" = none).
Err RunCompatible(ComponentDeps& deps, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& with, const std::string& track);

// args: optionally one component. `version_spec`: a range expression (only
// with a component). `track`: the track to list ("all" = every track; empty
// = each component's configured track).
Err RunListRemote(ComponentDeps& deps, const std::vector<std::string>& args,
                  const std::string& version_spec, const std::string& track);

// The --with values, each "name=version" (a later pair for the same name
// wins); an error names the first value without "=".
Result<std::map<std::string, std::string>> ParseWithPairs(const std::vector<std::string>& values);

}  // namespace orvo::cli::component
