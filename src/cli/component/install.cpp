/*
 * Installs components from three sources: local packages, a component named on the command line,
 * or the requirements file. RunInstall chooses the source and settles a named version, turning an
 * expression into one concrete version before the dependency-aware install takes over.
 * RunInstallExactWithOrigin handles a single version: it consults the registry, asks about active
 * dependencies, fetches the archive, extracts and registers it, and only then commits and
 * activates. That order matters, since each step relies on what the earlier ones established and a
 * failure before registration must leave nothing recorded. Outcomes pair the command's error with
 * a plain message that is empty unless the install failed.
 */
#include "cli/component/install.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/strfmt.h"
#include "cli/component/confirm.h"
#include "cli/component/subcommands.h"
#include "config/components.h"
#include "fileops/context.h"
#include "fileops/interrupt.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/v2.h"
#include "versioning/bounds.h"
#include "versioning/versioning.h"

namespace orvo::cli::component {
namespace {

using base::OJson;

constexpr const char* kInstallLong =
    "Install a component. Behavior varies based on arguments:\n\n"
    "- No arguments: If orvo-sdk-requirements.json exists, installs all required components\n"
    "- Component only: Installs latest compatible version of that component\n"
    "- Component + exact version: Installs that specific version\n"
    "- Component + version expression: Resolves the latest version matching the expression\n\n"
    "Installing a component automatically resolves and installs its full transitive\n"
    "dependency tree; already-satisfied dependencies are skipped.\n\n"
    "Version can be a semver expression (e.g., ^1.0.0, ~1.2.0, >=1.0.0 <2.0.0).\n\n"
    "Examples:\n"
    "  orvo component install\n"
    "  orvo component install ovd 1.3.0\n"
    "  orvo component install ovd\n"
    "  orvo component install sdk \"^0.9.0\"\n"
    "  orvo component install runtime 3.0.0 -d";

// Reports the failure and also keeps its bare text, so a caller handling several components can
// still say why this one failed. The successful outcomes below carry an empty text instead.
InstallOutcome Failed(const std::string& message, int64_t code = kExitFailure) {
  return {FailCommand(code, message), message};
}
InstallOutcome Failed(const Err& err, int64_t code = kExitFailure) {
  return Failed(errors::Text(err), code);
}

// The first version the server lists for an expression.
Result<std::string> ResolveVersionExpression(ComponentDeps& deps, const std::string& name,
                                             const std::string& expression) {
  models::V2ListVersionsRequest req;
  req.package = name;
  req.version_spec = expression;
  // One entry is enough because the server's first match is taken as its choice; no sorting
  // happens here. With "^0.9.0" the request asks for a single version matching that expression.
  req.limit = 1;
  auto page = deps.Client()->ListVersions(fileops::WorkContext(), req);
  if (!page) {
    return errors::Fail(errors::New(
        fmt::format("failed to resolve version expression {} for {}: {}", base::Quote(expression),
                    logging::Outside{name}, errors::Text(page.error()))));
  }
  if (page->versions.empty()) {
    return errors::Fail(errors::New(fmt::format("no versions of {} match expression {}",
                                                logging::Outside{name}, base::Quote(expression))));
  }
  // The server reads the expression and picks; only a gross mismatch, a pick
  // outside the bounds of an expression read here too, is refused: it would
  // be installed as if it met the requirement. An expression the bounds
  // reader does not read is the server's alone.
  const std::string& chosen = page->versions.front().version;
  // For example, an answer of 3.0.0 to "^1.0.0" lies outside the range and becomes an error
  // instead of an install.
  if (versioning::PickOutsideBounds(expression, chosen)) {
    return errors::Fail(
        errors::New(fmt::format("{} answered version {} of {}, which is outside the range {}",
                                logging::Outside{deps.Client()->Server()}, base::Quote(chosen),
                                logging::Outside{name}, base::Quote(expression))));
  }
  // Noted only after the bounds check, so a refused answer is not passed on as a known version.
  // The return then copies `chosen`, which refers into `page` and would not outlive this function.
  deps.NoteListedVersions(name, page->versions);
  return chosen;
}

}  // namespace

// ---- records ----

namespace {

constexpr auto kNewCommandSummaryJson =
    base::JsonRecord<NewCommandSummary>("NewCommandSummary")
        .Field("name", &NewCommandSummary::name)
        .OmitEmpty("description", &NewCommandSummary::description)
        .OmitEmpty("aliases", &NewCommandSummary::aliases);

constexpr auto kCrossTrackWarningJson =
    base::JsonRecord<CrossTrackWarning>("CrossTrackWarning")
        .Field("installed_track", &CrossTrackWarning::installed_track)
        .Field("configured_track", &CrossTrackWarning::configured_track)
        .OmitEmpty("active_version", &CrossTrackWarning::active_version)
        .Field("switch_command", &CrossTrackWarning::switch_command);

// Name and version are written for each item, while the other keys appear only when they hold
// something. A reader of the output must therefore treat a missing key as unset, for instance no
// cross_track_warning when the tracks agree.
constexpr auto kInstalledItemResultJson =
    base::JsonRecord<InstalledItemResult>("InstalledItemResult")
        .Field("name", &InstalledItemResult::name)
        .Field("version", &InstalledItemResult::version)
        .OmitEmpty("file_size_bytes", &InstalledItemResult::file_size_bytes)
        .OmitEmpty("already_installed", &InstalledItemResult::already_installed)
        .OmitEmpty("source", &InstalledItemResult::source)
        .OmitEmpty("source_type", &InstalledItemResult::source_type)
        .OmitEmpty("new_commands", &InstalledItemResult::new_commands)
        .OmitEmpty("cross_track_warning", &InstalledItemResult::cross_track_warning);

// The `installed` list uses Field, so its key is written even when nothing was installed. The two
// error keys are in camel case, unlike the others; renaming them would change the output format.
constexpr auto kInstallResponseJson =
    base::JsonRecord<InstallResponse>("InstallResponse")
        .Field("status", &InstallResponse::status)
        .OmitEmpty("errorCode", &InstallResponse::error_code)  // written whenever set, 0 too
        .OmitEmpty("errorMessage", &InstallResponse::error_message)
        .OmitEmpty("source", &InstallResponse::source)
        .OmitEmpty("resolved_from", &InstallResponse::resolved_from)
        .Field("installed", &InstallResponse::installed)
        .OmitEmpty("compatibility_warnings", &InstallResponse::compatibility_warnings);

}  // namespace

OJson NewCommandSummary::ToJson() const { return kNewCommandSummaryJson.Write(*this); }

OJson CrossTrackWarning::ToJson() const { return kCrossTrackWarningJson.Write(*this); }

OJson InstalledItemResult::ToJson() const { return kInstalledItemResultJson.Write(*this); }

OJson InstallResponse::ToJson() const { return kInstallResponseJson.Write(*this); }

// ---- helpers ----

std::string PlainExactVersion(const std::string& text) {
  // Reduces an exact spec to the bare version. Text that does not parse, or that parses as a
  // range, comes back untouched, so the caller needs no error path.
  auto range = versioning::ParseVersionSpec(text);
  if (!range || !range->IsExact()) return text;
  std::string triple =
      fmt::format("{}.{}.{}", range->min_major, range->min_minor, range->min_patch);
  std::string out = triple;
  if (!range->prerelease.empty()) {
    // The prerelease part as the text wrote it ("beta.1"), else the track.
    std::string pre = range->prerelease;
    // Looks for the triple directly followed by a dash and takes what comes after it, up to a
    // blank, comparison sign, comma or bar. In "=1.2.3-beta.1" the triple "1.2.3" is found at 1
    // and ends at 6, where the dash stands, so `pre` becomes "beta.1" and the result
    // "1.2.3-beta.1". An occurrence without a dash is passed over, and the search resumes one
    // character later.
    for (size_t at = text.find(triple); at != std::string::npos; at = text.find(triple, at + 1)) {
      size_t end = at + triple.size();
      if (end < text.size() && text[end] == '-') {
        size_t stop = text.find_first_of(" \t<>=,|", end);
        pre = text.substr(end + 1, stop == std::string::npos ? std::string::npos : stop - end - 1);
        break;
      }
    }
    out += "-" + pre;
  }
  return out;
}

std::string FormatPluginCommandsMessage(const std::vector<NewCommandSummary>& commands) {
  // The empty string tells the caller there is nothing to show; RenderExactInstall then also
  // leaves out the blank line before this block. The text otherwise ends without a newline,
  // leaving the spacing to the caller.
  if (commands.empty()) return "";
  std::string out = "  New commands available:";
  for (const auto& c : commands) {
    out += fmt::format("\n    orvo {}", logging::Outside{c.name});
    if (!c.description.empty()) out += fmt::format("   - {}", logging::Outside{c.description});
    if (!c.aliases.empty()) {
      std::vector<logging::Outside> shown;
      for (const auto& a : c.aliases) shown.emplace_back(a);
      out += fmt::format("\n    (aliases: {})", fmt::join(shown, ", "));
    }
  }
  return out;
}

std::vector<NewCommandSummary> NewCommandsOf(const plugin::Manifest& manifest) {
  std::vector<NewCommandSummary> out;
  for (const auto& c : manifest.commands) out.push_back({c.name, c.description, c.aliases});
  return out;
}

// ---- the command ----

Err RunInstall(ComponentDeps& deps, const framework::Args& args, const InstallFlags& flags) {
  logging::OpLogger log("install");
  log.Debug("Installing component",
            {logging::Strings("args", args), logging::Bool("dryRun", flags.dry_run),
             logging::String("track", flags.track)});
  fileops::Context ctx = fileops::Context::Background();
  // The name is validated before the config is loaded, so an unknown component is refused first.
  // With --local the packages come from the flag, and no catalog name needs checking.
  if (!args.empty() && flags.local.empty()) {
    if (Err e = deps.Catalog().Validate(ctx, args[0])) return e;
  }
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return cfg.error();
  const std::string channel = cfg->default_channel;

  if (!flags.local.empty()) {
    // Refused before the interrupt scope opens and before any package is touched, so a dry run
    // cannot turn into a real local install.
    if (flags.dry_run) return FailCommand(kExitFailure, "--dry-run is not supported with --local");
    fileops::InterruptScope interruptible;
    return RunLocalInstall(deps, log, channel, flags.local);
  }
  if (!args.empty()) {
    const std::string& name = args[0];
    std::string version = args.size() > 1 ? args[1] : "";
    // The version is left empty here because it may still be an expression such as "^0.9.0", which
    // is not a version to check. RunInstallExactWithOrigin repeats the check with the concrete
    // version.
    if (Err e = CheckInstallNames(channel, name, "")) return FailCommand(kExitFailure, e);
    std::string origin;
    // Three cases: "^0.9.0" is resolved to one version and kept as `origin`, so the result can
    // tell what it was resolved from; "1.3.0" is only normalised and leaves `origin` empty; no
    // version at all leaves both empty for RunInstallWithDeps.
    if (!version.empty() && !versioning::IsExactVersion(version)) {
      auto resolved = ResolveVersionExpression(deps, name, version);
      if (!resolved) return FailCommand(kExitFailure, errors::Text(resolved.error()));
      origin = version;
      version = *resolved;
    } else if (!version.empty()) {
      version = PlainExactVersion(version);
    }
    return RunInstallWithDeps(deps, log, *cfg, channel, name, version, origin, flags.track,
                              flags.dry_run, flags.yes);
  }
  // Reached only with neither a component nor --local, so the requirements file is the one source
  // left. The dry run is refused here because that function takes no such flag and would install
  // for real.
  if (flags.dry_run) {
    return FailCommand(kExitFailure,
                       "--dry-run is not supported when installing from a requirements file");
  }
  // This road asks nothing: a signal ends it through its failure path.
  fileops::InterruptScope interruptible;
  return RunInstallFromRequirementsFile(deps, log, *cfg, channel);
}

// ---- the exact install ----

InstallOutcome RunInstallVersionExpr(ComponentDeps& deps, const logging::OpLogger& log,
                                     const config::Config& cfg, const std::string& channel,
                                     const std::string& name, const std::string& expression) {
  // The expression is passed on as the origin and ends up in resolved_from. The checks stay on
  // (`false`), so the picked version is still compared with the active dependencies.
  auto resolved = ResolveVersionExpression(deps, name, expression);
  if (!resolved) return Failed(errors::Text(resolved.error()));
  return RunInstallExactWithOrigin(deps, log, cfg, channel, name, *resolved, expression, false);
}

namespace {

// Counts as success: the message is empty, and no install record is written because nothing was
// installed by this run.
InstallOutcome AlreadyInstalledOutcome(const std::string& name, const std::string& version) {
  return {PrintResult(fmt::format("\u2713 {} {} is already installed", logging::Outside{name},
                                  logging::Outside{version})),
          ""};
}

// Asks the server whether `version` goes with the active version of every
// dependency it declares; the first refusal is the error. A question the
// server cannot answer lets the install proceed.
Err CheckActiveDependencies(ComponentDeps& deps, const logging::OpLogger& log,
                            const config::Config& cfg, const std::string& channel,
                            const std::string& name, const std::string& version,
                            const fileops::Context& ctx) {
  auto client = deps.Client();
  fileops::OptionalLookupScope optional;
  auto declared = client->GetComponentDependencies(ctx, "", "", name, version);
  // Without the dependency list there is nothing to ask about, so the check passes. Only a clear
  // "incompatible" from the server stops an install.
  if (!declared) return nullptr;
  for (const auto& d : *declared) {
    std::string active = GetActiveVersion(&cfg, channel, d.package_name);
    // A dependency with no active version on this channel cannot conflict yet. Otherwise the
    // question pairs both versions: for ovd 1.3.0 needing runtime, with runtime 3.0.0 active, the
    // server is asked about ovd 1.3.0 with runtime 3.0.0.
    if (active.empty()) continue;
    models::V2CompatibilityCheckRequest check;
    check.source_package = name;
    check.source_version = version;
    check.dep_package = d.package_name;
    check.dep_version = active;
    auto answer = client->CheckCompatibility(ctx, check);
    if (!answer) {
      log.Warn("compatibility check failed; proceeding with install",
               {logging::String("dep", d.package_name),
                logging::String("error", errors::Text(answer.error()))});
      continue;
    }
    if (answer->compatible) continue;
    // The server may refuse without giving a reason; the fallback names the active dependency
    // version so that the error still says what is in the way.
    std::string reason = answer->reason.empty() ? fmt::format("incompatible with installed {} {}",
                                                              d.package_name, active)
                                                : answer->reason;
    return errors::New(fmt::format("{} {} is not compatible with {} {}: {}", logging::Outside{name},
                                   logging::Outside{version}, logging::Outside{d.package_name},
                                   logging::Outside{active}, logging::Outside{reason}));
  }
  return nullptr;
}

// One version's package, fetched and verified, and where it goes.
struct ExactPackage {
  // The checksum and size in here steer the download, and the size is reused for the result
  // record. The archive is only a path, usable as long as the caller keeps its list of temporaries
  // alive.
  models::V2DownloadInfo info;
  std::string install_path;
  std::string archive;  // held in the caller's temporaries
};

Result<ExactPackage> FetchExact(ComponentDeps& deps, const logging::OpLogger& log,
                                const std::string& channel, const std::string& name,
                                const std::string& version, const fileops::Context& ctx,
                                std::vector<fileops::Temporary>& temps) {
  const logging::Outside shown_name{name}, shown_version{version};
  log.Info(fmt::format("Fetching download info for {} {}...", shown_name, shown_version));
  auto info = deps.Client()->GetDownloadInfo(ctx, "", "", name, version);
  if (!info) {
    return errors::Fail(
        errors::New(fmt::format("failed to get download info for {} {}: {}", shown_name,
                                shown_version, errors::Text(info.error()))));
  }
  // The target path is settled before the download starts, so a failure here costs no transfer.
  auto install_path = deps.ConfigManager().GetComponentInstallPath(
      ComponentDescriptor(name), QualifiedVersion(channel, version));
  if (!install_path) {
    return errors::Fail(errors::Wrap(install_path.error(), "failed to determine install path"));
  }
  deps.LearnUnpackedSize(name, version);
  log.Info(fmt::format("Downloading {} {}...", shown_name, shown_version));
  // The temporary file goes into the caller's `temps`, not into a local, because it has to survive
  // this function for the extraction. The checksum and size from the download info are passed
  // along for the fetch to check against.
  auto tmp =
      FetchPackageToTemp("orvo-install-", info->download_url, info->sha256, info->file_size_bytes,
                         temps, DownloadBarLabel(name, channel, version));
  if (!tmp)
    return errors::Fail(errors::Wrap(tmp.error().cause, FetchFailureText(tmp.error().stage)));
  return ExactPackage{std::move(*info), std::move(*install_path), std::move(*tmp)};
}

// The result of an exact install: the version, its size, the commands its
// manifest brings, and a warning when it is not on the configured track
// (whose active version it then leaves alone).
InstallResponse ExactInstallRecord(const config::Config& cfg, const std::string& channel,
                                   const std::string& name, const std::string& version,
                                   const std::string& origin, const ExactPackage& package) {
  InstallResponse resp;
  resp.status = "success";
  resp.resolved_from = origin;
  InstalledItemResult item;
  item.name = name;
  item.version = version;
  item.file_size_bytes = package.info.file_size_bytes;
  // The manifest is read from the install directory, not the archive, so this must run after
  // extraction. A manifest that cannot be read only leaves the command list empty; the install has
  // already succeeded.
  if (auto manifest = plugin::ReadManifestFromDirectory(package.install_path)) {
    item.new_commands = NewCommandsOf(*manifest);
  }
  const std::string configured_track = ResolveComponentTrack(&cfg, channel, name);
  std::string version_track = versioning::TrackForVersion(version);
  // A version without a track name counts as stable. If 1.4.0-beta.1 belongs to "beta" while the
  // component is configured for "stable", the warning is set and suggests `orvo component
  // use-track ovd beta`.
  if (version_track.empty()) version_track = "stable";
  if (configured_track != version_track) {
    // The active version comes from the config loaded before the install, which is still right
    // because a version with this warning is never activated by this run.
    item.cross_track_warning =
        CrossTrackWarning{version_track, configured_track, GetActiveVersion(&cfg, channel, name),
                          fmt::format("orvo component use-track {} {}", name, version_track)};
  }
  resp.installed.push_back(std::move(item));
  return resp;
}

std::string RenderExactInstall(const InstallResponse& resp) {
  // Needs at least one installed item, since front() on an empty vector is undefined;
  // ExactInstallRecord adds exactly one.
  const InstalledItemResult& item = resp.installed.front();
  const logging::Outside name{item.name}, version{item.version};
  std::string text = fmt::format("\u2713 {} {} installed successfully", name, version);
  if (const auto& warning = item.cross_track_warning) {
    const logging::Outside installed{warning->installed_track}, current{warning->configured_track};
    text +=
        fmt::format("\n\n\u26a0 Warning: {} {} is on the {} track, but your current track is {}.",
                    name, version, installed, current);
    // The line about the active version is left out when the component had none, as there is
    // nothing that could remain active.
    if (!warning->active_version.empty()) {
      text += fmt::format("\n  Your active version remains: {} {} ({})", name,
                          logging::Outside{warning->active_version}, current);
    }
    text += fmt::format("\n  To switch to the {} track, run:\n    orvo component use-track {} {}",
                        installed, name, installed);
  }
  std::string commands = FormatPluginCommandsMessage(item.new_commands);
  if (!commands.empty()) text += "\n\n" + commands;
  return text;
}

}  // namespace

// Installs exactly `version`. `origin` is only carried into the result and does not affect what is
// installed; `skip_checks` turns off the question about active dependencies, but neither the name
// check nor the registry check.
InstallOutcome RunInstallExactWithOrigin(ComponentDeps& deps, const logging::OpLogger& log,
                                         const config::Config& cfg, const std::string& channel,
                                         const std::string& name, const std::string& version,
                                         const std::string& origin, bool skip_checks) {
  if (Err e = CheckInstallNames(channel, name, version)) return Failed(e);
  auto& cm = deps.ConfigManager();
  // A signal ends the install through its failure path: the temporary file
  // goes, and so does an extraction this run made.
  fileops::InterruptScope interruptible;
  const fileops::Context ctx = fileops::WorkContext();

  // An unreadable registry would make every version look absent, and the
  // extraction would then land on an installed one.
  auto reg = cm.LoadComponentsConfig();
  if (!reg) return Failed(errors::Wrap(reg.error(), "failed to load installed components"));
  // Installed means recorded and present, once what a stopped removal left
  // aside has gone back: a version whose files are gone is installed again.
  const config::ComponentsConfig present =
      config::PresentVersions(cm, deps.Layout(), std::move(*reg), {name});
  if (IsVersionInstalled(&present, name, channel, version))
    return AlreadyInstalledOutcome(name, version);
  // Asked only after the installed check, so a version already in place returns without any
  // question to the server, even if it does not go with an active dependency.
  if (!skip_checks) {
    if (Err e = CheckActiveDependencies(deps, log, cfg, channel, name, version, ctx)) {
      return Failed(e);
    }
  }

  // Declared at function level because the archive must still exist when ExtractAndRegister reads
  // it; in a narrower scope the file would be gone by then.
  std::vector<fileops::Temporary> temps;
  auto package = FetchExact(deps, log, channel, name, version, ctx, temps);
  if (!package) return Failed(package.error());
  log.Info(fmt::format("Installing {} {}...", logging::Outside{name}, logging::Outside{version}));
  auto placed = ExtractAndRegister(
      deps, BeginComponentInstall(deps, channel, name, version, package->install_path, true),
      channel, package->archive, {}, false);
  // The stage decides the wording: an error while extracting and an error while registering are
  // told apart, with the cause kept in both.
  if (!placed) {
    return Failed(
        errors::Wrap(placed.error().cause, placed.error().stage == PlaceStage::kExtract
                                               ? "extraction failed"
                                               : "failed to register installed component"));
  }
  // Recorded: when this install is the whole run, it stands from here.
  fileops::CommitWork();
  // Another run installed it meanwhile: this run's road is that of a
  // version found installed.
  if (placed->placed_by_other) return AlreadyInstalledOutcome(name, version);

  // Built before activation, so the track warning that decides about the switch is known by the
  // next step.
  InstallResponse resp = ExactInstallRecord(cfg, channel, name, version, origin, *package);
  // A version of another track leaves the configured track's version active.
  if (!resp.installed.front().cross_track_warning) {
    // A failed activation only loses the switch: the install stands and `use`
    // makes the version active later.
    (void)cm.SetComponentVersion(name, channel, version);
  }
  // Output comes last, after the commit and the activation attempt. A failure while writing it is
  // returned as the error, but the component stays installed.
  return {logging::OutputRecord(resp, RenderExactInstall), ""};
}

namespace {

// The flag parser writes straight into `flags`, so the struct must outlive parsing. The hidden
// --local can be repeated and collects its values in a list, which RunInstall tests for emptiness
// to choose its source.
void BindInstall(framework::Command& cmd, InstallFlags& flags) {
  auto& f = cmd.Flags();
  f.BoolVarP(&flags.dry_run, "dry-run", "d", false,
             "Show what would be installed without actually installing");
  f.StringVar(&flags.track, "track", "", "Override track for this install (e.g., beta)");
  f.StringArrayVarP(&flags.local, "local", "",
                    "Install from local tarball(s) or directory(ies) instead of downloading");
  f.MarkHidden("local");
  AddYesFlag(cmd, &flags.yes);
}

Err RunInstallCommand(framework::Command&, const framework::Args& args, const InstallFlags& flags) {
  ComponentDeps& deps = GroupDeps();
  // The whole run goes through the callback, from name validation to output, so the config and
  // registry are also read under the lock. A step added outside RunInstall would not be covered.
  return UnderInstallLock(deps, [&] { return RunInstall(deps, args, flags); });
}

}  // namespace

// Zero to two arguments pass: none means the requirements file, one a component, two a component
// with a version or expression. An expression with blanks must be quoted, since ">=1.0.0 <2.0.0"
// unquoted would not arrive as one argument.
constexpr framework::Subcommand kInstallSubcommand = {
    .use = "install [component] [version]",
    .short_desc = "Install a component (or all from requirements file)",
    .args_rule = framework::MaximumNArgsRule<2>,
    .long_desc = kInstallLong,
    .action = framework::Action<BindInstall, RunInstallCommand>,
};

}  // namespace orvo::cli::component
