// Lookups every component command shares. They read only the records the
// caller has loaded (config.json's Config, components.json's registry),
// never ask the server, never write and never fail.
//
// The one order rule of the group lives here: lists of names (components,
// dependants, orphans, roots of the tree, prune candidates) come in
// ascending byte order (SortedNames; doctor's findings so among the
// registry's names, then among the names only config.json holds), and
// wherever a command may take "any" of several versions (a version when
// there is no active one, a replacement active version, which version of a
// dependant to remove), it takes the highest by semantic-version precedence, preferring
// versions on the component's configured track (PreferredVersion).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "config/components.h"
#include "config/config.h"
#include "models/component.h"

namespace orvo::cli::component {

// The descriptor the group hands the configuration manager for a component:
// public directory name and display name both the component's name, every
// other field empty. Its registry key and install directory are the name.
models::Component ComponentDescriptor(const std::string& name);

// "channel@version".
std::string QualifiedVersion(const std::string& channel, const std::string& version);

// The component's entry of the configuration in `channel`, or null.
const config::ComponentConfig* ConfiguredComponent(const config::Config* cfg,
                                                   const std::string& channel,
                                                   const std::string& name);

// The configured track: the entry's stored track, "stable" when none.
std::string ResolveComponentTrack(const config::Config* cfg, const std::string& channel,
                                  const std::string& name);

// The active version: the entry's version under its stored track; empty when
// the component has no entry or no version there.
std::string GetActiveVersion(const config::Config* cfg, const std::string& channel,
                             const std::string& name);

// The version texts recorded for the component in `channel` (null records
// skipped), in no particular order.
std::vector<std::string> RecordedVersions(const config::ComponentsConfig* reg,
                                          const std::string& name, const std::string& channel);

// Of `versions`, the one to take when any would do: the highest by
// semantic-version precedence among those on `track` (InferTrack), else the
// highest of all. Texts that are not versions rank below every version and
// among themselves by bytes (higher wins). Empty when `versions` is empty.
std::string PreferredVersion(const std::vector<std::string>& versions, const std::string& track);

// A version the registry records for the component in `channel`, chosen by
// PreferredVersion on the component's configured track; empty when none.
std::string FindAnyInstalledVersion(const config::Config* cfg, const config::ComponentsConfig* reg,
                                    const std::string& name, const std::string& channel);

// The names in ascending byte order, each once.
std::vector<std::string> SortedNames(std::vector<std::string> names);

// Whether the registry records `version` for the component: in `channel`,
// else in any of its channels. False for an absent registry or component.
bool IsVersionInstalled(const config::ComponentsConfig* reg, const std::string& name,
                        const std::string& channel, const std::string& version);

// A copy of the dependencies recorded for exactly that component, channel
// and version; empty when any level is missing.
std::vector<models::Dependency> GetDependencies(const config::ComponentsConfig* reg,
                                                const std::string& name, const std::string& channel,
                                                const std::string& version);

struct DependencyViolation {
  std::string dependent;                 // "dependent"
  std::string dependency;                // "dependency"
  std::string declared_spec;             // "declaredSpec"
  std::string installed_active_version;  // "installedActiveVersion"

  base::OJson ToJson() const;
  bool operator==(const DependencyViolation&) const = default;
};

// For each dependant in the given order with an active version in
// `channel`: every recorded dependency whose active version is set and does
// not satisfy the declared range (a range that does not parse is never
// satisfied). A dependency without an active version is no violation.
std::vector<DependencyViolation> CheckInstalledDependencyCompatibility(
    const config::Config* cfg, const config::ComponentsConfig* reg, const std::string& channel,
    const std::vector<std::string>& dependants);

// "1023 B", "1.5 KB", "1.0 MB", ... up to "EB"; negative counts as "%d B".
std::string FormatBytes(int64_t bytes);

}  // namespace orvo::cli::component
