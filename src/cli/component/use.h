// `component use` and `component use-track`: switching the active version or
// track of a component in the default channel.
#pragma once

#include <string>
#include <vector>

#include "cli/component/deps.h"
#include "config/components.h"
#include "config/config.h"
#include "errors/errors.h"

namespace orvo::cli::component {

// One installed dependant of a switched component, as the server judged it.
struct CompatResult {
  std::string name;          // the dependant
  std::string dep_version;   // the dependant's version that was tested
  std::string version_spec;  // the range it declares for the switched component
  bool compatible = false;
  std::string reason;
  bool auto_set = false;  // its version was made active by this switch
};

// Asks the server, for every other installed component whose tested version
// (its active one, else the preferred recorded one) declares a dependency on
// `name`, whether it accepts `version`; a dependant without an active
// version that accepts it gets the tested version made active. `cfg` and
// `reg` are the records as loaded before the switch. Results come in
// ascending byte order of the dependants' names; a server failure is an
// incompatible result carrying the error's text.
std::vector<CompatResult> CheckDependantsOfSwitch(ComponentDeps& deps, const config::Config& cfg,
                                                  const config::ComponentsConfig& reg,
                                                  const std::string& channel,
                                                  const std::string& name,
                                                  const std::string& version);

Err RunUse(ComponentDeps& deps, const std::string& name, const std::string& version);
Err RunUseTrack(ComponentDeps& deps, const std::string& name, const std::string& track);

}  // namespace orvo::cli::component
