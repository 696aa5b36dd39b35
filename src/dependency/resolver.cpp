/*
 * Turns a component and version into an install plan by a depth-first walk over the dependencies
 * the client reports. ResolveRoot starts the walk, ResolveDependenciesOf and ResolveDependency
 * call each other level by level, and Plan turns the recorded order into steps once the walk has
 * succeeded. The walk shares resolved_, which holds one chosen version per name, order_, where a
 * name is added after its dependencies, and path_ with path_set_, the chain from the root to the
 * current name.
 */
#include "dependency/resolver.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "dependency/graph.h"
#include "fileops/context.h"
#include "logging/outside.h"

namespace orvo::dependency {
namespace {

bool InstalledInAnyChannel(const config::ComponentsConfig* installed, const std::string& name,
                           const std::string& version) {
  return installed && installed->HasVersionInAnyChannel(name, version);
}

class Resolver {
 public:
  Resolver(const client::Context& ctx, client::V2Client& client,
           const config::ComponentsConfig* installed)
      : ctx_(ctx), client_(client), installed_(installed) {}

  Err ResolveRoot(const std::string& name, const std::string& version) {
    // The root goes on the chain first, so a dependency that leads back to it is reported as a
    // cycle.
    PathEntry on_path(*this, name);
    InstallStep step{name, version, 0, InstalledInAnyChannel(installed_, name, version)};
    if (!step.already_installed) {
      auto info = client_.GetDownloadInfo(ctx_, "", "", name, version);
      // A failed lookup leaves the size at 0 and does not stop the resolution.
      if (info) step.size_bytes = info->file_size_bytes;
    }
    resolved_[name] = step;
    if (Err e = ResolveDependenciesOf(name, version, 1)) return e;
    order_.push_back(name);
    return nullptr;
  }

  InstallPlan Plan() const {
    InstallPlan plan;
    std::set<std::string> seen;
    for (const auto& name : order_) {
      if (!seen.insert(name).second) continue;
      auto it = resolved_.find(name);
      if (it == resolved_.end()) continue;
      plan.steps.push_back(it->second);
      // An installed component stays in the plan as a step but adds nothing to the total size.
      if (!it->second.already_installed) plan.total_size_bytes += it->second.size_bytes;
    }
    return plan;
  }

 private:
  // Keeps a name on the current chain for the lifetime of the object.
  class PathEntry {
   public:
    PathEntry(Resolver& r, std::string name) : r_(r) {
      r_.path_.push_back(name);
      r_.path_set_.insert(std::move(name));
    }
    ~PathEntry() {
      // Names on the chain are unique, as ResolveDependency refuses a repeat, so erasing by name
      // removes just this entry.
      r_.path_set_.erase(r_.path_.back());
      r_.path_.pop_back();
    }
    PathEntry(const PathEntry&) = delete;
    PathEntry& operator=(const PathEntry&) = delete;

   private:
    Resolver& r_;
  };

  std::string ChainTo(const std::string& name) const {
    std::vector<std::string> chain = path_;
    chain.push_back(name);
    return JoinArrow(chain);
  }

  Err ResolveDependenciesOf(const std::string& name, const std::string& version, int level) {
    auto deps = [&] {
      fileops::OptionalLookupScope optional;
      return client_.GetComponentDependencies(ctx_, "", "", name, version);
    }();
    // A component whose dependencies cannot be fetched is treated as having none.
    if (!deps) return nullptr;
    for (const auto& d : *deps) {
      if (Err e = ResolveDependency(d.package_name, name, version, level)) return e;
    }
    return nullptr;
  }

  Err ResolveDependency(const std::string& dep, const std::string& parent,
                        const std::string& parent_version, int level) {
    // The root's direct dependencies are level 1, so a chain may hold kMaxDepth names below the
    // root.
    if (level > kMaxDepth) {
      return errors::New(fmt::format("dependency resolution exceeded max depth ({}): {}", kMaxDepth,
                                     logging::Outside{ChainTo(dep)}));
    }
    // Must precede the resolved_ lookup: names on the chain are in resolved_ as well, so a cycle
    // would otherwise be taken for a shared dependency and only checked for compatibility.
    if (path_set_.contains(dep)) {
      return errors::New(
          fmt::format("dependency cycle detected: {}", logging::Outside{ChainTo(dep)}));
    }
    // The version chosen for the first parent stands. If a took c at 1.4.0 and b needs c too, the
    // client is asked whether b accepts 1.4.0; no other version is tried, and a failed call counts
    // as a conflict.
    if (auto it = resolved_.find(dep); it != resolved_.end()) {
      models::V2CompatibilityCheckRequest check;
      check.source_package = parent;
      check.source_version = parent_version;
      check.dep_package = dep;
      check.dep_version = it->second.version;
      auto answer = client_.CheckCompatibility(ctx_, check);
      if (answer && answer->compatible) return nullptr;
      std::string reason = answer && !answer->reason.empty()
                               ? answer->reason
                               : "versions required by different parents are incompatible";
      return errors::New(fmt::format("dependency conflict for {}: {}", logging::Outside{dep},
                                     logging::Outside{reason}));
    }
    PathEntry on_path(*this, dep);
    models::V2ResolveVersionRequest request;
    request.source_package = parent;
    request.source_version = parent_version;
    request.dep_package = dep;
    request.prefer = "latest";
    auto chosen = client_.ResolveCompatibleVersion(ctx_, request);
    if (!chosen) {
      return errors::WithCause(
          fmt::format("failed to resolve version for dependency {} (required by {}@{}): {}",
                      logging::Outside{dep}, logging::Outside{parent},
                      logging::Outside{parent_version}, chosen.error()->Message()),
          chosen.error());
    }
    const std::string& version = chosen->resolved_version;
    resolved_[dep] = InstallStep{dep, version, chosen->file_size_bytes,
                                 InstalledInAnyChannel(installed_, dep, version)};
    if (Err e = ResolveDependenciesOf(dep, version, level + 1)) return e;
    // Added only after its own dependencies, which puts them earlier in the plan; the root is
    // added last of all.
    order_.push_back(dep);
    return nullptr;
  }

  const client::Context& ctx_;
  client::V2Client& client_;
  const config::ComponentsConfig* installed_;
  std::map<std::string, InstallStep> resolved_;
  std::vector<std::string> order_;
  std::vector<std::string> path_;
  std::set<std::string> path_set_;
};

}  // namespace

Result<InstallPlan> ResolveDependencies(const client::Context& ctx, client::V2Client& client,
                                        const config::ComponentsConfig* installed,
                                        const std::string& name, const std::string& version) {
  Resolver r(ctx, client, installed);
  if (Err e = r.ResolveRoot(name, version)) return errors::Fail(e);
  return r.Plan();
}

}  // namespace orvo::dependency
