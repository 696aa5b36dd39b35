// `component uninstall`: removing one installed version (warning about the
// dependants it leaves behind), or, with -r, the version together with the
// dependants that have nothing else to depend on. The removal of one
// version's files is shared with `prune`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/component/deps.h"
#include "cli/component/output.h"
#include "config/components.h"
#include "config/config.h"
#include "errors/errors.h"
#include "models/plans.h"

namespace orvo::cli::component {

struct UninstallOptions {
  bool recursive = false;
  bool dry_run = false;
  bool yes = false;
};

// Where components are installed: the configured SDK path, else the
// default one.
std::string InstallDir(ComponentDeps& deps, const config::Config& cfg);

Err RunUninstall(ComponentDeps& deps, const std::string& name, const std::string& version,
                 const UninstallOptions& options);

// Removes what the registry records for one version: a link as a link (its
// target untouched), anything else as a whole tree, then the parents left
// empty below the installation directory, all by handle from `layout`'s
// root. A path that is empty or does not exist is no error: there is
// nothing to remove. A path fileops::InstallLayout::CheckVersionDir refuses,
// a link on the way that someone else could have made, or a removal that
// fails, is: "failed to remove symlink <path>: ..." or "failed to remove
// directory <path>: ...".
Err RemoveInstalledTree(const fileops::InstallLayout& layout, const std::string& name,
                        const std::string& channel, const std::string& version,
                        const std::string& path);

// The versions that declare a dependency named `name`, in every channel and
// for every version (a range the version does not even meet still counts),
// one entry per dependant version, dependants in name order.
std::vector<models::UninstallPlanItem> FindOrphans(const config::ComponentsConfig& reg,
                                                   const std::string& name);

// What `uninstall -r` removes: the dependants of the target in `channel`
// that are left with no dependency outside the removal, repeated until
// nothing is added, in name order, then the target. Of a dependant with
// several such versions the one PreferredVersion picks is removed.
std::vector<models::UninstallPlanItem> CollectRecursiveDependents(
    const config::Config* cfg, const config::ComponentsConfig& reg, const std::string& name,
    const std::string& version, const std::string& channel);

}  // namespace orvo::cli::component
