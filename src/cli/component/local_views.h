// The handlers of the component group's local views: list, info, doctor,
// tree and the requirements commands. Each prints exactly one result and
// returns null, or the exit-code carrier after printing its error result.
// None of them asks the server.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "cli/component/deps.h"
#include "config/components.h"
#include "config/config.h"
#include "errors/errors.h"
#include "fileops/filesystem.h"
#include "models/response.h"

namespace orvo::cli::component {

Err RunList(ComponentDeps& deps);
// args: the component, optionally a version.
Err RunInfo(ComponentDeps& deps, const std::vector<std::string>& args);
// args: optionally one component.
Err RunDoctor(ComponentDeps& deps, const std::vector<std::string>& args);
// `depth`: 0 or less shows every level.
Err RunTree(ComponentDeps& deps, int depth);

Err RunRequirementsList(ComponentDeps& deps);
Err RunRequirementsAdd(ComponentDeps& deps, const std::string& name, const std::string& version);
Err RunRequirementsRemove(const std::string& name);
Err RunRequirementsInit(ComponentDeps& deps);

// ---- doctor's report ----

inline constexpr const char* kSeverityError = "error";
inline constexpr const char* kSeverityWarning = "warning";

struct Diagnostic {
  std::string component;
  std::string version;   // omitted when empty
  std::string severity;  // kSeverityError or kSeverityWarning
  std::string message;
  std::string fix;  // a command line that repairs the finding; omitted when empty

  base::OJson ToJson() const;
};

struct ComponentHealth {
  std::string name;
  std::string version;  // the active version checked; empty when none
  bool healthy = true;
  std::vector<Diagnostic> diagnostics;  // omitted when empty

  base::OJson ToJson() const;
};

struct DoctorReport : models::BaseResponse {
  std::vector<ComponentHealth> components;  // null when nothing was checked
  bool healthy = true;

  base::OJson ToJson() const;
};

// Whether the component has an active version in `channel` that the
// registry records (in any channel); false without a registry.
bool IsComponentInstalled(const config::Config* cfg, const config::ComponentsConfig* reg,
                          const std::string& name, const std::string& channel);

// Checks `names`, or, when empty, every component of the registry and of
// the channel's configuration, in ascending byte order.
DoctorReport RunDiagnostics(fileops::FileSystem& fs, const config::Config* cfg,
                            const config::ComponentsConfig* reg, const std::string& channel,
                            const std::vector<std::string>& names);

}  // namespace orvo::cli::component
