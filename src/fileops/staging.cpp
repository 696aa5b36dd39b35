#include "fileops/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/outside.h"

namespace orvo::fileops {
namespace {

constexpr int kAttempts = 100;

// True when `fd` is still the entry at `path`: a sweep that took the lock
// before this run did may have removed it.
bool StillAt(int fd, const std::string& path) {
  struct stat held, now;
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// No live run holds the entry `fd` was opened on: its lock, taken without
// waiting, is this process's now.
bool NoLiveHolder(int fd) { return Flock(fd, LOCK_EX | LOCK_NB) == 0; }

// Makes a staging entry in `dir` with `create` (which makes it at the path
// it is given exclusively and returns a descriptor, or -1 with errno; ENOENT
// for one swept between its creation and its opening) under fresh names
// until one is made, locked and still in place.
Result<StagingEntry> MakeLocked(std::string_view op, const std::string& dir,
                                std::string_view prefix, std::string_view suffix,
                                const std::function<int(const std::string&)>& create) {
  const std::string where = dir.empty() ? "/tmp" : dir;
  std::string path;
  const int fd =
      MakeUnderFreshName([&] { return base::JoinPath(where, NewStagingName(prefix, suffix)); },
                         [&](const std::string& p) {
                           int made = create(p);
                           if (made < 0) {
                             // Swept between its creation and its opening: another name.
                             if (errno == ENOENT && PathExists(where)) errno = EEXIST;
                             return -1;
                           }
                           if (NoLiveHolder(made) && StillAt(made, p)) return made;
                           ::close(made);  // swept between its creation and the lock: another name
                           errno = EEXIST;
                           return -1;
                         },
                         &path);
  if (fd < 0) return errors::Fail(PathError(op, path, errno));
  return StagingEntry(path, fd);
}

}  // namespace

int MakeUnderFreshName(const std::function<std::string()>& fresh_name,
                       const std::function<int(const std::string&)>& create, std::string* made) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *made = fresh_name();
    const int fd = create(*made);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int MakeTemporaryFileAt(int dir_fd, std::string_view file_name, std::string* name) {
  return MakeUnderFreshName([&] { return NewTemporaryName(file_name); },
                            [&](const std::string& n) {
                              return ::openat(dir_fd, n.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                              0600);
                            },
                            name);
}

void SweepTemporariesAt(int dir_fd, std::string_view file_name, uid_t owner) {
  // A descriptor of its own: closedir closes what fdopendir was given.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (!IsTemporaryNameOf(e->d_name, file_name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || !(MayDelete(st) || st.st_uid == owner)) continue;
    (void)::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

void SweepTemporariesOf(const std::string& path) {
  const std::string target = ResolveLinks(path);
  auto dir = File::Open(base::DirName(target), O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  SweepTemporariesAt(dir->fd(), base::BaseName(target), ::geteuid());
}

StagingEntry::StagingEntry(StagingEntry&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

StagingEntry& StagingEntry::operator=(StagingEntry&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

void StagingEntry::Release() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

Result<StagingEntry> MakeStagingDir(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix) {
  return MakeLocked("mkdirtemp", dir, prefix, suffix, [](const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
      const int e = errno;
      (void)::rmdir(path.c_str());
      errno = e;
    }
    return fd;
  });
}

Result<StagingEntry> MakeStagingFile(const std::string& dir, std::string_view prefix,
                                     std::string_view suffix, int* write_fd) {
  auto made = MakeLocked("open", dir, prefix, suffix, [](const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (!made) return made;
  // Its own open file: closing it leaves the lock on the first one.
  *write_fd = ::open(made->Path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (*write_fd < 0) {
    const int e = errno;
    (void)::unlink(made->Path().c_str());
    return errors::Fail(PathError("open", made->Path(), e));
  }
  return made;
}

namespace {

// RemoveStaleEntries, each removal walking down from `root` by handle when
// `root` is given.
void SweepStale(const std::string& root, const std::string& dir,
                const std::function<bool(std::string_view)>& is_staging_name,
                const std::function<void(const std::string&, const Err&)>& report) {
  auto entries = DefaultFS().ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!is_staging_name(e.name)) continue;
    const std::string path = base::JoinPath(dir, e.name);
    // Opened without following a link and without blocking on a pipe: only
    // what the tool makes, a directory or a regular file, is looked at.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    const bool kind = ::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    if (kind && MayDelete(st) && NoLiveHolder(fd) && StillAt(fd, path)) {
      Err err =
          root.empty() ? DefaultFS().RemoveAll(path) : DefaultFS().RemoveAllBeneath(root, path);
      if (report) report(path, err);
    }
    ::close(fd);
  }
}

}  // namespace

void RemoveStaleEntries(const std::string& dir,
                        const std::function<bool(std::string_view)>& is_staging_name,
                        const std::function<void(const std::string&, const Err&)>& report) {
  SweepStale("", dir, is_staging_name, report);
}

void RemoveStaleEntriesBeneath(const std::string& root, const std::string& dir,
                               const std::function<bool(std::string_view)>& is_staging_name,
                               const std::function<void(const std::string&, const Err&)>& report) {
  SweepStale(root, dir, is_staging_name, report);
}

void RemoveEntriesOfGoneProcesses(
    const std::string& root, const std::string& dir,
    const std::function<pid_t(std::string_view)>& pid_of,
    const std::function<void(const std::string&, const Err&)>& report) {
  auto entries = DefaultFS().ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const pid_t pid = pid_of(e.name);
    if (pid <= 0 || ProcessExists(pid)) continue;
    const std::string path = base::JoinPath(dir, e.name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !MayDelete(st)) continue;
    Err err = DefaultFS().RemoveAllBeneath(root, path);
    if (report) report(path, err);
  }
}

void RemoveStaleStaging(const std::string& dir, std::string_view prefix, std::string_view suffix,
                        bool labelled) {
  {
    static auto* mu = new std::mutex;
    static auto* swept = new std::set<std::string>;
    std::lock_guard lock(*mu);
    std::string key = dir + '\0' + std::string(prefix) + '\0' + std::string(suffix);
    if (!swept->insert(std::move(key)).second) return;
  }
  RemoveStaleEntries(
      dir, [&](std::string_view name) { return IsStagingName(name, prefix, suffix, labelled); });
}

}  // namespace orvo::fileops

namespace orvo::fileops {

PlaceClaim::PlaceClaim(PlaceClaim&& other) noexcept
    : path_(std::move(other.path_)),
      marker_(std::move(other.marker_)),
      fd_(std::exchange(other.fd_, -1)) {}

void PlaceClaim::Release() {
  if (fd_ < 0) return;
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) (void)::unlink(marker_.c_str());
  ::close(fd_);
  fd_ = -1;
}

void PlaceClaim::Done() {
  if (fd_ < 0) return;
  (void)::unlink(marker_.c_str());
  ::close(fd_);
  fd_ = -1;
}

namespace {

std::string MarkerPath(const std::string& clean) {
  return base::JoinPath(base::DirName(clean), "." + base::BaseName(clean) + ".orvo-partial");
}

// Only a regular file this user may delete counts as a marker of the
// tool's.
bool IsOwnMarker(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && MayDelete(st);
}

// The unfinished install that a stopped run left at `clean` (`st` is what
// lstat found there): the claim's one removal. The free marker proves that
// a run of the tool's stopped while placing a version here; what stands at
// the place must be what such a run made as well: a directory this user
// may delete, reached from the installation directory with no link on the
// way (the removal walks down by handle, so a link swapped in later stops
// it too).
Err RemoveUnfinished(const std::string& clean, const struct stat& st) {
  const logging::Outside shown{clean};
  if (S_ISLNK(st.st_mode)) return errors::New(fmt::format("{} is a symbolic link", shown));
  if (!S_ISDIR(st.st_mode)) return errors::New(fmt::format("{} is not a directory", shown));
  if (!MayDelete(st)) {
    return errors::New(fmt::format("{} belongs to another user (uid {})", shown, st.st_uid));
  }
  const std::string root = InstallationDirOf(clean);
  if (Err e = CheckNoLinkBetween(root, clean)) return e;
  return RemoveAllBeneath(root, clean);
}

// What a held marker `fd` (at `marker`, made by this run when `!stale`)
// finds at `clean`: the place is this run's, or the refusal, with the
// marker removed where it is the claim's to remove.
Result<PlaceClaim> TakePlace(const std::string& clean, const std::string& marker, int fd,
                             bool stale, const PlaceRecorded& recorded) {
  auto refuse = [&](Err why, bool drop_marker) {
    if (drop_marker) (void)::unlink(marker.c_str());
    ::close(fd);
    return errors::Fail(std::move(why));
  };
  if (recorded) {
    // Read now, with the marker held: a run of this version that finished
    // since the caller looked has recorded it by the time its marker went.
    auto is = recorded();
    if (!is) {
      return refuse(errors::Wrap(is.error(), fmt::format("failed to check whether {} is installed",
                                                         logging::Outside{clean})),
                    !stale);
    }
    // Installed: it stays. A stale marker beside it is what a run killed
    // between the registry write and the marker's removal left.
    if (*is) return refuse(ErrPlaceRecorded, true);
  }
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0) {
    if (errno == ENOENT) return PlaceClaim(clean, marker, fd);
    return refuse(PathError("lstat", clean, errno), !stale);
  }
  if (stale) {
    // Half made by a run that was killed (the marker it held is free).
    if (Err e = RemoveUnfinished(clean, st)) {
      return refuse(
          errors::Wrap(
              e,
              fmt::format("failed to remove the unfinished install that a stopped run left at {}",
                          logging::Outside{clean})),
          false);
    }
    return PlaceClaim(clean, marker, fd);
  }
  // An empty directory holds nothing of anyone's: rmdir takes it and never
  // anything in it.
  if (S_ISDIR(st.st_mode) && ::rmdir(clean.c_str()) == 0) return PlaceClaim(clean, marker, fd);
  // Possibly left by an install of an earlier build that was killed (they
  // made no marker), possibly the user's: only the user can tell.
  const logging::Outside word{base::ShellWord(clean)};
  return refuse(errors::New(fmt::format(
                    "{} already exists, and no finished or running install recorded it (an "
                    "install by an earlier build that was stopped may have left it); check what "
                    "it holds with `ls -la {}`, remove it with `rm -r {}` if nothing in it is "
                    "needed, then install again",
                    logging::Outside{clean}, word, word)),
                true);
}

}  // namespace

const Err ErrPlaceRecorded = errors::Sentinel("the version is installed");
const Err ErrPlaceBusy = errors::Sentinel("another run is installing there");

Result<PlaceClaim> ClaimPlace(const std::string& path, const PlaceRecorded& recorded) {
  const std::string clean = base::CleanPath(path);
  if (Err e = MkdirAll(base::DirName(clean), 0755)) return errors::Fail(e);
  const std::string marker = MarkerPath(clean);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool stale = false;
    int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      stale = true;
      fd = ::open(marker.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // its run finished meanwhile
      if (fd >= 0 && !IsOwnMarker(fd)) {
        ::close(fd);
        return errors::Fail(
            errors::New(fmt::format("{} is not a marker of this tool's; remove it to install at {}",
                                    logging::Outside{marker}, logging::Outside{clean})));
      }
    }
    if (fd < 0) return errors::Fail(PathError("open", marker, errno));
    if (!NoLiveHolder(fd)) {
      ::close(fd);
      return errors::Fail(
          errors::WithCause(fmt::format("another run is installing at {} (it holds {})",
                                        logging::Outside{clean}, logging::Outside{marker}),
                            ErrPlaceBusy));
    }
    // The run that held the marker may have finished and removed it between
    // its opening here and the lock: a lock on a file that is no longer the
    // marker claims nothing, and the claim starts again.
    if (!StillAt(fd, marker)) {
      ::close(fd);
      continue;
    }
    return TakePlace(clean, marker, fd, stale, recorded);
  }
  return errors::Fail(PathError("open", marker, EEXIST));
}

void RemoveStrayPlaceMarker(const std::string& path) {
  const std::string marker = MarkerPath(base::CleanPath(path));
  int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Held while it goes: a run that opened it meanwhile sees that it lost it.
  if (IsOwnMarker(fd) && NoLiveHolder(fd) && StillAt(fd, marker)) (void)::unlink(marker.c_str());
  ::close(fd);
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
    : root_(std::move(other.root_)),
      place_(std::move(other.place_)),
      aside_(std::move(other.aside_)),
      link_target_(std::move(other.link_target_)),
      link_(std::exchange(other.link_, false)),
      parent_(std::move(other.parent_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

AsideEntry& AsideEntry::operator=(AsideEntry&& other) noexcept {
  if (this != &other) {
    Release();
    root_ = std::move(other.root_);
    place_ = std::move(other.place_);
    aside_ = std::move(other.aside_);
    link_target_ = std::move(other.link_target_);
    link_ = std::exchange(other.link_, false);
    parent_ = std::move(other.parent_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

AsideEntry::~AsideEntry() { Release(); }

void AsideEntry::Release() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  aside_.clear();
  link_ = false;
  // A destructor has no one to tell: closing a directory handle opened for
  // its *at calls loses nothing.
  (void)parent_.Close();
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
  Err err = link_ ? nullptr : DefaultFS().RemoveAllBeneath(root_, aside_);
  // The lock goes after the tree: a sweep never sees it free while it is
  // being removed. One that failed is left for the next run's sweep.
  Release();
  return err;
}

namespace {

// The lock of the run that moves `name` (below `parent_fd`) aside, taken on
// the entry itself before it moves: -1 with errno EWOULDBLOCK while another
// live run holds it. A directory its owner may not open to read (0000, 0300)
// cannot carry the lock and moves without it: 0 with `*fd` -1.
int LockEntry(int parent_fd, const std::string& name, const struct stat& st, int* fd) {
  *fd = ::openat(
      parent_fd, name.c_str(),
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
  if (*fd < 0) return errno == EACCES ? 0 : -1;
  struct stat held;
  if (::fstat(*fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
    ::close(*fd);
    *fd = -1;
    errno = ENOENT;  // replaced since the look: the caller looks again
    return -1;
  }
  if (NoLiveHolder(*fd)) return 0;
  const int e = errno;
  ::close(*fd);
  *fd = -1;
  errno = e;
  return -1;
}

}  // namespace

Result<std::optional<AsideEntry>> MoveAside(const std::string& root, const std::string& path) {
  const std::string clean = base::CleanPath(path);
  const std::string name = base::BaseName(clean);
  auto parent = OpenDirBeneath(root, base::DirName(clean));
  if (!parent) {
    if (errors::IsNotExist(parent.error())) return std::optional<AsideEntry>();
    return errors::Fail(parent.error());
  }
  AsideEntry entry;
  entry.root_ = base::CleanPath(root);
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
  int lock_fd = -1;
  if (LockEntry(parent->fd(), name, st, &lock_fd) != 0) {
    if (errno == EWOULDBLOCK) {
      return errors::Fail(errors::New(
          fmt::format("another run holds {} (it is being removed)", logging::Outside{clean})));
    }
    return errors::Fail(PathError("open", clean, errno));
  }
  entry.lock_fd_ = lock_fd;
  std::string aside;
  const int moved = MakeUnderFreshName([] { return NewStagingName(kRemovalPrefix, ""); },
                                       [&](const std::string& n) {
                                         // Never over an entry that is there: a name that is taken
                                         // asks for the next one. The maker wants a descriptor
                                         // back; the held lock's (or 0 when it could not be taken)
                                         // says that the rename was made.
                                         if (RenameNoReplace(parent->fd(), name, n) != 0) return -1;
                                         return lock_fd >= 0 ? lock_fd : 0;
                                       },
                                       &aside);
  if (moved < 0) return errors::Fail(PathError("rename", clean, errno));
  entry.aside_ = base::JoinPath(base::DirName(clean), aside);
  entry.parent_ = std::move(*parent);
  return std::optional<AsideEntry>(std::move(entry));
}

void RemoveStaleRemovals(const std::string& root, const std::string& dir) {
  RemoveStaleEntriesBeneath(
      root, dir, [](std::string_view name) { return IsStagingName(name, kRemovalPrefix); });
}

}  // namespace orvo::fileops
