// The directories of the tool's own state, held: the tool home (~/orvo)
// and what it holds (its logs, its lock files, the installation directory
// kept there), and the folder of a state file named elsewhere. Inside the
// home ($HOME) each is reached from the home down by handle, one directory
// through the one above it, and a link on the way is followed only as the
// row MayFollowStateLinkAt admits, judged with the home's owner: where
// root works in a home that another user owns, a link that user could
// have made or moved there leads only to a directory of theirs that nobody
// else may write to. Outside the home a directory is opened by its path,
// links and all: it is what the configuration names.
//
// Root working in a home that another user owns gives that user what this
// run makes there for the tool's own state, so that the user keeps a
// working tool: the folders these walks make (mkdirat in the held parent,
// then found by fstat to be root's, empty and on the parent's device) and
// the state files and lock files made in them (O_CREAT|O_EXCL|O_NOFOLLOW
// or O_TMPFILE in the held folder), by fchown on the descriptor; a state
// file it replaces keeps the old one's owner and group when the old one is
// a regular file with one link. Nothing that was already there is given,
// and nothing changes as anyone else or in a home root owns.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/dir.h"
#include "fileops/file.h"

namespace orvo::fileops {

// The tool home's name in the home.
inline constexpr std::string_view kToolHomeName = "orvo";

// A user and group to give what the tool makes.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The owner root gives what it makes for the tool's own state in the home
// found as `home` (fstat of the held home): that home's owner and group,
// when this process runs as root and the home belongs to another user;
// nothing otherwise.
std::optional<Owner> OwnerToGive(const struct stat& home);

// A directory of the tool's state, held.
struct StateDir {
  Dir dir;
  // Whose links are judged here (MayFollowStateLinkAt): the home's owner
  // inside the home, the directory's own owner outside it.
  uid_t owner = 0;
  // Who gets what this run makes here for the tool's state (OwnerToGive);
  // nothing outside the home.
  std::optional<Owner> give;
};

// Which folders an OpenStateDir that makes them gives the home's owner.
enum class GiveFolders {
  kAll,           // every folder it makes
  kToolHomeOnly,  // the tool home alone (for folders that are not the tool's state)
};

// The directory `dir`, held: inside the home by handle from it (as above),
// else by its path. With `create`, what is missing (the home itself by its
// path) is made with `mode`, subject to the umask, and given as `which`
// says where root works in a home another user owns. Fails with the open's
// error (errors::IsNotExist sees a missing one), or with the refusal of a
// link on the way, naming it, its owner, where it leads and whose that is.
Result<StateDir> OpenStateDir(const std::string& dir, bool create,
                              GiveFolders which = GiveFolders::kAll, mode_t mode = 0755);

// The folder `rel` (one or more names) of the tool home in `home`
// ("<home>/orvo/<rel>"): the tool home held as OpenStateDir holds it, and
// `rel` below it by handle with no link followed, made when missing and
// `create`, and given as `which` says.
Result<StateDir> OpenToolHomeFolder(const std::string& home, std::string_view rel, bool create,
                                    GiveFolders which = GiveFolders::kAll);

// Where the state file at `path` is written: its directory held (made when
// missing and `create`) and the name there; a link at its name is followed
// (at most 40 of them, a dotfiles folder say) through the directory that
// holds what it names, held in turn, as MayFollowStateLinkAt admits that
// directory.
struct StatePlace {
  StateDir at;
  std::string name;

  std::string Path() const { return at.dir.PathOf(name); }
};
Result<StatePlace> OpenStatePlace(const std::string& path, bool create);

// Gives the file or folder open at `fd`, which this run has just made
// exclusively in `at`, to `at.give` when that is set. Best effort: what
// stays this user's still serves this run.
void GiveMadeHere(const StateDir& at, int fd);

// Replaces the state file at `place` with `data` and exactly `mode`
// through a temporary beside it (fileops/replace.h, ReplaceFileAt): where
// `place.at.give` is set, a new file goes to that owner and a replaced one
// keeps its old owner and group when it is a regular file with one link.
// Errors are FileOperationErrors naming the step.
Err ReplaceStateFile(const StatePlace& place, std::string_view data, mode_t mode);

// OpenStatePlace and ReplaceStateFile of the state file at `path`, its
// directory made (0755) when missing: what every write of a state file
// does (AtomicFileOps::AtomicWriteFile).
Err ReplaceStateFileAt(const std::string& path, std::string_view data, mode_t mode);

// ReplaceStateFileAt of a file that only this user acts on (a move's
// journal): written as this user's wherever it lies, nothing given.
Err ReplaceOwnStateFileAt(const std::string& path, std::string_view data, mode_t mode);

// A log the tool appends to, `name` in `at`: opened with
// O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC (made with
// `mode` when missing), and kept only when fstat shows a regular file of
// this user's with one link. Anything else at the name (a link, a FIFO,
// another user's file, a second link to a file) is never written: the
// error names what was found, and the name keeps its shape.
Result<File> OpenOwnAppendFile(const StateDir& at, const std::string& name, mode_t mode);

}  // namespace orvo::fileops
