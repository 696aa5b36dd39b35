#include "config/version_removal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/rows.h"
#include "fileops/staging.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::config {

namespace {

// Whether `registry` records a version at `path`.
bool RecordsAt(const ComponentsConfig& registry, const std::string& path) {
  const std::string place = base::CleanPath(path);
  bool found = false;
  registry.ForEachVersion(
      [&](const std::string&, const std::string&, const std::string&, const InstalledVersion* rec) {
        if (rec && !rec->path.empty() && base::CleanPath(rec->path) == place) found = true;
      });
  return found;
}

// The row's verdict on the recorded path of `v`.
Err AskTheRow(const fileops::InstallLayout& layout, const VersionRemoval::Version& v) {
  auto parsed = version::ParseVersion(v.qualified, "");
  if (!parsed) return parsed.error();
  return fileops::MayRemoveInstalledVersion(layout, v.path, v.component.GetPublicDirectoryName(),
                                            parsed->channel, parsed->version)
      .Error();
}

// What one version asks of the step under the registry's lock.
struct LockedStep {
  const VersionRemoval::Version& version;
  const std::string& path;  // empty: the record alone
  bool require_record;
  bool missing_is_error;
  const Err& kept;  // why it stays, found before the lock
};

// One version's step under the registry's lock: its tree moved aside into
// `*moved` (nothing there moves nothing), and whether its record goes. One
// that stays says why in `result`.
bool MoveAsideUnderLock(const fileops::InstallLayout& layout, const ComponentsConfig& registry,
                        const LockedStep& step, VersionRemovalResult& result,
                        std::optional<fileops::AsideEntry>& moved) {
  auto keep = [&](Err why) {
    result.error = std::move(why);
    return false;
  };
  const VersionRemoval::Version& v = step.version;
  if (step.kept) return keep(step.kept);
  auto parsed = version::ParseVersion(v.qualified, "");
  if (!parsed) return keep(parsed.error());
  if (step.require_record) {
    const InstalledVersion* rec =
        registry.Find(v.component.GetPublicDirectoryName(), parsed->channel, parsed->version);
    if (!rec) {
      result.not_recorded = true;
      return false;
    }
    if (!step.path.empty() && base::CleanPath(rec->path) != base::CleanPath(step.path)) {
      return keep(errors::New(fmt::format("{} is now recorded at {}", logging::Outside{v.qualified},
                                          logging::Outside{rec->path})));
    }
  }
  if (step.path.empty()) return true;
  auto aside = fileops::MoveAside(layout, step.path);
  if (!aside) return keep(aside.error());
  if (*aside) {
    moved = std::move(**aside);
  } else if (step.missing_is_error) {
    return keep(
        errors::New(fmt::format("version {} is not installed at {}", logging::Outside{v.qualified},
                                logging::Outside{step.path})));
  }
  return true;
}

}  // namespace

void SweepStoppedRemovals(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                          const std::string& dir) {
  if (!layout.Contains(dir)) return;
  fileops::RemoveStaleRemovals(
      layout, dir, [&cm](const std::function<void(const fileops::RecordedAt&)>& step) -> Err {
        // Drops no record: takes the registry's lock and reads the
        // registry under it for `step`; nothing is written.
        return cm.DropVersionRecordsLocked(
            {},
            [&](const ComponentsConfig& registry, std::vector<bool>&) -> Err {
              step([&](const std::string& path) { return RecordsAt(registry, path); });
              return nullptr;
            },
            {});
      });
}

namespace {

// The names of the directories (no links) that `dir` holds.
std::vector<std::string> SubdirectoryNames(const fileops::Dir& dir) {
  std::vector<std::string> names;
  auto entries = dir.List();
  if (!entries) return names;
  for (const auto& e : *entries) {
    struct stat st {};
    const bool is_dir = e.type != 0
                            ? e.IsDir()
                            : ::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISDIR(st.st_mode);
    if (is_dir) names.push_back(e.name);
  }
  return names;
}

}  // namespace

void SweepChannelDirectories(ConfigManagerInterface& cm, const fileops::InstallLayout& layout) {
  auto root = layout.OpenDir(layout.Root());
  if (!root) return;
  for (const std::string& component : SubdirectoryNames(*root)) {
    auto held = root->Open(component);
    if (!held) continue;
    for (const std::string& channel : SubdirectoryNames(*held)) {
      SweepStoppedRemovals(cm, layout,
                           base::JoinPath(base::JoinPath(layout.Root(), component), channel));
    }
  }
}

void SweepRecordedDirectories(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                              const ComponentsConfig& registry,
                              const std::vector<std::string>& components) {
  std::set<std::string> dirs;
  registry.ForEachVersion([&](const std::string& dir_name, const std::string&, const std::string&,
                              const InstalledVersion* rec) {
    if (!rec || rec->path.empty()) return;
    if (!components.empty() &&
        std::find(components.begin(), components.end(), dir_name) == components.end()) {
      return;
    }
    dirs.insert(base::DirName(base::CleanPath(rec->path)));
  });
  for (const std::string& dir : dirs) SweepStoppedRemovals(cm, layout, dir);
}

VersionRemoval::VersionRemoval(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                               std::vector<Version> versions, Options options)
    : cm_(&cm),
      layout_(layout),
      versions_(std::move(versions)),
      options_(std::move(options)),
      refused_(versions_.size()),
      record_alone_(versions_.size()) {}

VersionRemoval VersionRemoval::Begin(ConfigManagerInterface& cm,
                                     const fileops::InstallLayout& layout,
                                     std::vector<Version> versions, Options options) {
  VersionRemoval removal(cm, layout, std::move(versions), std::move(options));
  removal.SweepAndAsk();
  return removal;
}

RemovalOutcome VersionRemoval::Run(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                                   std::vector<Version> versions, Options options) {
  return Begin(cm, layout, std::move(versions), std::move(options)).Commit();
}

void VersionRemoval::SweepAndAsk() {
  if (ThroughSource()) return;
  // First the sweep of what stopped removals left beside these versions (a
  // version still recorded goes back), so each is judged with its files in
  // place.
  std::set<std::string> swept;
  for (const Version& v : versions_) {
    if (v.path.empty()) continue;
    const std::string dir = base::DirName(base::CleanPath(v.path));
    if (swept.insert(dir).second) SweepStoppedRemovals(*cm_, layout_, dir);
  }
  if (options_.paths != Paths::kRecorded) return;
  for (size_t i = 0; i < versions_.size(); ++i) {
    const Version& v = versions_[i];
    if (v.path.empty()) continue;
    refused_[i] = AskTheRow(layout_, v);
    if (refused_[i] && options_.gone == Gone::kRecordGoesRefusedOrNot &&
        !fileops::PathExists(v.path)) {
      refused_[i] = nullptr;
      record_alone_[i] = true;
    }
  }
}

const std::string& VersionRemoval::PathOf(size_t index) const {
  static const std::string kNone;
  return record_alone_[index] ? kNone : versions_[index].path;
}

RemovalOutcome VersionRemoval::Commit() {
  RemovalOutcome outcome;
  outcome.versions.resize(versions_.size());
  if (ThroughSource()) {
    TakeOutThroughSource(outcome);
    return outcome;
  }
  bool any = false;
  for (size_t i = 0; i < versions_.size(); ++i) {
    VersionRemovalResult& result = outcome.versions[i];
    result.refused = refused_[i] || record_alone_[i];
    result.error = refused_[i];
    any = any || !refused_[i];
  }
  // Every version refused: the registry is not even locked.
  if (!any) return outcome;
  TakeOut(outcome);
  if (!outcome.registry_error && options_.paths == Paths::kRecorded) Tidy(outcome);
  return outcome;
}

void VersionRemoval::TakeOutThroughSource(RemovalOutcome& outcome) const {
  for (size_t i = 0; i < versions_.size(); ++i) {
    const Version& v = versions_[i];
    VersionRemovalResult& result = outcome.versions[i];
    if (Err e = options_.source(v, layout_.At(v.path))) {
      result.error = e;
      continue;
    }
    if (Err e = cm_->MarkComponentVersionUninstalled(v.component, v.qualified)) {
      result.record_failed = true;
      result.error = e;
      continue;
    }
    result.removed = true;
  }
}

std::vector<Err> VersionRemoval::LookBeforeTheLock() const {
  // A tree that the deletion would refuse (a mount point inside it) is not
  // moved at all, and looking through a large tree holds no lock.
  std::vector<Err> kept = refused_;
  for (size_t i = 0; i < versions_.size(); ++i) {
    if (!kept[i] && !PathOf(i).empty()) {
      kept[i] = fileops::CheckNoMountPointBeneath(layout_, PathOf(i));
    }
  }
  return kept;
}

void VersionRemoval::TakeOut(RemovalOutcome& outcome) const {
  const size_t n = versions_.size();
  const std::vector<Err> kept = LookBeforeTheLock();
  std::vector<std::optional<fileops::AsideEntry>> moved(n);
  std::vector<std::pair<models::Component, std::string>> records;
  for (const Version& v : versions_) records.emplace_back(v.component, v.qualified);
  const bool recorded = options_.paths == Paths::kRecorded;
  auto prepare = [&](const ComponentsConfig& registry, std::vector<bool>& drop) -> Err {
    for (size_t i = 0; i < n; ++i) {
      const LockedStep step{versions_[i], PathOf(i), recorded, options_.gone == Gone::kFails,
                            kept[i]};
      if (!MoveAsideUnderLock(layout_, registry, step, outcome.versions[i], moved[i])) {
        drop[i] = false;
      }
    }
    return nullptr;
  };
  // The write failed: every record stays, so every moved entry goes back.
  Err not_put_back;
  auto undo = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (!moved[i]) continue;
      if (Err e = moved[i]->PutBack(); e && !not_put_back) not_put_back = e;
      moved[i].reset();
    }
  };
  if (Err e = cm_->DropVersionRecordsLocked(records, prepare, undo)) {
    // Whatever the prepare step moved before a failure of its own goes back
    // as well.
    undo();
    outcome.registry_error =
        not_put_back
            ? errors::WithCauses(fmt::format("{}; {}", errors::Text(e), errors::Text(not_put_back)),
                                 e, not_put_back)
            : e;
    // Nothing happened to the versions the row let through.
    for (size_t i = 0; i < n; ++i) {
      if (!refused_[i]) outcome.versions[i] = VersionRemovalResult{};
    }
    return;
  }
  AfterTheWrite(outcome, moved);
}

void VersionRemoval::AfterTheWrite(RemovalOutcome& outcome,
                                   std::vector<std::optional<fileops::AsideEntry>>& moved) const {
  std::vector<std::pair<models::Component, std::string>> dropped;
  for (size_t i = 0; i < versions_.size(); ++i) {
    VersionRemovalResult& result = outcome.versions[i];
    result.removed = !result.not_recorded && !result.error;
    if (result.removed) dropped.emplace_back(versions_[i].component, versions_[i].qualified);
  }
  // The registry no longer names them, so the default version must not
  // either. config.json has its own lock file, never taken under the
  // registry's.
  if (!dropped.empty()) {
    outcome.default_version_error = cm_->MarkComponentVersionsUninstalled(dropped);
  }
  // Out of the lock, however long it takes.
  for (size_t i = 0; i < versions_.size(); ++i) {
    if (moved[i]) outcome.versions[i].error = moved[i]->Remove();
  }
}

void VersionRemoval::Tidy(const RemovalOutcome& outcome) const {
  for (size_t i = 0; i < versions_.size(); ++i) {
    const std::string& path = PathOf(i);
    if (!outcome.versions[i].removed || path.empty()) continue;
    // A marker that an install killed after its registry write left beside
    // the version, then the directories that are empty now.
    fileops::RemoveStrayPlaceMarker(layout_, path);
    layout_.RemoveEmptyParents(base::CleanPath(path));
  }
}

}  // namespace orvo::config
