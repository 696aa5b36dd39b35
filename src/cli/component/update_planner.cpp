/*
 * Plans which components move to which version, as a table of entries keyed by name plus the
 * dependency graph it is given. CreateProposalEntries fills the table from the server's listing,
 * ResolveComponentGraphForUpdates adds the dependencies that the moves need, and Reconcile
 * withdraws moves until the graph's edges hold or its pass limit is reached. Plan runs these in
 * that order, and each step relies on the one before. The accessors then read the settled table:
 * AppliedPlan gives the moves, ApplyOrder sorts them by the graph, and the text builders render
 * them together with what was held back.
 */
#include "cli/component/update_planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/strfmt.h"
#include "cli/component/lookups.h"
#include "config/version_install.h"
#include "dependency/resolver.h"
#include "fileops/context.h"
#include "logging/outside.h"
#include "versioning/versioning.h"

namespace orvo::cli::component {

std::string PlanEntry::Reason() const { return NewlyPulled() ? "new dependency" : ""; }

UpdatePlanner::UpdatePlanner(ComponentDeps& deps, const config::Config& cfg, std::string channel,
                             dependency::Graph graph, const logging::OpLogger& log)
    : deps_(deps),
      ctx_(client::Context::Background()),
      cfg_(cfg),
      channel_(std::move(channel)),
      graph_(std::move(graph)),
      log_(log) {}

// The full, checked path. A forced run calls CreateProposalEntries alone, so it gets no pulled
// dependencies, no compatibility checks and no vetoes.
void UpdatePlanner::Plan(const std::vector<std::string>& scope) {
  CreateProposalEntries(scope);
  ResolveComponentGraphForUpdates();
  Reconcile();
}

void UpdatePlanner::CreateProposalEntries(const std::vector<std::string>& scope) {
  auto client = deps_.Client();
  for (const auto& name : scope) {
    PlanEntry e;
    e.name = name;
    e.installed_ver = GetActiveVersion(&cfg_, channel_, name);
    // The target starts at the installed version, so when the listing fails or comes back empty
    // the entry proposes no move. Setting the target back to this value is also how later steps
    // withdraw a move.
    e.target_ver = e.installed_ver;
    // True only when the configured version is also recorded as installed; config can name a
    // version that is no longer there.
    e.active_installed =
        !e.installed_ver.empty() && InstalledActiveVersion(name) == e.installed_ver;
    models::V2ListVersionsRequest req;
    req.package = name;
    req.tag = ResolveComponentTrack(&cfg_, channel_, name);
    // Only the first listed version is used as the proposal, so one is enough.
    req.limit = 1;
    auto list = client->ListVersions(ctx_, req);
    if (!list) {
      log_.Warn("failed to check for updates", {logging::String("component", name),
                                                logging::String("error", list.error()->Message())});
    } else if (!list->versions.empty()) {
      deps_.NoteListedVersions(name, list->versions);
      // Whatever the server lists first is the proposal, older or newer.
      e.target_ver = list->versions.front().version;
      e.file_size_b = list->versions.front().file_size_bytes;
    }
    entries_[name] = std::move(e);
  }
}

// Works in rounds, because PullDepsFor can add entries that have dependencies of their own. If app
// pulls in lib, the first round handles app and the second handles lib. Each name is handled once,
// so the loop ends even when components require each other.
void UpdatePlanner::ResolveComponentGraphForUpdates() {
  std::set<std::string> handled;
  while (true) {
    // The batch is gathered before any pull, since PullDepsFor writes to the table that is being
    // scanned.
    std::vector<std::string> batch;
    for (const auto& name : SortedEntryNames()) {
      if (entries_.at(name).Moving() && !handled.count(name)) batch.push_back(name);
    }
    if (batch.empty()) return;
    for (const auto& name : batch) handled.insert(name);
    for (const auto& name : batch) PullDepsFor(name);
  }
}

// Tells an entry whose configured version is not installed and which no move will install.
// PullDepsFor does not count such an entry as providing the dependency.
bool UpdatePlanner::StaysUninstalled(const PlanEntry& e) {
  return !e.Moving() && !e.failed && !e.installed_ver.empty() && !e.active_installed;
}

const config::ComponentsConfig* UpdatePlanner::Installed() {
  if (!installed_read_) {
    // Set before the load, so a failed read is not retried: every later call then returns null,
    // and InstalledActiveVersion reports nothing as installed.
    installed_read_ = true;
    config::ConfigManagerInterface& cm = deps_.ConfigManager();
    if (auto reg = cm.LoadComponentsConfig()) {
      installed_ = config::PresentVersions(cm, deps_.Layout(), std::move(*reg));
    }
  }
  return installed_ ? &*installed_ : nullptr;
}

// Returns the configured version only if it is recorded as installed on this channel. An empty
// string covers no active version, no readable record and a version that is not installed.
std::string UpdatePlanner::InstalledActiveVersion(const std::string& name) {
  std::string active = GetActiveVersion(&cfg_, channel_, name);
  const config::ComponentsConfig* reg = Installed();
  if (active.empty() || !reg || !reg->Find(name, channel_, active)) return "";
  return active;
}

void UpdatePlanner::MarkFailed(const std::string& name, std::string text) {
  entries_.at(name).failed = true;
  failures_.push_back(std::move(text));
}

void UpdatePlanner::PullDepsFor(const std::string& name) {
  const std::string target = entries_.at(name).target_ver;
  auto client = deps_.Client();
  auto declared = [&] {
    fileops::OptionalLookupScope optional;
    return client->GetComponentDependencies(ctx_, "", "", name, target);
  }();
  // A failed lookup does not fail the move: the entry keeps its target and nothing is pulled in
  // for it.
  if (!declared) return;
  std::vector<std::string> missing;
  for (const auto& d : *declared) {
    // The range recorded for the active version wins over the new one's.
    if (!graph_.DependencyVersionSpec(name, d.package_name)) {
      // The new edge lets Reconcile check the pair and ApplyOrder place it, so it has to be added
      // before Reconcile takes its copy of the edges.
      graph_.AddEdge(name, d.package_name, d.version_spec);
    }
    // A pointer in config.json to a version that is not installed (the
    // uninstall of a component's last version leaves it) is no version, nor
    // is an entry of the plan that stays at one.
    auto planned = entries_.find(d.package_name);
    const bool in_plan = planned != entries_.end() && !StaysUninstalled(planned->second);
    if (InstalledActiveVersion(d.package_name).empty() && !in_plan &&
        std::find(missing.begin(), missing.end(), d.package_name) == missing.end()) {
      missing.push_back(d.package_name);
    }
  }
  if (missing.empty()) return;

  // The resolver plans for the whole target, but only versions for the names in `missing` are
  // taken from its steps. Dependencies further down are found when the new entries get their own
  // round.
  auto plan = dependency::ResolveDependencies(ctx_, *client, Installed(), name, target);
  if (!plan) {
    MarkFailed(name, fmt::format("{} cannot be updated: {}", name, plan.error()->Message()));
    return;
  }
  std::map<std::string, std::string> resolved;
  for (const auto& step : plan->steps) resolved[step.component_name] = step.version;
  for (const auto& m : missing) {
    auto it = resolved.find(m);
    if (it != resolved.end() && !it->second.empty()) {
      // The empty installed version marks the entry as newly pulled, with nothing to fall back to.
      // The assignment also replaces an entry that was staying at an uninstalled version.
      entries_[m] = PlanEntry{.name = m, .installed_ver = "", .target_ver = it->second};
    } else {
      // The component that needs the dependency is marked, not the dependency. The loop goes on,
      // so each unresolved dependency gets its own failure line.
      MarkFailed(name, fmt::format("{} cannot be updated: required dependency {} could not be "
                                   "resolved",
                                   name, m));
    }
  }
}

// Repeats over the edges because withdrawing one move changes the version that other edges are
// judged against: an edge that passed earlier can fail once its dependency is put back.
void UpdatePlanner::Reconcile() {
  const auto edges = graph_.Edges();
  // Bounds the passes even if changes keep being reported; with 3 entries there are at most 5
  // passes.
  const size_t limit = entries_.size() + 2;
  for (size_t pass = 0; pass < limit; ++pass) {
    bool changed = false;
    for (const auto& edge : edges) {
      // An edge with neither end moving is left alone, so a mismatch that is already installed
      // does not affect the plan.
      if (!IsMoving(edge.from) && !IsMoving(edge.to)) continue;
      if (EdgeSatisfied(edge.from, edge.to)) continue;
      if (ResolveViolatedEdge(edge.from, edge.to)) changed = true;
    }
    if (!changed) return;
  }
}

bool UpdatePlanner::IsMoving(const std::string& name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.Moving();
}

// A newly pulled entry has no installed version to return to, so it can only stay in the plan or
// be marked failed.
bool UpdatePlanner::CanFallBack(const std::string& name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.Moving() && !it->second.installed_ver.empty();
}

// Puts the dependant back at its installed version. Unlike VetoDependency it records nothing, so
// ReductionWarning has no line for it.
void UpdatePlanner::DropDependent(const std::string& name) {
  auto& e = entries_.at(name);
  e.target_ver = e.installed_ver;
}

void UpdatePlanner::VetoDependency(const std::string& dependency, const std::string& dependent) {
  auto& e = entries_.at(dependency);
  e.target_ver = e.installed_ver;
  // The range is stored with the veto for the warning text; when the graph has none it stays empty
  // and the warning only names the dependant.
  vetoes_.push_back({.dependency = dependency,
                     .kept_version = e.installed_ver,
                     .dependent = dependent,
                     .spec = graph_.DependencyVersionSpec(dependent, dependency).value_or("")});
}

// The version a component will have if the plan is applied as it stands now. A name outside the
// plan counts at its configured active version.
std::string UpdatePlanner::FinalVersion(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return GetActiveVersion(&cfg_, channel_, name);
  return it->second.Moving() ? it->second.target_ver : it->second.installed_ver;
}

bool UpdatePlanner::EdgeSatisfied(const std::string& from, const std::string& to) {
  const std::string version = FinalVersion(to);
  // A dependant that moves is judged by the server (its new version is not
  // installed, so no recorded range speaks for it).
  if (IsMoving(from)) return CompatTPX(from, entries_.at(from).target_ver, to, version);
  return InstalledAccepts(from, to, version);
}

// Checks a dependant that stays where it is against the range held in the graph. A missing or
// empty range accepts every version.
bool UpdatePlanner::InstalledAccepts(const std::string& from, const std::string& to,
                                     const std::string& version) const {
  auto spec = graph_.DependencyVersionSpec(from, to);
  if (!spec || spec->empty()) return true;
  return versioning::VersionSatisfiesSpec(version, *spec);
}

bool UpdatePlanner::CompatTPX(const std::string& source, const std::string& source_version,
                              const std::string& dependency,
                              const std::string& dependency_version) {
  const std::string key =
      source + "@" + source_version + "->" + dependency + "@" + dependency_version;
  if (auto it = compat_memo_.find(key); it != compat_memo_.end()) return it->second;
  models::V2CompatibilityCheckRequest req;
  req.source_package = source;
  req.source_version = source_version;
  req.dep_package = dependency;
  req.dep_version = dependency_version;
  auto answer = deps_.Client()->CheckCompatibility(ctx_, req);
  // A server that cannot answer never holds an update back.
  const bool ok = !answer || answer->compatible;
  compat_memo_[key] = ok;
  return ok;
}

// Returns true when the plan changed, which makes Reconcile run another pass. Say app and lib both
// go from 1 to 2 and the server refuses app 2 with lib 2. If it accepts app 2 with lib 1, lib
// stays at 1; otherwise, if app's recorded range accepts lib 2, app stays at 1; otherwise both
// stay at 1.
bool UpdatePlanner::ResolveViolatedEdge(const std::string& from, const std::string& to) {
  const bool a = IsMoving(from);
  const bool b = IsMoving(to);
  if (a && b) {
    // The dependency is tried first: keeping it where it is keeps the
    // dependant's update when the server accepts that pair.
    if (CanFallBack(to) &&
        CompatTPX(from, entries_.at(from).target_ver, to, entries_.at(to).installed_ver)) {
      VetoDependency(to, from);
      return true;
    }
    // If the dependant goes back, its installed version applies again, so the recorded range
    // decides here and not the server.
    if (CanFallBack(from) && InstalledAccepts(from, to, entries_.at(to).target_ver)) {
      DropDependent(from);
      return true;
    }
    bool vetoed = false;
    if (CanFallBack(to)) {
      VetoDependency(to, from);
      vetoed = true;
    }
    if (CanFallBack(from)) {
      DropDependent(from);
      return true;
    }
    // Reached when the dependant is newly pulled and cannot go back. Withdrawing the dependency
    // alone still counts as a change, and the next pass judges the edge again.
    return vetoed || FailEdge(from, to);
  }
  if (a) {
    if (CanFallBack(from)) {
      DropDependent(from);
      return true;
    }
    return FailEdge(from, to);
  }
  // Only the dependency moves, and the range of the dependant that stays refuses its new version,
  // so the dependency is the one held back.
  if (b) {
    if (CanFallBack(to)) {
      VetoDependency(to, from);
      return true;
    }
    return FailEdge(from, to);
  }
  return false;
}

// Marks those ends of the edge that are moving and newly pulled. Returning false when there are
// none keeps Reconcile from counting an unchanged plan as progress.
bool UpdatePlanner::FailEdge(const std::string& from, const std::string& to) {
  bool marked = false;
  for (const auto* name : {&from, &to}) {
    auto it = entries_.find(*name);
    if (it == entries_.end() || !it->second.Moving() || !it->second.NewlyPulled()) continue;
    MarkFailed(*name, fmt::format("{} could not be placed at a compatible version", *name));
    marked = true;
  }
  return marked;
}

std::vector<std::string> UpdatePlanner::SortedEntryNames() const {
  std::vector<std::string> names;
  for (const auto& [name, e] : entries_) names.push_back(name);  // a std::map: already sorted
  return names;
}

std::vector<PlanEntry> UpdatePlanner::AppliedPlan() const {
  std::vector<PlanEntry> out;
  for (const auto& [name, e] : entries_) {
    if (e.Moving()) out.push_back(e);
  }
  return out;
}

std::vector<PlanEntry> UpdatePlanner::ApplyOrder(const std::vector<PlanEntry>& applied) const {
  auto order = graph_.TopoOrder();
  // Without a topological order the moves keep the order they came in, which for AppliedPlan is by
  // name.
  if (!order) return applied;
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < order->size(); ++i) position[(*order)[i]] = i;
  std::vector<PlanEntry> out = applied;
  // Names the graph does not hold keep their place after those it does.
  std::stable_sort(out.begin(), out.end(), [&](const PlanEntry& x, const PlanEntry& y) {
    auto px = position.find(x.name), py = position.find(y.name);
    // With an order of lib, app, lib gets 0, app gets 1 and an unknown name gets 2. Unknown names
    // therefore tie at the end, and the stable sort keeps their relative order.
    size_t ix = px == position.end() ? order->size() : px->second;
    size_t iy = py == position.end() ? order->size() : py->second;
    return ix < iy;
  });
  return out;
}

std::vector<std::string> UpdatePlanner::AlreadyActiveNames() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) {
    // Leaves out entries that failed and those whose configured version is not installed, so
    // neither is reported as already active.
    if (!e.Moving() && !e.failed && e.active_installed) out.push_back(name);
  }
  return out;
}

namespace {

// Takes its argument by value, so a const caller can pass a member and leave its order untouched.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

std::string UpdatePlanner::StatusTable(const std::vector<std::string>& already_active,
                                       const std::vector<PlanEntry>& moves) const {
  // Empty means there is nothing to show, and the caller then logs no table.
  if (already_active.empty() && moves.empty()) return "";
  using logging::Outside;
  std::string text =
      fmt::format("{:<20} {:<12} {:<12} {}\n", "COMPONENT", "ACTIVE", "LATEST", "STATUS");
  for (const auto& name : already_active) {
    const std::string active = entries_.count(name) ? entries_.at(name).installed_ver : "";
    text += fmt::format("{:<20} {:<12} {:<12} ✓ up to date\n", Outside{name}, Outside{active},
                        Outside{active});
  }
  for (const auto& m : moves) {
    text += fmt::format("{:<20} {:<12} {:<12} update available\n", Outside{m.name},
                        Outside{m.installed_ver.empty() ? "(new)" : m.installed_ver},
                        Outside{m.target_ver});
  }
  return text;
}

std::string UpdatePlanner::PreviewText(const std::vector<PlanEntry>& moves) const {
  if (moves.empty()) return "";
  std::string text = "The following components will be updated:\n";
  for (const auto& m : moves) {
    if (m.installed_ver.empty()) {
      text += fmt::format("  {:<16} (new)  →  {}   (new dependency)\n", logging::Outside{m.name},
                          logging::Outside{m.target_ver});
    } else {
      text += fmt::format("  {:<16} {}  →  {}\n", logging::Outside{m.name},
                          logging::Outside{m.installed_ver}, logging::Outside{m.target_ver});
    }
  }
  return text;
}

std::string UpdatePlanner::ReductionWarning() const {
  if (vetoes_.empty() && failures_.empty()) return "";
  std::string text =
      "⚠ Warning: some updates were held back to keep installed components working:\n";
  // Vetoes and failures are sorted as two separate groups, vetoes first, so the text does not
  // depend on the order in which Reconcile met the edges.
  std::vector<std::string> veto_lines;
  for (const auto& v : vetoes_) {
    const logging::Outside dependency{v.dependency}, kept{v.kept_version}, dependent{v.dependent};
    veto_lines.push_back(
        v.spec.empty()
            ? fmt::format("  {} kept at {} — required by {}", dependency, kept, dependent)
            : fmt::format("  {} kept at {} — {} requires {} {}", dependency, kept, dependent,
                          dependency, logging::Outside{v.spec}));
  }
  for (const auto& line : Sorted(std::move(veto_lines))) text += line + "\n";
  for (const auto& f : Sorted(failures_)) text += fmt::format("  {}\n", logging::Outside{f});
  return text;
}

// Picks one version per installed component for building the graph. The configured active version
// wins; without one, an installed version found for the channel is used. A component with neither
// is left out, and a null registry gives an empty map.
std::map<std::string, std::string> BuildActiveVersions(const config::Config* cfg,
                                                       const config::ComponentsConfig* reg,
                                                       const std::string& channel) {
  std::map<std::string, std::string> out;
  if (!reg) return out;
  for (const auto& [name, rec] : reg->installed_components) {
    if (!rec) continue;
    std::string v = GetActiveVersion(cfg, channel, name);
    if (v.empty()) v = FindAnyInstalledVersion(cfg, reg, name, channel);
    if (!v.empty()) out[name] = v;
  }
  return out;
}

base::OJson BuildAlreadyActiveJSON(const config::Config* cfg, const std::string& channel,
                                   const std::vector<std::string>& names) {
  base::OJson list = base::OJson::array();
  for (const auto& name : names) {
    list.push_back(base::OJson{{"name", name}, {"version", GetActiveVersion(cfg, channel, name)}});
  }
  return list;
}

}  // namespace orvo::cli::component
