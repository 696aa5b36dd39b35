// A directed graph of the dependencies that installed components declare on
// each other: an edge runs from a dependant to the component it depends on and
// carries the range the dependant declared. Every query answers in ascending
// byte order, so results never depend on the order tables are walked.
//
// A graph is a plain value: build it, then query it on one thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/components.h"
#include "errors/errors.h"

namespace orvo::dependency {

struct Edge {
  std::string from;  // the dependant
  std::string to;    // the dependency
  std::string spec;  // the range `from` declares for `to`; may be empty

  bool operator==(const Edge&) const = default;
};

// The names of a cycle, starting at one of its components and ending with
// that name repeated: a -> b -> c -> a is {a, b, c, a}.
class CycleError : public errors::Error {
 public:
  explicit CycleError(std::vector<std::string> cycle) : cycle(std::move(cycle)) {}
  // "dependency cycle detected: a → b → c → a"
  std::string Message() const override;
  const std::vector<std::string> cycle;
};

// The names joined by " → ".
std::string JoinArrow(const std::vector<std::string>& names);

class Graph {
 public:
  void AddNode(const std::string& name);
  // Adds both names as nodes; a second edge for the same pair replaces the
  // first (and so its range).
  void AddEdge(const std::string& from, const std::string& to, const std::string& spec);

  // The range `from` declares for `to`, or nothing when there is no edge.
  std::optional<std::string> DependencyVersionSpec(const std::string& from,
                                                   const std::string& to) const;
  std::vector<std::string> Nodes() const;
  std::vector<std::string> Dependencies(const std::string& name) const;
  std::vector<std::string> Dependents(const std::string& name) const;
  // Sources in Nodes() order, each source's edges in Dependencies() order.
  std::vector<Edge> Edges() const;

  // The first cycle a depth-first walk in name order meets, or nothing.
  std::optional<std::vector<std::string>> DetectCycle() const;
  // Every node, each after all the nodes it depends on; a CycleError when
  // the declarations form a cycle.
  Result<std::vector<std::string>> TopoOrder() const;
  // Every node reachable from `start` along edges in either direction,
  // `start` included; empty when `start` is not a node.
  std::set<std::string> ConnectedSubgraph(const std::string& start) const;

 private:
  std::set<std::string> nodes_;
  std::map<std::string, std::map<std::string, Edge>> deps_;
  std::map<std::string, std::set<std::string>> dependents_;
};

// The graph of the registry's components in `channel`, using for each
// component the dependencies recorded for the version `active_versions`
// names. Null records are skipped; a component without an active version,
// or whose version is not recorded in `channel`, has no outgoing edges; a
// dependency that is not installed is still a node.
Graph BuildInstalledGraph(const config::ComponentsConfig* components,
                          const std::map<std::string, std::string>& active_versions,
                          const std::string& channel);

}  // namespace orvo::dependency
