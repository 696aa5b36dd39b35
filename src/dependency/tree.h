// The dependants forest of the installed components: each tree starts at an
// installed component that declares no dependencies, and below every
// component stand the installed components that declare a dependency on it.
// Roots and dependants come in ascending byte order of their names.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/components.h"

namespace orvo::dependency {

struct TreeNode {
  std::string name;
  std::string version;  // the version shown
  std::string track;    // the configured track; empty when none is stored
  bool is_current = false;  // the shown version is the active one
  // More than one dependency entry of the shown versions names this one.
  bool is_shared = false;
  std::vector<TreeNode> dependents;
};

// Picks the version to show for a component without an active version, from
// the versions recorded in its first channel, given its configured track
// ("stable" when none is stored).
using VersionChooser =
    std::function<std::string(const std::vector<std::string>& versions, const std::string& track)>;

// `active_versions` and `tracks` map component names to their active version
// and stored track in the default channel. A component with an active
// version is shown at it (also without a registry record of it); others at
// `choose` of the versions of their first channel (by name) that has one
// recorded, or not at all. Within one root every component is expanded
// once, at its first place; a repeat is a leaf (this also ends cycles).
std::vector<TreeNode> BuildDependencyTree(const config::ComponentsConfig* registry,
                                          const std::map<std::string, std::string>& active_versions,
                                          const std::map<std::string, std::string>& tracks,
                                          const VersionChooser& choose);

// The forest as text: one line per node ("name version", " (active)",
// "  (*)" for a shared one), children under "├── "/"└── " connectors, a
// blank line between trees, and the legend of the shared mark at the end
// when one was written. Below `max_depth` (when above 0) a node's dependants
// are replaced by one "(+N dependent(s))" line.
std::string RenderTree(const std::vector<TreeNode>& roots, int max_depth);

}  // namespace orvo::dependency
