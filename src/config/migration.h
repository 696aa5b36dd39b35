// Moving the recorded versions of one installation directory to another so
// that a crash at any step is finished or taken back by the next setup: the
// move's steps.
//
// Before its first step a move writes a journal beside config.json
// (migration_journal.h). config.json naming the new directory is the commit
// point. Until then a setup for the same new directory resumes the move and
// any other setup takes it back; after it a setup only removes what the move
// left (the originals of copies, the old components.json). Commands that
// write below the installation directory refuse while a journal exists
// (install_lock.h).
//
// Every step first asks Migration::Checkpoint, the one place that decides
// whether the run may change anything more (a copy asks between entries).
//
// A file each: the journal's format and what it proves read back
// (migration_journal.h), the plan worked out before anything changes
// (migration_plan.h), the sweeps of what moves left (migration_leftovers.h),
// and the move's steps (this file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/components.h"
#include "config/config_manager.h"
#include "config/migration_journal.h"
#include "config/migration_plan.h"
#include "errors/errors.h"
#include "fileops/interrupt.h"

namespace orvo::config {

// fsync of a directory, so that the renames and removals in it are durable.
Err SyncDirectory(const std::string& dir);

class InstallTreeLock;

class Migration {
 public:
  // `journal_path` is MoveJournalPath of the manager's configuration;
  // `setup_lock` is the install lock the setup holds alone for as long as
  // this object lives.
  Migration(const InstallTreeLock& setup_lock, std::string journal_path, std::string old_dir,
            std::string new_dir);

  // What an earlier, unfinished run left, seen from this run's old
  // directory (the one config.json names now): a committed move is
  // finished; an uncommitted one to this run's new directory is resumed by
  // MoveAll; any other is taken back. A journal that cannot be acted on
  // (LoadMoveJournal) is refused with nothing changed.
  Err Recover();

  // Moves every version `registry` records under the old directory and
  // writes the rewritten registry into the new one, with the journal
  // written first. Nothing is moved when any registry name or recorded path
  // is not of the tool's shape, or a destination or the new components.json
  // belongs to something else. On failure everything is taken back.
  //
  // In steps, once the new directory exists: PlanMove decides each
  // version's move and changes nothing; JournalPlan records the plan;
  // PlaceVersion puts one version in place; CommitMove writes the new
  // registry and gets the copies onto disk, ready for config.json to name
  // the new directory. A failure after the journal is written takes the
  // move back (Abandon); after the commit, Finish cleans up.
  Result<MigratedVersions> MoveAll(const ComponentsConfig& registry, ConfigManager& cm);

  // After config.json named the new directory: the originals of recorded
  // copies, the component and channel directories left empty, the old
  // components.json and the journal go. Failures only warn.
  void Finish();
  // Before that: every version goes back and what the move wrote into the
  // new directory is removed. The journal stays when something could not be
  // put back, and the error says what.
  Err TakeBack();
  // TakeBack after `cause`: `cause` itself, or, when something could not be
  // put back, one error naming both that the next setup resolves.
  Err Abandon(Err cause);

 private:
  // An interrupt (SIGINT, SIGTERM, SIGHUP inside the setup's interrupt
  // scope) stops the move before its next step, and it is taken back.
  Err Checkpoint() const { return fileops::WorkContext().Error(); }

  // The steps of MoveAll, in order. The plan holds one PlannedVersion per
  // version that moves or that an earlier run of this move placed.
  Result<MovePlan> PlanMove(const ComponentsConfig& registry) const;
  Err JournalPlan(const MovePlan& plan);
  Err PlaceVersion(const PlannedVersion& version);
  Err CommitMove(const MovePlan& plan, ConfigManager& cm);

  // Rename, or on another file system a complete copy beside `to`,
  // recorded in the journal, then renamed into place, so that `to` never
  // holds a partial tree. `move` is an entry of journal_.
  Err MoveTree(VersionMove& move);
  Err WriteJournal();
  // What the move wrote into the new directory besides the versions: its
  // components.json, and the lock and temporary files of a write of it that
  // a kill cut short.
  bool RemoveWrittenRegistry(std::vector<std::string>& problems);

  const InstallTreeLock* setup_lock_;
  std::string journal_path_;
  std::string old_dir_;
  std::string new_dir_;
  std::optional<MoveJournal> journal_;  // as written, once written or resumed
};

}  // namespace orvo::config
