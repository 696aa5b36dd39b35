// The plan of a move of the installation directory, for the files of the
// move: where each recorded version comes from and goes and what the move
// does with it, worked out before anything changes; and the helpers the
// move's files share.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/components.h"
#include "config/migration_journal.h"
#include "errors/errors.h"
#include "fileops/filesystem.h"
#include "fileops/proofs.h"
#include "logging/op_logger.h"

namespace orvo::config {

// Component directory name -> channel -> versions moved.
using MigratedVersions = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The move's log records, tagged with the setup's operation.
logging::OpLogger MoveLog();

fileops::FileSystem& FS();

bool Exists(const std::string& path);

bool SameDir(const std::string& a, const std::string& b);

// The path of `recorded` relative to `dir` when it lies inside it.
std::optional<std::string> RelativeInside(const std::string& dir, const std::string& recorded);

bool Contains(const std::vector<std::string>& list, const std::string& s);

// The directories below `new_dir` that hold the destinations, deepest
// first (channel before component).
std::vector<std::string> DestinationDirs(const std::string& new_dir,
                                         const std::vector<VersionMove>& moves);

// Where a recorded version moves from and to: nullopt when it is kept
// outside the old directory and stays. Every name must be a plain path
// element and a recorded path inside the old directory must end in
// <component>/<channel>/<version>, as every path the tool records does.
struct Planned {
  std::string from, to;
};
Result<std::optional<Planned>> PlanVersion(const std::string& old_dir, const std::string& new_dir,
                                           const std::string& component, const std::string& channel,
                                           const std::string& version,
                                           const InstalledVersion& record);

// No path of the list lies inside another (a version moved into itself, or
// two entries sharing a tree).
Err CheckDisjoint(const std::vector<std::string>& paths);

// The components, channel and version of a destination: exactly three
// levels below `new_dir`.
std::optional<std::array<std::string, 3>> DestinationKeys(const std::string& new_dir,
                                                          const std::string& to);

// The first journal entry that moves to `to`, or null.
template <class Moves>
auto EntryMovingTo(Moves& moves, const std::string& to) -> decltype(&moves.front()) {
  auto it =
      std::find_if(moves.begin(), moves.end(), [&](const VersionMove& m) { return m.to == to; });
  return it == moves.end() ? nullptr : &*it;
}

Err VersionFailed(Err why, const std::string& component, const std::string& channel,
                  const std::string& version);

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

// One version of the plan: one that moves, or that an earlier run of this
// move placed.
struct PlannedVersion {
  std::string component, channel, version, from, to;
  bool move = false;  // false: an earlier run of this move placed it already
};

// What Migration::MoveAll does, worked out before anything changes, so that
// nothing moves when any part of it cannot.
struct MovePlan {
  std::vector<PlannedVersion> versions;  // in the registry's key order
  ComponentsConfig rewritten;            // the registry with the records at their new places
  MigratedVersions migrated;
  std::string new_registry;     // components.json in the new directory
  std::string registry_digest;  // of `rewritten` as written there
  bool write_registry = true;   // false: new_registry lists exactly `rewritten`
};

}  // namespace orvo::config
