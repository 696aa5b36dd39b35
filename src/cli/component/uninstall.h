// `component uninstall`: removing one installed version (warning about the
// dependants it leaves behind), or, with -r, the version together with the
// dependants that have nothing else to depend on. The removal of versions
// with their records is shared with `prune`.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/component/deps.h"
#include "cli/component/output.h"
#include "config/components.h"
#include "config/config.h"
#include "config/version_removal.h"
#include "errors/errors.h"
#include "fileops/tree.h"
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

// One installed version of a component, where the registry records it.
struct InstalledTree {
  std::string name;
  std::string channel;
  std::string version;
  std::string path;  // empty: nothing on disk to remove
};

// Takes `trees` out with their records in one config::VersionRemoval: the
// row judges each recorded path first, nothing moves before the lock of
// components.json is held, the records go in one write, the trees are
// deleted after it (a link as a link, its target untouched), and then the
// markers stray installs left beside them and the directories left empty.
// One result per tree, its error worded for the user: "failed to remove
// symlink <path>: ..." or "failed to remove directory <path>: ..." for a
// version that stays. When the registry cannot be locked, read or written,
// `*registry_error` says why: nothing was changed, and only the refused
// versions' results say anything.
std::vector<config::VersionRemovalResult> RemoveInstalledVersions(
    config::ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
    const std::vector<InstalledTree>& trees, Err* registry_error);

// RemoveInstalledVersions of one version; the error is the registry's.
Result<config::VersionRemovalResult> RemoveInstalledVersion(config::ConfigManagerInterface& cm,
                                                            const fileops::InstallLayout& layout,
                                                            const InstalledTree& tree);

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
