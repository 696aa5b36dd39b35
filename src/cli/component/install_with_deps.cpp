#include <fmt/format.h>

#include "base/strfmt.h"
#include "cli/component/confirm.h"
#include "cli/component/install.h"
#include "dependency/resolver.h"
#include "fileops/interrupt.h"
#include "logging/outside.h"
#include "models/response.h"
#include "models/v2.h"

namespace orvo::cli::component {
namespace {

class WithDeps {
 public:
  WithDeps(ComponentDeps& deps, const logging::OpLogger& log, const config::Config& cfg, std::string channel)
      : deps_(deps), cm_(deps.ConfigManager()), log_(log), cfg_(cfg), channel_(std::move(channel)) {}

  Result<std::string> LatestVersion(const std::string& name, const std::string& track_flag) {
    auto client = deps_.Client();
    auto ch = cfg_.channels.find(channel_);
    if (ch != cfg_.channels.end()) {
      for (const auto& [parent, entry] : ch->second.components) {
        if (parent == name) continue;
        auto v = entry.versions.find(entry.track);
        if (v == entry.versions.end() || v->second.empty()) continue;
        models::V2GetCompatibleVersionsRequest req;
        req.source_package = parent;
        req.source_version = v->second;
        req.dep_package = name;
        auto answer = client->GetCompatibleVersions(ctx_, req);
        if (answer && !answer->latest_compatible.empty()) return answer->latest_compatible;
      }
    }
    std::string track = track_flag;
    if (track.empty()) {
      const config::ComponentConfig* entry = ConfiguredComponent(&cfg_, channel_, name);
      track = entry && !entry->track.empty() ? entry->track : "stable";
    }
    models::V2ListVersionsRequest req;
    req.package = name;
    req.tag = track;
    req.limit = 1;
    auto page = client->ListVersions(ctx_, req);
    if (!page) {
      return errors::Fail(OutputError(fmt::format("failed to resolve latest version of {}: {}",
                                                  name, errors::Text(page.error())),
                                      kExitFailure));
    }
    if (page->versions.empty()) {
      return errors::Fail(OutputError(
          fmt::format("no versions found for {} on track {}", name, base::Quote(track)),
          kExitFailure));
    }
    deps_.NoteListedVersions(name, page->versions);
    return page->versions.front().version;
  }

  Err Run(const std::string& name, std::string version, const std::string& origin,
          const std::string& track, bool dry_run, bool yes) {
    if (version.empty()) {
      auto latest = LatestVersion(name, track);
      if (!latest) return latest.error();
      version = *latest;  // the server's spelling, as every request names it
    }
    if (Err e = CheckInstallNames(channel_, name, version)) return OutputError(e, kExitFailure);
    auto reg = LoadRegistryOrReport(cm_);
    if (!reg) return reg.error();
    auto plan = dependency::ResolveDependencies(ctx_, *deps_.Client(), &*reg, name, version);
    if (!plan) {
      return OutputError(errors::Wrap(plan.error(), "dependency resolution failed"),
                         kExitFailure);
    }
    int new_steps = 0;
    for (const auto& s : plan->steps) new_steps += s.already_installed ? 0 : 1;

    const bool json = JSONMode();
    if (!json && (dry_run || new_steps > 1)) {
      std::string text = "The following components will be installed:\n";
      for (const auto& s : plan->steps) {
        std::string size = !s.already_installed && s.size_bytes >= 1
                               ? "  " + FormatBytes(s.size_bytes)
                               : "";
        std::string status = s.already_installed ? "  (already installed)" : "";
        text += fmt::format("  {} {}{}{}\n",
                            base::PadRight(logging::Shown(logging::Outside{s.component_name}), 20),
                            logging::Outside{s.version}, size, status);
      }
      if (plan->total_size_bytes > 0)
        text += "\nTotal download: " + FormatBytes(plan->total_size_bytes);
      log_.Info(text);
      if (dry_run) return PrintResult("Dry run complete. No components were installed.");
    }
    auto items = [&] {
      std::vector<InstalledItemResult> out;
      for (const auto& s : plan->steps) {
        InstalledItemResult item;
        item.name = s.component_name;
        item.version = s.version;
        item.file_size_bytes = s.size_bytes;
        item.already_installed = s.already_installed;
        out.push_back(std::move(item));
      }
      return out;
    };
    if (json && dry_run) {
      InstallResponse resp;
      resp.status = "dry-run";
      resp.resolved_from = origin;
      resp.installed = items();
      return PrintResult(resp);
    }
    if (new_steps > 1) {
      models::InstallPlan record{.action = "install", .items = {},
                                 .total_size_bytes = plan->total_size_bytes};
      for (const auto& s : plan->steps)
        record.items.push_back({s.component_name, s.version, s.size_bytes, s.already_installed});
      ConfirmOutcome consent = Confirm(deps_,
                                       {.prompt = "Proceed with install?",
                                        .plan = record.ToJson(),
                                        .alternatives = {},
                                        .cancel_message = "Install cancelled.",
                                        .human_prompt = "\nProceed with install?"},
                                       yes);
      if (!consent.proceed) return consent.result;
    }

    // Every package is fetched and verified before the install tree changes.
    // From here on a signal ends the install through its failure path: the
    // temporary files go and this run's packages are rolled back.
    fileops::InterruptScope interruptible;
    if (Err e = InstallResolvedPlan(deps_, log_, channel_, *plan))
      return OutputError(errors::Text(e), kExitFailure);
    for (const auto& s : plan->steps) {
      if (s.already_installed)
        log_.Info(fmt::format("\u2713 {} {} (already installed, skipping)",
                              logging::Outside{s.component_name}, logging::Outside{s.version}));
    }
    (void)cm_.SetComponentVersion(name, channel_, version);

    auto fresh_cfg = cm_.GetConfig();
    auto fresh_reg = cm_.LoadComponentsConfig();
    std::vector<std::string> names;
    for (const auto& s : plan->steps) names.push_back(s.component_name);
    auto violations = CheckInstalledDependencyCompatibility(
        fresh_cfg ? &*fresh_cfg : nullptr, fresh_reg ? &*fresh_reg : nullptr, channel_, names);

    if (json) {
      InstallResponse resp;
      resp.status = "success";
      resp.resolved_from = origin;
      resp.installed = items();
      resp.compatibility_warnings = violations;
      return PrintResult(resp);
    }
    std::string text = new_steps > 1 ? fmt::format("\u2713 {} {} installed (with dependencies)",
                                                   name, logging::Outside{version})
                                     : fmt::format("\u2713 {} {} installed successfully", name,
                                                   logging::Outside{version});
    if (!violations.empty()) text += "\n\n" + FormatCompatibilityWarnings(violations);
    return PrintResult(text);
  }

 private:
  ComponentDeps& deps_;
  config::ConfigManagerInterface& cm_;
  const logging::OpLogger& log_;
  const config::Config& cfg_;
  const std::string channel_;
  fileops::Context ctx_ = fileops::Context::Background();
};

}  // namespace

std::string FormatCompatibilityWarnings(const std::vector<DependencyViolation>& violations) {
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

Err RunInstallWithDeps(ComponentDeps& deps, const logging::OpLogger& log, const config::Config& cfg,
                       const std::string& channel, const std::string& name,
                       const std::string& version, const std::string& origin,
                       const std::string& track, bool dry_run, bool yes) {
  WithDeps road(deps, log, cfg, channel);
  return road.Run(name, version, origin, track, dry_run, yes);
}

}  // namespace orvo::cli::component
