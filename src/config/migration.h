// Moving the recorded versions of one installation directory to another so
// that a crash at any step is finished or taken back by the next setup.
//
// Before its first step a move writes a journal beside config.json: both
// directories and, per version, where it comes from and where it goes.
// config.json naming the new directory is the commit point. Until then a
// setup for the same new directory resumes the move and any other setup
// takes it back; after it a setup only removes what the move left (the
// originals of copies, the old components.json). Commands that write below
// the installation directory refuse while a journal exists (install_lock.h).
//
// The journal is read back like any outside input: it is acted on only when
// it is this user's own file that nobody else can write, config.json names
// one of its two directories, and every entry is a version directory of the
// tool's own shape that the registry records. What lies at a destination is
// the move's own only when the journal proves it: a renamed version (its
// original is gone) or a copy whose identity the journal recorded before the
// copy was put in place. The new components.json is the move's own only when
// its digest is one the journal recorded before writing it.
//
// Every step first asks Migration::Checkpoint, the one place that decides
// whether the run may change anything more (a copy asks between entries).
//
// A file each: the journal's format and what it proves read back
// (migration_journal), the plan worked out before anything changes
// (migration_plan), the sweeps of what moves left (migration_leftovers),
// and the move's steps (migration.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/components.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "fileops/interrupt.h"

namespace orvo::config {

// Component directory name -> channel -> versions moved.
using MigratedVersions = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Which directory entry a copy is: a rename keeps it.
struct EntryIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const EntryIdentity&) const = default;
};

struct VersionMove {
  std::string from;
  std::string to;
  // The complete copy made for another file system, recorded before it was
  // renamed to `to`; only then may the original go.
  std::optional<EntryIdentity> copy;
};

struct MoveJournal {
  int64_t pid = 0;  // the run that wrote it last
  std::string old_dir;
  std::string new_dir;
  std::vector<VersionMove> moves;
  // SHA-256 (hex) of each components.json this move wrote into new_dir,
  // recorded before the write.
  std::vector<std::string> registry_digests;
};

// "<config file>.move-journal".
std::string MoveJournalPath(const std::string& config_path);
// The journal at `path` as far as it can be read on its own: this user's
// regular file, no link, writable by nobody else, of the journal's form;
// nullopt when there is none. Errors name the journal and what is wrong.
Result<std::optional<MoveJournal>> ReadMoveJournal(const std::string& path);

// A journal that can be acted on, seen from the directory config.json names.
struct PendingMove {
  MoveJournal journal;
  bool committed = false;  // config.json names the journal's new directory
};
// ReadMoveJournal, then checked against `configured_dir` and the registry
// in it. The error is the refusal: it names the journal, says that nothing
// was moved or deleted, and what the user does.
Result<std::optional<PendingMove>> LoadMoveJournal(const std::string& journal_path,
                                                   const std::string& configured_dir);

// For the commands that need the installation directory where the state
// files say: nullptr without a journal, else why not and what to run (the
// move is unfinished, running with its pid, or its journal is unusable).
Err UnfinishedMoveError(ConfigManagerInterface& cm);

// fsync of a directory, so that the renames and removals in it are durable.
Err SyncDirectory(const std::string& dir);

class InstallTreeLock;

// Removes the staging copies that moves by earlier builds of the tool left,
// ".<version>.migrating-<pid>" (no random part, no lock of their own), each
// a full copy of a version, which neither a take-back nor a later move
// removes. Only a setup that holds the install lock alone (`setup_lock`)
// calls it, and it does nothing while a journal (`journal_path`) exists. A
// copy goes only when its name has exactly that shape, it stands beside the
// version of its name where components.json in `install_dir` records that
// version inside the directory, it is this user's directory (no link), and
// no process with its pid exists: earlier builds take no install lock, so
// the lock alone proves nothing against one that is moving. Failures only
// warn.
void RemoveEarlierBuildMoveCopies(const InstallTreeLock& setup_lock,
                                  const std::string& journal_path, const std::string& install_dir);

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
  struct PlannedVersion;
  struct Plan;
  Result<Plan> PlanMove(const ComponentsConfig& registry) const;
  Err JournalPlan(const Plan& plan);
  Err PlaceVersion(const PlannedVersion& version);
  Err CommitMove(const Plan& plan, ConfigManager& cm);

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

// What a move finds at the two places of one version before it changes
// anything.
struct PlacementFacts {
  bool original_there = false;     // something lies where the version comes from
  bool destination_there = false;  // something lies where it goes
  bool journaled = false;          // the journal records this move, from there to there
  bool recorded_copy = false;      // the destination is the copy the journal recorded
};

// What the move does with the version.
enum class Placement {
  kMove,           // the original goes to its free destination
  kAlreadyPlaced,  // an earlier run of this move renamed it or put its recorded copy there
  kGone,           // no original and nothing of this move: only the record follows
  // Refused, with both left as they are: the destination lies beside the
  // original, and the journal records the move but not this copy.
  kBesideOriginal,
  kDestinationTaken,  // refused: the destination is something else's
};

// Whether the move takes the version, finds it placed already, or refuses
// it: from the facts alone, without looking at the file system.
Placement DecidePlacement(const PlacementFacts& facts);

}  // namespace orvo::config
