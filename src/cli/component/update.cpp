#include "cli/component/update.h"

#include <fmt/format.h>

#include <optional>

#include "base/strfmt.h"
#include "cli/component/confirm.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/update_planner.h"
#include "dependency/graph.h"
#include "fileops/interrupt.h"
#include "logging/outside.h"
#include "models/response.h"

namespace orvo::cli::component {
namespace {

// A move that did not happen, as the result reports it.
struct FailedMove {
  std::string name, from_version, to_version, error;

  base::OJson ToJson() const {
    return base::OJson{{"name", name},
                       {"from_version", from_version},
                       {"to_version", to_version},
                       {"error", error}};
  }
};

models::UpdatePlanItem Item(const PlanEntry& e) {
  return {.name = e.name,
          .from_version = e.installed_ver,
          .to_version = e.target_ver,
          .file_size_bytes = e.file_size_b,
          .reason = e.Reason()};
}

// The update result: status, then updated (null when `updated` is
// absent), already_active, and the failed moves when there are any. With
// failures the status is "error" with exit code 1: the moves listed under
// updated were made, the others were not.
base::OJson UpdateResponse(const std::optional<std::vector<models::UpdatePlanItem>>& updated,
                           base::OJson already_active, const std::vector<FailedMove>& failed) {
  models::BaseResponse base;
  base.status = "success";
  if (!failed.empty()) {
    base.status = "error";
    base.error_code = kExitFailure;
    base.error_message = fmt::format("failed to update {} component(s)", failed.size());
  }
  base::OJson j = base.ToJson();
  if (updated) {
    base::OJson list = base::OJson::array();
    for (const auto& u : *updated) list.push_back(u.ToJson());
    j["updated"] = std::move(list);
  } else {
    j["updated"] = nullptr;
  }
  j["already_active"] = std::move(already_active);
  if (!failed.empty()) {
    base::OJson list = base::OJson::array();
    for (const auto& f : failed) list.push_back(f.ToJson());
    j["failed"] = std::move(list);
  }
  return j;
}

bool AnyVersionInstalled(const config::ComponentsConfig& reg, const std::string& name) {
  bool any = false;
  reg.ForEachVersion(name, [&](const std::string&, const std::string&, const std::string&,
                               const config::InstalledVersion*) { any = true; });
  return any;
}

bool HasComponents(const config::ComponentsConfig& reg) {
  for (const auto& [name, rec] : reg.installed_components) {
    if (rec) return true;
  }
  return false;
}

// Human output shows names and versions from state files and the server
// escaped; JSON output escapes them as JSON does.

}  // namespace

Err RunUpdate(ComponentDeps& deps, const std::vector<std::string>& args, bool auto_yes,
              bool force, const ApplyMoveFunc& apply_move) {
  logging::OpLogger log("update");
  log.Debug("Updating components", {logging::Bool("force", force)});
  const auto ctx = fileops::Context::Background();

  auto state = LoadStateOrReport(deps.ConfigManager());
  if (!state) return state.error();
  const auto& [cfg, reg] = *state;
  const std::string& channel = cfg.default_channel;

  const std::string target = args.empty() ? "" : args[0];
  if (!target.empty()) {
    if (Err e = deps.Catalog().Validate(ctx, target)) return e;
    if (!AnyVersionInstalled(reg, target)) {
      return OutputError(fmt::format("{} is not installed", logging::Outside{target}),
                         kExitFailure);
    }
  }
  if (!HasComponents(reg)) return PrintResult("No components installed.");

  auto graph =
      dependency::BuildInstalledGraph(&reg, BuildActiveVersions(&cfg, &reg, channel), channel);
  if (auto cycle = graph.DetectCycle()) {
    std::vector<std::string> names;
    for (const auto& n : *cycle) names.push_back(logging::Shown(logging::Outside{n}));
    return OutputError("cannot plan update: installed components form a dependency cycle: " +
                           dependency::JoinArrow(names),
                       kExitFailure);
  }
  std::vector<std::string> scope;
  if (!target.empty()) {
    auto part = graph.ConnectedSubgraph(target);
    scope.assign(part.begin(), part.end());
    if (scope.empty()) scope.push_back(target);
  } else {
    scope = graph.Nodes();
  }
  scope = SortedNames(std::move(scope));

  UpdatePlanner planner(deps, cfg, channel, std::move(graph), log);
  if (force) {
    planner.CreateProposalEntries(scope);
  } else {
    planner.Plan(scope);
  }
  const auto moves = planner.AppliedPlan();
  const auto already = planner.AlreadyActiveNames();
  const bool human = !JSONMode();

  if (target.empty() && human) {
    if (auto table = planner.StatusTable(already, moves); !table.empty()) log.Info(table);
  }
  const std::string warning = planner.ReductionWarning();

  if (moves.empty()) {
    if (human && !warning.empty()) log.Warn(warning);
    if (!human) {
      return PrintResult(UpdateResponse(std::vector<models::UpdatePlanItem>{},
                                        BuildAlreadyActiveJSON(&cfg, channel, already), {}));
    }
    if (!planner.Vetoes().empty() || !planner.Failures().empty()) {
      return PrintResult("No components updated.");
    }
    if (!already.empty()) return PrintResult("✓ All components are up to date");
    return PrintResult("No components installed.");
  }

  if (human) {
    log.Info(planner.PreviewText(moves));
    if (!warning.empty()) log.Warn(warning);
  }
  models::UpdatePlan plan{.action = "update", .items = {}};
  for (const auto& m : moves) plan.items.push_back(Item(m));
  ConfirmOutcome consent = Confirm(deps,
                                   {.prompt = "Proceed with update?",
                                    .plan = plan.ToJson(),
                                    .alternatives = {},
                                    .cancel_message = "Update cancelled.",
                                    .cancel_as_result = true},
                                   auto_yes);
  if (!consent.proceed) return consent.result;

  std::vector<models::UpdatePlanItem> updated;
  std::vector<FailedMove> failed;
  // A signal ends the move in progress through its failure path, and no
  // further move starts.
  fileops::InterruptScope interruptible;
  for (const auto& m : planner.ApplyOrder(moves)) {
    if (fileops::InterruptSignal() != 0) break;
    // Recorded before this run: the exact install then reports the version
    // as already installed and leaves the active version alone.
    const bool was_recorded = IsVersionInstalled(&reg, m.name, channel, m.target_ver);
    MoveOutcome outcome = apply_move(cfg, channel, m.name, m.target_ver, force);
    if (outcome.result) {
      const std::string error =
          outcome.failure.empty() ? errors::Text(outcome.result) : outcome.failure;
      log.Warn("failed to update component", {logging::String("component", m.name),
                                              logging::String("error", outcome.result->Message())});
      log.Info(fmt::format("✗ {} {} → {}: {}", logging::Outside{m.name},
                           logging::Outside{m.installed_ver}, logging::Outside{m.target_ver},
                           logging::Outside{error}));
      failed.push_back({m.name, m.installed_ver, m.target_ver, error});
      continue;
    }
    if (was_recorded) {
      // Made active here, as `component use` does; a component pulled in as
      // a new dependency is activated the same way.
      if (Err e = deps.ConfigManager().SetComponentVersion(m.name, channel, m.target_ver)) {
        log.Warn("failed to set active version", {logging::String("component", m.name),
                                                  logging::String("error", e->Message())});
      }
    }
    updated.push_back(Item(m));
    if (!m.installed_ver.empty()) {
      log.Info(fmt::format("✓ {} updated {} → {} (now active)", logging::Outside{m.name},
                           logging::Outside{m.installed_ver}, logging::Outside{m.target_ver}));
      if (m.name == target) {
        const logging::Outside n{m.name}, v{m.installed_ver};
        log.Info(fmt::format("Note: {} {} is still installed. To roll back:\n  orvo component use "
                             "{} {}\n  orvo component prune {}  (to reclaim disk space)",
                             n, v, n, v, n));
      }
    } else {
      log.Info(fmt::format("✓ {} {} installed (new dependency)", logging::Outside{m.name},
                           logging::Outside{m.target_ver}));
    }
  }

  Err printed;
  if (!human) {
    std::optional<std::vector<models::UpdatePlanItem>> list;
    if (!updated.empty()) list = updated;
    printed = PrintResult(UpdateResponse(list, BuildAlreadyActiveJSON(&cfg, channel, already),
                                         failed));
  } else if (failed.empty()) {
    printed = PrintResult(fmt::format("\n✓ {} component(s) updated", updated.size()));
  } else {
    printed = PrintResult(
        fmt::format("\n✓ {} component(s) updated, {} skipped", updated.size(), failed.size()));
  }
  if (!failed.empty()) return errors::NewCommandError(kExitFailure);
  return printed;
}

}  // namespace orvo::cli::component
