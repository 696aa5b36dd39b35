#include "dependency/tree.h"

#include <fmt/format.h>

#include <iterator>

#include "logging/outside.h"

namespace orvo::dependency {
namespace {

struct BuildState {
  const config::ComponentsConfig* registry;
  const std::map<std::string, std::string>& active_versions;
  const std::map<std::string, std::string>& tracks;
  std::map<std::string, std::string> installed;  // name -> shown version
  std::map<std::string, std::vector<std::string>> depended_on_by;
  std::map<std::string, int> seen;
  DependencyForest forest;
};

std::string Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// Appends the node of one place of a component; returns its position and
// the names of its dependants to expand, or null when the component was
// already expanded in this root's tree (or nobody depends on it).
std::pair<size_t, const std::vector<std::string>*> AddNode(const std::string& name,
                                                           const std::string& version,
                                                           BuildState& st) {
  TreeNode node;
  node.name = name;
  node.version = version;
  node.track = Lookup(st.tracks, name);
  auto active = st.active_versions.find(name);
  node.is_current = active != st.active_versions.end() && active->second == version;
  auto parents = st.depended_on_by.find(name);
  node.is_shared = parents != st.depended_on_by.end() && parents->second.size() > 1;
  st.forest.nodes.push_back(std::move(node));
  const size_t at = st.forest.nodes.size() - 1;
  if (++st.seen[name] > 1 || parents == st.depended_on_by.end()) return {at, nullptr};
  return {at, &parents->second};
}

// One root's tree, depth first, with a stack of the nodes whose dependants
// are still being added.
size_t BuildTree(const std::string& name, const std::string& version, BuildState& st) {
  struct Expanding {
    size_t node;
    const std::vector<std::string>* dependants;
    size_t next;
  };
  auto [root, root_dependants] = AddNode(name, version, st);
  std::vector<Expanding> stack;
  if (root_dependants) stack.push_back({root, root_dependants, 0});
  while (!stack.empty()) {
    Expanding& top = stack.back();
    if (top.next == top.dependants->size()) {
      stack.pop_back();
      continue;
    }
    const std::string& dependant = (*top.dependants)[top.next++];
    auto shown = st.installed.find(dependant);
    if (shown == st.installed.end()) continue;
    const size_t parent = top.node;
    auto [child, grandchildren] = AddNode(dependant, shown->second, st);  // `top` may move
    st.forest.nodes[parent].dependents.push_back(child);
    if (grandchildren) stack.push_back({child, grandchildren, 0});
  }
  return root;
}

// Gathers the text and hands it on in pieces.
class PieceWriter {
 public:
  explicit PieceWriter(const TextSink& sink) : sink_(sink) {}
  std::string& Text() { return text_; }
  // False once the sink wants no more.
  bool Flush(bool last) {
    if (stopped_) return false;
    if (!last && text_.size() < kPieceSize) return true;
    if (!text_.empty() && !sink_(text_)) stopped_ = true;
    text_.clear();
    return !stopped_;
  }

 private:
  static constexpr size_t kPieceSize = 64 * 1024;
  const TextSink& sink_;
  std::string text_;
  bool stopped_ = false;
};

// Writes one node's line, below `prefix` (empty for a root).
void WriteLine(std::string& out, const TreeNode& node, const std::string& prefix, bool is_last,
               bool& has_shared) {
  if (!prefix.empty()) {
    out += prefix;
    out += is_last ? "└── " : "├── ";
  }
  // Names and versions come from state files a user may edit by hand.
  fmt::format_to(std::back_inserter(out), "{} {}", logging::Outside{node.name},
                 logging::Outside{node.version});
  if (node.is_current) out += " (active)";
  if (node.is_shared) {
    out += "  (*)";
    has_shared = true;
  }
  out += '\n';
}

// One tree, depth first: `prefix` grows by four characters per level and is
// cut back when a level is done, so the walk keeps one prefix and a stack
// of positions among siblings.
bool RenderOne(PieceWriter& w, const DependencyForest& f, size_t root, int max_depth,
               bool& has_shared) {
  struct Level {
    size_t node;
    size_t next;           // the next dependant to write
    size_t prefix_length;  // of the dependants' prefix
  };
  std::string prefix;
  std::vector<Level> stack;
  // Writes a node and opens its level, or writes the count of what lies
  // beyond the depth limit.
  auto visit = [&](size_t node, bool is_last, int depth) {
    const TreeNode& n = f.nodes[node];
    WriteLine(w.Text(), n, prefix, is_last, has_shared);
    prefix += is_last ? "    " : "│   ";
    if (max_depth <= 0 || depth < max_depth) {
      stack.push_back({node, 0, prefix.size()});
    } else if (!n.dependents.empty()) {
      w.Text() += fmt::format("{}(+{} dependent(s))\n", prefix, n.dependents.size());
    }
  };
  visit(root, true, 0);
  while (!stack.empty()) {
    if (!w.Flush(false)) return false;
    Level& top = stack.back();
    const auto& dependents = f.nodes[top.node].dependents;
    if (top.next == dependents.size()) {
      stack.pop_back();
      continue;
    }
    prefix.resize(top.prefix_length);
    const size_t child = dependents[top.next++];
    const bool is_last = top.next == dependents.size();
    visit(child, is_last, static_cast<int>(stack.size()));  // `top` may move
  }
  return true;
}

}  // namespace

DependencyForest BuildDependencyTree(const config::ComponentsConfig* registry,
                                     const std::map<std::string, std::string>& active_versions,
                                     const std::map<std::string, std::string>& tracks,
                                     const VersionChooser& choose) {
  if (!registry) return {};
  BuildState st{registry, active_versions, tracks, {}, {}, {}, {}};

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
      std::string chosen =
          versions.empty() ? "" : choose(versions, track.empty() ? "stable" : track);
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
      for (const models::Dependency& dep : rec->second->dependencies) {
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
    st.forest.roots.push_back(BuildTree(name, version, st));
  }
  return std::move(st.forest);
}

void RenderTree(const DependencyForest& forest, int max_depth, const TextSink& sink) {
  PieceWriter w(sink);
  bool has_shared = false;
  for (size_t i = 0; i < forest.roots.size(); ++i) {
    if (i > 0) w.Text() += "\n";
    if (!RenderOne(w, forest, forest.roots[i], max_depth, has_shared)) return;
  }
  if (has_shared) w.Text() += "\n(*) = shared dependency (depends on multiple parents)";
  w.Flush(true);
}

std::string RenderTree(const DependencyForest& forest, int max_depth) {
  std::string out;
  RenderTree(forest, max_depth, [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

}  // namespace orvo::dependency
