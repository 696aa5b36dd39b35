#include "cli/component/install_steps.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/component/lookups.h"
#include "cli/component/package.h"
#include "client/common/progress_bar.h"
#include "config/version_install.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/staging.h"
#include "fileops/temporary.h"
#include "fileops/tree.h"
#include "logging/outside.h"
#include "tools/tools.h"
#include "version/version.h"

namespace orvo::cli::component {
namespace {

Err ControlCharacter(const char* what, const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return errors::New(fmt::format("invalid {} {}: must not contain control characters", what,
                                     base::Quote(text)));
    }
  }
  return nullptr;
}

}  // namespace

Err CheckInstallNames(const std::string& channel, const std::string& name,
                      const std::string& version) {
  struct Element {
    const char* what;
    const std::string* text;
  };
  for (const Element& e : {Element{"channel", &channel}, Element{"component name", &name},
                           Element{"version", &version}}) {
    if (e.text == &version && version.empty()) continue;
    if (Err err = base::CheckPathElement(e.what, *e.text)) return err;
    // "@" would split a qualified "channel@version"; ":" would split the
    // install directory's bin/ and lib/ on a child's PATH and LD_LIBRARY_PATH.
    for (char c : {'@', ':'}) {
      if (e.text->find(c) != std::string::npos) {
        return errors::New(
            fmt::format("invalid {} {}: must not contain \"{}\"", e.what, base::Quote(*e.text), c));
      }
    }
    if (Err err = ControlCharacter(e.what, *e.text)) return err;
  }
  return nullptr;
}

std::expected<std::string, FetchFailure> FetchPackageToTemp(
    const std::string& prefix, const std::string& url, const std::string& expected_sha256,
    int64_t announced_size, std::vector<fileops::Temporary>& temps, const std::string& bar_label) {
  constexpr std::string_view kSuffix = ".tar.gz";
  // Files of this kind that a killed run left behind go first (their names
  // carry the component and version as a label).
  fileops::RemoveStaleStaging(fileops::TempDir(), "orvo-install-", kSuffix, /*labelled=*/true);
  int fd = -1;
  auto made = fileops::MakeStagingFile(fileops::TempDir(), prefix, kSuffix, &fd);
  if (!made) return std::unexpected(FetchFailure{FetchStage::kCreateTemp, made.error()});
  const std::string pattern = made->Path();
  temps.push_back(std::move(*made));
  fileops::File file(fd, pattern);
  client::common::TransferBar bar(bar_label, announced_size);
  bar.Update(0);
  auto digest = DownloadFile(fileops::WorkContext(), url, file, announced_size,
                             [&bar](int64_t received) { bar.Update(received); });
  // A transfer that failed leaves its bar line open.
  bar.End();
  Err closed = file.Close();
  if (!digest) return std::unexpected(FetchFailure{FetchStage::kDownload, digest.error()});
  if (closed) {
    return std::unexpected(
        FetchFailure{FetchStage::kDownload, errors::Wrap(closed, "write download")});
  }
  if (!expected_sha256.empty()) {
    if (Err e = MatchSHA256(*digest, expected_sha256))
      return std::unexpected(FetchFailure{FetchStage::kChecksum, e});
  }
  return pattern;
}

std::string DownloadBarLabel(const std::string& name, const std::string& channel,
                             const std::string& version) {
  return fmt::format("Downloading {} ({})", logging::Outside{name},
                     logging::Outside{QualifiedVersion(channel, version)});
}

const char* FetchFailureText(FetchStage stage) {
  switch (stage) {
    case FetchStage::kCreateTemp:
      return "failed to create temp file";
    case FetchStage::kDownload:
      return "download failed";
    case FetchStage::kChecksum:
      break;
  }
  return "checksum verification failed";
}

namespace {

// One package of a plan, fetched and verified.
struct DownloadedStep {
  dependency::InstallStep step;
  std::string tmp_path;
  std::string install_path;
};

// Fetches one plan step: its download information, its install directory
// (names checked first), then the package into a temporary file registered
// with `temps`. Errors: "failed to get download info for %s %s: ...",
// "failed to determine install path for %s %s: ...", "failed to create temp
// file for %s %s: ...", "download failed for %s %s: ...", "checksum
// verification failed for %s %s: ...". Nothing but the temporary file is
// written.
Result<DownloadedStep> DownloadStepToTemp(ComponentDeps& deps, const logging::OpLogger& log,
                                          const std::string& channel,
                                          const dependency::InstallStep& step,
                                          std::vector<fileops::Temporary>& temps) {
  const std::string& c = step.component_name;
  const std::string& w = step.version;
  auto fail = [&](std::string_view what, const Err& cause) {
    return errors::Fail(errors::WithCause(fmt::format("{} for {} {}: {}", what, logging::Outside{c},
                                                      logging::Outside{w}, errors::Text(cause)),
                                          cause));
  };
  // The server chose these names; they become a request path, a directory
  // and a file name only once checked.
  if (Err e = CheckInstallNames(channel, c, w)) return fail("failed to determine install path", e);
  auto info = deps.Client()->GetDownloadInfo(fileops::WorkContext(), "", "", c, w);
  if (!info) return fail("failed to get download info", info.error());
  auto install_path = deps.ConfigManager().GetComponentInstallPath(ComponentDescriptor(c),
                                                                   QualifiedVersion(channel, w));
  if (!install_path) return fail("failed to determine install path", install_path.error());

  deps.LearnUnpackedSize(c, w);
  log.Info(fmt::format("Downloading {} {}...", logging::Outside{c}, logging::Outside{w}));
  auto tmp =
      FetchPackageToTemp(fmt::format("orvo-install-{}-{}-", c, w), info->download_url, info->sha256,
                         info->file_size_bytes, temps, DownloadBarLabel(c, channel, w));
  if (!tmp) return fail(FetchFailureText(tmp.error().stage), tmp.error().cause);
  return DownloadedStep{step, *tmp, *install_path};
}

// Extracts `archive` into the entry's install directory, bounded by the
// unpacked size the server announced for it in this run (else by the free
// space). An interrupted run places nothing more: a signal before the
// extraction skips it, one during it undoes it.
Err ExtractPackage(ComponentDeps& deps, const std::string& archive, const fileops::Context& ctx,
                   const BatchEntry& entry, const fileops::InstallDir& dir) {
  if (Err e = ctx.Error()) return e;
  auto extracted =
      tools::ExtractComponentPackageAt(archive, deps.Layout().At(entry.install_path), *dir.Chain(),
                                       deps.AnnouncedUnpackedSize(entry.name, entry.version));
  if (!extracted) return extracted.error();
  return ctx.Error();
}

std::vector<models::Dependency> DependenciesToRecord(ComponentDeps& deps,
                                                     const DeclaredDependencies& declared,
                                                     const std::string& name,
                                                     const std::string& version,
                                                     const fileops::Context& ctx) {
  if (declared.given) return *declared.given;
  std::vector<models::Dependency> recorded;
  fileops::OptionalLookupScope optional;
  auto list = deps.Client()->GetComponentDependencies(ctx, "", "", name, version);
  if (list) {
    for (const auto& d : *list) recorded.push_back({d.package_name, d.version_spec});
  }
  return recorded;
}

// Registers the extracted version with its dependencies and, with
// `activate`, makes it active (keeping its config.json entry from before for
// a rollback).
Err RegisterPlaced(ComponentDeps& deps, const std::string& channel,
                   const DeclaredDependencies& declared, bool activate, const fileops::Context& ctx,
                   config::VersionInstall& install, BatchEntry& entry) {
  auto& cm = deps.ConfigManager();
  const auto recorded = DependenciesToRecord(deps, declared, entry.name, entry.version, ctx);
  if (Err e = install.Commit(recorded, declared.source)) return e;
  if (activate) {
    if (auto cfg = cm.GetConfig()) {
      if (const config::ComponentConfig* before = ConfiguredComponent(&*cfg, channel, entry.name))
        entry.config_before = *before;
    }
    entry.activated = true;
    // A failed activation only loses the switch: the install stands and `use`
    // makes the version active later.
    (void)cm.SetComponentVersion(entry.name, channel, entry.version);
  }
  return nullptr;
}

}  // namespace

config::VersionInstall BeginComponentInstall(ComponentDeps& deps, const std::string& channel,
                                             const std::string& name, const std::string& version,
                                             const std::string& install_path,
                                             bool yield_to_registered) {
  return config::VersionInstall::Begin(deps.ConfigManager(), deps.Layout(),
                                       ComponentDescriptor(name),
                                       QualifiedVersion(channel, version), install_path,
                                       {.at_place = config::VersionInstall::AtPlace::kKeep,
                                        .wait = true,
                                        .ask_registry = yield_to_registered,
                                        .only_made_parents = true});
}

std::expected<BatchEntry, PlaceFailure> ExtractAndRegister(
    ComponentDeps& deps, config::VersionInstall install, const std::string& channel,
    const std::string& archive, const DeclaredDependencies& declared, bool activate) {
  BatchEntry entry;
  auto parsed = version::ParseVersion(install.qualified(), "");
  entry.name = install.component().GetPublicDirectoryName();
  entry.version = parsed ? parsed->version : install.qualified();
  entry.install_path = install.Path();
  switch (install.answer()) {
    case config::VersionInstall::Answer::kInstalled:
      // Another run of the same install placed and registered it since this
      // run looked: it stands, and this run changes nothing.
      entry.placed_by_other = true;
      return entry;
    case config::VersionInstall::Answer::kBusy:
    case config::VersionInstall::Answer::kRefused:
      return std::unexpected(
          PlaceFailure{PlaceStage::kExtract, errors::Wrap(install.Why(), "create dest dir")});
    case config::VersionInstall::Answer::kClaimed:
      break;
  }
  // Rolling back after a failure: that failure is the one reported.
  auto fail = [&install](PlaceStage stage, Err cause) {
    (void)install.RollBack();
    return std::unexpected(PlaceFailure{stage, std::move(cause)});
  };
  const fileops::Context ctx = fileops::WorkContext();
  if (Err e = install.Write([&](const fileops::InstallDir& dir) {
        return ExtractPackage(deps, archive, ctx, entry, dir);
      })) {
    return fail(PlaceStage::kExtract, e);
  }
  if (Err e = RegisterPlaced(deps, channel, declared, activate, ctx, install, entry)) {
    return fail(PlaceStage::kRegister, e);
  }
  entry.install.emplace(std::move(install));
  return entry;
}

namespace {

// Undoes `batch` (config::VersionInstall::RollBack: the registry's lock
// first, then the install directories this run created moved aside and the
// registry entries dropped in one write, then the directories deleted with
// the parent directories this run created), and puts the config.json
// entries back as they were. A version whose entry cannot be dropped keeps
// its directory and its activation: it stays installed. The number of
// versions taken back; failures are not reported (the failure being rolled
// back is).
size_t RollBackBatch(ComponentDeps& deps, const std::string& channel,
                     std::vector<BatchEntry>& batch) {
  std::vector<config::VersionInstall> installs;
  std::vector<const BatchEntry*> entries;
  for (auto& e : batch) {
    if (!e.install) continue;
    installs.push_back(std::move(*e.install));
    entries.push_back(&e);
  }
  if (installs.empty()) return 0;
  const auto rolled_back = config::VersionInstall::RollBack(installs);
  // The versions come back last first.
  for (size_t i = 0; i < rolled_back.versions.size(); ++i) {
    const BatchEntry& e = *entries[entries.size() - 1 - i];
    if (rolled_back.versions[i].removed && e.activated) {
      (void)deps.ConfigManager().RestoreComponentConfig(e.name, channel, e.config_before);
    }
  }
  return rolled_back.taken_back;
}

// Every step of the plan not already installed, fetched in plan order; the
// first failure stops before anything is extracted.
Err FetchPlan(ComponentDeps& deps, const logging::OpLogger& log, const std::string& channel,
              dependency::InstallPlan& plan, std::vector<fileops::Temporary>& temps,
              std::vector<DownloadedStep>& fetched,
              std::vector<dependency::InstallStep*>& fetched_steps) {
  for (auto& s : plan.steps) {
    if (s.already_installed) continue;
    auto d = DownloadStepToTemp(deps, log, channel, s, temps);
    if (!d) {
      return errors::WithCause(
          fmt::format("download failed for {} {} \u2014 aborting before any extraction: {}",
                      logging::Outside{s.component_name}, logging::Outside{s.version},
                      errors::Text(d.error())),
          d.error());
    }
    fetched.push_back(std::move(*d));
    fetched_steps.push_back(&s);
  }
  return nullptr;
}

// Why placing `d` failed; the `rolled_back` earlier packages of this run
// were taken back, which the message says only when there were any.
Err PlaceFailed(const DownloadedStep& d, const PlaceFailure& failure, size_t rolled_back) {
  const logging::Outside c{d.step.component_name}, w{d.step.version};
  const char* what =
      failure.stage == PlaceStage::kExtract ? "extraction failed for" : "failed to register";
  Err cause = errors::WithCause(
      fmt::format("{} {} {}: {}", what, c, w, errors::Text(failure.cause)), failure.cause);
  if (rolled_back == 0) return cause;
  return errors::WithCause(fmt::format("failed to extract {} {} \u2014 rolling back {} "
                                       "component(s): {}",
                                       c, w, rolled_back, errors::Text(cause)),
                           cause);
}

}  // namespace

Err InstallResolvedPlan(ComponentDeps& deps, const logging::OpLogger& log,
                        const std::string& channel, dependency::InstallPlan& plan) {
  std::vector<fileops::Temporary> temps;
  std::vector<DownloadedStep> fetched;
  std::vector<dependency::InstallStep*> fetched_steps;
  if (Err e = FetchPlan(deps, log, channel, plan, temps, fetched, fetched_steps)) return e;

  std::vector<BatchEntry> batch;
  for (size_t i = 0; i < fetched.size(); ++i) {
    const DownloadedStep& d = fetched[i];
    const std::string& c = d.step.component_name;
    const std::string& w = d.step.version;
    log.Info(fmt::format("Installing {} {}...", logging::Outside{c}, logging::Outside{w}));
    auto placed =
        ExtractAndRegister(deps, BeginComponentInstall(deps, channel, c, w, d.install_path, true),
                           channel, d.tmp_path, {}, true);
    if (!placed) {
      const size_t rolled_back = RollBackBatch(deps, channel, batch);
      return PlaceFailed(d, placed.error(), rolled_back);
    }
    if (placed->placed_by_other) {
      fetched_steps[i]->already_installed = true;
      continue;
    }
    batch.push_back(std::move(*placed));
  }
  return nullptr;
}

}  // namespace orvo::cli::component
