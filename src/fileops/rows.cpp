#include "fileops/rows.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/proofs.h"
#include "fileops/replace.h"
#include "logging/outside.h"

namespace orvo::fileops {

using logging::Outside;

namespace {

// What stands at a name instead of what a row asks for.
std::string_view KindOf(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

// The lstat of `name` in the directory open at `dir_fd` (`shown` names it
// in messages): holds with `*st` filled, refused when nothing is there,
// could not look when the lstat fails otherwise.
Verdict LookAt(int dir_fd, const std::string& name, const std::string& shown, struct stat* st) {
  if (::fstatat(dir_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return Verdict::Holds();
  if (errno == ENOENT)
    return Verdict::Refused(fmt::format("{} is not there", Outside{shown}), ErrNotThere);
  return Verdict::CouldNotLook(PathError("lstat", shown, errno));
}

// A regular file (no link) of this user's, or of `also` when given: what a
// deleting row asks of a file the tool made.
Verdict OwnRegularFile(int dir_fd, const std::string& name, const std::string& shown,
                       std::optional<uid_t> also = std::nullopt) {
  struct stat st {};
  if (Verdict look = LookAt(dir_fd, name, shown, &st); !look.holds()) return look;
  if (!S_ISREG(st.st_mode)) {
    return Verdict::Refused(fmt::format("{} is {}", Outside{shown}, KindOf(st.st_mode)));
  }
  if (!MayDelete(st) && !(also && st.st_uid == *also)) {
    return Verdict::Refused(
        fmt::format("{} belongs to uid {}, not this user", Outside{shown}, st.st_uid));
  }
  return Verdict::Holds();
}

// "This user's, private": what the tool acts on or keeps its state in. A
// directory when `dir`, else a regular file; a link is never followed.
Verdict PrivateToThisUser(const struct stat& st, bool dir) {
  if (S_ISLNK(st.st_mode)) return Verdict::Refused("it is a symbolic link");
  if (dir && !S_ISDIR(st.st_mode)) return Verdict::Refused("it is not a directory");
  if (!dir && S_ISDIR(st.st_mode)) return Verdict::Refused("it is a directory");
  if (!dir && !S_ISREG(st.st_mode)) return Verdict::Refused("it is not a regular file");
  if (!IsThisUsers(st)) {
    return Verdict::Refused(fmt::format("it belongs to another user (uid {})", st.st_uid));
  }
  if (OthersMayWrite(st)) {
    return Verdict::Refused(
        fmt::format("other users can write it (mode {:04o})", st.st_mode & 07777));
  }
  return Verdict::Holds();
}

// The flock of an entry found at `name` of `dir` (open as `f`, `path` in
// messages), taken, and the entry still at its name: a run that made it may
// have finished and removed it between the open and the lock, and a lock on
// a file that is no longer there proves nothing. `*held` (when given) keeps
// the lock while the entry goes.
Verdict NoLiveRun(File& f, const Dir& dir, const std::string& name, const std::string& path,
                  HeldLock* held) {
  HeldLock lock;
  Verdict free = TakeIfFree(f, LockMode::kExclusive, &lock);
  if (free.refused()) {
    return Verdict::Refused(fmt::format("a live run holds {}", Outside{path}),
                            ErrHeldByALiveProcess);
  }
  if (!free.holds()) return free;
  if (!StillNamed(lock.file(), dir.fd(), name)) {
    return Verdict::Refused(fmt::format("{} went while it was looked at", Outside{path}),
                            ErrNotThere);
  }
  if (held) *held = std::move(lock);
  return Verdict::Holds();
}

// The entry `name` of `dir`, opened with `flags` (O_CLOEXEC added, EINTR
// tried again).
Result<File> OpenIn(const Dir& dir, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", dir.PathOf(name), errno));
  return File(fd, dir.PathOf(name));
}

bool OlderThanFiveMinutes(const struct stat& st) {
  auto now = std::chrono::system_clock::now();
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return now - mtime > std::chrono::minutes(5);
}

// A lock file that cannot be looked into (or flocked) goes by its age
// alone: StaleLockFile's rule for it, looked at anew.
Verdict LockFileByAge(const Dir& dir, const std::string& entry, const std::string& path,
                      struct stat* judged) {
  struct stat now {};
  if (Verdict look = LookAt(dir.fd(), entry, path, &now); !look.holds()) return look;
  if (!S_ISREG(now.st_mode)) {
    return Verdict::Refused(
        fmt::format("it is {}, not a lock file; remove it", KindOf(now.st_mode)));
  }
  if (!OlderThanFiveMinutes(now)) {
    return Verdict::Refused(
        fmt::format("{} cannot be looked into and is not five minutes old", Outside{path}),
        ErrHeldByALiveProcess);
  }
  *judged = now;
  return Verdict::Holds();
}

}  // namespace

// ---- deleting what a stopped run left ----

Verdict StaleStagingEntry(const Dir& dir, std::string_view name, const NameShape& shape,
                          HeldLock* held) {
  const std::string entry(name);
  const std::string path = dir.PathOf(name);
  if (!shape(name)) {
    return Verdict::Refused(
        fmt::format("{} is not of the shape of what the tool stages", Outside{path}));
  }
  // Opened without following a link and without blocking on a pipe: only
  // what the tool makes, a directory or a regular file, is looked at.
  int fd = ::openat(dir.fd(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return Verdict::Refused(fmt::format("{} is not there", Outside{path}), ErrNotThere);
    }
    if (errno == ELOOP)
      return Verdict::Refused(fmt::format("{} is a symbolic link", Outside{path}));
    return Verdict::CouldNotLook(PathError("open", path, errno));
  }
  File f(fd, path);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return Verdict::CouldNotLook(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Verdict::Refused(fmt::format("{} is {}", Outside{path}, KindOf(st.st_mode)));
  }
  if (!MayDelete(st)) {
    return Verdict::Refused(
        fmt::format("{} belongs to uid {}, not this user", Outside{path}, st.st_uid));
  }
  return NoLiveRun(f, dir, entry, path, held);
}

Verdict StaleStateFileTemporary(const File& lock_file, const std::string& file, int dir_fd,
                                std::string_view entry) {
  if (!lock_file.is_open() ||
      !StillNamed(lock_file, dir_fd, std::string(base::BaseName(file)) + ".lock")) {
    return Verdict::Refused(fmt::format("the lock file of {} is not held", Outside{file}));
  }
  const std::string name(entry);
  if (!IsTemporaryNameOf(entry, base::BaseName(file))) {
    return Verdict::Refused(fmt::format("{} is no temporary of {}", Outside{name}, Outside{file}));
  }
  return OwnRegularFile(dir_fd, name, base::JoinPath(base::DirName(file), name));
}

Verdict StaleRequirementsTemporary(const HeldLock& dir_lock, std::string_view entry,
                                   std::string_view file_name, uid_t file_owner) {
  if (!dir_lock.held() || dir_lock.mode() != LockMode::kExclusive) {
    return Verdict::Refused("the lock of the requirements file's directory is not held");
  }
  const std::string name(entry);
  const std::string shown = base::JoinPath(dir_lock.name(), name);
  if (!IsTemporaryNameOf(entry, file_name)) {
    return Verdict::Refused(
        fmt::format("{} is no temporary of {}", Outside{shown}, Outside{std::string(file_name)}));
  }
  return OwnRegularFile(dir_lock.fd(), name, shown, file_owner);
}

Verdict StaleLockFile(const Dir& dir, std::string_view name, HeldLock* held, struct stat* judged) {
  constexpr std::string_view kTagWord = "orvo-lock ";
  const std::string entry(name);
  const std::string path = dir.PathOf(name);
  struct stat st {};
  if (Verdict look = LookAt(dir.fd(), entry, path, &st); !look.holds()) return look;
  // What is no regular file is no lock anyone holds, and never becomes one.
  if (!S_ISREG(st.st_mode)) {
    return Verdict::Refused(
        fmt::format("it is {}, not a lock file; remove it", KindOf(st.st_mode)));
  }
  const auto by_age = [&] { return LockFileByAge(dir, entry, path, judged); };
  // Open for writing too: where flock is carried out as a byte-range lock (a
  // network file system), an exclusive one needs that. Nothing is written.
  // A user who may not write the file (another user's) tests it with a
  // shared flock, which needs reading only: a holder refuses that too.
  LockMode test = LockMode::kExclusive;
  auto f = OpenIn(dir, entry, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!f && errors::IsErrno(f.error(), EACCES)) {
    test = LockMode::kShared;
    f = OpenIn(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  }
  if (!f) {
    if (errors::IsNotExist(f.error())) {
      return Verdict::Refused(fmt::format("{} is not there", Outside{path}), ErrNotThere);
    }
    return by_age();
  }
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return by_age();
  HeldLock lock;
  Verdict free = TakeIfFree(*f, test, &lock);
  if (free.refused()) return free;
  if (free.could_not_look()) return by_age();  // a file system without flock
  char buf[64];
  const ssize_t n = ::pread(lock.fd(), buf, sizeof buf, 0);
  const std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // Tagged and free: no process holds it. An earlier build's, held by its
  // name alone: by its process and its age.
  if (!text.starts_with(kTagWord)) {
    const auto pid = ReadPid(text, PidText::kAloneInFile);
    if (!(pid && !ProcessExists(*pid)) && !OlderThanFiveMinutes(st)) {
      return Verdict::Refused(
          pid ? fmt::format("process {}, which {} names, still runs", *pid, Outside{path})
              : fmt::format("{} names no process yet and is not five minutes old", Outside{path}),
          ErrHeldByALiveProcess);
    }
  }
  *judged = st;
  if (held) *held = std::move(lock);
  return Verdict::Holds();
}

Verdict CutShortRegistryWrite(const HeldLock& setup_lock, int dir_fd, std::string_view entry,
                              std::string_view registry_name) {
  if (!setup_lock.held() || setup_lock.mode() != LockMode::kExclusive) {
    return Verdict::Refused("the install lock is not held alone");
  }
  const std::string name(entry);
  if (name != std::string(registry_name) + ".lock" && !IsTemporaryNameOf(entry, registry_name)) {
    return Verdict::Refused(fmt::format("{} is neither the lock file nor a temporary of {}",
                                        Outside{name}, Outside{std::string(registry_name)}));
  }
  return OwnRegularFile(dir_fd, name, name);
}

Verdict EarlierBuildMoveCopy(const std::string& root, const std::string& dir, std::string_view name,
                             const std::function<pid_t(std::string_view)>& pid_of) {
  const std::string path = base::JoinPath(dir, name);
  const pid_t pid = pid_of(name);
  if (pid <= 0) {
    return Verdict::Refused(
        fmt::format("{} is not of the shape of an earlier build's staging copy", Outside{path}));
  }
  if (Verdict way = CheckNoLinkBetween(root, path); !way.holds()) return way;
  struct stat st {};
  if (Verdict look = LookAt(AT_FDCWD, path, path, &st); !look.holds()) return look;
  if (!S_ISDIR(st.st_mode)) {
    return Verdict::Refused(fmt::format("{} is {}", Outside{path}, KindOf(st.st_mode)));
  }
  if (!MayDelete(st)) {
    return Verdict::Refused(
        fmt::format("{} belongs to uid {}, not this user", Outside{path}, st.st_uid));
  }
  if (ProcessExists(pid)) {
    return Verdict::Refused(
        fmt::format("process {}, which made {}, still runs", pid, Outside{path}),
        ErrHeldByALiveProcess);
  }
  return Verdict::Holds();
}

Verdict FreeOwnMarker(const Dir& holder, const std::string& marker, HeldLock* held) {
  const std::string path = holder.PathOf(marker);
  int fd = ::openat(holder.fd(), marker.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    fd = ::openat(holder.fd(), marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  const auto not_ours = [&] {
    return Verdict::Refused(fmt::format("{} is not a marker of this tool's", Outside{path}));
  };
  if (fd < 0) {
    if (errno == ENOENT) {
      return Verdict::Refused(fmt::format("{} is not there", Outside{path}), ErrNotThere);
    }
    // A link, or a directory (which cannot be opened for writing).
    if (errno == ELOOP || errno == EISDIR) return not_ours();
    return Verdict::CouldNotLook(PathError("open", path, errno));
  }
  File f(fd, path);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return Verdict::CouldNotLook(PathError("stat", path, errno));
  // Only a regular file this user may delete counts as a marker of the
  // tool's.
  if (!S_ISREG(st.st_mode) || !MayDelete(st)) return not_ours();
  return NoLiveRun(f, holder, marker, path, held);
}

Verdict StoppedInstallAtPlace(const HeldLock& free_marker, const Dir& holder,
                              const std::string& name, const struct stat& st) {
  const Outside shown{holder.PathOf(name)};
  if (!free_marker.held()) {
    return Verdict::Refused(fmt::format("the marker of {} is not held", shown));
  }
  if (S_ISLNK(st.st_mode)) return Verdict::Refused(fmt::format("{} is a symbolic link", shown));
  if (!S_ISDIR(st.st_mode)) return Verdict::Refused(fmt::format("{} is not a directory", shown));
  if (!MayDelete(st)) {
    return Verdict::Refused(fmt::format("{} belongs to another user (uid {})", shown, st.st_uid));
  }
  return Verdict::Holds();
}

Verdict MayRemoveInstalledVersion(const Tree& layout, std::string_view path,
                                  std::string_view component, std::string_view channel,
                                  std::string_view version) {
  if (Err e = CheckVersionDirShape(path, component, channel, version)) {
    return Verdict::Refused(errors::Text(e));
  }
  const std::string clean = base::CleanPath(path);
  if (!base::IsAbs(clean) || !layout.Contains(clean)) {
    return Verdict::Refused(fmt::format(
        "refusing to remove {}: it is not inside the component installation directory {}",
        base::Quote(path), base::Quote(layout.Root())));
  }
  // The directory that holds it, reached from the installation directory by
  // handle: a link on the way that someone else could have made is refused
  // there, naming it, its owner and where it leads; a user's own is
  // followed. One that is not there holds nothing to remove.
  auto holder = layout.OpenDir(base::DirName(clean));
  if (holder || errors::IsNotExist(holder.error())) return Verdict::Holds();
  const Err& found = holder.error();
  const std::string text = fmt::format("refusing to remove {}: {}; nothing was removed",
                                       base::Quote(path), errors::Text(found));
  // A directory on the way that cannot be searched or looked at (a failed
  // system call, or the link rule's own failed look) tells nothing about
  // what is there.
  if (errors::As<errors::SystemError>(found) || LookFailed(found)) {
    return Verdict::CouldNotLook(errors::WithCause(text, found));
  }
  Err reason = errors::Is(found, ErrLinkLeadsNowhere) ? ErrLinkLeadsNowhere : nullptr;
  return Verdict::Refused(text, std::move(reason));
}

Verdict MayMoveInstalledVersion(const std::string& from_root, const std::string& from,
                                const std::string& to_root, const std::string& to) {
  if (Verdict v = CheckNoLinkBetween(from_root, from); !v.holds()) return v;
  return CheckNoLinkBetween(to_root, to);
}

Verdict LinkPlace(const Dir& holder, std::string_view name, struct stat* found) {
  const std::string entry(name);
  if (Verdict look = LookAt(holder.fd(), entry, holder.PathOf(entry), found); !look.holds()) {
    return look;
  }
  if (S_ISLNK(found->st_mode) || S_ISDIR(found->st_mode)) return Verdict::Holds();
  return Verdict::Refused("not a link or an empty directory");
}

Verdict StaleLinkTemporary(const HeldLock& marker, const Dir& holder, std::string_view name,
                           std::string_view place) {
  const std::string entry(name);
  const Outside shown{holder.PathOf(entry)};
  const pid_t pid = PidOfEarlierStagingName(name, std::string(place) + ".link-");
  if (pid <= 0) {
    return Verdict::Refused(
        fmt::format("{} is not the temporary link of {}", shown, Outside{std::string(place)}));
  }
  if (!marker.held()) {
    return Verdict::Refused(
        fmt::format("the marker of {} is not held", Outside{std::string(place)}));
  }
  struct stat st {};
  if (Verdict look = LookAt(holder.fd(), entry, holder.PathOf(entry), &st); !look.holds()) {
    return look;
  }
  if (!S_ISLNK(st.st_mode))
    return Verdict::Refused(fmt::format("{} is {}", shown, KindOf(st.st_mode)));
  if (!MayDelete(st)) {
    return Verdict::Refused(fmt::format("{} belongs to uid {}, not this user", shown, st.st_uid));
  }
  if (ProcessExists(pid)) {
    return Verdict::Refused(fmt::format("process {}, which made {}, still runs", pid, shown),
                            ErrHeldByALiveProcess);
  }
  return Verdict::Holds();
}

namespace {

// The verdict on a link from the answer of MayFollowLink or MayLeadTo: a
// refusal says why, as the user reads it. `dir` is the stat of `at`, the
// directory that holds the link; `owner` is whose tree it lies in (the
// installation directory's owner, or the home's).
Verdict LinkVerdict(LinkFault fault, const Dir& at, const struct stat& dir, const struct stat& link,
                    const struct stat* target, uid_t owner) {
  if (fault == LinkFault::kNone) return Verdict::Holds();
  const Outside shown{at.Path()};
  // Whom the link may belong to: "this user nor root" where the tree is
  // this user's or root's.
  const uid_t me = ::geteuid();
  const std::string whom =
      owner == me || owner == 0
          ? std::string("this user nor root")
          : fmt::format("this user, root, nor the installation directory's owner (uid {})", owner);
  switch (fault) {
    case LinkFault::kNotALink:
      return Verdict::Refused("it is not a symbolic link");
    case LinkFault::kLinkOwner:
      return Verdict::Refused(fmt::format("its owner is neither {}", whom));
    case LinkFault::kDirectoryOwner:
      return Verdict::Refused(
          fmt::format("{} belongs to uid {}, neither {}", shown, dir.st_uid, whom));
    case LinkFault::kDirectoryWriters:
      return Verdict::Refused(fmt::format(
          "users other than its owner may write to {} (mode {:04o})", shown, dir.st_mode & 07777));
    case LinkFault::kTwoOthers:
      return Verdict::Refused(fmt::format("it belongs to {} and lies in {}, which belongs to {}",
                                          OwnerText(link.st_uid), shown, OwnerText(dir.st_uid)));
    case LinkFault::kNone:
    case LinkFault::kNotToADirectory:
    case LinkFault::kToAnothersDirectory:
    case LinkFault::kToADirectoryOthersMayWrite:
      break;
  }
  // A link that counts as another user's, led where that user could not
  // change it.
  const OthersLink whose = OthersLinkOwner(dir, link, owner).value_or(OthersLink{link.st_uid});
  std::string why;
  switch (whose.because) {
    case OthersLink::Because::kTheirLink:
      why = "it is theirs";
      break;
    case OthersLink::Because::kTheirDirectory:
      why = fmt::format("{} is theirs", shown);
      break;
    case OthersLink::Because::kTheyMayWrite:
      why = fmt::format("they may write to {} (mode {:04o})", shown, dir.st_mode & 07777);
      break;
  }
  std::string place = "something that is not a directory";
  if (fault == LinkFault::kToAnothersDirectory) {
    place = fmt::format("a directory of {}", OwnerText(target->st_uid));
  } else if (fault == LinkFault::kToADirectoryOthersMayWrite) {
    place = fmt::format("a directory its group or others may write to (mode {:04o})",
                        target->st_mode & 07777);
  }
  return Verdict::Refused(fmt::format(
      "it counts as {}'s ({}), and such a link is followed only to a directory of theirs that "
      "nobody else may write to; it leads to {}",
      OwnerText(whose.uid), why, place));
}

}  // namespace

Verdict MayFollowLinkAt(const Dir& at, const struct stat& link, const struct stat* leads_to,
                        uid_t install_owner) {
  auto dir = at.StatSelf();
  if (!dir) return Verdict::CouldNotLook(dir.error());
  const LinkAnswer may = leads_to ? MayLeadTo(*dir, link, *leads_to, install_owner)
                                  : MayFollowLink(*dir, link, install_owner);
  return LinkVerdict(may.fault, at, *dir, link, leads_to, install_owner);
}

Verdict MayFollowStateLinkAt(const Dir& at, const struct stat& link, const struct stat* leads_to,
                             uid_t home_owner) {
  auto dir = at.StatSelf();
  if (!dir) return Verdict::CouldNotLook(dir.error());
  // The link itself is followed; it is judged by where it leads.
  if (!leads_to) return Verdict::Holds();
  return LinkVerdict(MayLeadTo(*dir, link, *leads_to, home_owner).fault, at, *dir, link, leads_to,
                     home_owner);
}

Verdict OldHttpLog(int dir_fd, std::string_view name, const NameShape& shape) {
  const std::string entry(name);
  if (!shape(name)) {
    return Verdict::Refused(fmt::format("{} is not the name of an HTTP log", Outside{entry}));
  }
  return OwnRegularFile(dir_fd, entry, entry);
}

Verdict OwnFileAtItsName(const Dir& dir, std::string_view name) {
  const std::string entry(name);
  const std::string shown = dir.PathOf(entry);
  struct stat st {};
  if (Verdict look = LookAt(dir.fd(), entry, shown, &st); !look.holds()) return look;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Verdict::Refused(fmt::format("{} is {}", Outside{shown}, KindOf(st.st_mode)));
  }
  auto holder = dir.StatSelf();
  if (!holder) return Verdict::CouldNotLook(holder.error());
  if (OthersMayHavePlanted(*holder, st.st_uid, ::geteuid())) {
    return Verdict::Refused(
        fmt::format("{} is owned by {} and lies in {}, which others can write to", Outside{shown},
                    OwnerText(st.st_uid), Outside{dir.Path()}),
        ErrOthersMayHavePlanted);
  }
  return Verdict::Holds();
}

// ---- acting on, keeping state in ----

Verdict MayActOnJournal(const std::string& path, File* opened) {
  // O_NOFOLLOW: a link at the journal's place is refused, not followed;
  // O_NONBLOCK: a FIFO there must not wait for a writer.
  auto f = File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) {
    if (errors::IsNotExist(f.error())) {
      *opened = File();
      return Verdict::Holds();  // no journal: nothing to act on
    }
    if (errors::IsErrno(f.error(), ELOOP)) return Verdict::Refused("it is a symbolic link");
    return Verdict::CouldNotLook(f.error());
  }
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return Verdict::CouldNotLook(PathError("stat", path, errno));
  if (Verdict own = PrivateToThisUser(st, /*dir=*/false); !own.holds()) return own;
  *opened = std::move(*f);
  return Verdict::Holds();
}

Verdict MayKeepStateIn(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    Err look = PathError("lstat", dir, errno);
    if (errors::IsNotExist(look)) return Verdict::Refused(errors::Text(look), ErrNotThere);
    return Verdict::CouldNotLook(look);
  }
  return PrivateToThisUser(st, /*dir=*/true);
}

// ---- running ----

Verdict MayRunAsGiven(const std::string& /*program*/) { return Verdict::Holds(); }

Verdict MayRunServiceProgram(const std::string& program) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 && errno == ENOENT) return Verdict::Holds();
  return CheckMayRun(program);
}

Verdict StoppedServiceLockFile(const Dir& dir, std::string_view name) {
  const std::string entry(name);
  return OwnRegularFile(dir.fd(), entry, dir.PathOf(entry));
}

Verdict TrustedSharedFolder(const std::string& root, const std::string& dir,
                            std::string_view program_name) {
  const std::string base = base::CleanPath(root);
  const std::string clean = base::CleanPath(dir);
  if (!base::IsWithin(base, clean) || clean == base) {
    return Verdict::Refused(fmt::format("{} does not lie below {}", Outside{clean}, Outside{base}));
  }
  // Every directory from just below the root down to the folder.
  const std::string rel = clean.substr(base == "/" ? 1 : base.size() + 1);
  std::string cur = base;
  for (const auto& part : base::Split(rel, "/")) {
    cur = base::JoinPath(cur, part);
    if (Verdict v = CheckOwnEntry(cur, {.dir = true}); !v.holds()) return v;
  }
  return CheckOwnEntry(base::JoinPath(clean, program_name), {});
}

Verdict MayWriteMetricsInto(const std::string& dir) {
  return CheckOwnEntry(dir, {.dir = true, .check_writers = false});
}

Verdict PluginProgramInside(const std::string& component_dir, const std::string& program,
                            std::string* resolved) {
  return CheckResolvesInside(component_dir, program, resolved);
}

// ---- trusting ----

Verdict TrustProjectFile(const std::string& path) {
  const uid_t me = ::geteuid();
  std::string cur = path;
  // The same walk as ResolveLinks, judging every entry on it.
  for (int hops = 0; hops <= 40; ++hops) {
    const std::string subject =
        hops == 0 ? std::string("it") : fmt::format("its target {}", Outside{cur});
    struct stat entry {};
    if (::lstat(cur.c_str(), &entry) != 0) {
      // Nothing there (a new file, or a link to one not made yet) is nothing
      // anyone planted; any other failure means the owner is unknown.
      if (errno == ENOENT) return Verdict::Holds();
      Err look = PathError("lstat", cur, errno);
      return Verdict::CouldNotLook(errors::WithCause(
          fmt::format("cannot check who owns {}: {}", subject, Outside{errors::Text(look)}), look));
    }
    const std::string dir = base::DirName(cur);
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
      Err look = PathError("stat", dir, errno);
      return Verdict::CouldNotLook(
          errors::WithCause(fmt::format("cannot check who owns the directory of {}: {}", subject,
                                        Outside{errors::Text(look)}),
                            look));
    }
    if (OthersMayHavePlanted(dir_st, entry.st_uid, me)) {
      return Verdict::Refused(
          fmt::format("{} is owned by {} and lies in {}, which others can write to", subject,
                      OwnerText(entry.st_uid), Outside{dir}));
    }
    if (!S_ISLNK(entry.st_mode)) return Verdict::Holds();
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf);
    if (n < 0) {
      Err look = PathError("readlink", cur, errno);
      return Verdict::CouldNotLook(errors::WithCause(
          fmt::format("cannot read the link {}: {}", Outside{cur}, Outside{errors::Text(look)}),
          look));
    }
    const std::string target(buf, static_cast<size_t>(n));
    cur = base::IsAbs(target) ? base::CleanPath(target) : base::JoinPath(dir, target);
  }
  return Verdict::CouldNotLook(
      errors::New(fmt::format("too many links on the way from {}", Outside{path})));
}

const Err ErrOthersMayHavePlanted = errors::Sentinel("someone else could have planted it");

}  // namespace orvo::fileops
