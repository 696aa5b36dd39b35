// Taking installed versions out of the installation directory in the one
// order that never leaves a record naming files that are gone, nor files
// gone with their record kept: the lock of components.json first (a
// registry that cannot be written stops the removal before anything
// moves), then, under it, each version's entry moved aside beside its place
// (fileops::MoveAside) and the records dropped in one write, the lock
// released; only then are the moved trees deleted, by handle, however long
// that takes. A write that fails puts every moved entry back. A run stopped
// after the move leaves a tree of the name shape fileops::kRemovalPrefix
// gives, which names the version's place; the next removal or install in
// that directory puts it back when the registry still records the version
// there (the run was stopped before its write), and deletes it otherwise
// (SweepStoppedRemovals).
#pragma once

#include <string>
#include <vector>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "fileops/tree.h"
#include "models/component.h"

namespace orvo::config {

// One version to take out.
struct VersionRemoval {
  models::Component component;  // its record's key is its public directory name
  std::string qualified;        // "channel@version"
  std::string path;             // what to remove; empty: the record alone
  // An uninstall removes a version the registry records at `path` (read
  // under its lock); a rollback removes what its own run made, recorded or
  // not.
  bool require_record = true;
  // Nothing at `path` keeps the record and fails the removal ("version %s
  // is not installed at %s"); otherwise the record goes alone.
  bool missing_is_error = false;
};

// What became of one.
struct VersionRemovalResult {
  // The registry had no record of it at `path` (another run removed it
  // meanwhile): nothing was changed.
  bool not_recorded = false;
  // Its record is gone (or there was none to drop) and its files are out of
  // their place.
  bool removed = false;
  // Not removed: why nothing of it changed. Removed: what failed when the
  // moved tree was deleted (the next sweep of that directory takes it).
  Err error;
};

struct RemovalOutcome {
  std::vector<VersionRemovalResult> versions;  // one per request, in order
  // The configured default version, when it named a removed SDK version,
  // could not be cleared from config.json.
  Err default_version_error;
};

// Removes `versions` from the installation `layout`, which each path must
// lie inside: every look, move and removal goes by handle from its root
// (no link on the way but one the row fileops::MayFollowLinkAt allows,
// nothing removed that fileops::MayRemoveEntry refuses). Each
// version that cannot be moved (a mount point inside it, a directory that
// cannot be reached, another run holding it) keeps its record and files
// and says why in its result; the others go. Fails, with nothing moved or
// written, when components.json cannot be locked, read or written; the
// error says why (and names an entry that could not be put back).
Result<RemovalOutcome> RemoveVersions(ConfigManagerInterface& cm,
                                      const fileops::InstallLayout& layout,
                                      const std::vector<VersionRemoval>& versions);

// What removals stopped after their move left in `dir` (inside `layout`),
// swept (fileops::RemoveStaleRemovals) with the registry of `cm`: an entry
// whose version the registry still records at its place, with nothing
// there, is put back under the registry's lock; one whose record is gone is
// deleted, as is one of an earlier build's shape, which names no place.
// Failures are left for a later sweep.
void SweepStoppedRemovals(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                          const std::string& dir);

// SweepStoppedRemovals of every channel directory of `layout`, as the disk
// holds them (<component>/<channel>, links passed over), whatever the
// registry records: for a command that lets go of the whole installation
// directory (a move), so that nothing a stopped removal left stays behind.
void SweepChannelDirectories(ConfigManagerInterface& cm, const fileops::InstallLayout& layout);

// SweepStoppedRemovals of each directory inside `layout` that holds a
// version `registry` records, once each: of the components whose keys
// `components` names, of every one when it is empty. For a command that
// reads those directories, so that it sees each version where it belongs.
void SweepRecordedDirectories(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                              const ComponentsConfig& registry,
                              const std::vector<std::string>& components = {});

}  // namespace orvo::config
