/*
 * Removes an installed component version, alone or with its dependants, and drives the questions,
 * previews and results around that. RunUninstall loads the configuration and registry, checks that
 * the version is recorded, then either follows the plain path or hands over to
 * RunUninstallRecursive, which works through a plan from CollectRecursiveDependents. Both paths
 * end in DoUninstallOne, which takes out files and record through RemoveInstalledVersion and
 * afterwards moves the active version on if needed. Questions and dry runs come before the first
 * removal, and the whole command runs under the install lock because its decisions rest on state
 * read at the start.
 */
#include "cli/component/uninstall.h"

#include <fmt/format.h>

#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/component/confirm.h"
#include "cli/component/lookups.h"
#include "cli/component/subcommands.h"
#include "config/version_removal.h"
#include "fileops/filesystem.h"
#include "fileops/tree.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/response.h"
#include "models/response_json.h"
#include "tools/tools.h"
#include "versioning/versioning.h"

namespace orvo::cli::component {

std::string InstallDir(ComponentDeps& deps, const config::Config& cfg) {
  return cfg.sdk_path.empty() ? deps.ConfigManager().GetDefaultSDKPath() : cfg.sdk_path;
}

namespace {

// The JSON result of both a real run and a dry run; status tells them apart, while uninstalled
// lists what went or would have gone.
struct UninstallResponse : models::BaseResponse {
  std::vector<models::UninstallPlanItem> uninstalled;

  base::OJson ToJson() const;
};

// Extends the base response's record, so the fields set on BaseResponse are written along with
// uninstalled.
constexpr auto kUninstallResponseJson =
    base::JsonRecord<UninstallResponse>("UninstallResponse", models::kBaseResponseJson)
        .Field("uninstalled", &UninstallResponse::uninstalled);

base::OJson UninstallResponse::ToJson() const { return kUninstallResponseJson.Write(*this); }

// The wording hangs on the exact status "dry-run" that the callers pass to UninstallRecord; any
// other status is reported as a finished removal. A plan of two dependants and the target gives "✓
// 3 component(s) uninstalled".
std::string RenderUninstall(const UninstallResponse& result) {
  if (result.status == "dry-run") return "Dry run complete. No components were uninstalled.";
  return fmt::format("✓ {} component(s) uninstalled", result.uninstalled.size());
}

// Takes both arguments by value and moves them in, so a caller that still needs its plan passes a
// copy and one with a temporary pays for none.
UninstallResponse UninstallRecord(std::string status,
                                  std::vector<models::UninstallPlanItem> items) {
  UninstallResponse r;
  r.status = std::move(status);
  r.uninstalled = std::move(items);
  return r;
}

std::string UninstallListing(const std::vector<models::UninstallPlanItem>& items) {
  std::string text = "The following components will be uninstalled:\n";
  for (const auto& i : items) {
    text += fmt::format("  {} {}\n", logging::Outside{i.name}, logging::Outside{i.version});
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// When the removed version was the active one, the preferred remaining
// version of the channel takes its place. With nothing left in the channel,
// config.json keeps naming the removed version: there is nothing better to
// name.
void HandOverActive(ComponentDeps& deps, const logging::OpLogger& log, const config::Config& cfg,
                    const std::string& channel, const std::string& name,
                    const std::string& version) {
  // cfg was loaded before the removal, so it still shows which version was active then. The active
  // version is the one filed under the entry's current track; a version filed under another track
  // is not active and needs no handover.
  const config::ComponentConfig* entry = ConfiguredComponent(&cfg, channel, name);
  if (!entry) return;
  auto active = entry->versions.find(entry->track);
  if (active == entry->versions.end() || active->second != version) return;
  // Read afresh after the removal, so the version just taken out is no longer among the
  // candidates. If the registry cannot be read, the replacement stays empty and config.json is
  // left alone.
  auto reg = deps.ConfigManager().LoadComponentsConfig();
  const std::string track = ResolveComponentTrack(&cfg, channel, name);
  const std::string replacement =
      reg ? PreferredVersion(RecordedVersions(&*reg, name, channel), track) : "";
  if (replacement.empty()) return;
  // The uninstall stands whether or not the replacement is saved as active.
  (void)deps.ConfigManager().SetComponentVersion(name, channel, replacement);
  // The replacement may belong to another track than the one in use, and the message then says so.
  // A version for which no track is found counts as "stable".
  std::string new_track = versioning::TrackForVersion(replacement);
  if (new_track.empty()) new_track = "stable";
  const logging::Outside n{name}, v{version}, t{track}, r{replacement};
  if (new_track == track) {
    log.Warn(fmt::format("{} {} was your active version ({} track). Switched active to {} {}", n, v,
                         t, n, r));
  } else {
    log.Warn(fmt::format("{} {} was your active version ({} track). Switched to {} track: {} {}", n,
                         v, t, logging::Outside{new_track}, n, r));
  }
}

// Removes one version: its files, its registry record, and its place as the
// active version. Prints its own error result.
Err DoUninstallOne(ComponentDeps& deps, const logging::OpLogger& log, const config::Config& cfg,
                   const std::string& channel, const std::string& name, const std::string& version,
                   const std::string& install_path) {
  const fileops::InstallLayout layout(InstallDir(deps, cfg));
  auto removed =
      RemoveInstalledVersion(deps.ConfigManager(), layout, {name, channel, version, install_path});
  // An error here comes from the registry as a whole: it could not be locked, read or written, so
  // neither files nor record changed and the active version must stay as it is.
  if (!removed) {
    return FailCommand(
        kExitFailure,
        fmt::format("failed to update installed components registry: {}; nothing was removed",
                    errors::Text(removed.error())));
  }
  if (removed->not_recorded) {
    // Removed by another run since this one looked.
    return FailCommand(kExitFailure, fmt::format("{} {} is not installed", logging::Outside{name},
                                                 logging::Outside{version}));
  }
  // Once its record is gone the version is no longer installed, whatever
  // became of its files: another version takes its place as the active one.
  if (removed->removed) HandOverActive(deps, log, cfg, channel, name, version);
  // Checked after the handover because an error can come with either outcome: the version stayed,
  // or its record went but some files could not be deleted. In the second case the command still
  // fails, although the version is no longer installed.
  if (removed->error) {
    return FailCommand(kExitFailure,
                       fmt::format("{}", logging::Outside{errors::Text(removed->error)}));
  }
  return nullptr;
}

// Whether some recorded version of `dependant` in `channel` declares a
// dependency outside the removal set.
bool HasOtherParent(const config::ComponentsConfig& reg, const std::string& dependant,
                    const std::string& required, const std::string& channel,
                    const std::map<std::string, std::string>& to_remove) {
  const config::Channel* ch = reg.FindChannel(dependant, channel);
  // A component with nothing recorded in this channel has no dependency there that could keep it.
  if (!ch) return false;
  for (const auto& [ver, rec] : ch->versions) {
    if (!rec) continue;
    for (const auto& d : rec->dependencies) {
      // One outside dependency in a single version is enough to keep the whole component. If
      // version 1 needs only the target but version 2 also needs something outside the set,
      // neither version qualifies for removal.
      if (d.name != required && !to_remove.contains(d.name)) return true;
    }
  }
  return false;
}

// Shows the plan, asks once for the whole of it, then removes item by item. The plan is fixed
// before the question, so what the user agrees to is what the loop works through.
Err RunUninstallRecursive(ComponentDeps& deps, const logging::OpLogger& log,
                          const config::Config& cfg, const config::ComponentsConfig& reg,
                          const std::string& name, const std::string& version, bool dry_run,
                          bool yes) {
  const std::string& channel = cfg.default_channel;
  const auto plan = CollectRecursiveDependents(&cfg, reg, name, version, channel);
  // In JSON mode the listing is left out, since the plan travels in the dry-run record or in the
  // confirmation's own plan field.
  if (!JSONMode()) log.Info(UninstallListing(plan));
  if (dry_run) return logging::OutputRecord(UninstallRecord("dry-run", plan), RenderUninstall);
  ConfirmOutcome consent = Confirm(deps,
                                   {.prompt = "Proceed with uninstall?",
                                    .plan = models::UninstallPlan{"uninstall", plan}.ToJson(),
                                    .alternatives = {},
                                    .cancel_message = "Uninstall cancelled.",
                                    .human_prompt = "\nProceed with uninstall?"},
                                   yes);
  if (!consent.proceed) return consent.result;
  for (const auto& item : plan) {
    auto path = deps.ConfigManager().GetInstalledComponentPath(
        ComponentDescriptor(item.name), QualifiedVersion(channel, item.version));
    // A path that cannot be looked up removes no files; the record still goes.
    if (Err e =
            DoUninstallOne(deps, log, cfg, channel, item.name, item.version, path ? *path : "")) {
      // Stops at the first failure without undoing earlier items: those stay uninstalled and no
      // success record is printed. As the target is last in the plan, a dependant that fails
      // leaves the target installed.
      return e;
    }
    log.Info(fmt::format("✓ {} {} uninstalled", logging::Outside{item.name},
                         logging::Outside{item.version}));
  }
  return logging::OutputRecord(UninstallRecord("success", plan), RenderUninstall);
}

// The warning before an uninstall that leaves dependants behind (the Warn
// record carries its own "Warning: " in human mode).
std::string OrphansWarning(const std::string& name,
                           const std::vector<models::UninstallPlanItem>& orphans) {
  std::string text = "The following components will be orphaned (no compatible parent):\n";
  for (const auto& o : orphans) {
    text += fmt::format("  - {} {}\n", logging::Outside{o.name}, logging::Outside{o.version});
  }
  text += fmt::format("\nOrphaned components won't work until {} is reinstalled.\n",
                      logging::Outside{name});
  text += "To also uninstall them, re-run with -r.\n";
  return text;
}

// The confirmation's yes argument is fixed to false because RunUninstall comes here only when -y
// was not given. Both the JSON alternative and the cancel message point to the same command with
// -r, so the user can switch to the recursive uninstall.
ConfirmOutcome ConfirmOrphaning(ComponentDeps& deps, const std::string& name,
                                const std::string& version,
                                const std::vector<models::UninstallPlanItem>& orphans) {
  return Confirm(
      deps,
      {.prompt = "Proceed with uninstall?",
       .plan = models::UninstallOrphanPlan{"uninstall", {name, version}, orphans}.ToJson(),
       .alternatives = {{"Also uninstall orphaned components",
                         fmt::format("orvo component uninstall {} {} -r -y --json", name,
                                     version)}},
       .cancel_message = fmt::format("Uninstall cancelled.\nTo also uninstall orphaned "
                                     "components, run:\n  orvo component uninstall {} {} -r",
                                     logging::Outside{name}, logging::Outside{version}),
       .human_prompt = "\nProceed with uninstall?"},
      false);
}

// The human result of a plain uninstall: lines on standard error alone.
void ReportUninstalled(const logging::OpLogger& log, const std::string& name,
                       const std::string& version,
                       const std::vector<models::UninstallPlanItem>& orphans) {
  log.Info(fmt::format("✓ {} {} uninstalled", logging::Outside{name}, logging::Outside{version}));
  if (orphans.empty()) return;
  // Joined with commas into one sentence, so two orphans read as "a 1.0.0, b 2.0.0"; below it each
  // orphan gets its own command line, ready to run.
  std::string listed;
  for (const auto& o : orphans) {
    if (!listed.empty()) listed += ", ";
    listed += fmt::format("{} {}", logging::Outside{o.name}, logging::Outside{o.version});
  }
  std::string text = fmt::format("\nNote: {} are now orphaned.\n", listed);
  text += "To clean up orphaned components:\n";
  for (const auto& o : orphans) {
    text += fmt::format("  orvo component uninstall {} {}\n", logging::Outside{o.name},
                        logging::Outside{o.version});
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log.Warn(text);
}

// Why a version stays, in the component commands' words. A refusal names
// the path as the registry records it; any other failure, the cleaned path
// the removal used.
Err KeptWorded(const InstalledTree& t, const config::VersionRemovalResult& r) {
  // Expects r.error to be set, as it becomes the cause behind the added words.
  if (!r.refused) {
    return errors::Wrap(r.error, fmt::format("failed to remove directory {}",
                                             logging::Outside{base::CleanPath(t.path)}));
  }
  // Lstat looks at the link itself rather than what it points to, which is how a symlink can be
  // told from a directory. If the path cannot be examined, the message falls back to "directory".
  auto info = fileops::DefaultFS().Lstat(t.path);
  const char* what = info && info->IsSymlink() ? "symlink" : "directory";
  return errors::Wrap(r.error,
                      fmt::format("failed to remove {} {}", what, logging::Outside{t.path}));
}

}  // namespace

std::vector<config::VersionRemovalResult> RemoveInstalledVersions(
    config::ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
    const std::vector<InstalledTree>& trees, Err* registry_error) {
  // Filled in the order of trees, because the results are matched back to their trees by index
  // further down.
  std::vector<config::VersionRemoval::Version> versions;
  for (const auto& t : trees) {
    // An empty path is passed on as empty instead of being cleaned, since it has a meaning of its
    // own: no files to remove, just the record.
    versions.push_back({.component = ComponentDescriptor(t.name),
                        .qualified = QualifiedVersion(t.channel, t.version),
                        .path = t.path.empty() ? "" : base::CleanPath(t.path)});
  }
  auto removed = config::VersionRemoval::Run(cm, layout, std::move(versions), {});
  *registry_error = removed.registry_error;
  // Only the wording of errors changes here; the removed and refused flags stay as the removal set
  // them, and callers such as DoUninstallOne depend on them.
  for (size_t i = 0; i < trees.size(); ++i) {
    const InstalledTree& t = trees[i];
    config::VersionRemovalResult& r = removed.versions[i];
    if (!r.error) continue;
    // Not removed means the version is still installed, so the message is about the path that
    // could not be removed. Otherwise the record is already gone and only leftovers remain, which
    // needs different advice.
    if (!r.removed) {
      r.error = KeptWorded(t, r);
    } else {
      r.error = errors::Wrap(
          r.error, fmt::format("{} {} is no longer recorded, but what was moved aside from {} "
                               "could not be removed (the next uninstall or install there "
                               "removes it)",
                               logging::Outside{t.name}, logging::Outside{t.version},
                               logging::Outside{base::CleanPath(t.path)}));
    }
  }
  return std::move(removed.versions);
}

Result<config::VersionRemovalResult> RemoveInstalledVersion(config::ConfigManagerInterface& cm,
                                                            const fileops::InstallLayout& layout,
                                                            const InstalledTree& tree) {
  Err registry_error;
  auto results = RemoveInstalledVersions(cm, layout, {tree}, &registry_error);
  // A registry error takes precedence over whatever the single version's result says. Past this
  // point there is exactly one result, for the one tree passed in, so front() is valid.
  if (registry_error) return errors::Fail(registry_error);
  return std::move(results.front());
}

std::vector<models::UninstallPlanItem> FindOrphans(const config::ComponentsConfig& reg,
                                                   const std::string& name) {
  std::vector<models::UninstallPlanItem> orphans;
  reg.ForEachVersion([&](const std::string& comp, const std::string&, const std::string& ver,
                         const config::InstalledVersion* rec) {
    // Other versions of the component itself are passed over, so they are not reported as its
    // orphans.
    if (!rec || comp == name) return;
    for (const auto& d : rec->dependencies) {
      if (d.name == name) {
        orphans.push_back({comp, ver});
        // One match is enough: a version that names the dependency twice is still listed once.
        break;
      }
    }
  });
  return orphans;
}

std::vector<models::UninstallPlanItem> CollectRecursiveDependents(
    const config::Config* cfg, const config::ComponentsConfig& reg, const std::string& name,
    const std::string& version, const std::string& channel) {
  // Keyed by component name, so the plan holds at most one version of each component. Starting
  // with the target also keeps its other versions out of the plan.
  std::map<std::string, std::string> to_remove = {{name, version}};
  // Repeats until a pass adds nothing, because a component may qualify only after one visited
  // later has joined the set. Say a depends on b, b depends on the target, and a is visited first:
  // pass one adds b, pass two adds a, pass three adds nothing and ends the loop. Each further pass
  // requires a new component, so dependency cycles cannot keep it running.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [comp, entry] : reg.installed_components) {
      if (!entry || to_remove.contains(comp)) continue;
      const config::Channel* ch = reg.FindChannel(comp, channel);
      if (!ch) continue;
      std::vector<std::string> qualifying;
      for (const auto& [ver, rec] : ch->versions) {
        if (!rec) continue;
        for (const auto& d : rec->dependencies) {
          // Two conditions must hold: the version depends on something being removed, and no
          // version of the component in this channel depends on anything outside the set. Without
          // the second, a component still needed beside another parent would be taken along.
          if (to_remove.contains(d.name) &&
              !HasOtherParent(reg, comp, d.name, channel, to_remove)) {
            qualifying.push_back(ver);
            break;
          }
        }
      }
      if (qualifying.empty()) continue;
      // Adding the component at once lets those visited later in the same pass build on it. Its
      // other qualifying versions stay installed, since the contains check above skips the
      // component from now on.
      to_remove[comp] = PreferredVersion(qualifying, ResolveComponentTrack(cfg, channel, comp));
      added = true;
    }
  }
  std::vector<models::UninstallPlanItem> plan;
  for (const auto& [comp, ver] : to_remove) {
    if (comp != name) plan.push_back({comp, ver});
  }
  // Appended last so that dependants are removed before what they depend on; the loop above left
  // the target out to avoid listing it twice.
  plan.push_back({name, version});
  return plan;
}

Err RunUninstall(ComponentDeps& deps, const std::string& name, const std::string& version,
                 const UninstallOptions& options) {
  logging::OpLogger log("uninstall");
  log.Debug(
      "Uninstalling component",
      {logging::String("component", name), logging::String("version", version),
       logging::Bool("recursive", options.recursive), logging::Bool("dryRun", options.dry_run)});
  auto state = LoadStateOrReport(deps.ConfigManager());
  if (!state) return state.error();
  const auto& [cfg, reg] = *state;
  const std::string& channel = cfg.default_channel;
  // Checked before anything is shown or asked, and for the default channel only: the same version
  // recorded in another channel does not count as installed here.
  if (!IsVersionInstalled(&reg, name, channel, version)) {
    return FailCommand(kExitFailure, fmt::format("{} {} is not installed", logging::Outside{name},
                                                 logging::Outside{version}));
  }
  // Branches off before the path lookup below, because the two modes treat a failed lookup
  // differently: the recursive one goes on with an empty path, the plain one stops with an error.
  if (options.recursive) {
    return RunUninstallRecursive(deps, log, cfg, reg, name, version, options.dry_run, options.yes);
  }
  auto path = deps.ConfigManager().GetInstalledComponentPath(ComponentDescriptor(name),
                                                             QualifiedVersion(channel, version));
  if (!path) {
    return FailCommand(kExitFailure, errors::Wrap(path.error(), "failed to get install path"));
  }

  // Searched before the removal, and the same list serves the warning, the question and the
  // closing note.
  const auto orphans = FindOrphans(reg, name);
  if (!orphans.empty()) {
    log.Warn(OrphansWarning(name, orphans));
    // The question is asked only when dependants would be left behind. With no orphans the
    // uninstall goes ahead unasked; with -y or a dry run the warning is still given but no answer
    // is awaited.
    if (!options.yes && !options.dry_run) {
      ConfirmOutcome consent = ConfirmOrphaning(deps, name, version, orphans);
      if (!consent.proceed) return consent.result;
    }
  }
  if (options.dry_run) {
    if (!JSONMode()) log.Info(UninstallListing({{name, version}}));
    return logging::OutputRecord(UninstallRecord("dry-run", {{name, version}}), RenderUninstall);
  }
  if (Err e = DoUninstallOne(deps, log, cfg, channel, name, version, *path)) return e;
  // JSON mode gets one success record; the human lines, including the note on orphans, come from
  // ReportUninstalled instead.
  if (JSONMode()) return PrintResult(UninstallRecord("success", {{name, version}}));
  ReportUninstalled(log, name, version, orphans);
  return nullptr;
}

// ---- the command ----

namespace {

void BindUninstall(framework::Command& cmd, UninstallOptions& options) {
  cmd.Flags().BoolVarP(&options.recursive, "recursive", "r", false,
                       "Also uninstall dependent components");
  cmd.Flags().BoolVarP(&options.dry_run, "dry-run", "d", false,
                       "Show what would be uninstalled without actually uninstalling");
  AddYesFlag(cmd, &options.yes);
}

Err RunUninstallCommand(framework::Command&, const framework::Args& args,
                        const UninstallOptions& options) {
  ComponentDeps& deps = GroupDeps();
  // The lock covers the whole run, including loading the state, any question to the user and dry
  // runs. The lambda may capture by reference because UnderInstallLock calls it before returning.
  // Both at() calls rely on the rule of exactly two arguments in the record below.
  return UnderInstallLock(deps,
                          [&] { return RunUninstall(deps, args.at(0), args.at(1), options); });
}

}  // namespace

// A constexpr object would be private to this source file by default; the extern declaration in
// subcommands.h, included above, is what makes it visible to others.
constexpr framework::Subcommand kUninstallSubcommand = {
    .use = "uninstall <component> <version>",
    .short_desc = "Uninstall a component",
    .args_rule = framework::ExactArgsRule<2>,
    .long_desc =
        "Uninstall a specific version of a component.\n"
        "\n"
        "Without -r, the command warns about orphaned components but proceeds only\n"
        "after confirmation.\n"
        "\n"
        "Examples:\n"
        "  orvo component uninstall ovd 1.2.5\n"
        "  orvo component uninstall ovd 1.2.5 -y\n"
        "  orvo component uninstall sdk 1.0.0 -r\n"
        "  orvo component uninstall sdk 1.0.0 -r -d",
    .action = framework::Action<BindUninstall, RunUninstallCommand>,
};

}  // namespace orvo::cli::component
