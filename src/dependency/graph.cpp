/*
 * Keeps a sorted node set and two indexes of the same edges, by dependant and by dependency, and
 * answers queries by walking them. AddEdge is the one place that writes both indexes. DetectCycle
 * and TopoOrder run the same kind of iterative walk over Frames, and TopoOrder relies on
 * DetectCycle having found nothing. BuildInstalledGraph fills a graph from the installed records.
 */
#include "dependency/graph.h"

#include <algorithm>

#include "base/strfmt.h"

namespace orvo::dependency {

std::string JoinArrow(const std::vector<std::string>& names) {
  return base::Join(names, " \u2192 ");
}

std::string CycleError::Message() const { return "dependency cycle detected: " + JoinArrow(cycle); }

void Graph::AddNode(const std::string& name) { nodes_.insert(name); }

void Graph::AddEdge(const std::string& from, const std::string& to, const std::string& spec) {
  AddNode(from);
  AddNode(to);
  deps_[from][to] = Edge{from, to, spec};
  dependents_[to].insert(from);
}

// An edge with an empty range yields an empty string, not nullopt, so callers can tell it from a
// missing edge.
std::optional<std::string> Graph::DependencyVersionSpec(const std::string& from,
                                                        const std::string& to) const {
  auto it = deps_.find(from);
  if (it == deps_.end()) return std::nullopt;
  auto e = it->second.find(to);
  if (e == it->second.end()) return std::nullopt;
  return e->second.spec;
}

std::vector<std::string> Graph::Nodes() const { return {nodes_.begin(), nodes_.end()}; }

std::vector<std::string> Graph::Dependencies(const std::string& name) const {
  std::vector<std::string> out;
  auto it = deps_.find(name);
  if (it == deps_.end()) return out;
  for (const auto& [to, edge] : it->second) out.push_back(to);
  return out;
}

std::vector<std::string> Graph::Dependents(const std::string& name) const {
  auto it = dependents_.find(name);
  if (it == dependents_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<Edge> Graph::Edges() const {
  std::vector<Edge> out;
  for (const auto& from : nodes_) {
    auto it = deps_.find(from);
    if (it == deps_.end()) continue;
    for (const auto& [to, edge] : it->second) out.push_back(edge);
  }
  return out;
}

// Both walks below are depth-first in name order; they keep their own stack
// of frames so that a long chain in a hand-edited registry cannot exhaust
// the call stack.
namespace {
// One node being walked: deps is a copy of its sorted dependencies and next the index of the first
// one not yet looked at.
struct Frame {
  std::string name;
  std::vector<std::string> deps;
  size_t next = 0;
};
}  // namespace

std::optional<std::vector<std::string>> Graph::DetectCycle() const {
  enum class Colour { kInProgress, kFinished };
  // A name absent from the map has not been reached yet; the kInProgress names are exactly those
  // on the stack.
  std::map<std::string, Colour> colour;
  std::vector<Frame> stack;  // the current search path
  for (const auto& root : nodes_) {
    if (colour.contains(root)) continue;
    colour[root] = Colour::kInProgress;
    stack.push_back({root, Dependencies(root)});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.deps.size()) {
        colour[top.name] = Colour::kFinished;
        stack.pop_back();
        continue;
      }
      // Copied, and next advanced, before the push below, which may reallocate the stack and leave
      // top dangling.
      std::string d = top.deps[top.next++];
      auto c = colour.find(d);
      if (c == colour.end()) {
        colour[d] = Colour::kInProgress;
        stack.push_back({d, Dependencies(d)});
      } else if (c->second == Colour::kInProgress) {
        // d is still on the path, so the cycle is the path from d onwards. For a -> b -> c -> b
        // the stack holds a, b, c and the result is {b, c, b}.
        auto first =
            std::find_if(stack.begin(), stack.end(), [&](const Frame& f) { return f.name == d; });
        std::vector<std::string> cycle;
        for (auto it = first; it != stack.end(); ++it) cycle.push_back(it->name);
        cycle.push_back(d);
        return cycle;
      }
    }
  }
  return std::nullopt;
}

Result<std::vector<std::string>> Graph::TopoOrder() const {
  if (auto cycle = DetectCycle()) {
    return errors::Fail(std::make_shared<CycleError>(std::move(*cycle)));
  }
  std::set<std::string> visited;
  std::vector<std::string> out;
  std::vector<Frame> stack;
  for (const auto& root : nodes_) {
    if (!visited.insert(root).second) continue;
    stack.push_back({root, Dependencies(root)});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.deps.size()) {
        out.push_back(top.name);
        stack.pop_back();
        continue;
      }
      std::string d = top.deps[top.next++];
      // With cycles ruled out, a name already visited here is finished and in out, so it can be
      // skipped and still precedes top.
      if (visited.insert(d).second) stack.push_back({d, Dependencies(d)});
    }
  }
  return out;
}

std::set<std::string> Graph::ConnectedSubgraph(const std::string& start) const {
  std::set<std::string> seen;
  if (!nodes_.contains(start)) return seen;
  std::vector<std::string> todo{start};
  while (!todo.empty()) {
    std::string n = std::move(todo.back());
    todo.pop_back();
    // A name can be queued several times before it is taken, and every edge can be followed back
    // through the other index; this check is what ends the walk.
    if (!seen.insert(n).second) continue;
    for (auto& d : Dependencies(n)) todo.push_back(std::move(d));
    for (auto& d : Dependents(n)) todo.push_back(std::move(d));
  }
  return seen;
}

Graph BuildInstalledGraph(const config::ComponentsConfig* components,
                          const std::map<std::string, std::string>& active_versions,
                          const std::string& channel) {
  Graph g;
  if (!components) return g;
  for (const auto& [name, component] : components->installed_components) {
    if (!component) continue;
    g.AddNode(name);
    auto active = active_versions.find(name);
    if (active == active_versions.end() || active->second.empty()) continue;
    const config::InstalledVersion* record = components->Find(name, channel, active->second);
    if (!record) continue;
    // A component that lists the same dependency twice keeps the range listed last, because
    // AddEdge replaces.
    for (const auto& dep : record->dependencies) g.AddEdge(name, dep.name, dep.version_spec);
  }
  return g;
}

}  // namespace orvo::dependency
