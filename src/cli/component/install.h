// `component install`: the command, its three roads (the requirements file,
// a named component with its dependencies, local packages), the exact
// install of one version without its dependencies, and the result records
// every install road prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "cli/component/deps.h"
#include "cli/component/install_steps.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "config/config.h"
#include "errors/errors.h"
#include "fileops/context.h"
#include "framework/command.h"
#include "plugin/manifest.h"

namespace orvo::cli::component {

struct NewCommandSummary {
  std::string name;
  std::string description;           // omitted when empty
  std::vector<std::string> aliases;  // omitted when empty
  base::OJson ToJson() const;
};

struct CrossTrackWarning {
  std::string installed_track;
  std::string configured_track;
  std::string active_version;  // omitted when empty
  std::string switch_command;
  base::OJson ToJson() const;
};

struct InstalledItemResult {
  std::string name;
  std::string version;
  int64_t file_size_bytes = 0;                  // omitted when 0
  bool already_installed = false;               // omitted when false
  std::string source;                           // omitted when empty
  std::string source_type;                      // omitted when empty
  std::vector<NewCommandSummary> new_commands;  // omitted when empty
  std::optional<CrossTrackWarning> cross_track_warning;
  base::OJson ToJson() const;
};

struct InstallResponse {
  std::string status;  // "success", or "dry-run" for a preview
  std::optional<int64_t> error_code;
  std::string error_message;
  std::string source;                          // omitted when empty
  std::string resolved_from;                   // the version expression; omitted when empty
  std::vector<InstalledItemResult> installed;  // always written
  std::vector<DependencyViolation> compatibility_warnings;  // omitted when empty
  base::OJson ToJson() const;
};

// The command's options.
struct InstallFlags {
  bool dry_run = false;            // -d, --dry-run
  std::string track;               // --track
  std::vector<std::string> local;  // --local, repeatable
  bool yes = false;                // -y, --yes
};

// The handler behind the command: the requirements file without arguments,
// the dependency-aware install with a name (and a version or expression).
Err RunInstall(ComponentDeps& deps, const framework::Args& args, const InstallFlags& flags);

// What an install that prints its own result hands back: null or the result
// writer's error on success; on failure the exit-code carrier and the message
// that was printed, for callers that list failures.
struct InstallOutcome {
  Err result;
  std::string failure;
};

// Resolves a version expression to the first version the server lists for it
// and installs that version exactly, with the expression as origin.
InstallOutcome RunInstallVersionExpr(ComponentDeps& deps, const logging::OpLogger& log,
                                     const config::Config& cfg, const std::string& channel,
                                     const std::string& name, const std::string& expression);
// Installs one exact version of one component without its dependencies.
// `version` is used as given, in every request, path and record.
InstallOutcome RunInstallExactWithOrigin(ComponentDeps& deps, const logging::OpLogger& log,
                                         const config::Config& cfg, const std::string& channel,
                                         const std::string& name, const std::string& version,
                                         const std::string& origin, bool skip_checks);

// "  New commands available:" and one line per command; empty without any.
std::string FormatPluginCommandsMessage(const std::vector<NewCommandSummary>& commands);
// The commands a manifest declares, as the install results list them.
std::vector<NewCommandSummary> NewCommandsOf(const plugin::Manifest& manifest);

// The plain "X.Y.Z[-pre]" an exact expression ("=1.2.3", "v1.2.3", "^0.0.4",
// ">=1.2.3 <=1.2.3") admits; the text unchanged when it is not exact. Only
// for what a user wrote: a version the server listed keeps its spelling.
std::string PlainExactVersion(const std::string& text);

// ---- the road with dependencies (install_with_deps.cpp) ----

Err RunInstallWithDeps(ComponentDeps& deps, const logging::OpLogger& log, const config::Config& cfg,
                       const std::string& channel, const std::string& name,
                       const std::string& version, const std::string& origin,
                       const std::string& track, bool dry_run, bool yes);
// The warning block of installed components whose active dependencies fall
// outside their declared ranges; empty for none.
std::string FormatCompatibilityWarnings(const std::vector<DependencyViolation>& violations);

// ---- local packages (install_local.cpp) ----

// Installs components from package archives or unpacked component
// directories (each with its manifest), without asking the server: every
// declared dependency must be one of the sources or installed in `channel`;
// a directory becomes a link to it, an archive is extracted; each version is
// registered with its manifest's dependencies and made active. Prints its
// own result.
Err RunLocalInstall(ComponentDeps& deps, const logging::OpLogger& log, const std::string& channel,
                    const std::vector<std::string>& paths);

// ---- the requirements file (install_requirements.cpp) ----

Err RunInstallFromRequirementsFile(ComponentDeps& deps, const logging::OpLogger& log,
                                   const config::Config& cfg, const std::string& channel);
// The first "<dir>/<name>" that exists, from `start` up to the root, passing
// over files config::TrustedRequirementsFile refuses; empty when there is
// none.
std::string FindFileUpward(const std::string& start, const std::string& name);
// Whether the registry records a version of the component in `channel`
// that lies in `range`.
bool SatisfiedByInstalled(const config::ComponentsConfig* reg, const std::string& name,
                          const std::string& channel, const std::string& range);

}  // namespace orvo::cli::component
