// The update planner behind `component update`: which version each
// component in scope moves to. Every component is first proposed the first
// version the server lists on its configured track (older or newer than the
// active one); then the dependencies those versions need and that are not
// installed are pulled in, and the proposals are reconciled with the graph
// of installed dependencies: a move that would break an installed dependant,
// or that the server calls incompatible, is held back, either by keeping the
// dependency where it is (a veto, reported) or by keeping the dependant
// where it is. A pulled-in component that cannot be placed is marked failed.
//
// Nothing here ends the command or writes a file: server failures leave a
// component where it is (a version list), skip pulling (a dependency list)
// or count as compatible (a compatibility question). Every walk goes in
// ascending byte order of names, every edge walk in the graph's edge order.
// One planner serves one run; it is not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "cli/component/deps.h"
#include "cli/component/output.h"
#include "config/components.h"
#include "config/config.h"
#include "dependency/graph.h"

namespace orvo::cli::component {

struct PlanEntry {
  std::string name;
  // The active version when planning started; empty for a component pulled
  // in as a new dependency (or with nothing active on its track).
  std::string installed_ver;
  // The version the plan moves to; equal to installed_ver means no move.
  std::string target_ver;
  int64_t file_size_b = 0;  // the listed package size; 0 when none was given
  bool failed = false;      // cannot be planned; never moves
  // installed_ver is recorded in components.json and its files are there
  // (a pointer in config.json alone may name a version that is not).
  bool active_installed = false;

  bool Moving() const { return !failed && !target_ver.empty() && target_ver != installed_ver; }
  bool NewlyPulled() const { return installed_ver.empty(); }
  // "new dependency" for a newly pulled entry, else empty.
  std::string Reason() const;
};

// A dependency kept at its active version because of a dependant.
struct VetoRecord {
  std::string dependency;
  std::string kept_version;
  std::string dependent;
  std::string spec;  // the dependant's declared range; empty when none is recorded
};

class UpdatePlanner {
 public:
  // `graph`: the installed graph of the channel (BuildInstalledGraph over
  // BuildActiveVersions); the planner adds the edges that new versions
  // declare. `cfg` must outlive the planner.
  UpdatePlanner(ComponentDeps& deps, const config::Config& cfg, std::string channel,
                dependency::Graph graph, const logging::OpLogger& log);

  // Proposals, then pulled-in dependencies, then reconciliation.
  void Plan(const std::vector<std::string>& scope);
  // One entry per name, in scope order: the server's first listed version
  // on the component's track (limit 1). Alone, this is the --force plan.
  void CreateProposalEntries(const std::vector<std::string>& scope);
  // Pulls in the dependencies of every moving entry, and theirs in turn.
  void ResolveComponentGraphForUpdates();
  // Holds moves back until every edge with a moving end is satisfied, for at
  // most (number of entries + 2) passes over the edges.
  void Reconcile();

  std::vector<std::string> SortedEntryNames() const;
  // The moving entries, in name order.
  std::vector<PlanEntry> AppliedPlan() const;
  // `applied` with each component after the components it depends on; in
  // the given order when the graph has a cycle.
  std::vector<PlanEntry> ApplyOrder(const std::vector<PlanEntry>& applied) const;
  // Entries that stay at their active version (not moving, not failed, with
  // an active version that is installed), in name order.
  std::vector<std::string> AlreadyActiveNames() const;

  // The table of what is up to date and what will move; empty when both
  // lists are empty. Server texts are escaped for one line.
  std::string StatusTable(const std::vector<std::string>& already_active,
                          const std::vector<PlanEntry>& moves) const;
  // "The following components will be updated:" with one line per move;
  // empty without moves.
  std::string PreviewText(const std::vector<PlanEntry>& moves) const;
  // The held-back moves and failures (each group sorted); empty when there
  // are none.
  std::string ReductionWarning() const;

  const std::map<std::string, PlanEntry>& Entries() const { return entries_; }
  const std::vector<VetoRecord>& Vetoes() const { return vetoes_; }
  const std::vector<std::string>& Failures() const { return failures_; }
  const dependency::Graph& Graph() const { return graph_; }

 private:
  void PullDepsFor(const std::string& name);
  // What is installed (recorded and present, config::PresentVersions), read
  // once for the plan; null when the registry cannot be read.
  const config::ComponentsConfig* Installed();
  // The component's active version in config.json, when it is installed;
  // empty otherwise.
  std::string InstalledActiveVersion(const std::string& name);
  // The entry stays at an active version that is not installed.
  static bool StaysUninstalled(const PlanEntry& e);
  bool ResolveViolatedEdge(const std::string& from, const std::string& to);
  bool EdgeSatisfied(const std::string& from, const std::string& to);
  bool InstalledAccepts(const std::string& from, const std::string& to,
                        const std::string& version) const;
  bool CompatTPX(const std::string& source, const std::string& source_version,
                 const std::string& dependency, const std::string& dependency_version);
  bool FailEdge(const std::string& from, const std::string& to);
  std::string FinalVersion(const std::string& name) const;

  bool IsMoving(const std::string& name) const;
  bool CanFallBack(const std::string& name) const;
  void DropDependent(const std::string& name);
  void VetoDependency(const std::string& dependency, const std::string& dependent);
  void MarkFailed(const std::string& name, std::string text);

  ComponentDeps& deps_;
  const client::Context ctx_;
  const config::Config& cfg_;
  const std::string channel_;
  dependency::Graph graph_;
  std::map<std::string, PlanEntry> entries_;
  logging::OpLogger log_;
  std::map<std::string, bool> compat_memo_;
  std::vector<VetoRecord> vetoes_;
  std::vector<std::string> failures_;
  std::optional<config::ComponentsConfig> installed_;
  bool installed_read_ = false;
};

// For each component the registry records: its active version in `channel`,
// else a recorded version of that channel (FindAnyInstalledVersion); a
// component with neither has no entry. An absent registry gives none.
std::map<std::string, std::string> BuildActiveVersions(const config::Config* cfg,
                                                       const config::ComponentsConfig* reg,
                                                       const std::string& channel);

// One {"name","version"} per name, in the given order, with the version
// config.json stores under the component's track (empty when none); always a
// list.
base::OJson BuildAlreadyActiveJSON(const config::Config* cfg, const std::string& channel,
                                   const std::vector<std::string>& names);

}  // namespace orvo::cli::component
