#include "config/migration_leftovers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/paths.h"
#include "config/install_lock.h"
#include "config/migration_plan.h"
#include "config/registry_cache.h"
#include "config/state_files.h"
#include "fileops/proofs.h"
#include "fileops/rows.h"
#include "fileops/state_dir.h"
#include "logging/logger.h"

namespace orvo::config {

Result<fileops::StagingEntry> MakeStagingCopyDir(const fileops::Dir& parent,
                                                 const std::string& to) {
  return fileops::MakeStagingDirAt(parent, fmt::format(".{}{}", base::BaseName(to), kStagingMark));
}

bool IsStagingCopyName(std::string_view name) {
  const size_t at = name.rfind(kStagingMark);
  if (at == std::string_view::npos || at < 2 || name[0] != '.') return false;
  return fileops::IsStagingName(name.substr(at), kStagingMark);
}

void RemoveStaleMoveCopies(const fileops::Dir& dir) {
  fileops::RemoveStaleEntriesAt(
      dir, IsStagingCopyName, [](const std::string& path, const Err& err) {
        if (err) {
          MoveLog().Warn("Failed to remove a staging copy left by an earlier run",
                         {logging::String("path", path), logging::ErrorAttr("error", err)});
        } else {
          MoveLog().Debug("Removed a staging copy left by an earlier run",
                          {logging::String("path", path)});
        }
      });
}

void RemoveCutShortWrite(const InstallTreeLock& setup_lock, const std::string& new_registry) {
  // Where its writer wrote: beside the file a link there finally names, in
  // the directory held as every write of a state file holds it.
  auto place = fileops::OpenStatePlace(new_registry, /*create=*/false);
  if (!place) return;
  auto dir = place->at.dir.Reopen(O_RDONLY);
  if (!dir) return;
  fileops::RemoveFilesTheRowAdmits(dir->fd(), [&](std::string_view entry) {
    return fileops::CutShortRegistryWrite(setup_lock.Held(), dir->fd(), entry, place->name);
  });
}

namespace {

// The process id in the name of a staging copy of `version` that a move by
// an earlier build made, ".<version>.migrating-<pid>" with the pid as that
// build printed it; 0 when `name` is not exactly that.
pid_t EarlierBuildCopyPid(std::string_view name, const std::string& version) {
  return fileops::PidOfEarlierStagingName(name, "." + version + kStagingMark);
}

}  // namespace

void RemoveEarlierBuildMoveCopies(const InstallTreeLock& setup_lock,
                                  const std::string& journal_path, const std::string& install_dir) {
  if (!setup_lock.held()) return;
  // A journal names what a move of this build may still need.
  struct stat st {};
  if (::lstat(journal_path.c_str(), &st) == 0 || errno != ENOENT) return;
  const std::string dir = base::CleanPath(install_dir);
  auto registry = ReadComponentsFile(base::JoinPath(dir, kComponentsFileName));
  if (!registry) return;
  // The recorded versions inside the directory, by the directory that holds
  // them.
  std::map<std::string, std::set<std::string>> recorded;
  registry->ForEachVersion([&](const std::string& component, const std::string& channel,
                               const std::string& version, const InstalledVersion* record) {
    if (!record || !base::IsAbs(record->path)) return;
    const std::string path = base::CleanPath(record->path);
    const auto rel = RelativeInside(dir, path);
    if (!rel || rel->empty() || fileops::CheckVersionDirShape(path, component, channel, version) ||
        !fileops::CheckNoLinkBetween(dir, path).holds()) {
      return;
    }
    recorded[base::DirName(path)].insert(version);
  });
  for (const auto& [parent, versions] : recorded) {
    // Earlier builds take no install lock: one that is moving now is told by
    // its process, which is still there (the row EarlierBuildMoveCopy).
    fileops::RemoveEntriesOfGoneProcesses(
        dir, parent,
        [&versions](std::string_view name) {
          for (const auto& v : versions) {
            if (pid_t pid = EarlierBuildCopyPid(name, v)) return pid;
          }
          return pid_t{0};
        },
        [](const std::string& path, const Err& err) {
          if (err) {
            MoveLog().Warn("Failed to remove a staging copy that a move by an earlier build left",
                           {logging::String("path", path), logging::ErrorAttr("error", err)});
          } else {
            MoveLog().Debug("Removed a staging copy that a move by an earlier build left",
                            {logging::String("path", path)});
          }
        });
  }
}

}  // namespace orvo::config
