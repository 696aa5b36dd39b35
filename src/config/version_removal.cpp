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
#include "fileops/filesystem.h"
#include "fileops/staging.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::config {

namespace {

// The look that comes before the lock: a tree that the deletion would
// refuse (a mount point inside it) is not moved at all, and looking through
// a large tree holds no lock.
std::vector<Err> LookBeforeTheLock(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                                   const std::vector<VersionRemoval>& versions) {
  std::set<std::string> swept;
  for (const auto& v : versions) {
    if (v.path.empty()) continue;
    // What removals that were stopped after their move left beside these
    // versions goes first (or back, a version of these among them).
    const std::string dir = base::DirName(base::CleanPath(v.path));
    if (swept.insert(dir).second) SweepStoppedRemovals(cm, layout, dir);
  }
  std::vector<Err> refused(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    if (!versions[i].path.empty()) {
      refused[i] = fileops::CheckNoMountPointBeneath(layout, versions[i].path);
    }
  }
  return refused;
}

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

// One version's step under the registry's lock: its tree moved aside into
// `*moved` (nothing there moves nothing), and whether its record goes; one
// that stays says why in `result`.
bool MoveAsideUnderLock(const fileops::InstallLayout& layout, const ComponentsConfig& registry,
                        const VersionRemoval& v, const Err& refused, VersionRemovalResult& result,
                        std::optional<fileops::AsideEntry>& moved) {
  auto keep = [&](Err why) {
    result.error = std::move(why);
    return false;
  };
  if (refused) return keep(refused);
  auto parsed = version::ParseVersion(v.qualified, "");
  if (!parsed) return keep(parsed.error());
  if (v.require_record) {
    const InstalledVersion* rec =
        registry.Find(v.component.GetPublicDirectoryName(), parsed->channel, parsed->version);
    if (!rec) {
      result.not_recorded = true;
      return false;
    }
    if (!v.path.empty() && base::CleanPath(rec->path) != base::CleanPath(v.path)) {
      return keep(errors::New(fmt::format("{} is now recorded at {}", logging::Outside{v.qualified},
                                          logging::Outside{rec->path})));
    }
  }
  if (v.path.empty()) return true;
  auto aside = fileops::MoveAside(layout, v.path);
  if (!aside) return keep(aside.error());
  if (*aside) {
    moved = std::move(**aside);
  } else if (v.missing_is_error) {
    return keep(errors::New(fmt::format("version {} is not installed at {}",
                                        logging::Outside{v.qualified}, logging::Outside{v.path})));
  }
  return true;
}

}  // namespace

void SweepStoppedRemovals(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                          const std::string& dir) {
  if (!layout.Contains(dir)) return;
  fileops::RemoveStaleRemovals(
      layout, dir, [&cm](const std::function<void(const fileops::RecordedAt&)>& step) -> Err {
        // A drop of no record: the registry's lock taken and the registry
        // read under it for `step` alone, and nothing written.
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

Result<RemovalOutcome> RemoveVersions(ConfigManagerInterface& cm,
                                      const fileops::InstallLayout& layout,
                                      const std::vector<VersionRemoval>& versions) {
  RemovalOutcome outcome;
  outcome.versions.resize(versions.size());
  const std::vector<Err> refused = LookBeforeTheLock(cm, layout, versions);
  std::vector<std::optional<fileops::AsideEntry>> moved(versions.size());
  std::vector<std::pair<models::Component, std::string>> records;
  for (const auto& v : versions) records.emplace_back(v.component, v.qualified);

  auto prepare = [&](const ComponentsConfig& registry, std::vector<bool>& drop) -> Err {
    for (size_t i = 0; i < versions.size(); ++i) {
      if (!MoveAsideUnderLock(layout, registry, versions[i], refused[i], outcome.versions[i],
                              moved[i])) {
        drop[i] = false;
      }
    }
    return nullptr;
  };
  // The write failed: every record stays, so every moved entry goes back.
  Err not_put_back;
  auto undo = [&] {
    for (size_t i = 0; i < versions.size(); ++i) {
      if (!moved[i]) continue;
      if (Err e = moved[i]->PutBack(); e && !not_put_back) not_put_back = e;
      moved[i].reset();
    }
  };
  if (Err e = cm.DropVersionRecordsLocked(records, prepare, undo)) {
    // Whatever the prepare step moved before a failure of its own goes back
    // as well.
    undo();
    if (not_put_back) {
      return errors::Fail(errors::WithCauses(
          fmt::format("{}; {}", errors::Text(e), errors::Text(not_put_back)), e, not_put_back));
    }
    return errors::Fail(e);
  }

  std::vector<std::pair<models::Component, std::string>> dropped;
  for (size_t i = 0; i < versions.size(); ++i) {
    VersionRemovalResult& result = outcome.versions[i];
    result.removed = !result.not_recorded && !result.error;
    if (result.removed) dropped.emplace_back(versions[i].component, versions[i].qualified);
  }
  // The registry no longer names them: the default version must not either.
  // Its own lock file, so never under the registry's.
  if (!dropped.empty())
    outcome.default_version_error = cm.MarkComponentVersionsUninstalled(dropped);
  // Out of the lock, however long it takes.
  for (size_t i = 0; i < versions.size(); ++i) {
    if (moved[i]) outcome.versions[i].error = moved[i]->Remove();
  }
  return outcome;
}

}  // namespace orvo::config
