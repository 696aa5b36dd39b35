// What the tool may delete, run or trust: one function for each row of the
// table of that name in README.md. The README holds the rows' words and
// names, for each row, its function here and the predicates the function
// is made of (fileops/proofs.h, replace.h and lock.h); a unit
// test holds the table and these declarations to each other. Every deleter,
// runner and trust check of the tool calls the function of its row and does
// what the row allows only when the Verdict holds. A refusal and a look that
// failed may call for different words or exits, so callers read which it is.
//
// A row that deletes refuses what is not there (ErrNotThere): nothing is
// deleted. A row that runs or trusts holds when nothing is there: nothing
// runs (and the run says so), or nothing is read. The rows that delete only
// what a lock proves nobody writes (a temporary beside a state file, say)
// take that lock as their proof.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "fileops/dir.h"
#include "fileops/file.h"
#include "fileops/lock.h"
#include "fileops/verdict.h"

namespace orvo::fileops {

// Whether a name has the exact shape the tool gives one kind of entry.
using NameShape = std::function<bool(std::string_view)>;

// ---- deleting what a stopped run left ----

// A staging entry: `name` of `dir` has the exact shape `shape` accepts
// (IsStagingName), is a directory or a regular file (no link, device or
// pipe) of this user's, and no live run holds it. When it holds, `*held`
// has the entry locked and still at its name: it is removed while held, so
// a run that makes an entry of the same name meanwhile sees that it lost
// it.
Verdict StaleStagingEntry(const Dir& dir, std::string_view name, const NameShape& shape,
                          HeldLock* held);

// The temporary `entry` (in the directory open at `dir_fd`) of a
// replacement of the state file `file` (the path its writers write,
// links resolved): exactly that shape, a regular file (no link) of this
// user's, and `lock_file` is the file's lock file as its holder has it open
// (FileLock::HeldFile), still the one at "<file's name>.lock" in that same
// directory: every writer of the file holds it while its temporary exists.
Verdict StaleStateFileTemporary(const File& lock_file, const std::string& file, int dir_fd,
                                std::string_view entry);

// The temporary `entry` of a replacement of the requirements file
// `file_name`, in the directory `dir_lock` holds locked (exclusively; every
// writer of the file holds it while its temporary exists): exactly that
// shape, a regular file (no link) of this user's or of `file_owner`, the
// requirements file's owner (a writer running as root gives its temporary
// that owner before the rename).
Verdict StaleRequirementsTemporary(const HeldLock& dir_lock, std::string_view entry,
                                   std::string_view file_name, uid_t file_owner);

// A state file's lock file `name` in the directory `dir` that no writer
// holds, which a locker removes to take the lock. It must be a regular file
// (anything else is refused, naming what it is). A file tagged
// "orvo-lock 1" is free when its flock can be taken (a shared one by a user
// who may only read it). An untagged one (an earlier build's) is free when
// the process id it holds no longer runs or the file is more than five
// minutes old; the age alone decides for a file this user cannot open or
// flock. Refused with ErrHeldByALiveProcess while a holder lives, with
// ErrNotThere when nothing is there. When it holds, `*judged` is the stat
// of the file judged, and `*held` keeps the flock when one was taken: the
// caller removes the file only while its name still leads there.
Verdict StaleLockFile(const Dir& dir, std::string_view name, HeldLock* held, struct stat* judged);

// What a write of a move's new components.json that a kill cut short left
// in the directory open at `dir_fd`: `entry` is exactly that registry's
// lock file ("<registry_name>.lock") or its temporary's shape, and a
// regular file (no link) of this user's; `setup_lock` is the install lock
// held exclusively by the setup, so no other writer of that registry runs
// before the move's commit.
Verdict CutShortRegistryWrite(const HeldLock& setup_lock, int dir_fd, std::string_view entry,
                              std::string_view registry_name);

// A staging copy that a move by an earlier build left: `pid_of` maps
// `name` (in `dir`, inside `root`) to the process id of its exact shape
// (PidOfEarlierStagingName; 0: not of it); no link lies between `root` and
// it; it is a directory (no link) of this user's; and no process with that
// id exists (refused with ErrHeldByALiveProcess while one does).
Verdict EarlierBuildMoveCopy(const std::string& root, const std::string& dir, std::string_view name,
                             const std::function<pid_t(std::string_view)>& pid_of);

// A place's marker `marker` in the directory `holder` (reached by handle
// from the installation directory) that no live run holds: a regular file
// of this user's, whose lock this process now has (`*held`, the marker
// still at its name). Refused "not a marker of this tool's" for anything
// else, with ErrHeldByALiveProcess while a run holds it, with ErrNotThere
// when it is gone.
Verdict FreeOwnMarker(const Dir& holder, const std::string& marker, HeldLock* held);

// What a stopped install left at the place `name` of `holder`, found as
// `st`: `free_marker` holds the place's marker that FreeOwnMarker judged
// free, and the place is a directory (no link) of this user's. (Whether
// components.json records the version is asked with the marker held,
// before.)
Verdict StoppedInstallAtPlace(const HeldLock& free_marker, const Dir& holder,
                              const std::string& name, const struct stat& st);

// An installed version's recorded `path` may be removed. The path ends in
// <component>/<channel>/<version> (CheckVersionDirShape) and lies inside
// the installation directory `layout` (an InstallLayout, fileops/tree.h).
// The directory that holds it is reached by handle from there, following
// only the links the layout's rule (MayFollowLinkAt) admits; a directory on
// the way that is not there holds nothing to remove. Refused for a link the
// rule refuses, naming it, and for a user's own link that leads nowhere
// (ErrLinkLeadsNowhere, with the advice to put back or mount what it led
// to). Could not look where a directory on the way cannot be searched. It
// is asked before anything is moved; the removal walks down by handle
// again.
Verdict MayRemoveInstalledVersion(const Tree& layout, std::string_view path,
                                  std::string_view component, std::string_view channel,
                                  std::string_view version);
// A version may be moved from `from` (inside `from_root`) to `to` (inside
// `to_root`): no link on either way (CheckNoLinkBetween), before the move's
// first step.
Verdict MayMoveInstalledVersion(const std::string& from_root, const std::string& from,
                                const std::string& to_root, const std::string& to);

// What stands at `name` of `holder` (a version's place inside the
// installation directory, reached by handle from there, or the temporary
// link beside it) may be deleted to make room for a link: a link (removed
// as a link, never followed) or a directory (removed with rmdir, which
// takes only an empty one); `*found` is what was found. Refused "not a
// link or an empty directory" for anything else, with ErrNotThere when
// nothing is there; could not look when the look fails.
Verdict LinkPlace(const Dir& holder, std::string_view name, struct stat* found);

// A temporary link `name` of `holder` that a re-link of the place `place`
// (a local install of a directory over a linked version) left: exactly
// "<place>.link-<pid>" (PidOfEarlierStagingName), a link (removed as a
// link, never followed) of this user's; `marker` holds the place's marker
// (every run that makes such a link holds it while the link exists), and
// no process with that id runs (earlier builds made it without a marker).
// Refused with ErrHeldByALiveProcess while one does, with ErrNotThere when
// nothing is there.
Verdict StaleLinkTemporary(const HeldLock& marker, const Dir& holder, std::string_view name,
                           std::string_view place);

// A link found as `link` in the directory `at` inside the installation
// directory, whose owner is `install_owner`. Before the follow (`leads_to`
// null) it is judged by MayFollowLink; once followed, by MayLeadTo on what
// the follow opened (`leads_to`). A refusal says who could have made or
// changed the link, or whose link it counts as and where it leads; could
// not look when `at` cannot be looked at. This is the rule InstallLayout
// hands its walks.
Verdict MayFollowLinkAt(const Dir& at, const struct stat& link, const struct stat* leads_to,
                        uid_t install_owner);

// A link found as `link` in the directory `at` on the way from the home
// (whose owner is `home_owner`) to a folder of the tool's state (the tool
// home, its logs, the installation directory, a state file's folder), or at
// a state file's own name. It is followed, and once followed MayLeadTo
// judges what the follow opened (`leads_to`): a link that counts as
// another user's (root working in that user's home) leads only to a
// directory of theirs that nobody else may write to. A refusal says whose
// link it counts as and where it leads.
Verdict MayFollowStateLinkAt(const Dir& at, const struct stat& link, const struct stat* leads_to,
                             uid_t home_owner);

// An HTTP log file `name` in the directory open at `dir_fd` may be
// removed: exactly the shape `shape` accepts, a regular file of this
// user's (links and anything else stay).
Verdict OldHttpLog(int dir_fd, std::string_view name, const NameShape& shape);

// A file the tool keeps at its own name, `name` of the directory `dir`
// (held), may be removed with what it belongs to (a developer profile at a
// logout; a move's journal, and the components.json it wrote or left,
// once it is taken back or finished): a regular file, or a link (the link
// goes, never what it leads to), that someone else could not have planted
// (OthersMayHavePlanted: in a directory that users other than its owner
// may write to, owned by neither this user, root, nor that directory's
// owner). Anything else there is refused, naming what it is. The removal
// goes through the same handle.
Verdict OwnFileAtItsName(const Dir& dir, std::string_view name);
// Its refusal's reason for a file someone else could have planted.
extern const Err ErrOthersMayHavePlanted;

// ---- acting on, keeping state in ----

// A move's journal at `path` may be acted on: a regular file (no link) of
// this user's that nobody else can write to; `*opened` is it, open for
// reading. Nothing there holds with `*opened` closed: there is no journal.
Verdict MayActOnJournal(const std::string& path, File* opened);

// The directory `dir` (the tool home while HOME is unset) may hold the
// tool's state and what it runs: a directory (no link) of this user's that
// nobody else can write to.
Verdict MayKeepStateIn(const std::string& dir);

// ---- running ----

// A program the tool runs for the user (the active SDK's program, an
// installer a package brings, the command `orvo exec` or `orvo env` is
// given) is run as it is, whoever owns it: a shared SDK that root
// installed must run, and what the user names is the user's to run. It
// always holds; a program that is missing or cannot be run fails in the
// run, which says so. The row covers every runner no other row names.
Verdict MayRunAsGiven(const std::string& program);

// The telemetry service program may be run, stopped and replaced:
// CheckMayRun. Nothing there holds (the run fails and says so).
Verdict MayRunServiceProgram(const std::string& program);

// The telemetry service's lockfile `name` in the directory `dir` (the
// telemetry folder, held) may be removed once the service it names was
// stopped for a replacement: a regular file (no link) of this user's. The
// removal goes through the same handle.
Verdict StoppedServiceLockFile(const Dir& dir, std::string_view name);

// A shared telemetry folder `dir` below `root` may be run from: every
// directory from just below `root` down to it, and its program
// `program_name`, are this user's or root's, writable by nobody else, no
// link (CheckOwnEntry).
Verdict TrustedSharedFolder(const std::string& root, const std::string& dir,
                            std::string_view program_name);

// The metrics folder `dir` may be written into: a directory (no link) of
// this user's or root's.
Verdict MayWriteMetricsInto(const std::string& dir);

// A plugin's `program` may be run: with every link resolved it lies inside
// `component_dir` (CheckResolvesInside). Refused where it leads outside,
// with `*resolved` where; could not look where it cannot be resolved (a
// link that leads nowhere, a loop). Nothing there holds.
Verdict PluginProgramInside(const std::string& component_dir, const std::string& program,
                            std::string* resolved);

// ---- trusting ----

// A project's file at `path` (a requirements file, or a link with its
// name) may be used and replaced: neither it nor, when it is a link, any
// link on the way or the file it finally leads to may have been planted by
// someone else (OthersMayHavePlanted). Refused with what may have been
// planted; could not look when an entry, its directory or a link cannot be
// looked at, or the links go round. Nothing there holds.
Verdict TrustProjectFile(const std::string& path);

}  // namespace orvo::fileops
