#include "fileops/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock_file.h"
#include "fileops/replace.h"
#include "fileops/rows.h"
#include "logging/outside.h"

namespace orvo::fileops {
namespace {

constexpr int kAttempts = 100;

// Makes a staging entry in the directory held by `dir` with `create`
// (which makes it under the name it is given, exclusively, and returns a
// descriptor, or -1 with errno; ENOENT for one swept between its creation
// and its opening) under fresh names until one is made, locked and still
// in place.
Result<StagingEntry> MakeLockedAt(std::string_view op, const Dir& dir, std::string_view prefix,
                                  std::string_view suffix, Temporary::Kind kind,
                                  const std::function<int(const std::string&)>& create) {
  // Its own handle of the directory that holds it, whatever the caller
  // does with its own.
  auto holder = dir.Reopen(O_PATH);
  if (!holder) return errors::Fail(holder.error());
  std::string name;
  HeldLock lock;
  const int fd = MakeUnderFreshName([&] { return NewStagingName(prefix, suffix); },
                                    [&](const std::string& n) {
                                      int made = create(n);
                                      if (made < 0) {
                                        // Swept between its creation and its opening: another
                                        // name.
                                        if (errno == ENOENT) errno = EEXIST;
                                        return -1;
                                      }
                                      File f(made, dir.PathOf(n));
                                      if (TakeIfFree(f, LockMode::kExclusive, &lock).holds() &&
                                          StillNamed(lock.file(), dir.fd(), n)) {
                                        return lock.fd();
                                      }
                                      // Swept between its creation and the lock.
                                      lock.Release();
                                      errno = EEXIST;
                                      return -1;
                                    },
                                    &name);
  if (fd < 0) return errors::Fail(PathError(op, dir.PathOf(name), errno));
  return Temporary(Dir(std::move(*holder), dir.Path()), name, std::move(lock), kind);
}

Result<StagingEntry> MakeStagingDirIn(const Dir& dir, std::string_view prefix,
                                      std::string_view suffix) {
  return MakeLockedAt(
      "mkdirtemp", dir, prefix, suffix, Temporary::Kind::kDir, [&dir](const std::string& name) {
        if (::mkdirat(dir.fd(), name.c_str(), 0700) != 0) return -1;
        int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) {
          const int e = errno;
          (void)::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR);
          errno = e;
        }
        return fd;
      });
}

}  // namespace

void RemoveFilesTheRowAdmits(int dir_fd, const std::function<Verdict(std::string_view)>& row) {
  auto entries = ListDir(dir_fd, ".");
  if (!entries) return;
  for (const auto& e : *entries) {
    if (row(e.name).holds()) (void)::unlinkat(dir_fd, e.name.c_str(), 0);
  }
}

void SweepTemporariesOf(const FileLock& lock, const std::string& name) {
  const StateDir* at = lock.HeldDirectory();
  if (!at) return;
  auto dir = at->dir.Reopen(O_RDONLY);
  if (!dir) return;
  const std::string file = at->dir.PathOf(name);
  RemoveFilesTheRowAdmits(dir->fd(), [&](std::string_view entry) {
    return StaleStateFileTemporary(lock.HeldFile(), file, dir->fd(), entry);
  });
}

void SweepRequirementsTemporaries(const HeldLock& dir_lock, std::string_view file_name,
                                  uid_t file_owner) {
  RemoveFilesTheRowAdmits(dir_lock.fd(), [&](std::string_view entry) {
    return StaleRequirementsTemporary(dir_lock, entry, file_name, file_owner);
  });
}

Result<StagingEntry> MakeStagingDir(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix) {
  const std::string where = dir.empty() ? "/tmp" : dir;
  auto held = Dir::AtPath(where);
  if (!held) return errors::Fail(held.error());
  return MakeStagingDirIn(*held, prefix, suffix);
}

Result<StagingEntry> MakeStagingDirAt(const Dir& dir, std::string_view prefix,
                                      std::string_view suffix) {
  return MakeStagingDirIn(dir, prefix, suffix);
}

namespace {

Result<StagingEntry> MakeStagingFileIn(const Dir& in, std::string_view prefix,
                                       std::string_view suffix, int* write_fd) {
  auto made = MakeLockedAt(
      "open", in, prefix, suffix, Temporary::Kind::kFile, [&in](const std::string& name) {
        return ::openat(in.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
      });
  if (!made) return made;
  // Its own open file: closing it leaves the lock on the first one.
  const std::string name = made->Name();
  *write_fd = ::openat(in.fd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (*write_fd < 0) return errors::Fail(PathError("open", made->Path(), errno));
  return made;
}

}  // namespace

Result<StagingEntry> MakeStagingFile(const std::string& dir, std::string_view prefix,
                                     std::string_view suffix, int* write_fd) {
  const std::string where = dir.empty() ? "/tmp" : dir;
  auto held = Dir::AtPath(where);
  if (!held) return errors::Fail(held.error());
  return MakeStagingFileIn(*held, prefix, suffix, write_fd);
}

Result<StagingEntry> WriteStagingFileAt(const Dir& in, std::string_view prefix,
                                        std::string_view data, mode_t mode) {
  RemoveStaleStagingAt(in, prefix);
  int fd = -1;
  auto made = MakeStagingFileIn(in, prefix, "", &fd);
  if (!made) return made;
  File out(fd, made->Path());
  Err err = out.Write(data);
  if (!err) err = out.Sync();
  if (!err && ::fchmod(out.fd(), mode) != 0) err = PathError("chmod", made->Path(), errno);
  if (!err) err = out.Close();
  if (err) return errors::Fail(err);
  return made;
}

void RemoveStaleEntries(const std::string& dir,
                        const std::function<bool(std::string_view)>& is_staging_name,
                        const std::function<void(const std::string&, const Err&)>& report) {
  auto held = Dir::AtPath(dir);
  if (held) RemoveStaleEntriesAt(*held, is_staging_name, report);
}

void RemoveStaleEntriesAt(const Dir& dir,
                          const std::function<bool(std::string_view)>& is_staging_name,
                          const std::function<void(const std::string&, const Err&)>& report) {
  auto entries = dir.List();
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!is_staging_name(e.name)) continue;
    HeldLock held;
    if (!StaleStagingEntry(dir, e.name, is_staging_name, &held).holds()) continue;
    // Held while it goes.
    Err err = dir.RemoveTree(e.name);
    if (report) report(dir.PathOf(e.name), err);
  }
}

void RemoveEntriesOfGoneProcesses(
    const std::string& root, const std::string& dir,
    const std::function<pid_t(std::string_view)>& pid_of,
    const std::function<void(const std::string&, const Err&)>& report) {
  auto entries = DefaultFS().ReadDir(dir);
  if (!entries) return;
  const Tree tree(root);
  for (const auto& e : *entries) {
    if (pid_of(e.name) <= 0) continue;
    if (!EarlierBuildMoveCopy(root, dir, e.name, pid_of).holds()) continue;
    const std::string path = base::JoinPath(dir, e.name);
    Err err = DefaultFS().RemoveAllIn(tree, path);
    if (report) report(path, err);
  }
}

namespace {

// Whether the sweep of `dir` for this name shape is still to be made in
// this process (true once for each).
bool FirstSweep(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  static auto* mu = new std::mutex;
  static auto* swept = new std::set<std::string>;
  std::lock_guard lock(*mu);
  std::string key = dir + '\0' + std::string(prefix) + '\0' + std::string(suffix);
  return swept->insert(std::move(key)).second;
}

}  // namespace

void RemoveStaleStaging(const std::string& dir, std::string_view prefix, std::string_view suffix,
                        bool labelled) {
  if (!FirstSweep(dir, prefix, suffix)) return;
  RemoveStaleEntries(
      dir, [&](std::string_view name) { return IsStagingName(name, prefix, suffix, labelled); });
}

void RemoveStaleStagingAt(const Dir& dir, std::string_view prefix, std::string_view suffix,
                          bool labelled) {
  if (!FirstSweep(dir.Path(), prefix, suffix)) return;
  RemoveStaleEntriesAt(
      dir, [&](std::string_view name) { return IsStagingName(name, prefix, suffix, labelled); });
}

}  // namespace orvo::fileops

namespace orvo::fileops {

PlaceClaim::PlaceClaim(PlaceClaim&& other) noexcept
    : chain_(std::move(other.chain_)),
      name_(std::move(other.name_)),
      marker_(std::move(other.marker_)),
      marker_lock_(std::move(other.marker_lock_)),
      emptied_(other.emptied_),
      kept_(other.kept_),
      stood_(other.stood_) {}

void PlaceClaim::Release() {
  if (!marker_lock_.held()) return;
  const Dir& holder = Holder();
  struct stat st;
  const bool empty =
      ::fstatat(holder.fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  if (empty && emptied_ && ::mkdirat(holder.fd(), name_.c_str(), 0700) == 0) {
    // The empty directory the claim took away, as it was: its owner may
    // be another user's (only root can give it back to them).
    const int fd =
        ::openat(holder.fd(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchown(fd, emptied_->uid, emptied_->gid);
      (void)::fchmod(fd, emptied_->mode & 07777);
      ::close(fd);
    }
  }
  if (empty || kept_) RemoveMarker();
  marker_lock_.Release();
}

void PlaceClaim::Done() {
  if (!marker_lock_.held()) return;
  RemoveMarker();
  marker_lock_.Release();
}

void PlaceClaim::RemoveMarker() const {
  // Only while the name still leads to the marker this claim holds: one put
  // in its place meanwhile is not the claim's to delete.
  if (StillNamed(marker_lock_.file(), Holder().fd(), marker_)) {
    (void)::unlinkat(Holder().fd(), marker_.c_str(), 0);
  }
}

Err PlaceClaim::CheckStillReached(const Tree& tree) const {
  auto now = tree.OpenDir(Holder().Path());
  if (!now) return now.error();
  if (now->IsSame(Holder())) return nullptr;
  return errors::New(fmt::format("{} is no longer the directory this install started in",
                                 logging::Outside{Holder().Path()}));
}

Err PlaceClaim::RemovePlaced() const { return Holder().RemoveTree(name_); }

namespace {

std::string MarkerName(const std::string& name) { return "." + name + ".orvo-partial"; }

// Half made by a run that was killed (the marker it held is free): the
// removal goes through the handle the walk reached.
Err RemoveStoppedInstall(const HeldLock& marker_lock, const Dir& holder, const std::string& name,
                         const struct stat& st) {
  Verdict left = StoppedInstallAtPlace(marker_lock, holder, name, st);
  Err removed = left.holds() ? holder.RemoveTree(name) : left.Why();
  if (!removed) return nullptr;
  return errors::Wrap(
      removed, fmt::format("failed to remove the unfinished install that a stopped run left at {}",
                           logging::Outside{holder.PathOf(name)}));
}

// Possibly left by an install of an earlier build that was killed (they
// made no marker), possibly the user's: only the user can tell.
Err StandsUnrecorded(const std::string& clean) {
  const logging::Outside word{base::ShellWord(clean)};
  return errors::New(
      fmt::format("{} already exists, and no finished or running install recorded it (an "
                  "install by an earlier build that was stopped may have left it); check what "
                  "it holds with `ls -la {}`, remove it with `rm -r {}` if nothing in it is "
                  "needed, then install again",
                  logging::Outside{clean}, word, word));
}

// What a held marker (`marker` of the chain's last directory, made by this
// run when `!stale`, else judged free by FreeOwnMarker) finds at `name`:
// the place is this run's, or the refusal, with the marker removed where it
// is the claim's to remove.
Result<PlaceClaim> TakePlace(DirChain chain, const std::string& name, const std::string& marker,
                             HeldLock marker_lock, bool stale, const ClaimOptions& options) {
  const Dir& holder = chain.Last();
  const std::string clean = holder.PathOf(name);
  auto refuse = [&](Err why, bool drop_marker) {
    if (drop_marker) (void)::unlinkat(holder.fd(), marker.c_str(), 0);
    marker_lock.Release();
    return errors::Fail(std::move(why));
  };
  if (options.recorded) {
    // Read now, with the marker held: a run of this version that finished
    // since the caller looked has recorded it by the time its marker went.
    auto is = options.recorded();
    if (!is) {
      return refuse(errors::Wrap(is.error(), fmt::format("failed to check whether {} is installed",
                                                         logging::Outside{clean})),
                    !stale || options.keep_what_stands);
    }
    // Installed: it stays. A stale marker beside it is what a run killed
    // between the registry write and the marker's removal left.
    if (*is) return refuse(ErrPlaceRecorded, true);
  }
  const bool keep = options.keep_what_stands;
  struct stat st;
  if (::fstatat(holder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return PlaceClaim(std::move(chain), name, marker, std::move(marker_lock), std::nullopt, keep);
    }
    return refuse(PathError("lstat", clean, errno), !stale || keep);
  }
  // Whatever stands there is the writer's to merge with or replace.
  if (keep) {
    return PlaceClaim(std::move(chain), name, marker, std::move(marker_lock), std::nullopt, true,
                      true);
  }
  if (stale) {
    if (Err removed = RemoveStoppedInstall(marker_lock, holder, name, st)) {
      return refuse(std::move(removed), false);
    }
    return PlaceClaim(std::move(chain), name, marker, std::move(marker_lock));
  }
  // An empty directory holds nothing of anyone's: rmdir takes it and never
  // anything in it. It comes back as it was when the install fails.
  if (S_ISDIR(st.st_mode) && ::unlinkat(holder.fd(), name.c_str(), AT_REMOVEDIR) == 0) {
    return PlaceClaim(std::move(chain), name, marker, std::move(marker_lock),
                      PlaceClaim::Emptied{st.st_uid, st.st_gid, st.st_mode & 07777});
  }
  return refuse(StandsUnrecorded(clean), true);
}

// Waits until the live run holding `marker` of `holder` lets go of it (its
// lock taken and given up at once), or until `ctx` ends (a signal ends the
// wait): the claim then looks again.
Err WaitForMarker(const Dir& holder, const std::string& marker, const Context& ctx) {
  const int fd = ::openat(holder.fd(), marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? nullptr : PathError("open", holder.PathOf(marker), errno);
  File f(fd, holder.PathOf(marker));
  HeldLock held;
  return WaitForLock(ctx, [&]() -> Result<Attempt> {
    Verdict free = TakeIfFree(f, LockMode::kExclusive, &held);
    if (free.holds()) return Attempt::kDone;
    if (free.refused()) return Attempt::kBusy;
    return errors::Fail(free.Why());
  });
}

// A live run holds `marker` of `holder`: the refusal when this claim may
// not wait, the wait's failure, or nothing once that run let go of it.
std::optional<Err> WaitOrRefuse(const ClaimOptions& options, const Dir& holder,
                                const std::string& marker, const std::string& clean) {
  if (!options.wait) {
    return errors::WithCause(
        fmt::format("another run is installing at {} (it holds {})", logging::Outside{clean},
                    logging::Outside{holder.PathOf(marker)}),
        ErrPlaceBusy);
  }
  if (Err e = WaitForMarker(holder, marker, *options.wait)) return e;
  return std::nullopt;
}

// Locks the marker this run just made (`fd`). A sweep that judged it free
// before this lock may have taken it: refused for ErrNotThere, and the
// claim starts again.
Verdict LockMadeMarker(int fd, const Dir& holder, const std::string& marker, HeldLock* held) {
  File made(fd, holder.PathOf(marker));
  Verdict free = TakeIfFree(made, LockMode::kExclusive, held);
  if (!free.holds() || StillNamed(held->file(), holder.fd(), marker)) return free;
  held->Release();
  return Verdict::Refused(fmt::format("{} is not there", logging::Outside{holder.PathOf(marker)}),
                          ErrNotThere);
}

}  // namespace

const Err ErrPlaceRecorded = errors::Sentinel("the version is installed");
const Err ErrPlaceBusy = errors::Sentinel("another run is installing there");

namespace {

// The temporary links "<name>.link-<pid>" that re-links of the place `name`
// of `holder` left when they were stopped, removed (as links) while
// `marker` holds the place's marker: the row StaleLinkTemporary.
void RemoveStaleLinkTemporaries(const HeldLock& marker, const Dir& holder,
                                const std::string& name) {
  auto entries = holder.List();
  if (!entries) return;
  const std::string prefix = name + ".link-";
  for (const auto& e : *entries) {
    if (!e.name.starts_with(prefix)) continue;
    if (StaleLinkTemporary(marker, holder, e.name, name).holds()) (void)holder.Unlink(e.name);
  }
}

}  // namespace

Result<PlaceClaim> ClaimPlace(const Tree& tree, const std::string& path,
                              const ClaimOptions& options) {
  const std::string clean = base::CleanPath(path);
  if (!tree.Contains(clean)) {
    return errors::Fail(errors::New(fmt::format(
        "{} does not lie inside {}", logging::Outside{clean}, logging::Outside{tree.Root()})));
  }
  const std::string name = base::BaseName(clean);
  const std::string marker = MarkerName(name);
  std::string marker_path = marker;
  for (int attempt = 0; attempt < kAttempts;) {
    auto chain = tree.Walk(base::DirName(clean), /*create=*/true, 0755);
    if (!chain) return errors::Fail(chain.error());
    const Dir& holder = chain->Last();
    marker_path = holder.PathOf(marker);
    HeldLock marker_lock;
    const int fd = ::openat(holder.fd(), marker.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The directory that holds the place went since the walk (a failed run
    // removed it empty): walk to it again.
    if (fd < 0 && errno == ENOENT) {
      ++attempt;
      continue;
    }
    if (fd < 0 && errno != EEXIST) return errors::Fail(PathError("open", marker_path, errno));
    // This run's own marker, or one already there: what a stopped run
    // left, or a live run's.
    const bool stale = fd < 0;
    Verdict free = stale ? FreeOwnMarker(holder, marker, &marker_lock)
                         : LockMadeMarker(fd, holder, marker, &marker_lock);
    if (free.RefusedFor(ErrNotThere)) {  // its run finished meanwhile, or a sweep took it
      ++attempt;
      continue;
    }
    if (free.RefusedFor(ErrHeldByALiveProcess)) {
      if (auto refused = WaitOrRefuse(options, holder, marker, clean)) {
        return errors::Fail(*refused);
      }
      continue;
    }
    if (free.refused()) {
      return errors::Fail(errors::New(
          fmt::format("{}; remove it to install at {}", free.Text(), logging::Outside{clean})));
    }
    if (!free.holds()) return errors::Fail(free.Why());
    RemoveStaleLinkTemporaries(marker_lock, holder, name);
    return TakePlace(std::move(*chain), name, marker, std::move(marker_lock), stale, options);
  }
  return errors::Fail(PathError("open", marker_path, EEXIST));
}

void RemoveStrayPlaceMarker(const Tree& tree, const std::string& path) {
  const std::string clean = base::CleanPath(path);
  if (!tree.Contains(clean)) return;
  auto holder = tree.OpenDir(base::DirName(clean));
  if (!holder) return;
  const std::string marker = MarkerName(base::BaseName(clean));
  HeldLock held;
  // Held while it goes: a run that opened it meanwhile sees that it lost it.
  // What a re-link stopped before its rename left goes first, while the
  // marker proves its run gone.
  if (FreeOwnMarker(*holder, marker, &held).holds()) {
    RemoveStaleLinkTemporaries(held, *holder, base::BaseName(clean));
    (void)::unlinkat(holder->fd(), marker.c_str(), 0);
  }
}

Result<bool> ClearLinkPlace(const Dir& holder, const std::string& name) {
  const std::string place = holder.PathOf(name);
  struct stat st {};
  Verdict may = LinkPlace(holder, name, &st);
  // Nothing there, or nothing that can be looked at: the link made next
  // fails with its own error where anything stands.
  if (may.RefusedFor(ErrNotThere) || may.could_not_look()) return false;
  if (!may.holds()) {
    return errors::Fail(errors::WithCause(fmt::format("failed to remove existing symlink {}: {}",
                                                      logging::Outside{place}, may.Text()),
                                          may.Why()));
  }
  if (Err e = S_ISDIR(st.st_mode) ? holder.RemoveDir(name) : holder.Unlink(name)) {
    return errors::Fail(errors::Wrap(
        e, fmt::format("failed to remove existing symlink {}", logging::Outside{place})));
  }
  return true;
}

}  // namespace orvo::fileops

namespace orvo::fileops {

namespace {

// Renames `from` to `to` in the directory `dir_fd`, never over an entry
// that is there (EEXIST). A file system without RENAME_NOREPLACE gets the
// look and the plain rename, which a name no one else makes cannot lose.
int RenameNoReplace(int dir_fd, const std::string& from, const std::string& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st;
  if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str());
}

}  // namespace

AsideEntry::AsideEntry(AsideEntry&& other) noexcept
    : place_(std::move(other.place_)),
      aside_(std::move(other.aside_)),
      link_target_(std::move(other.link_target_)),
      link_(std::exchange(other.link_, false)),
      parent_(std::move(other.parent_)),
      locked_(std::move(other.locked_)) {}

AsideEntry& AsideEntry::operator=(AsideEntry&& other) noexcept {
  if (this != &other) {
    Release();
    place_ = std::move(other.place_);
    aside_ = std::move(other.aside_);
    link_target_ = std::move(other.link_target_);
    link_ = std::exchange(other.link_, false);
    parent_ = std::move(other.parent_);
    locked_ = std::move(other.locked_);
  }
  return *this;
}

AsideEntry::~AsideEntry() { Release(); }

void AsideEntry::Release() {
  locked_.Release();
  aside_.clear();
  link_ = false;
  // Closing a directory handle opened for its *at calls loses nothing.
  parent_ = Dir();
}

Err AsideEntry::PutBack() {
  if (!parent_.is_open()) return nullptr;
  const std::string name = base::BaseName(place_);
  int rc;
  if (link_) {
    rc = ::symlinkat(link_target_.c_str(), parent_.fd(), name.c_str());
  } else {
    rc = RenameNoReplace(parent_.fd(), base::BaseName(aside_), name);
  }
  if (rc != 0) {
    const int e = errno;
    if (link_) {
      return errors::WithCause(
          fmt::format("failed to make the link {} to {} again", logging::Outside{place_},
                      logging::Outside{link_target_}),
          PathError("symlink", place_, e));
    }
    return errors::WithCause(fmt::format("failed to put {} back from {}", logging::Outside{place_},
                                         logging::Outside{aside_}),
                             PathError("rename", place_, e));
  }
  Release();
  return nullptr;
}

Err AsideEntry::Remove() {
  if (!parent_.is_open()) return nullptr;
  // Through the handle it was moved by, wherever that directory is now.
  Err err = link_ ? nullptr : parent_.RemoveTree(base::BaseName(aside_));
  // The lock goes after the tree: a sweep never sees it free while it is
  // being removed. One that failed is left for the next run's sweep.
  Release();
  return err;
}

namespace {

// The lock of the run that moves `name` (below `parent_fd`) aside, taken on
// the entry itself before it moves: refused while another live run holds
// it. A directory its owner may not open to read (0000, 0300) cannot carry
// the lock and moves without it: it holds with `*held` not held.
Verdict LockEntry(int parent_fd, const std::string& name, const std::string& path,
                  const struct stat& st, HeldLock* held) {
  const int fd = ::openat(
      parent_fd, name.c_str(),
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
  if (fd < 0) {
    if (errno == EACCES) return Verdict::Holds();
    if (errno == ENOENT) {
      return Verdict::Refused(fmt::format("{} is not there", logging::Outside{path}), ErrNotThere);
    }
    return Verdict::CouldNotLook(PathError("open", path, errno));
  }
  File f(fd, path);
  struct stat now;
  if (::fstat(f.fd(), &now) != 0 || !SameFile(now, st)) {
    // Replaced since the look: the caller looks again.
    return Verdict::Refused(fmt::format("{} was replaced", logging::Outside{path}), ErrNotThere);
  }
  return TakeIfFree(f, LockMode::kExclusive, held);
}

}  // namespace

Result<std::optional<AsideEntry>> MoveAside(const Tree& tree, const std::string& path) {
  const std::string clean = base::CleanPath(path);
  const std::string name = base::BaseName(clean);
  if (!tree.Contains(clean)) {
    return errors::Fail(
        errors::New(fmt::format("refusing to remove {}: it does not lie inside {}",
                                logging::Outside{clean}, logging::Outside{tree.Root()})));
  }
  auto parent = tree.OpenDir(base::DirName(clean));
  if (!parent) {
    if (errors::IsNotExist(parent.error())) return std::optional<AsideEntry>();
    return errors::Fail(
        errors::WithCause(fmt::format("refusing to remove {}: {}; nothing was removed",
                                      logging::Outside{clean}, errors::Text(parent.error())),
                          parent.error()));
  }
  AsideEntry entry;
  entry.place_ = clean;
  struct stat st;
  if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<AsideEntry>();
    return errors::Fail(PathError("lstat", clean, errno));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    // One unlink takes it; a link is made again from its target when the
    // removal is taken back.
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(parent->fd(), name.c_str(), target.data(), target.size());
      if (n < 0) return errors::Fail(PathError("readlink", clean, errno));
      target.resize(static_cast<size_t>(n));
      entry.link_target_ = std::move(target);
      entry.link_ = true;
    }
    if (::unlinkat(parent->fd(), name.c_str(), 0) != 0) {
      if (errno == ENOENT) return std::optional<AsideEntry>();
      return errors::Fail(PathError("unlinkat", clean, errno));
    }
    entry.parent_ = std::move(*parent);
    return std::optional<AsideEntry>(std::move(entry));
  }
  Verdict locked = LockEntry(parent->fd(), name, clean, st, &entry.locked_);
  if (locked.RefusedFor(ErrHeldByALiveProcess)) {
    return errors::Fail(errors::New(
        fmt::format("another run holds {} (it is being removed)", logging::Outside{clean})));
  }
  if (locked.RefusedFor(ErrNotThere)) return errors::Fail(PathError("open", clean, ENOENT));
  if (!locked.holds()) return errors::Fail(locked.Error());
  std::string aside;
  // The name says which entry it was; one too long to carry that gets the
  // shape that names nothing.
  const auto fresh_name = [&name] {
    return NewNamedStagingName(kRemovalPrefix, name).value_or(NewStagingName(kRemovalPrefix, ""));
  };
  const int moved = MakeUnderFreshName(
      fresh_name,
      [&](const std::string& n) {
        // Never over an entry that is there: a name that is taken asks for the next one.
        // The maker wants a descriptor back; the held lock's (or 0 when it could not be
        // taken) says that the rename was made.
        if (RenameNoReplace(parent->fd(), name, n) != 0) return -1;
        return entry.locked_.held() ? entry.locked_.fd() : 0;
      },
      &aside);
  if (moved < 0) return errors::Fail(PathError("rename", clean, errno));
  entry.aside_ = base::JoinPath(base::DirName(clean), aside);
  entry.parent_ = std::move(*parent);
  return std::optional<AsideEntry>(std::move(entry));
}

void RemoveStaleRemovals(const Tree& tree, const std::string& dir,
                         const UnderRegistryLock& under_lock) {
  auto held = tree.OpenDir(dir);
  if (!held) return;
  const Dir& in = *held;
  // What names no place goes as it always went.
  RemoveStaleEntriesAt(in,
                       [](std::string_view name) { return IsStagingName(name, kRemovalPrefix); });
  auto entries = in.List();
  if (!entries) return;
  const auto named = [](std::string_view name) {
    return !EntryNamedBy(name, kRemovalPrefix).empty();
  };
  struct Left {
    std::string name;   // the moved entry's
    std::string place;  // the name it came from
    HeldLock held;
  };
  std::vector<Left> left;
  std::map<std::string, int> naming;  // how many entries left name each place
  for (const auto& e : *entries) {
    if (!named(e.name)) continue;
    Left l{e.name, EntryNamedBy(e.name, kRemovalPrefix), HeldLock()};
    if (!StaleStagingEntry(in, e.name, named, &l.held).holds()) continue;
    ++naming[l.place];
    left.push_back(std::move(l));
  }
  if (left.empty()) return;
  // Judged with the registry read under its lock, and put back under it:
  // a removal of the same version takes that lock before it moves
  // anything, an install records under it.
  std::vector<Left*> unrecorded;
  const Err locked = under_lock([&](const RecordedAt& recorded) {
    for (Left& l : left) {
      if (!recorded(in.PathOf(l.place))) {
        unrecorded.push_back(&l);
        continue;
      }
      // Two that name one place: which was the recorded one no name tells.
      if (naming[l.place] != 1) continue;
      struct stat st;
      if (::fstatat(in.fd(), l.place.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        continue;
      }
      (void)RenameNoReplace(in.fd(), l.name, l.place);
    }
  });
  if (locked) return;
  // Out of the lock, however long it takes; each still held while it goes.
  for (Left* l : unrecorded) (void)in.RemoveTree(l->name);
}

}  // namespace orvo::fileops
