// Taking installed versions out of the installation directory as one
// transaction, the mirror of their install (version_install.h). Every
// removal goes through it: `sdk uninstall`, `component uninstall` and
// `prune`, the removals `sdk config doctor` asks about, and the rollback of
// a failed install.
//
// Begin sweeps what stopped removals left beside each version, then asks
// the row fileops::MayRemoveInstalledVersion about each path the registry
// records: a path may have been edited by hand, and a refused version stays
// with its record. Commit keeps the one order that never leaves a record
// naming files that are gone, nor files gone with their record kept:
//   1. the lock of components.json (a registry that cannot be written stops
//      the removal before anything moves);
//   2. under it, each version's entry moved aside beside its place
//      (fileops::MoveAside) and the records dropped in one write; a write
//      that fails puts every moved entry back;
//   3. after the lock, the moved trees deleted by handle, however long that
//      takes;
//   4. the marker a killed install left beside each removed version, and
//      the directories its removal left empty.
// A version that `sdk link` imported is a link: the link goes, never what
// it leads to. A package source that touches no disk (the simulator, the
// mock) takes its versions out itself instead; the caller chooses that road
// when it makes the removal (Options::source).
//
// A run stopped after step 2's move leaves a tree named with
// fileops::kRemovalPrefix that names the version's place. The next removal
// or install in that directory puts it back while the registry still
// records the version there, and deletes it otherwise
// (SweepStoppedRemovals).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "fileops/staging.h"
#include "fileops/tree.h"
#include "models/component.h"

namespace orvo::config {

// What became of one version.
struct VersionRemovalResult {
  // The registry had no record of it at its path (another run removed it
  // meanwhile): nothing was changed.
  bool not_recorded = false;
  // The row refused its path, so nothing there was touched. Either it
  // stays (`error` says why), or nothing stood there and only its record
  // went (VersionRemoval::Gone::kRecordGoesRefusedOrNot).
  bool refused = false;
  // Its record is gone (or there was none to drop) and its files are out of
  // their place.
  bool removed = false;
  // A package source that touches no disk took it out, but its record
  // could not be dropped: `error` says why.
  bool record_failed = false;
  // Not removed: why. Removed: what the deletion of the moved tree met (the
  // next sweep of that directory takes it).
  Err error;
};

struct RemovalOutcome {
  std::vector<VersionRemovalResult> versions;  // one per version, in order
  // components.json could not be locked, read or written. Nothing was moved
  // or recorded, and only the refused versions say anything. The error says
  // why, and names an entry that could not be put back.
  Err registry_error;
  // The configured default version named a removed SDK version and could
  // not be cleared from config.json.
  Err default_version_error;
};

class VersionRemoval {
 public:
  // One version to take out.
  struct Version {
    models::Component component;  // its record's key is its public directory name
    std::string qualified;        // "channel@version"
    std::string path;             // what to remove; empty: the record alone
  };
  // Where the paths come from.
  enum class Paths {
    // The registry (uninstall, prune, the doctor). The row judges each path
    // first, a version goes only while the registry, read under its lock,
    // records it there, and step 4 follows.
    kRecorded,
    // This run (a rollback): what it made goes, recorded or not. No row and
    // no step 4: the run removes the directories it made itself.
    kThisRuns,
  };
  // What happens to a version whose path holds nothing.
  enum class Gone {
    kRecordGoes,  // its record goes alone
    kFails,       // "version %s is not installed at %s", and its record stays
    // Its record goes alone even where the row refuses its path: the
    // doctor drops the records of files that are gone.
    kRecordGoesRefusedOrNot,
  };
  // How a package source that touches no disk (the simulator, the mock)
  // takes a version out itself: its own words, no file touched. An error
  // keeps the version's record.
  using SourceRemoval = std::function<Err(const Version&, const fileops::Place&)>;
  struct Options {
    Paths paths = Paths::kRecorded;
    Gone gone = Gone::kRecordGoes;
    // Set: the source takes the versions out. Nothing on disk is looked at
    // or touched, and each record goes once the source is done with it.
    SourceRemoval source = nullptr;
  };

  // Sweeps and asks the row (above); nothing is locked or moved yet. Each
  // path must lie inside `layout`, the installation directory: every look,
  // move and removal goes by handle from its root.
  [[nodiscard]] static VersionRemoval Begin(ConfigManagerInterface& cm,
                                            const fileops::InstallLayout& layout,
                                            std::vector<Version> versions, Options options);
  // Begin and Commit in one call, for a caller that says nothing between.
  [[nodiscard]] static RemovalOutcome Run(ConfigManagerInterface& cm,
                                          const fileops::InstallLayout& layout,
                                          std::vector<Version> versions, Options options);

  // Why the row refused the path of the version at `index`; null when it
  // goes ahead.
  const Err& Refused(size_t index = 0) const { return refused_[index]; }
  bool ThroughSource() const { return static_cast<bool>(options_.source); }

  // Takes the versions out, in the order above; call it once. A version
  // that cannot be moved (refused, a mount point inside it, a directory
  // that cannot be reached, another run holding it) keeps its record and
  // files, and its result says why; the others go.
  [[nodiscard]] RemovalOutcome Commit();

 private:
  VersionRemoval(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                 std::vector<Version> versions, Options options);

  void SweepAndAsk();
  // The path Commit removes: empty for a record that goes alone.
  const std::string& PathOf(size_t index) const;
  void TakeOutThroughSource(RemovalOutcome& outcome) const;
  // Why each version stays, found before the lock.
  std::vector<Err> LookBeforeTheLock() const;
  // Steps 1 to 3.
  void TakeOut(RemovalOutcome& outcome) const;
  // The records are gone: the default version that named one goes, then
  // the moved trees.
  void AfterTheWrite(RemovalOutcome& outcome,
                     std::vector<std::optional<fileops::AsideEntry>>& moved) const;
  // Step 4.
  void Tidy(const RemovalOutcome& outcome) const;

  ConfigManagerInterface* cm_;
  fileops::InstallLayout layout_;
  std::vector<Version> versions_;
  Options options_;
  std::vector<Err> refused_;
  // The row refused the path, nothing stood there, and the record goes
  // alone (Gone::kRecordGoesRefusedOrNot).
  std::vector<bool> record_alone_;
};

// Sweeps what stopped removals left in `dir` (inside `layout`) with the
// registry of `cm` (fileops::RemoveStaleRemovals). An entry whose version
// the registry still records at its place, with nothing there, goes back
// under the registry's lock. One whose record is gone is deleted, and so is
// one of an earlier build's shape, which names no place. Failures are left
// for a later sweep.
void SweepStoppedRemovals(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                          const std::string& dir);

// SweepStoppedRemovals of every channel directory of `layout` that the disk
// holds (<component>/<channel>, links passed over), whatever the registry
// records. For a command that lets go of the whole installation directory
// (a move), so that nothing a stopped removal left stays behind.
void SweepChannelDirectories(ConfigManagerInterface& cm, const fileops::InstallLayout& layout);

// SweepStoppedRemovals of each directory inside `layout` that holds a
// version `registry` records, once each: of the components whose keys
// `components` names, of every one when it is empty. For a command that
// reads those directories, so that it sees each version where it belongs.
void SweepRecordedDirectories(ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                              const ComponentsConfig& registry,
                              const std::vector<std::string>& components = {});

}  // namespace orvo::config
