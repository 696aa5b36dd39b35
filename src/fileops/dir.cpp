#include "fileops/dir.h"

#include <dirent.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/lock.h"
#include "logging/outside.h"

namespace orvo::fileops {

using logging::Outside;

const Err ErrLinkLeadsNowhere = errors::Sentinel("the symbolic link leads nowhere");

namespace {

// Whether the kernel has openat2 (Linux 5.6); told by the first call.
std::atomic<int> g_have_openat2{-1};

// Opens the directory `name` of the directory `dirfd` for use as the
// directory of *at calls, never through a link: openat2 with
// RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has it, else openat
// with O_NOFOLLOW. A link (or anything but a directory) at `name` fails with
// ELOOP or ENOTDIR. Returns the descriptor or -1 with errno.
int OpenDirNoFollow(int dirfd, const char* name) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (g_have_openat2.load(std::memory_order_relaxed) != 0) {
    struct open_how how {};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
      if (fd >= 0) {
        g_have_openat2.store(1, std::memory_order_relaxed);
        return static_cast<int>(fd);
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      // A kernel without it (or a filter that forbids it): openat from now on.
      if (errno != ENOSYS && errno != EPERM) return -1;
      break;
    }
    g_have_openat2.store(0, std::memory_order_relaxed);
  }
  int fd;
  do {
    fd = ::openat(dirfd, name, kFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string LinkTarget(int dirfd, const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  if (n < 0) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

// The walk's own rule where a tree is handed none: no link is followed.
Err FollowNoLink(const LinkMet& link) {
  return errors::New(fmt::format("{}, and no link is followed there", link.Described()));
}

int ReadEntries(int fd, std::vector<DirEntry>* out);

// The directory `name` of `at` that this walk has just made, opened with
// O_DIRECTORY|O_NOFOLLOW and given to `give`'s owner through that
// descriptor, when the descriptor shows what was made: a directory of this
// user's, empty, on the device of `at`. -1 when what is there is not that
// (it went, or something else took its place): the walk then looks again.
int TakeMadeAndGive(const Dir& at, const std::string& name, const GiveMade& give) {
  int fd;
  do {
    fd = ::openat(at.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat made {
  }, parent{};
  std::vector<DirEntry> entries;
  if (::fstat(fd, &made) != 0 || ::fstat(at.fd(), &parent) != 0 || made.st_uid != ::geteuid() ||
      made.st_dev != parent.st_dev || ReadEntries(fd, &entries) != 0 || !entries.empty()) {
    ::close(fd);
    return -1;
  }
  // Best effort: a directory that stays this user's still works for this
  // run.
  if (made.st_uid != give.uid || made.st_gid != give.gid) (void)::fchown(fd, give.uid, give.gid);
  return fd;
}

// One step of a walk: the directory `name` of `at`, made when missing and
// `create` (and given as `give` says, when set); a link is refused or, where
// `links` (asked with the tree's `root`) admits it and then what it leads
// to, followed once.
Result<DirChain::Level> Step(const Dir& at, const std::string& name, bool create, mode_t mode,
                             const LinkPolicy& links, const Dir& root,
                             const GiveMade* give = nullptr) {
  const std::string path = at.PathOf(name);
  bool made = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = OpenDirNoFollow(at.fd(), name.c_str());
    if (fd >= 0) return DirChain::Level{Dir(File(fd, path), path), name, made, false};
    const int e = errno;
    if (e == ENOENT) {
      if (!create) return errors::Fail(PathError("open", path, ENOENT));
      if (::mkdirat(at.fd(), name.c_str(), mode) == 0) {
        made = true;
        if (!give) continue;
        const int taken = TakeMadeAndGive(at, name, *give);
        if (taken >= 0) return DirChain::Level{Dir(File(taken, path), path), name, true, false};
        made = false;  // what stands there now is not what this walk made
        continue;
      }
      if (errno == EEXIST) continue;
      return errors::Fail(PathError("mkdir", path, errno));
    }
    if (e != ELOOP && e != ENOTDIR && e != EXDEV) return errors::Fail(PathError("open", path, e));
    struct stat st {};
    if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: look again
      return errors::Fail(PathError("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;  // a directory again: open it
    if (!S_ISLNK(st.st_mode)) {
      return errors::Fail(errors::New(fmt::format("{} is not a directory", Outside{path})));
    }
    const LinkMet met{at, name, st, root};
    if (Err why = links ? links(met) : FollowNoLink(met)) return errors::Fail(why);
    // The rule admits it: followed once, wherever it leads.
    int through;
    do {
      through = ::openat(at.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (through < 0 && errno == EINTR);
    if (through < 0) {
      const int why = errno;
      std::string text = fmt::format(
          "{} is a symbolic link to {}, which cannot be opened as a directory: {}; put back (or "
          "mount) the directory it leads to, or remove the link",
          Outside{path}, Outside{LinkTarget(at.fd(), name)}, errors::Text(errors::FromErrno(why)));
      if (why != ENOENT) return errors::Fail(errors::New(std::move(text)));
      return errors::Fail(errors::WithCause(std::move(text), ErrLinkLeadsNowhere));
    }
    File followed(through, path);
    // Where it led, as the handle shows it: the rule is asked again, and
    // only this handle is used from here on.
    struct stat target {};
    if (::fstat(followed.fd(), &target) != 0) return errors::Fail(PathError("stat", path, errno));
    const LinkMet led{at, name, st, root, &target};
    if (Err why = links(led)) return errors::Fail(why);
    return DirChain::Level{Dir(std::move(followed), path), name, made, true};
  }
  return errors::Fail(PathError("open", path, ELOOP));
}

// The lister's core: the entries of the directory open for reading at
// `fd`, read through a descriptor of its own, into `*out` (sorted by
// name). 0 or an errno value.
int ReadEntries(int fd, std::vector<DirEntry>* out) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int e = errno;
    ::close(own);
    return e;
  }
  // The copy shares the offset of `fd`: from the first entry.
  ::rewinddir(d);
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.name = std::move(n);
    switch (ent->d_type) {
      case DT_DIR:
        de.type = S_IFDIR;
        break;
      case DT_REG:
        de.type = S_IFREG;
        break;
      case DT_LNK:
        de.type = S_IFLNK;
        break;
      case DT_FIFO:
        de.type = S_IFIFO;
        break;
      case DT_SOCK:
        de.type = S_IFSOCK;
        break;
      case DT_CHR:
        de.type = S_IFCHR;
        break;
      case DT_BLK:
        de.type = S_IFBLK;
        break;
      default: {
        struct stat st {};
        if (::fstatat(::dirfd(d), de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          de.type = st.st_mode & S_IFMT;
        }
      }
    }
    out->push_back(std::move(de));
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  std::sort(out->begin(), out->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return e;
}

constexpr mode_t kOwnerAll = S_IRWXU;

// Gives the owner read, write and search on the directory `name` below
// `dirfd`, which cannot be opened for reading as it is. The directory is
// opened by path only (no link followed) and changed through that handle,
// so a link swapped in meanwhile is never followed. Returns 0 or an errno.
int OpenUpDirectoryAt(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(),
                     (st.st_mode & 07777) | kOwnerAll) != 0) {
    err = errno;
    // Without /proc: change it by name, once it is known to be the same
    // directory that was opened.
    struct stat now;
    if (err == ENOENT && ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino && S_ISDIR(now.st_mode)) {
      err = ::fchmodat(dirfd, name.c_str(), (st.st_mode & 07777) | kOwnerAll, 0) == 0 ? 0 : errno;
    }
  }
  ::close(fd);
  return err;
}

// The mount an entry lies on: its id when the kernel tells it (a bind mount
// of the same file system has an id of its own but the same device), else
// its device; and whether the entry is the root of a mount.
struct MountKey {
  uint64_t mnt_id = 0;  // 0: not told
  dev_t dev = 0;
  bool root = false;
};

// The key of `name` below `dirfd` (of `dirfd` itself with an empty name),
// never following a link; its file type goes to `type` and, when `st` is
// given, what lstat would show of it to `st` (from the same look). 0 or an
// errno.
int MountKeyAt(int dirfd, const char* name, MountKey* key, mode_t* type = nullptr,
               struct stat* st = nullptr) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_MNT_ID | (st ? STATX_BASIC_STATS : 0);
  if (::statx(dirfd, name, flags, mask, &sx) != 0) return errno;
  key->mnt_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  key->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  key->root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
              (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (type) *type = sx.stx_mode & S_IFMT;
  if (st) {
    *st = {};
    st->st_dev = key->dev;
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
    st->st_nlink = sx.stx_nlink;
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st->st_size = static_cast<off_t>(sx.stx_size);
    st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  }
  return 0;
}

// True when `entry`, found in a directory on `parent`'s mount, lies on
// another mount: another file system or a bind mount of the same one.
bool OnOtherMount(const MountKey& parent, const MountKey& entry) {
  if (entry.root) return true;
  if (parent.mnt_id != 0 && entry.mnt_id != 0) return parent.mnt_id != entry.mnt_id;
  return parent.dev != entry.dev;
}

// Opens the directory `name` below `dirfd` for a look at its entries, never
// following a link. Listing it and looking at its entries take the owner's
// read and search bits: a directory without them (0000, 0400, 0600, as a
// package may ship it) gets the owner's read, write and search first,
// changed through a handle of that very directory, and `*old_mode` gets the
// mode it had, for the caller to put back through the returned descriptor.
// Returns the descriptor, or -1 with errno set.
int OpenForLook(int dirfd, const std::string& name, std::optional<mode_t>* old_mode) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR) &&
        ::fchmod(fd, (st.st_mode & 07777) | kOwnerAll) == 0) {
      *old_mode = st.st_mode & 07777;
    }
    return fd;
  }
  if (errno != EACCES) return -1;
  // Not readable as it is: changed through a path handle, then opened for
  // reading through that same handle.
  int path_fd = ::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (path_fd < 0 || ::fstat(path_fd, &st) != 0) {
    if (path_fd >= 0) ::close(path_fd);
    errno = EACCES;
    return -1;
  }
  const std::string by_handle = fmt::format("/proc/self/fd/{}", path_fd);
  int e = EACCES;
  if (::chmod(by_handle.c_str(), (st.st_mode & 07777) | kOwnerAll) == 0) {
    fd = ::open(by_handle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    e = errno;
    if (fd < 0) (void)::chmod(by_handle.c_str(), st.st_mode & 07777);
  } else if (errno == ENOENT && OpenUpDirectoryAt(dirfd, name) == 0) {
    // Without /proc: opened up by name once known to be the same directory
    // (OpenUpDirectoryAt), and taken only when what opens is still it.
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    e = errno;
    struct stat now;
    if (fd >= 0 && (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
      ::close(fd);
      fd = -1;
      e = ENOENT;
    }
  }
  ::close(path_fd);
  if (fd < 0) {
    errno = e;
    return -1;
  }
  *old_mode = st.st_mode & 07777;
  return fd;
}

// What the look before a removal asks of each entry besides its mount:
// the tree's judge, with the directory that holds the entry.
struct EntryLook {
  const RemovalJudge* judge = nullptr;
  struct stat root {};  // the tree's root, for the judge
  Err refused;          // the judge's first refusal
};

// Looks through the tree `name` below `dirfd` (which lies on `top`, and
// which `parent` names) for a mount point before anything of it is removed,
// and asks `look`'s judge of each entry (`holder` being what fstat shows of
// `dirfd`; set whenever there is a judge). A directory the look had to open
// up (OpenForLook) gets its mode back through the look's own handle before
// the look leaves it, so the look changes nothing whatever it finds.
// Returns 0 and sets `found` to the first mount point (empty when there is
// none; `look->refused` set stops it too), or an errno with `where` set.
int FindMountPoint(int dirfd, const struct stat* holder, const std::string& parent,
                   const std::string& name, const std::string& full, const MountKey& top,
                   std::string* found, std::string* where, EntryLook* look) {
  const bool judging = look && look->judge;
  MountKey key;
  mode_t type = 0;
  struct stat entry {};  // for the judge, from the same look
  if (int e = MountKeyAt(dirfd, name.c_str(), &key, &type, judging ? &entry : nullptr)) {
    if (e == ENOENT) return 0;
    *where = full;
    return e;
  }
  if (OnOtherMount(top, key)) {
    *found = full;
    return 0;
  }
  if (judging) {
    if (Err refused = (*look->judge)(look->root, *holder, parent, entry, full)) {
      look->refused = std::move(refused);
      return 0;
    }
  }
  if (type != S_IFDIR) return 0;
  std::optional<mode_t> old_mode;
  int fd = OpenForLook(dirfd, name, &old_mode);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    *where = full;
    return errno;
  }
  std::vector<DirEntry> entries;
  int err = ReadEntries(fd, &entries);
  if (err) *where = full;
  // The directory as its entries are judged: looked at once for all of them.
  struct stat self {};
  if (!err && judging && ::fstat(fd, &self) != 0) {
    err = errno;
    *where = full;
  }
  for (size_t i = 0; !err && found->empty() && !(look && look->refused) && i < entries.size();
       ++i) {
    const std::string& n = entries[i].name;
    err = FindMountPoint(fd, &self, full, n, full + "/" + n, top, found, where, look);
  }
  if (old_mode) (void)::fchmod(fd, *old_mode);
  ::close(fd);
  return err;
}

// Removes `name` below the directory `dirfd` without following links.
// Directories the owner cannot list, enter or change (a package may ship
// them at 0000 or 0555) get the owner's read, write and search bits first.
// Returns 0 or an errno value; `where` gets the path that failed.
// A directory that turns out to lie on another mount than `top` (mounted
// there since the tree was looked through) is left whole: EXDEV.
int RemoveTreeAt(int dirfd, const std::string& name, const std::string& full, const MountKey& top,
                 std::string* where) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) {
    *where = full;
    return errno;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    if (OpenUpDirectoryAt(dirfd, name) == 0) {
      fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      errno = EACCES;  // the reason it could not be opened
    }
  }
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    *where = full;
    return errno;
  }
  if (MountKey key; MountKeyAt(fd, "", &key) != 0 || OnOtherMount(top, key)) {
    ::close(fd);
    *where = full;
    return EXDEV;
  }
  // Write and search on the directory itself, so its entries can go.
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & kOwnerAll) != kOwnerAll)
    (void)::fchmod(fd, (st.st_mode & 07777) | kOwnerAll);
  std::vector<DirEntry> entries;
  if (int e = ReadEntries(fd, &entries)) {
    ::close(fd);
    *where = full;
    return e;
  }
  int first_err = 0;
  for (const auto& entry : entries) {
    int e = RemoveTreeAt(fd, entry.name, full + "/" + entry.name, top, where);
    if (e && !first_err) first_err = e;
  }
  ::close(fd);
  if (first_err) return first_err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    *where = full;
    return errno;
  }
  return 0;
}

// The look for a mount point in the tree `name` below the open directory
// `dirfd` (which `parent` names) that comes before any removal of it: a
// tree with a mount point in it (a bind mount of the same file system too)
// is refused before its first entry goes, since removing would delete the
// mounted files, which are not the tree's own. `*top` gets the key of
// `dirfd`'s mount.
Err RefuseMountPointIn(int dirfd, const std::string& parent, const std::string& name,
                       const std::string& clean, MountKey* top, const RemovalJudge* judge = nullptr,
                       const Dir* root = nullptr) {
  std::string where, found;
  EntryLook look;
  struct stat holder {};
  int e = MountKeyAt(dirfd, "", top);
  if (e) where = parent;
  if (!e && judge && *judge && root) {
    // The root and the directory that holds `name`, looked at once for the
    // whole tree.
    auto root_st = root->StatSelf();
    if (!root_st) {
      look.refused = root_st.error();
    } else {
      look.judge = judge;
      look.root = *root_st;
      if (::fstat(dirfd, &holder) != 0) {
        e = errno;
        where = parent;
      }
    }
  }
  if (!e && !look.refused) {
    e = FindMountPoint(dirfd, &holder, parent, name, clean, *top, &found, &where, &look);
  }
  if (e) return PathError(e == ENOENT ? "lstat" : "open", where, e);
  if (look.refused) {
    return errors::WithCause(fmt::format("refusing to remove {}: {}; nothing was removed",
                                         Outside{clean}, errors::Text(look.refused)),
                             look.refused);
  }
  if (!found.empty()) {
    return errors::New(fmt::format(
        "refusing to remove {}: {} is a mount point (unmount it first); nothing was removed",
        Outside{clean}, Outside{found}));
  }
  return nullptr;
}

// Removes `name` below the open directory `dirfd` (which `parent` names):
// the mount-point look first, then the removal, both below that handle.
Err RemoveBelow(int dirfd, const std::string& parent, const std::string& name,
                const std::string& clean) {
  MountKey top;
  if (Err refused = RefuseMountPointIn(dirfd, parent, name, clean, &top)) return refused;
  std::string where;
  int e = RemoveTreeAt(dirfd, name, clean, top, &where);
  if (e) return PathError("unlinkat", where, e);
  return nullptr;
}

// The path components of `path` below `top`; empty for `top` itself.
std::vector<std::string> PartsBelow(const std::string& top, const std::string& path) {
  if (path == top) return {};
  const std::string rel = top == "." ? path : path.substr(top == "/" ? 1 : top.size() + 1);
  return base::Split(rel, "/");
}

}  // namespace

Result<std::vector<DirEntry>> ListDir(int fd, const std::string& path) {
  std::vector<DirEntry> out;
  if (int e = ReadEntries(fd, &out)) return errors::Fail(PathError("readdirent", path, e));
  return out;
}

std::string LinkMet::Described() const {
  return fmt::format("{} is a symbolic link to {}, owned by uid {}", Outside{at.PathOf(name)},
                     Outside{LinkTarget(at.fd(), name)}, link.st_uid);
}

// ---- Dir ----

Result<Dir> Dir::AtPath(const std::string& path) {
  auto f = File::Open(path, O_PATH | O_DIRECTORY);
  if (!f) return errors::Fail(f.error());
  return Dir(std::move(*f), path);
}

std::string Dir::PathOf(std::string_view name) const { return base::JoinPath(path_, name); }

Result<struct stat> Dir::StatSelf() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return errors::Fail(PathError("stat", path_, errno));
  return st;
}

Result<struct stat> Dir::Stat(std::string_view name) const {
  struct stat st {};
  const std::string n(name);
  if (::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errors::Fail(PathError("lstat", PathOf(name), errno));
  }
  return st;
}

Result<Dir> Dir::Open(std::string_view name) const {
  auto level = Step(*this, std::string(name), false, 0, nullptr, *this);
  if (!level) return errors::Fail(level.error());
  return std::move(level->dir);
}

Result<Dir> Dir::OpenOrMake(std::string_view name, mode_t mode, bool* made) const {
  auto level = Step(*this, std::string(name), true, mode, nullptr, *this);
  if (!level) return errors::Fail(level.error());
  if (made) *made = level->made;
  return std::move(level->dir);
}

Result<File> Dir::Reopen(int flags) const {
  int fd;
  do {
    fd = ::openat(this->fd(), ".", flags | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", path_, errno));
  return File(fd, path_);
}

Err Dir::Chmod(mode_t mode) const {
  if (::chmod(fmt::format("/proc/self/fd/{}", fd()).c_str(), mode) == 0) return nullptr;
  if (errno != ENOENT) return PathError("chmod", path_, errno);
  // Without /proc: through a descriptor opened for reading.
  auto f = Reopen(O_RDONLY);
  if (!f) return f.error();
  if (::fchmod(f->fd(), mode) != 0) return PathError("chmod", path_, errno);
  return nullptr;
}

Result<File> Dir::Create(std::string_view name, mode_t mode, int flags) const {
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(this->fd(), n.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", PathOf(name), errno));
  return File(fd, PathOf(name));
}

Result<File> Dir::CreateOrTruncate(std::string_view name, mode_t mode) const {
  auto made = Create(name, mode);
  if (made || !errors::IsErrno(made.error(), EEXIST)) return made;
  const std::string n(name);
  // O_NONBLOCK: a FIFO there must not hold the open; it is refused below.
  int fd;
  do {
    fd = ::openat(this->fd(), n.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errors::Fail(PathError("open", PathOf(name), errno));
  File f(fd, PathOf(name));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(PathError("stat", PathOf(name), errno));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail(
        errors::New(fmt::format("{} is not a regular file", Outside{PathOf(name)})));
  }
  // An empty file is left alone: a truncate to zero would still make ext4
  // flush its data at the last close.
  if (st.st_size > 0 && ::ftruncate(fd, 0) != 0)
    return errors::Fail(PathError("truncate", PathOf(name), errno));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

Err Dir::Rename(std::string_view from, const Dir& to, std::string_view to_name,
                unsigned flags) const {
  const std::string a(from), b(to_name);
  if (::renameat2(fd(), a.c_str(), to.fd(), b.c_str(), flags) == 0) return nullptr;
  int e = errno;
  // A file system that cannot promise "no replace" in the rename itself:
  // a plain rename once nothing is there.
  struct stat st {};
  if (e == EINVAL && flags == RENAME_NOREPLACE) {
    if (::fstatat(to.fd(), b.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e = EEXIST;
    } else if (errno == ENOENT) {
      if (::renameat(fd(), a.c_str(), to.fd(), b.c_str()) == 0) return nullptr;
      e = errno;
    }
  }
  return PathError("rename", PathOf(from) + " " + to.PathOf(to_name), e);
}

Err Dir::Symlink(const std::string& target, std::string_view name) const {
  const std::string n(name);
  for (;;) {
    if (::symlinkat(target.c_str(), fd(), n.c_str()) == 0) return nullptr;
    if (errno != EINTR) return PathError("symlink", target + " " + PathOf(name), errno);
  }
}

Err Dir::Unlink(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd(), n.c_str(), 0) != 0) return PathError("remove", PathOf(name), errno);
  return nullptr;
}

Err Dir::RemoveDir(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd(), n.c_str(), AT_REMOVEDIR) != 0) {
    return PathError("remove", PathOf(name), errno);
  }
  return nullptr;
}

Err Dir::RemoveTree(std::string_view name) const {
  const std::string n(name);
  return RemoveBelow(fd(), path_, n, PathOf(n));
}

Result<std::vector<DirEntry>> Dir::List() const {
  auto f = Reopen(O_RDONLY);
  if (!f) return errors::Fail(f.error());
  return ListDir(f->fd(), path_);
}

bool Dir::Holds(std::string_view name, const Dir& held) const {
  auto self = held.StatSelf();
  return self && NameLeadsTo(fd(), std::string(name), *self);
}

bool Dir::IsSame(const Dir& other) const {
  auto a = StatSelf();
  auto b = other.StatSelf();
  return a && b && SameFile(*a, *b);
}

// ---- DirChain ----

DirChain::DirChain(Dir root) { levels_.push_back(Level{std::move(root), "", false, false}); }

void DirChain::RemoveEmpty(bool only_made) const {
  for (size_t i = levels_.size(); i-- > 1;) {
    const Level& level = levels_[i];
    if (level.via_link || (only_made && !level.made)) return;
    const Dir& above = levels_[i - 1].dir;
    // Only the directory this chain holds, and only while it is empty
    // (rmdir refuses one that is not).
    if (!above.Holds(level.name, level.dir)) return;
    if (::unlinkat(above.fd(), level.name.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// ---- Tree ----

struct Tree::Held {
  std::mutex mu;
  File root;
};

Tree::Tree(std::string root, LinkPolicy links)
    : root_(root.empty() ? "" : base::CleanPath(root)),
      links_(std::move(links)),
      held_(std::make_shared<Held>()) {}

Tree::Tree(std::string root, LinkPolicy links, RootOpener open_root, GivePolicy give,
           RemovalJudge judge)
    : Tree(std::move(root), std::move(links)) {
  open_root_ = std::move(open_root);
  give_ = std::move(give);
  judge_ = std::move(judge);
}

Tree Tree::HeldAt(const Dir& held) {
  Tree tree(held.Path());
  const int fd = held.is_open() ? ::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd >= 0) tree.held_->root = File(fd, held.Path());
  return tree;
}

bool Tree::Contains(std::string_view path) const {
  if (root_.empty()) return false;
  const std::string clean = base::CleanPath(path);
  return clean != root_ && base::IsWithin(root_, clean);
}

Result<Dir> Tree::HeldRoot(bool create, mode_t mode) const {
  if (root_.empty() || !held_) {
    return errors::Fail(errors::New("no directory to work in was given"));
  }
  std::lock_guard lock(held_->mu);
  if (!held_->root.is_open() && open_root_) {
    auto opened = open_root_(create, mode);
    if (!opened) return errors::Fail(opened.error());
    const int fd = ::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errors::Fail(PathError("dup", root_, errno));
    held_->root = File(fd, root_);
  }
  if (!held_->root.is_open()) {
    // By its path, links and all: the root is what the configuration names.
    auto opened = File::Open(root_, O_PATH | O_DIRECTORY);
    if (!opened && create && errors::IsNotExist(opened.error())) {
      if (Err e = MkdirAll(root_, mode)) return errors::Fail(e);
      opened = File::Open(root_, O_PATH | O_DIRECTORY);
    }
    if (!opened) return errors::Fail(opened.error());
    held_->root = std::move(*opened);
  }
  const int fd = ::fcntl(held_->root.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(PathError("dup", root_, errno));
  return Dir(File(fd, root_), root_);
}

Result<DirChain> Tree::Walk(std::string_view dir, bool create, mode_t mode) const {
  const std::string clean = base::CleanPath(dir);
  if (root_.empty()) return errors::Fail(errors::New("no directory to work in was given"));
  if (!base::IsWithin(root_, clean)) {
    return errors::Fail(
        errors::New(fmt::format("{} does not lie inside {}", Outside{clean}, Outside{root_})));
  }
  auto root = HeldRoot(create, mode);
  if (!root) return errors::Fail(root.error());
  DirChain chain(std::move(*root));
  const std::optional<GiveMade> gives = create && give_ ? give_(chain.Root()) : std::nullopt;
  size_t depth = 0;
  for (const auto& part : PartsBelow(root_, clean)) {
    ++depth;
    const GiveMade* give = gives && depth >= gives->from && depth <= gives->to ? &*gives : nullptr;
    auto next = Step(chain.Last(), part, create, mode, links_, chain.Root(), give);
    if (!next) return errors::Fail(next.error());
    chain.Push(std::move(*next));
  }
  return chain;
}

Result<Dir> Tree::OpenDir(std::string_view dir, bool create, mode_t mode) const {
  auto chain = Walk(dir, create, mode);
  if (!chain) return errors::Fail(chain.error());
  return std::move(*chain).TakeLast();
}

Err Tree::RemoveAll(std::string_view path) const {
  const std::string clean = base::CleanPath(path);
  if (!Contains(clean)) {
    return errors::New(fmt::format("refusing to remove {}: it does not lie inside {}",
                                   Outside{clean}, Outside{root_}));
  }
  auto parent = Walk(base::DirName(clean));
  if (!parent) {
    // Nothing there: nothing below it to remove either.
    if (errors::IsNotExist(parent.error())) return nullptr;
    return errors::WithCause(fmt::format("refusing to remove {}: {}; nothing was removed",
                                         Outside{clean}, errors::Text(parent.error())),
                             parent.error());
  }
  return parent->Last().RemoveTree(base::BaseName(clean));
}

void Tree::RemoveEmptyParents(std::string_view path) const {
  const std::string clean = base::CleanPath(path);
  if (!Contains(clean)) return;
  auto chain = Walk(base::DirName(clean));
  if (chain) chain->RemoveEmpty();
}

Err CheckNoMountPointBeneath(const Tree& tree, const std::string& path) {
  const std::string clean = base::CleanPath(path);
  const std::string parent = base::DirName(clean);
  if (!tree.Contains(clean)) {
    return errors::New(fmt::format("refusing to remove {}: it does not lie inside {}",
                                   Outside{clean}, Outside{tree.Root()}));
  }
  auto chain = tree.Walk(parent);
  if (!chain) {
    if (errors::IsNotExist(chain.error())) return nullptr;
    return errors::WithCause(fmt::format("refusing to remove {}: {}; nothing was removed",
                                         Outside{clean}, errors::Text(chain.error())),
                             chain.error());
  }
  MountKey top;
  return RefuseMountPointIn(chain->Last().fd(), parent, base::BaseName(clean), clean, &top,
                            tree.judge_ ? &tree.judge_ : nullptr, &chain->Root());
}

// ---- Place ----

Place Place::InDirectoryOf(std::string path) {
  if (path.empty()) return Place{};
  std::string clean = base::CleanPath(path);
  return Place{Tree(base::DirName(clean)), std::move(clean)};
}

Place Place::In(const Dir& dir, std::string_view name) {
  return Place{Tree::HeldAt(dir), dir.PathOf(name)};
}

std::string Place::Name() const { return base::BaseName(path); }

Result<DirChain> Place::WalkToParent(bool create, mode_t mode) const {
  return tree.Walk(base::DirName(base::CleanPath(path)), create, mode);
}

}  // namespace orvo::fileops
