// What the tool makes for a while, and the sweep that removes what a run
// that is gone (killed, crashed, the machine switched off) left of it: the
// one maker of the names of staging entries, and beside it the sweep of
// each kind, which reads exactly the shape its maker gives (the shapes are
// in fileops/proofs.h). Two kinds:
//
// - The temporary file of a replacement, ".tmp-<file>-<n>" beside the file
//   it replaces, named by the atomic replace below (fileops/replace.h). Its
//   name carries no process id: whether its writer still
//   works is told by the lock that every writer of that file holds while
//   its temporary exists (a state file's lock file, a project directory's
//   lock), so only a holder of that lock sweeps.
// - A staging entry, "<prefix>[<label>-]<pid>-<random><suffix>"
//   ("tavrin-install-4242-3f09a1c2b4d5e6f7"). The process id is there for
//   people reading the directory; whether the run still works is told by
//   an advisory lock (flock) that it holds on its entry for as long as it
//   lives: the kernel lets go of it when the process ends, however it
//   ends, and the lock means the same in every pid namespace that shares
//   the file system, whatever became of the id meanwhile.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/lock.h"
#include "fileops/proofs.h"
#include "fileops/temporary.h"
#include "fileops/tree.h"
#include "fileops/verdict.h"

namespace orvo::fileops {

class FileLock;  // lock_file.h

// Removes each file of the directory open at `dir_fd` that `row` (a row of
// fileops/rows.h that deletes files, asked of each entry's name) admits.
// Best effort: a removal that fails waits for a later sweep.
void RemoveFilesTheRowAdmits(int dir_fd, const std::function<Verdict(std::string_view)>& row);

// Removes the temporaries of the state file `name` (in the directory that
// holds the file's lock file `lock`, beside the file, where its writers put
// them) that writers killed before their rename left: the row
// StaleStateFileTemporary, for a holder of that lock file.
void SweepTemporariesOf(const FileLock& lock, const std::string& name);

// Removes the temporaries of the requirements file `file_name` in the
// directory that `dir_lock` holds locked: the row
// StaleRequirementsTemporary, which admits those of `file_owner` too (a
// writer running as root gives its temporary the replaced file's owner).
void SweepRequirementsTemporaries(const HeldLock& dir_lock, std::string_view file_name,
                                  uid_t file_owner);

// An entry this process made, held (fileops/temporary.h) and locked until
// it goes or is kept. The name the move of an installation's versions knows
// it by.
using StagingEntry = Temporary;

// A new directory `<dir>/<prefix><pid>-<random><suffix>` (NewStagingName,
// mode 0700), locked. `prefix` ends with the caller's label when the sweep
// is told to expect one.
Result<StagingEntry> MakeStagingDir(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix = "");
// The same in the directory held by `dir`: made and opened through that
// handle, for staging inside the installation directory.
Result<StagingEntry> MakeStagingDirAt(const Dir& dir, std::string_view prefix,
                                      std::string_view suffix = "");

// A new empty regular file named the same way (mode 0600), locked;
// `*write_fd` gets a descriptor open for writing (close-on-exec) that the
// caller closes. Closing it keeps the lock.
Result<StagingEntry> MakeStagingFile(const std::string& dir, std::string_view prefix,
                                     std::string_view suffix, int* write_fd);

// A new regular file named the same way in the directory held by `dir`
// holding exactly `data`, flushed to disk, with exactly `mode`, and closed,
// for the caller to rename or link into place; locked until the entry goes
// or is kept, so that what a killed write left is told from a live one.
// Before it makes its own, the write removes such files of `prefix` that no
// live write holds (RemoveStaleStagingAt), through that same handle. The
// file is removed again on failure.
Result<StagingEntry> WriteStagingFileAt(const Dir& dir, std::string_view prefix,
                                        std::string_view data, mode_t mode);

// Removes each entry of `dir` that the row StaleStagingEntry admits for the
// names `is_staging_name` accepts: the exact shape, a directory or a
// regular file (no link, device or pipe) of this user's that no live run
// holds. The lock is held while the entry goes, so a run that makes an
// entry of the same name meanwhile sees that it lost it. Anything else is
// left alone; a removal that fails is reported to `report` (when given) and
// waits for a later sweep.
void RemoveStaleEntries(const std::string& dir,
                        const std::function<bool(std::string_view)>& is_staging_name,
                        const std::function<void(const std::string&, const Err&)>& report = {});
// The same in the directory held by `dir`: looked at and removed through
// that handle (Dir::RemoveTree).
void RemoveStaleEntriesAt(const Dir& dir,
                          const std::function<bool(std::string_view)>& is_staging_name,
                          const std::function<void(const std::string&, const Err&)>& report = {});

// For entries of an older shape that carry a process id and no lock
// (PidOfEarlierStagingName): removes each entry of `dir` that the row
// EarlierBuildMoveCopy admits: `pid_of` maps its name to a process id (0:
// not such an entry), it is a directory (no link) this user may delete,
// and no process with that id exists. The removal walks down from `root`
// (which holds `dir`) by handle (RemoveAllBeneath). Reported as by
// RemoveStaleEntries.
void RemoveEntriesOfGoneProcesses(
    const std::string& root, const std::string& dir,
    const std::function<pid_t(std::string_view)>& pid_of,
    const std::function<void(const std::string&, const Err&)>& report = {});

// RemoveStaleEntries for the names of `prefix`, `suffix` and `labelled`,
// failures ignored; each directory and name shape is swept once per
// process.
void RemoveStaleStaging(const std::string& dir, std::string_view prefix,
                        std::string_view suffix = "", bool labelled = false);
// The same in the directory held by `dir` (RemoveStaleEntriesAt).
void RemoveStaleStagingAt(const Dir& dir, std::string_view prefix, std::string_view suffix = "",
                          bool labelled = false);

}  // namespace orvo::fileops

namespace orvo::fileops {

// The claim of a run on the place `path` where it is about to install a
// version: a marker file beside it, "<parent>/.<name>.orvo-partial", locked
// while the run lives and removed once the version is complete (or gone
// again). The one kind of claim every install takes, whatever writes the
// version (an installer, an extraction, a link); see
// config/version_install.h. The directory holding the place is reached by
// handle from the installation directory and held for as long as the claim
// lives: the marker, the look at the place and every removal go through it.
//
// What the claim finds at the place, unless it keeps what stands there
// (ClaimOptions::keep_what_stands): a directory with a marker that no live
// run holds is what a killed run left half-made, and goes when it is a
// directory of this user's (no link); an empty directory without a marker
// holds nothing and goes too (rmdir), to be put back as it was when the
// install fails; anything else there is not the tool's and is never
// touched, and neither is a version the registry records.
class PlaceClaim {
 public:
  // What stood at the place and was taken away because it was empty.
  struct Emptied {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
  };

  PlaceClaim() = default;
  PlaceClaim(DirChain chain, std::string name, std::string marker, HeldLock marker_lock,
             std::optional<Emptied> emptied = std::nullopt, bool kept = false, bool stood = false)
      : chain_(std::make_shared<DirChain>(std::move(chain))),
        name_(std::move(name)),
        marker_(std::move(marker)),
        marker_lock_(std::move(marker_lock)),
        emptied_(emptied),
        kept_(kept),
        stood_(stood) {}
  ~PlaceClaim() { Release(); }
  PlaceClaim(PlaceClaim&& other) noexcept;
  PlaceClaim& operator=(PlaceClaim&&) = delete;
  PlaceClaim(const PlaceClaim&) = delete;
  PlaceClaim& operator=(const PlaceClaim&) = delete;

  // The version is complete (and recorded): the marker goes.
  void Done();
  // Lets go of the claim: the marker goes when the place is empty, or when
  // the claim kept what stood there; otherwise it stays (what stands there
  // is unfinished, for a later run to take away). An empty directory the
  // claim took away is then put back, empty, with its former owner and
  // mode.
  void Release();
  bool held() const { return marker_lock_.held(); }

  // The directory that holds the place, as the claim holds it.
  const Dir& Holder() const { return chain_->Last(); }
  // The walk from the tree's root down to it.
  const std::shared_ptr<const DirChain>& Chain() const { return chain_; }
  const std::string& Name() const { return name_; }
  std::string Path() const { return Holder().PathOf(name_); }
  // Something stood at the place when it was claimed, and the claim kept
  // it (ClaimOptions::keep_what_stands).
  bool Stood() const { return stood_; }
  // Null while the directory holding the place is still the one that a
  // walk by handle from `tree`'s root reaches; else why not: the walk's
  // refusal (a link swapped in since the claim, named) or that another
  // directory stands there now.
  Err CheckStillReached(const Tree& tree) const;
  // Removes what stands at the place (what this run made there) through
  // the claim's handle, wherever the directory holding it is now.
  Err RemovePlaced() const;
  // The directories above the place that are left empty go
  // (DirChain::RemoveEmpty, with `only_made` as it takes it); for after
  // Release.
  void RemoveEmptyParents(bool only_made = false) const { chain_->RemoveEmpty(only_made); }

 private:
  void RemoveMarker() const;

  std::shared_ptr<const DirChain> chain_;
  std::string name_, marker_;
  HeldLock marker_lock_;
  std::optional<Emptied> emptied_;
  bool kept_ = false;
  bool stood_ = false;
};

// Whether a finished install recorded the version that belongs at a place,
// asked of the registry at the moment of the claim; an error (a registry
// that cannot be read) refuses the claim with nothing removed.
using PlaceRecorded = std::function<Result<bool>()>;

// ClaimPlace's refusal when `recorded` answers true: the version is
// installed, and the caller reports it as such.
extern const Err ErrPlaceRecorded;

// ClaimPlace's refusal while another live run holds the place's marker: it
// is installing there now (the error's text names the place and the
// marker).
extern const Err ErrPlaceBusy;

struct ClaimOptions {
  // Asked once the marker is held, so that a run of the same version that
  // finished meanwhile is seen; a version it records is never removed,
  // and a marker a killed run left beside it goes.
  PlaceRecorded recorded;
  // What stands at the place stays for the writer (a package merged into
  // it, a link replaced), whatever it is; the claim only excludes other
  // runs.
  bool keep_what_stands = false;
  // While another live run holds the marker, wait for it until this
  // context ends (its error then), instead of ErrPlaceBusy.
  const Context* wait = nullptr;
};

// Claims `path` inside `tree` (the directories above it are made when
// missing, by handle from the root): fails, naming what it found, when
// another live run claims it (unless it waits) or when something the tool
// did not mark is at the place (unless it keeps what stands); removes a
// directory that a killed run left there and an empty directory. A
// directory on the way that a failed run removed meanwhile is walked to
// again.
Result<PlaceClaim> ClaimPlace(const Tree& tree, const std::string& path,
                              const ClaimOptions& options = {});

// Removes the marker beside `path` (inside `tree`) when the row
// FreeOwnMarker admits it (this user's regular file, no live run holds
// it): for a version that is recorded (or was just uninstalled), whose
// install was killed between the registry write and the marker's removal.
void RemoveStrayPlaceMarker(const Tree& tree, const std::string& path);

// Makes room for a link at `name` of `holder` (a version's place, or the
// temporary link beside it) as the row LinkPlace admits: a link there goes
// as a link (never followed), an empty directory with rmdir; a directory
// with content or anything else stays. True when something was removed,
// false when nothing was there; the error says what stays, or why the
// removal failed, in the words of `sdk link` ("failed to remove existing
// symlink <path>: ...").
Result<bool> ClearLinkPlace(const Dir& holder, const std::string& name);

}  // namespace orvo::fileops

namespace orvo::fileops {

// What a removal of an installed version moves the version's entry aside
// to, beside it: "<prefix><name>-<pid>-<random>" of NewNamedStagingName,
// <name> the entry's own name, locked by the run for as long as it lives
// ("/.../orvo-sdk/main/.orvo-removing-2.0.0-4242-3f09a1c2b4d5e6f7"). The
// name says where the entry goes back to when its run is stopped before
// the registry dropped its record. Earlier builds named none
// ("<prefix><pid>-<random>"), and so does a name too long to carry it.
inline constexpr std::string_view kRemovalPrefix = ".orvo-removing-";

// An installed version's entry taken out of its place for its removal, so
// that the registry can drop its record while nothing is deleted yet, and
// the tree can be put back when that fails. A directory or a regular file
// lies under its staging name and stays locked while this object lives; a
// link is gone already (removing one is a single unlink), its target kept
// so that PutBack can make it again. Destroying it removes nothing: what a
// run leaves is swept by the next (RemoveStaleRemovals).
class AsideEntry {
 public:
  AsideEntry() = default;
  AsideEntry(AsideEntry&& other) noexcept;
  AsideEntry& operator=(AsideEntry&& other) noexcept;
  AsideEntry(const AsideEntry&) = delete;
  AsideEntry& operator=(const AsideEntry&) = delete;
  ~AsideEntry();

  // Where the entry lies now; empty for a link.
  const std::string& Path() const { return aside_; }
  // Back under its own name, as it was; afterwards this object holds
  // nothing.
  Err PutBack();
  // Deletes what was moved aside, through the handle of the directory that
  // holds it (Dir::RemoveTree); nothing for a link.
  Err Remove();

 private:
  friend Result<std::optional<AsideEntry>> MoveAside(const Tree& tree, const std::string& path);
  void Release();

  std::string place_;        // the entry's own path
  std::string aside_;        // its staging path; empty for a link
  std::string link_target_;  // a link's target
  bool link_ = false;
  Dir parent_;       // the directory holding both names
  HeldLock locked_;  // not held for a directory its owner may not read
};

// Takes the entry at `path` (inside `tree`, the installation directory) out
// of its place, reaching the directory that holds it from the root by
// handle (Tree::Walk: no link on the way but a user's own): a directory or
// regular file is renamed beside itself to a fresh name of kRemovalPrefix
// that names it (never over an existing entry), locked before the rename so that no sweep
// takes it for a stopped run's; a link, or anything else, is removed.
// Nothing at `path`: an empty optional. Fails, with nothing moved, when the
// entry cannot be reached, looked at or renamed, or when another live run
// holds its lock.
Result<std::optional<AsideEntry>> MoveAside(const Tree& tree, const std::string& path);

// The registry's part in the sweep of entries moved aside: runs `step`
// under the lock of the registry that records the versions, with whether
// it records a version at a path (read under that lock); an error when the
// lock could not be taken or the registry read, and `step` did not run.
using RecordedAt = std::function<bool(const std::string& path)>;
using UnderRegistryLock = std::function<Err(const std::function<void(const RecordedAt&)>& step)>;

// Sweeps `dir` (inside `tree`) of what removals that are gone left moved
// aside, each entry judged by the row of RemoveStaleEntriesAt and held
// while anything is done with it, through the handle of `dir` reached from
// the root:
// - one of the shape that names no place (an earlier build's) is removed;
// - one that names its place is judged under `under_lock` (taken only when
//   there is such an entry): when the registry records a version at that
//   place and nothing is there, it is renamed back to it (never over an
//   entry), so that the version is as it was before its removal began;
//   when the registry records none there, it is removed once the lock is
//   let go; otherwise (something stands at the place, another such entry
//   names the same place, or the registry cannot be read) it stays.
// Failures are left for a later sweep.
void RemoveStaleRemovals(const Tree& tree, const std::string& dir,
                         const UnderRegistryLock& under_lock);

}  // namespace orvo::fileops
