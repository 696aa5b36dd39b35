#include "dependency/tree.h"

#include <fmt/format.h>

namespace orvo::dependency {
namespace {

struct BuildState {
  const config::ComponentsConfig* registry;
  const std::map<std::string, std::string>& active_versions;
  const std::map<std::string, std::string>& tracks;
  std::map<std::string, std::string> installed;  // name -> shown version
  std::map<std::string, std::vector<std::string>> depended_on_by;
  std::map<std::string, int> seen;
};

std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

TreeNode BuildNode(const std::string& name, const std::string& version, BuildState& st) {
  TreeNode node;
  node.name = name;
  node.version = version;
  node.track = Lookup(st.tracks, name);
  auto active = st.active_versions.find(name);
  node.is_current = active != st.active_versions.end() && active->second == version;
  auto parents = st.depended_on_by.find(name);
  node.is_shared = parents != st.depended_on_by.end() && parents->second.size() > 1;
  if (++st.seen[name] > 1) return node;
  if (parents == st.depended_on_by.end()) return node;
  for (const std::string& dependant : parents->second) {
    auto shown = st.installed.find(dependant);
    if (shown == st.installed.end()) continue;
    node.dependents.push_back(BuildNode(dependant, shown->second, st));
  }
  return node;
}

void RenderNode(std::string& out, const TreeNode& node, const std::string& prefix, bool is_last,
                int depth, int max_depth, bool& has_shared) {
  const std::string connector = is_last ? "└── " : "├── ";
  const std::string child_prefix = prefix + (is_last ? "    " : "│   ");
  std::string line = prefix.empty()
                         ? fmt::format("{} {}", node.name, node.version)
                         : fmt::format("{}{}{} {}", prefix, connector, node.name, node.version);
  if (node.is_current) line += " (active)";
  if (node.is_shared) {
    line += "  (*)";
    has_shared = true;
  }
  out += line + "\n";
  if (max_depth <= 0 || depth < max_depth) {
    for (size_t i = 0; i < node.dependents.size(); ++i) {
      RenderNode(out, node.dependents[i], child_prefix, i + 1 == node.dependents.size(),
                 depth + 1, max_depth, has_shared);
    }
  } else if (!node.dependents.empty()) {
    out += fmt::format("{}(+{} dependent(s))\n", child_prefix, node.dependents.size());
  }
}

}  // namespace

std::vector<TreeNode> BuildDependencyTree(const config::ComponentsConfig* registry,
                                          const std::map<std::string, std::string>& active_versions,
                                          const std::map<std::string, std::string>& tracks,
                                          const VersionChooser& choose) {
  std::vector<TreeNode> roots;
  if (!registry) return roots;
  BuildState st{registry, active_versions, tracks, {}, {}, {}};

  // 1. The version shown for each component.
  for (const auto& [name, comp] : registry->installed_components) {
    if (!comp) continue;
    std::string active = Lookup(active_versions, name);
    if (!active.empty()) {
      st.installed[name] = active;
      continue;
    }
    for (const auto& [channel, ch] : comp->channels) {
      if (!ch) continue;
      std::vector<std::string> versions;
      for (const auto& [v, rec] : ch->versions) {
        if (rec) versions.push_back(v);
      }
      std::string track = Lookup(tracks, name);
      std::string chosen = versions.empty() ? "" : choose(versions, track.empty() ? "stable" : track);
      if (!chosen.empty()) st.installed[name] = chosen;
      break;  // only the first present channel counts
    }
  }

  // 2. Declared dependencies of the shown versions.
  std::map<std::string, bool> has_dependencies;
  for (const auto& [name, version] : st.installed) {
    const auto& comp = *registry->installed_components.at(name);
    for (const auto& [channel, ch] : comp.channels) {
      if (!ch) continue;
      auto rec = ch->versions.find(version);
      if (rec == ch->versions.end() || !rec->second) continue;
      has_dependencies[name] = !rec->second->dependencies.empty();
      for (const config::VersionDependency& dep : rec->second->dependencies) {
        st.depended_on_by[dep.name].push_back(name);
      }
      break;
    }
  }

  // 3. Roots: shown components that declare nothing, each tree built afresh.
  for (const auto& [name, version] : st.installed) {
    auto it = has_dependencies.find(name);
    if (it != has_dependencies.end() && it->second) continue;
    st.seen.clear();
    roots.push_back(BuildNode(name, version, st));
  }
  return roots;
}

std::string RenderTree(const std::vector<TreeNode>& roots, int max_depth) {
  std::string out;
  bool has_shared = false;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) out += "\n";
    RenderNode(out, roots[i], "", true, 0, max_depth, has_shared);
  }
  if (has_shared) out += "\n(*) = shared dependency (depends on multiple parents)";
  return out;
}

}  // namespace orvo::dependency
