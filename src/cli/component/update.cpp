#include "cli/component/update.h"

#include <fmt/format.h>

#include <optional>

#include "base/json_record.h"
#include "base/strfmt.h"
#include "cli/component/confirm.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "cli/component/update_planner.h"
#include "dependency/graph.h"
#include "fileops/interrupt.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/response.h"

namespace orvo::cli::component {
namespace {

// A move that did not happen, as the result reports it.
struct FailedMove {
  std::string name, from_version, to_version, error;

  base::OJson ToJson() const;
};

constexpr auto kFailedMoveJson = base::JsonRecord<FailedMove>("FailedMove")
                                     .Field("name", &FailedMove::name)
                                     .Field("from_version", &FailedMove::from_version)
                                     .Field("to_version", &FailedMove::to_version)
                                     .Field("error", &FailedMove::error);

base::OJson FailedMove::ToJson() const { return kFailedMoveJson.Write(*this); }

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
struct UpdateResult {
  // Not written: what the human text says when nothing was to move.
  enum class Unmoved { kNotApplicable, kHeldBack, kUpToDate, kNothingInstalled };
  Unmoved unmoved = Unmoved::kNotApplicable;
  std::optional<std::vector<models::UpdatePlanItem>> updated;
  base::OJson already_active = base::OJson::array();
  std::vector<FailedMove> failed;

  // Written by hand: the status and error follow from the failures.
  base::OJson ToJson() const {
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
    j["already_active"] = already_active;
    if (!failed.empty()) {
      base::OJson list = base::OJson::array();
      for (const auto& f : failed) list.push_back(f.ToJson());
      j["failed"] = std::move(list);
    }
    return j;
  }
};

std::string RenderUpdate(const UpdateResult& result) {
  switch (result.unmoved) {
    case UpdateResult::Unmoved::kHeldBack:
      return "No components updated.";
    case UpdateResult::Unmoved::kUpToDate:
      return "✓ All components are up to date";
    case UpdateResult::Unmoved::kNothingInstalled:
      return "No components installed.";
    case UpdateResult::Unmoved::kNotApplicable:
      break;
  }
  const size_t updated = result.updated ? result.updated->size() : 0;
  if (result.failed.empty()) return fmt::format("\n✓ {} component(s) updated", updated);
  return fmt::format("\n✓ {} component(s) updated, {} skipped", updated, result.failed.size());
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

// The installed graph of the channel; a cycle is printed as the error.
Result<dependency::Graph> InstalledGraphOrReport(const config::Config& cfg,
                                                 const config::ComponentsConfig& reg,
                                                 const std::string& channel) {
  auto graph =
      dependency::BuildInstalledGraph(&reg, BuildActiveVersions(&cfg, &reg, channel), channel);
  if (auto cycle = graph.DetectCycle()) {
    return errors::Fail(FailCommand(
        kExitFailure, fmt::format("cannot plan update: installed components form a dependency "
                                  "cycle: {}",
                                  logging::Outside{dependency::JoinArrow(*cycle)})));
  }
  return graph;
}

// What is planned: the target with its connected part of the graph, or
// every node; in name order.
std::vector<std::string> UpdateScope(const dependency::Graph& graph, const std::string& target) {
  std::vector<std::string> scope;
  if (!target.empty()) {
    auto part = graph.ConnectedSubgraph(target);
    scope.assign(part.begin(), part.end());
    if (scope.empty()) scope.push_back(target);
  } else {
    scope = graph.Nodes();
  }
  return SortedNames(std::move(scope));
}

// Human mode: the status table (for a run over everything), the moves and
// what was held back, before the question.
void ShowUpdatePlan(const logging::OpLogger& log, const UpdatePlanner& planner, bool whole_graph,
                    const std::vector<PlanEntry>& moves) {
  if (JSONMode()) return;
  if (whole_graph) {
    auto table = planner.StatusTable(planner.AlreadyActiveNames(), moves);
    if (!table.empty()) log.Info(table);
  }
  if (!moves.empty()) log.Info(planner.PreviewText(moves));
  if (auto warning = planner.ReductionWarning(); !warning.empty()) log.Warn(warning);
}

UpdateResult::Unmoved WhyNothingMoves(const UpdatePlanner& planner) {
  if (!planner.Vetoes().empty() || !planner.Failures().empty()) {
    return UpdateResult::Unmoved::kHeldBack;
  }
  if (!planner.AlreadyActiveNames().empty()) return UpdateResult::Unmoved::kUpToDate;
  return UpdateResult::Unmoved::kNothingInstalled;
}

// One run of the planned moves.
struct MoveRun {
  ComponentDeps& deps;
  const logging::OpLogger& log;
  const config::Config& cfg;
  const config::ComponentsConfig& reg;
  const std::string& channel;
  const std::string& target;
  bool force;
  const ApplyMoveFunc& apply_move;
};

void ReportMoved(const MoveRun& run, const PlanEntry& m) {
  const logging::OpLogger& log = run.log;
  if (m.installed_ver.empty()) {
    log.Info(fmt::format("✓ {} {} installed (new dependency)", logging::Outside{m.name},
                         logging::Outside{m.target_ver}));
    return;
  }
  log.Info(fmt::format("✓ {} updated {} → {} (now active)", logging::Outside{m.name},
                       logging::Outside{m.installed_ver}, logging::Outside{m.target_ver}));
  if (m.name == run.target) {
    const logging::Outside n{m.name}, v{m.installed_ver};
    log.Info(
        fmt::format("Note: {} {} is still installed. To roll back:\n  orvo component use "
                    "{} {}\n  orvo component prune {}  (to reclaim disk space)",
                    n, v, n, v, n));
  }
}

// Applies the moves in order, each through the exact install, into
// `result`. A signal ends the move in progress through its failure path,
// and no further move starts.
void ApplyMoves(const MoveRun& run, const std::vector<PlanEntry>& ordered, UpdateResult& result) {
  std::vector<models::UpdatePlanItem> updated;
  for (const auto& m : ordered) {
    if (fileops::InterruptSignal() != 0) break;
    // Recorded before this run: the exact install then reports the version
    // as already installed and leaves the active version alone.
    const bool was_recorded = IsVersionInstalled(&run.reg, m.name, run.channel, m.target_ver);
    MoveOutcome outcome = run.apply_move(run.cfg, run.channel, m.name, m.target_ver, run.force);
    if (outcome.result) {
      const std::string error =
          outcome.failure.empty() ? errors::Text(outcome.result) : outcome.failure;
      run.log.Warn("failed to update component",
                   {logging::String("component", m.name),
                    logging::String("error", outcome.result->Message())});
      run.log.Info(fmt::format("✗ {} {} → {}: {}", logging::Outside{m.name},
                               logging::Outside{m.installed_ver}, logging::Outside{m.target_ver},
                               logging::Outside{error}));
      result.failed.push_back({m.name, m.installed_ver, m.target_ver, error});
      continue;
    }
    if (was_recorded) {
      // Made active here, as `component use` does; a component pulled in as
      // a new dependency is activated the same way.
      if (Err e = run.deps.ConfigManager().SetComponentVersion(m.name, run.channel, m.target_ver)) {
        run.log.Warn("failed to set active version", {logging::String("component", m.name),
                                                      logging::String("error", e->Message())});
      }
    }
    updated.push_back(Item(m));
    ReportMoved(run, m);
  }
  if (!updated.empty()) result.updated = std::move(updated);
}

// Asks, then applies the moves and prints the result; exit status 1 when
// any move failed.
Err ConfirmAndApply(const MoveRun& run, const UpdatePlanner& planner,
                    const std::vector<PlanEntry>& moves, bool auto_yes, UpdateResult result) {
  models::UpdatePlan plan{.action = "update", .items = {}};
  for (const auto& m : moves) plan.items.push_back(Item(m));
  ConfirmOutcome consent = Confirm(run.deps,
                                   {.prompt = "Proceed with update?",
                                    .plan = plan.ToJson(),
                                    .alternatives = {},
                                    .cancel_message = "Update cancelled.",
                                    .cancel_as_result = true},
                                   auto_yes);
  if (!consent.proceed) return consent.result;

  // The result is printed inside the scope too: a signal meanwhile is the
  // run's interrupt, not the end of the process.
  fileops::InterruptScope interruptible;
  ApplyMoves(run, planner.ApplyOrder(moves), result);
  // Every move has had its install: what they recorded stands, and the run
  // reports it.
  if (fileops::InterruptSignal() == 0) fileops::CommitWork();
  Err printed = logging::OutputRecord(result, RenderUpdate);
  if (!result.failed.empty()) return errors::NewCommandError(kExitFailure);
  return printed;
}

}  // namespace

Err RunUpdate(ComponentDeps& deps, const std::vector<std::string>& args, bool auto_yes, bool force,
              const ApplyMoveFunc& apply_move) {
  logging::OpLogger log("update");
  log.Debug("Updating components", {logging::Bool("force", force)});
  auto state = LoadStateOrReport(deps.ConfigManager());
  if (!state) return state.error();
  const auto& [cfg, reg] = *state;
  const std::string& channel = cfg.default_channel;

  const std::string target = args.empty() ? "" : args[0];
  if (!target.empty()) {
    if (Err e = deps.Catalog().Validate(fileops::Context::Background(), target)) return e;
    if (!AnyVersionInstalled(reg, target)) {
      return FailCommand(kExitFailure,
                         fmt::format("{} is not installed", logging::Outside{target}));
    }
  }
  if (!HasComponents(reg)) return PrintResult("No components installed.");
  auto graph = InstalledGraphOrReport(cfg, reg, channel);
  if (!graph) return graph.error();
  const std::vector<std::string> scope = UpdateScope(*graph, target);

  UpdatePlanner planner(deps, cfg, channel, std::move(*graph), log);
  if (force) {
    planner.CreateProposalEntries(scope);
  } else {
    planner.Plan(scope);
  }
  const auto moves = planner.AppliedPlan();
  ShowUpdatePlan(log, planner, target.empty(), moves);
  UpdateResult result;
  result.already_active = BuildAlreadyActiveJSON(&cfg, channel, planner.AlreadyActiveNames());
  if (moves.empty()) {
    result.unmoved = WhyNothingMoves(planner);
    result.updated = std::vector<models::UpdatePlanItem>{};
    return logging::OutputRecord(result, RenderUpdate);
  }
  return ConfirmAndApply({deps, log, cfg, reg, channel, target, force, apply_move}, planner, moves,
                         auto_yes, std::move(result));
}

// ---- the command ----

namespace {

struct UpdateFlags {
  bool yes = false;    // -y, --yes
  bool force = false;  // --force
};

void BindUpdate(framework::Command& cmd, UpdateFlags& flags) {
  AddYesFlag(cmd, &flags.yes);
  cmd.Flags().BoolVar(&flags.force, "force", false,
                      "Move every targeted component to the tip of its track, bypassing "
                      "compatibility checks");
}

Err RunUpdateCommand(framework::Command&, const framework::Args& args, const UpdateFlags& flags) {
  ComponentDeps& deps = GroupDeps();
  return UnderInstallLock(deps, [&] {
    return RunUpdate(deps, args, flags.yes, flags.force,
                     [&deps](const config::Config& cfg, const std::string& channel,
                             const std::string& name, const std::string& version, bool forced) {
                       logging::OpLogger log("install");
                       return RunInstallExactWithOrigin(deps, log, cfg, channel, name, version, "",
                                                        forced);
                     });
  });
}

}  // namespace

constexpr framework::Subcommand kUpdateSubcommand = {
    .use = "update [component]",
    .short_desc = "Update component(s) to latest compatible version",
    .args_rule = framework::MaximumNArgsRule<1>,
    .long_desc =
        "Update installed component(s) to the latest compatible version on their current "
        "track.\n"
        "\n"
        "Without arguments, checks all installed components for available updates.\n"
        "With a component name, updates that component and reconciles the connected\n"
        "subgraph of its dependencies and dependents.\n"
        "\n"
        "The update is planned over the whole installed dependency graph: updates that\n"
        "would break an installed dependent are held back, and dependencies required by\n"
        "a chosen new version are installed automatically.\n"
        "\n"
        "Examples:\n"
        "  orvo component update\n"
        "  orvo component update sdk\n"
        "  orvo component update -y\n"
        "  orvo component update --force\n"
        "  orvo component update --json",
    .action = framework::Action<BindUpdate, RunUpdateCommand>,
};

}  // namespace orvo::cli::component
