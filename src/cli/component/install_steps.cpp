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
#include "config/version_removal.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/staging.h"
#include "fileops/temporary.h"
#include "fileops/tree.h"
#include "logging/outside.h"
#include "tools/tools.h"

namespace orvo::cli::component {
namespace {

// Takes back what this run made for `e`: its install directory and the
// directories above it that this run made, through the handles of the walk
// that made them, wherever those directories are now.
void RemoveCreated(const BatchEntry& e) {
  if (!e.parents) return;
  // Rolling back after a failure: that failure is the one reported.
  if (e.created_dir) (void)e.parents->Last().RemoveTree(base::BaseName(e.install_path));
  e.parents->RemoveEmpty(/*only_made=*/true);
}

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
                   BatchEntry& entry) {
  if (Err e = ctx.Error()) return e;
  auto extracted = tools::ExtractComponentPackageAt(
      archive, deps.Layout().At(entry.install_path), *entry.parents,
      deps.AnnouncedUnpackedSize(entry.name, entry.version));
  if (!extracted) return extracted.error();
  entry.created_dir = extracted->created_dest;
  return ctx.Error();
}

std::vector<models::Dependency> DependenciesToRecord(ComponentDeps& deps,
                                                     const DeclaredDependencies& declared,
                                                     const std::string& name,
                                                     const std::string& version,
                                                     const fileops::Context& ctx) {
  if (declared.given) return *declared.given;
  std::vector<models::Dependency> recorded;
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
                   BatchEntry& entry) {
  auto& cm = deps.ConfigManager();
  const std::string qualified = QualifiedVersion(channel, entry.version);
  const models::Component descriptor = ComponentDescriptor(entry.name);
  const auto recorded = DependenciesToRecord(deps, declared, entry.name, entry.version, ctx);
  // The version and the dependencies it declares go into one record, with
  // one write of the registry.
  if (Err e = cm.MarkComponentVersionInstalledWithDependencies(
          descriptor, qualified, entry.install_path, recorded, declared.source))
    return e;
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

std::expected<BatchEntry, PlaceFailure> ExtractAndRegister(
    ComponentDeps& deps, const std::string& channel, const std::string& name,
    const std::string& version, const std::string& archive, const std::string& install_path,
    const DeclaredDependencies& declared, bool activate, bool yield_to_registered) {
  BatchEntry entry;
  entry.name = name;
  entry.version = version;
  entry.install_path = install_path;
  auto fail = [&entry](PlaceStage stage, Err cause) {
    RemoveCreated(entry);
    return std::unexpected(PlaceFailure{stage, std::move(cause)});
  };
  auto lock =
      fileops::PlaceLock::Acquire(deps.Layout(), install_path, fileops::Context::Background());
  if (!lock) return fail(PlaceStage::kExtract, errors::Wrap(lock.error(), "create dest dir"));
  entry.parents = lock->Chain();
  // What a removal stopped after its move left beside the version's place
  // (back in its place when its version is still recorded).
  config::SweepStoppedRemovals(deps.ConfigManager(), deps.Layout(), base::DirName(install_path));
  if (yield_to_registered) {
    // Another run of the same install may have placed and registered this
    // version since this run looked: it stands, and this run changes nothing.
    auto reg = deps.ConfigManager().LoadComponentsConfig();
    if (reg && reg->Find(name, channel, version)) {
      entry.placed_by_other = true;
      return entry;
    }
  }
  const fileops::Context ctx = fileops::WorkContext();
  if (Err e = ExtractPackage(deps, archive, ctx, entry)) return fail(PlaceStage::kExtract, e);
  if (Err e = RegisterPlaced(deps, channel, declared, activate, ctx, entry)) {
    return fail(PlaceStage::kRegister, e);
  }
  return entry;
}

namespace {

// Undoes `batch` in the order given, in the registry's order
// (config::RemoveVersions): its lock first, then the install directories
// this run created moved aside and the registry entries dropped in one
// write, then the directories deleted with the parent directories this run
// created, and the config.json entries put back as they were. A version
// whose entry cannot be dropped keeps its directory and its activation: it
// stays installed. The number of versions taken back; failures are not
// reported (the failure being rolled back is).
size_t RollBackBatch(ComponentDeps& deps, const std::string& channel,
                     const std::vector<BatchEntry>& batch) {
  if (batch.empty()) return 0;
  auto& cm = deps.ConfigManager();
  std::vector<config::VersionRemoval> removals;
  for (const auto& e : batch) {
    removals.push_back({.component = ComponentDescriptor(e.name),
                        .qualified = QualifiedVersion(channel, e.version),
                        .path = e.created_dir ? e.install_path : "",
                        .require_record = false,
                        .missing_is_error = false});
  }
  auto removed = config::RemoveVersions(cm, deps.Layout(), removals);
  if (!removed) return 0;
  size_t rolled_back = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const BatchEntry& e = batch[i];
    if (!removed->versions[i].removed) continue;
    ++rolled_back;
    if (e.parents) e.parents->RemoveEmpty(/*only_made=*/true);
    if (e.activated) (void)cm.RestoreComponentConfig(e.name, channel, e.config_before);
  }
  return rolled_back;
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
        ExtractAndRegister(deps, channel, c, w, d.tmp_path, d.install_path, {}, true, true);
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
