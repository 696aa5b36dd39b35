// The install resolver: one component at one exact version becomes an
// ordered plan of that component and everything it needs, directly or not,
// each at the version the repository server picks as compatible with the
// component that needs it, dependencies first. The server decides every
// version; declared ranges are not evaluated here. The resolver never
// backtracks: a component reached again through another parent keeps its
// first version when the server confirms it suits that parent too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/v2_client.h"
#include "config/components.h"
#include "errors/errors.h"

namespace orvo::dependency {

struct InstallStep {
  std::string component_name;      // also the server package and registry key
  std::string version;             // exact
  int64_t size_bytes = 0;          // as the server reports it; 0 when it gave none
  bool already_installed = false;  // recorded in any channel of the component
};

struct InstallPlan {
  std::vector<InstallStep> steps;  // dependencies before dependants, the request last
  int64_t total_size_bytes = 0;    // over the steps not already installed
};

// The deepest dependency level accepted (the requested component is level 0).
inline constexpr int kMaxDepth = 20;

// Resolves `name` at `version` (non-empty) through `client`, whose own
// repository and platform apply to every request. `installed` may be null.
// Requests go one at a time: for the requested component its download
// information (only when not installed) and its dependencies; for each further
// component one version resolution and its dependencies; one compatibility
// check whenever a resolved component is reached again. Failures of the
// requested component's download information and of a dependency list count
// as size 0 and no dependencies.
Result<InstallPlan> ResolveDependencies(const client::Context& ctx, client::V2Client& client,
                                        const config::ComponentsConfig* installed,
                                        const std::string& name, const std::string& version);

}  // namespace orvo::dependency
