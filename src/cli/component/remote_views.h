// The handlers of the component group's remote views: view, compatible and
// list-remote. Each asks the version-2 server, prints exactly one result and
// returns null, or the exit-code carrier after printing its error result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/component/deps.h"
#include "errors/errors.h"
#include "framework/command.h"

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

// Defines --with on `cmd`: repeatable "name=version" pairs collected into
// `*target` (a later pair for the same name wins; a value holding more than
// one "=" is a comma-separated list of pairs). A value without "=" is
// refused while the options are parsed, as every malformed option value is.
void AddWithFlag(framework::Command& cmd, std::map<std::string, std::string>* target,
                 const std::string& usage);

}  // namespace orvo::cli::component
