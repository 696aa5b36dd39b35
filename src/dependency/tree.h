// The dependants forest of the installed components: each tree starts at an
// installed component that declares no dependencies, and below every
// component stand the installed components that declare a dependency on it.
// Roots and dependants come in ascending byte order of their names.
//
// Registries are edited by hand and may hold chains of any length, so
// nothing here recurses once per level: the forest is one flat list of
// nodes, built and walked with explicit stacks, and its text can be handed
// on in pieces instead of being held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/components.h"

namespace orvo::dependency {

struct TreeNode {
  std::string name;
  std::string version;      // the version shown
  std::string track;        // the configured track; empty when none is stored
  bool is_current = false;  // the shown version is the active one
  // More than one dependency entry of the shown versions names this one.
  bool is_shared = false;
  // The nodes of the components that depend on this one: positions in
  // DependencyForest::nodes, each after this node's own.
  std::vector<size_t> dependents;
};

struct DependencyForest {
  // Every node, each before its dependants (in depth-first order).
  std::vector<TreeNode> nodes;
  // The positions of the trees' roots in `nodes`, in order.
  std::vector<size_t> roots;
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
DependencyForest BuildDependencyTree(const config::ComponentsConfig* registry,
                                     const std::map<std::string, std::string>& active_versions,
                                     const std::map<std::string, std::string>& tracks,
                                     const VersionChooser& choose);

// Takes one piece of the text; returns false to stop the rendering.
using TextSink = std::function<bool(std::string_view piece)>;

// The forest as text: one line per node ("name version", " (active)",
// "  (*)" for a shared one), children under "├── "/"└── " connectors, a
// blank line between trees, and the legend of the shared mark at the end
// when one was written. Below `max_depth` (when above 0) a node's dependants
// are replaced by one "(+N dependent(s))" line. The text goes to `sink` in
// pieces of some tens of kilobytes.
void RenderTree(const DependencyForest& forest, int max_depth, const TextSink& sink);
// The same text as one string.
std::string RenderTree(const DependencyForest& forest, int max_depth);

}  // namespace orvo::dependency
