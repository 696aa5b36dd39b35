// What a component's entry in the project's requirements file stands for
// among the installed versions: the one reading that `component
// requirements list`, `exec`, `env` and the dependency chains of plugins
// share, so that what the tool writes into the file (bare versions and
// ranges) finds what is installed.
#pragma once

#include <string>

#include "config/components.h"
#include "config/config.h"

namespace orvo::config {

// The installed version, as "channel@version", that the requirements entry
// `entry` of component `name` stands for; "" when none does.
//
// A "channel@version" entry stands for itself when the registry records
// it. Any other entry (an exact version, a range) is met on the
// component's channel: the one config.json names for it (its own channel,
// else the default channel) when config.json names an active version of it
// there, else the one channel the registry holds it in. There the active
// version stands for the entry when it is installed and satisfies it, else
// the highest installed version that satisfies it. A component held in
// several channels with no active version, and one with no installed
// version that satisfies the entry, is left out, with a Debug line.
//
// `cfg` or `registry` may be null (unreadable): without a registry nothing
// is installed.
std::string ResolveRequirementEntry(const std::string& name, const std::string& entry,
                                    const Config* cfg, const ComponentsConfig* registry);

}  // namespace orvo::config
