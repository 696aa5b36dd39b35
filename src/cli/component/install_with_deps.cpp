/*
 * Installs one component together with the dependencies it needs, or only shows what would be
 * installed. A run goes from version choice to plan, then to the question, the install and the
 * report, and each stage returns early on failure. The plan is the shared state: it is resolved
 * once, listed, confirmed and installed, and the install may change its steps, so the order in
 * which it is read matters. The config passed in is the state before the run, so the compatibility
 * check at the end reads config and registry afresh.
 */
#include <fmt/format.h>

#include "base/strfmt.h"
#include "cli/component/confirm.h"
#include "cli/component/install.h"
#include "dependency/resolver.h"
#include "fileops/interrupt.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/response.h"
#include "models/v2.h"

namespace orvo::cli::component {
namespace {

// The result of the road with dependencies; the name and version it was
// asked for and whether more than one package was new pick the human text.
struct WithDepsResult {
  InstallResponse response;
  std::string name;
  std::string version;
  bool with_dependencies = false;

  // Only the response reaches JSON; the other fields serve the human text alone.
  base::OJson ToJson() const { return response.ToJson(); }
};

// The dry-run text stays this short because Run has already logged the plan listing in human mode.
std::string RenderWithDeps(const WithDepsResult& result) {
  if (result.response.status == "dry-run") return "Dry run complete. No components were installed.";
  const logging::Outside name{result.name}, version{result.version};
  std::string text = result.with_dependencies
                         ? fmt::format("\u2713 {} {} installed (with dependencies)", name, version)
                         : fmt::format("\u2713 {} {} installed successfully", name, version);
  const auto& violations = result.response.compatibility_warnings;
  if (!violations.empty()) text += "\n\n" + FormatCompatibilityWarnings(violations);
  return text;
}

class WithDeps {
 public:
  WithDeps(ComponentDeps& deps, const logging::OpLogger& log, const config::Config& cfg,
           std::string channel)
      : deps_(deps),
        cm_(deps.ConfigManager()),
        log_(log),
        cfg_(cfg),
        channel_(std::move(channel)) {}

  // Picks a version in two rounds. First it asks, for each other configured component of the
  // channel, which version of `name` suits that component's active version; the first non-empty
  // answer wins and later components are not asked. Only when none answers does it take the front
  // of the list for a track.
  Result<std::string> LatestVersion(const std::string& name, const std::string& track_flag) {
    auto client = deps_.Client();
    auto ch = cfg_.channels.find(channel_);
    if (ch != cfg_.channels.end()) {
      for (const auto& [parent, entry] : ch->second.components) {
        if (parent == name) continue;
        auto v = entry.versions.find(entry.track);
        // A component with no version recorded on its own track has no active version to be
        // compatible with, so it is passed over.
        if (v == entry.versions.end() || v->second.empty()) continue;
        models::V2GetCompatibleVersionsRequest req;
        req.source_package = parent;
        req.source_version = v->second;
        req.dep_package = name;
        auto answer = client->GetCompatibleVersions(ctx_, req);
        // A failed request or an empty answer is not an error here: the loop moves on, and in the
        // end the track decides.
        if (answer && !answer->latest_compatible.empty()) return answer->latest_compatible;
      }
    }
    // The flag comes first, then the track configured for the component, then "stable". With no
    // flag and a configured track of "beta", the tag sent is "beta"; with no config entry it is
    // "stable".
    std::string track = track_flag;
    if (track.empty()) {
      const config::ComponentConfig* entry = ConfiguredComponent(&cfg_, channel_, name);
      track = entry && !entry->track.empty() ? entry->track : "stable";
    }
    models::V2ListVersionsRequest req;
    req.package = name;
    req.tag = track;
    // One version is enough, so the server's order decides which one counts as the latest.
    req.limit = 1;
    auto page = client->ListVersions(ctx_, req);
    if (!page) {
      return errors::Fail(FailCommand(
          kExitFailure, fmt::format("failed to resolve latest version of {}: {}",
                                    logging::Outside{name}, errors::Text(page.error()))));
    }
    if (page->versions.empty()) {
      return errors::Fail(
          FailCommand(kExitFailure, fmt::format("no versions found for {} on track {}",
                                                logging::Outside{name}, base::Quote(track))));
    }
    deps_.NoteListedVersions(name, page->versions);
    return page->versions.front().version;
  }

  Err Run(const std::string& name, std::string version, const std::string& origin,
          const std::string& track, bool dry_run, bool yes) {
    // An empty version means the caller named none; `track` is used only in this case.
    if (version.empty()) {
      auto latest = LatestVersion(name, track);
      if (!latest) return latest.error();
      version = *latest;  // the server's spelling, as every request names it
    }
    auto plan = PlanOrReport(name, version);
    if (!plan) return plan.error();
    // Counted before the install, which may mark further steps as already installed. A target plus
    // one new dependency gives 2 and so true; if that dependency is already installed the count is
    // 1, and the run neither lists the plan nor asks.
    const bool with_dependencies = NewSteps(*plan) > 1;
    WithDepsResult result{
        .response = {}, .name = name, .version = version, .with_dependencies = with_dependencies};
    result.response.resolved_from = origin;
    // A single new package is listed only for a dry run, and JSON mode never gets the listing,
    // since its result carries the same items.
    if (!JSONMode() && (dry_run || with_dependencies)) log_.Info(PlanListing(*plan));
    // A dry run leaves after resolution, so it can still fail on a bad name or an unsolvable plan,
    // but it asks nothing and starts no install.
    if (dry_run) {
      result.response.status = "dry-run";
      result.response.installed = Items(*plan);
      return logging::OutputRecord(result, RenderWithDeps);
    }
    if (with_dependencies) {
      ConfirmOutcome consent = ConfirmPlan(*plan, yes);
      // Without consent, the outcome's own result becomes the result of the run; nothing has been
      // fetched yet.
      if (!consent.proceed) return consent.result;
    }

    // Every package is fetched and verified before the install tree changes.
    // From here on a signal ends the install through its failure path: the
    // temporary files go and this run's packages are rolled back.
    fileops::InterruptScope interruptible;
    // The plan goes in by reference: a step that another run placed meanwhile comes back marked
    // `already_installed`, which the loop and Items below rely on.
    if (Err e = InstallResolvedPlan(deps_, log_, channel_, *plan))
      return FailCommand(kExitFailure, errors::Text(e));
    // Every package is recorded: the install stands, and the run reports it.
    fileops::CommitWork();
    for (const auto& s : plan->steps) {
      if (s.already_installed)
        log_.Info(fmt::format("\u2713 {} {} (already installed, skipping)",
                              logging::Outside{s.component_name}, logging::Outside{s.version}));
    }
    // A failed activation only loses the switch: the install stands and `use`
    // makes the version active later.
    (void)cm_.SetComponentVersion(name, channel_, version);
    result.response.status = "success";
    result.response.installed = Items(*plan);
    // Runs after the switch above, so that the check sees the version just made active.
    result.response.compatibility_warnings = ViolationsAfter(*plan);
    return logging::OutputRecord(result, RenderWithDeps);
  }

 private:
  // The names are checked before they reach a request; a failure is printed.
  Result<dependency::InstallPlan> PlanOrReport(const std::string& name,
                                               const std::string& version) {
    if (Err e = CheckInstallNames(channel_, name, version)) {
      return errors::Fail(FailCommand(kExitFailure, e));
    }
    auto reg = LoadRegistryOrReport(cm_);
    if (!reg) return errors::Fail(reg.error());
    // What the plan skips as installed is recorded and present, once what
    // stopped removals left aside has gone back.
    const config::ComponentsConfig present =
        config::PresentVersions(cm_, deps_.Layout(), std::move(*reg));
    // Resolved against the versions that are really present, not the raw registry, so a recorded
    // version whose files are gone is not skipped as installed.
    auto plan = dependency::ResolveDependencies(ctx_, *deps_.Client(), &present, name, version);
    if (!plan) {
      return errors::Fail(
          FailCommand(kExitFailure, errors::Wrap(plan.error(), "dependency resolution failed")));
    }
    return plan;
  }

  // Counts the steps that still need a download; the requested component is one of them unless it
  // is already installed.
  static int NewSteps(const dependency::InstallPlan& plan) {
    int n = 0;
    for (const auto& s : plan.steps) n += s.already_installed ? 0 : 1;
    return n;
  }

  // The plan as human mode shows it before the question (or a dry run).
  static std::string PlanListing(const dependency::InstallPlan& plan) {
    std::string text = "The following components will be installed:\n";
    for (const auto& s : plan.steps) {
      // A size appears only for a step that will be downloaded and whose size is known (at least 1
      // byte); otherwise the column is left out.
      std::string size =
          !s.already_installed && s.size_bytes >= 1 ? "  " + FormatBytes(s.size_bytes) : "";
      std::string status = s.already_installed ? "  (already installed)" : "";
      text += fmt::format("  {:<20} {}{}{}\n", logging::Outside{s.component_name},
                          logging::Outside{s.version}, size, status);
    }
    if (plan.total_size_bytes > 0)
      text += "\nTotal download: " + FormatBytes(plan.total_size_bytes);
    return text;
  }

  // The record for the question holds every step, including those already installed, each with its
  // flag, so whoever answers sees the whole plan. `yes` is passed through to Confirm.
  ConfirmOutcome ConfirmPlan(const dependency::InstallPlan& plan, bool yes) {
    models::InstallPlan record{
        .action = "install", .items = {}, .total_size_bytes = plan.total_size_bytes};
    for (const auto& s : plan.steps)
      record.items.push_back({s.component_name, s.version, s.size_bytes, s.already_installed});
    return Confirm(deps_,
                   {.prompt = "Proceed with install?",
                    .plan = record.ToJson(),
                    .alternatives = {},
                    .cancel_message = "Install cancelled.",
                    .human_prompt = "\nProceed with install?"},
                   yes);
  }

  // Lists skipped steps too, marked by their flag. Called before the install for a dry run and
  // after it for a real one, where the flags may have changed.
  static std::vector<InstalledItemResult> Items(const dependency::InstallPlan& plan) {
    std::vector<InstalledItemResult> out;
    for (const auto& s : plan.steps) {
      InstalledItemResult item;
      item.name = s.component_name;
      item.version = s.version;
      item.file_size_bytes = s.size_bytes;
      item.already_installed = s.already_installed;
      out.push_back(std::move(item));
    }
    return out;
  }

  // The installed components of the plan whose active dependencies now
  // fall outside their declared ranges.
  std::vector<DependencyViolation> ViolationsAfter(const dependency::InstallPlan& plan) {
    // `cfg_` was loaded before the install and would show the old active versions. A failed read
    // is passed on as null instead of failing a run whose packages are already in place.
    auto fresh_cfg = cm_.GetConfig();
    auto fresh_reg = cm_.LoadComponentsConfig();
    std::vector<std::string> names;
    for (const auto& s : plan.steps) names.push_back(s.component_name);
    return CheckInstalledDependencyCompatibility(
        fresh_cfg ? &*fresh_cfg : nullptr, fresh_reg ? &*fresh_reg : nullptr, channel_, names);
  }

  ComponentDeps& deps_;
  config::ConfigManagerInterface& cm_;
  const logging::OpLogger& log_;
  // Held by reference and never refreshed: it serves the version choice only, and must outlive
  // this object.
  const config::Config& cfg_;
  const std::string channel_;
  fileops::Context ctx_ = fileops::Context::Background();
};

}  // namespace

std::string FormatCompatibilityWarnings(const std::vector<DependencyViolation>& violations) {
  // No violations give no text, so the heading and the advice never appear alone.
  if (violations.empty()) return "";
  std::string text =
      "\u26a0 Warning: some installed components are not compatible with their active "
      "dependency versions:";
  for (const auto& v : violations) {
    text += fmt::format("\n  {} requires {} {}, but the active version is {}",
                        logging::Outside{v.dependent}, logging::Outside{v.dependency},
                        logging::Outside{v.declared_spec},
                        logging::Outside{v.installed_active_version});
  }
  text +=
      "\n\nTo resolve, install or switch to a compatible version:"
      "\n  orvo component update <component>"
      "\n  orvo component use <component> <version>"
      "\n  orvo component doctor";
  return text;
}

// The entry to this road. `origin` is only reported back as `resolved_from`; the WithDeps object
// lives for this one call, so the references it keeps stay valid.
Err RunInstallWithDeps(ComponentDeps& deps, const logging::OpLogger& log, const config::Config& cfg,
                       const std::string& channel, const std::string& name,
                       const std::string& version, const std::string& origin,
                       const std::string& track, bool dry_run, bool yes) {
  WithDeps road(deps, log, cfg, channel);
  return road.Run(name, version, origin, track, dry_run, yes);
}

}  // namespace orvo::cli::component
