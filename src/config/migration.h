// Moving the recorded versions of one installation directory to another so
// that a crash at any step is finished or taken back by the next setup.
//
// Before its first step a move writes a journal beside config.json: both
// directories and, per version, where it comes from and where it goes.
// config.json naming the new directory is the commit point. Until then a
// setup for the same new directory finishes the move (what lies at a
// journaled destination is this move's own) and any other setup takes it
// back; after it a setup only removes what the move left (the old trees of
// copies, the old components.json). Commands that write below the
// installation directory refuse while a journal exists (install_lock.h).
//
// Every step first asks Migration::Checkpoint, the one place that decides
// whether the run may change anything more (a copy asks between entries).
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/components.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "fileops/interrupt.h"

namespace orvo::config {

// Component directory name -> channel -> versions moved.
using MigratedVersions = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

struct VersionMove {
  std::string from;
  std::string to;
};

struct MoveJournal {
  int64_t pid = 0;  // the run that wrote it; kept in the file for whoever reads it
  std::string old_dir;
  std::string new_dir;
  std::vector<VersionMove> moves;
};

// "<config file>.move-journal".
std::string MoveJournalPath(const std::string& config_path);
// The journal at `path`; nullopt when there is none.
Result<std::optional<MoveJournal>> ReadMoveJournal(const std::string& path);

class Migration {
 public:
  // `journal_path` is MoveJournalPath of the manager's configuration.
  Migration(std::string journal_path, std::string old_dir, std::string new_dir);

  // What an earlier, interrupted run left, seen from this run's old
  // directory (the one config.json names now): a committed move is
  // finished; an uncommitted one to this run's new directory is resumed by
  // MoveAll; any other is taken back.
  Err Recover();

  // Moves every version `registry` records under the old directory and
  // writes the rewritten registry into the new one, with the journal
  // written first. Nothing is moved when a destination or the new
  // components.json belongs to something else. On failure everything is
  // taken back.
  Result<MigratedVersions> MoveAll(const ComponentsConfig& registry, ConfigManager& cm);

  // After config.json named the new directory: the old trees of copies, the
  // old components.json and the journal go. Failures only warn.
  void Finish();
  // Before that: every version goes back and the new components.json is
  // removed. The journal stays when something could not be put back.
  Err TakeBack();
  // TakeBack after `cause`: `cause` itself, or, when something could not be
  // put back, one error naming both that the next setup resolves.
  Err Abandon(Err cause);

 private:
  // An interrupt (SIGINT, SIGTERM, SIGHUP inside the setup's interrupt
  // scope) stops the move before its next step, and it is taken back.
  Err Checkpoint() const { return fileops::WorkContext().Error(); }
  // Rename, or on another file system a complete copy beside `to` renamed
  // into place, so that `to` never holds a partial tree.
  Err MoveTree(const std::string& from, const std::string& to);
  Err WriteJournal();
  bool Owns(const std::string& to) const { return owned_.contains(to); }

  std::string journal_path_;
  std::string old_dir_;
  std::string new_dir_;
  std::optional<MoveJournal> journal_;  // as written, once written or resumed
  std::set<std::string> owned_;         // destinations an earlier run of this move made
};

}  // namespace orvo::config
