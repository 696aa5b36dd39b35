// The journal of a move of the installation directory: what a move records
// beside config.json before its first step (both directories and, per
// version, where it comes from and where it goes), its file format, and what
// it proves when it is read back.
//
// The journal is read back like any outside input: it is acted on only when
// it is this user's own file that nobody else can write, config.json names
// one of its two directories, and every entry is a version directory of the
// tool's own shape that the registry records. What lies at a destination is
// the move's own only when the journal proves it: a renamed version (its
// original is gone) or a copy whose identity the journal recorded before the
// copy was put in place. The new components.json is the move's own only when
// its digest is one the journal recorded before writing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvo::config {

class ConfigManagerInterface;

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
// Commands that write below the installation directory refuse while a
// journal exists (install_lock.h).
Err UnfinishedMoveError(ConfigManagerInterface& cm);

// ---- for the files of the move ----

// The journal's bytes as written: a state file (two-space indent, no final
// newline) with the keys "pid", "oldDir", "newDir", "moves" (each "from",
// "to" and, for a recorded copy, "copy" with "dev" and "ino") and
// "registryDigests".
Result<std::string> EncodeJournal(const MoveJournal& j);

// The journal's form: a JSON object of the fields above, the directories
// two different clean absolute paths (not "/"), each move's two paths clean
// and absolute, each digest 64 lower-case hex digits. The error says what is
// wrong, never the content.
Result<MoveJournal> DecodeJournal(const std::string& bytes);

// Why `j` cannot be acted on from `configured_dir`, or nullptr.
Err CheckJournal(const MoveJournal& j, const std::string& configured_dir, bool* committed);

// The refusal of a journal that cannot be acted on.
Err UnusableJournal(const std::string& journal_path, const Err& why);

// `to` is the copy the journal recorded for this entry.
bool IsRecordedCopy(const VersionMove& m);

Result<std::string> Digest(std::string_view bytes);

// Whether `bytes` are a registry this move wrote: the journal recorded their
// digest before writing them.
bool WrittenByThisMove(const MoveJournal& journal, const std::string& bytes);

}  // namespace orvo::config
