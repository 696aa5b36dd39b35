#include "fileops/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/staging.h"
#include "fileops/dir.h"
#include "logging/outside.h"

namespace orvo::fileops {

namespace {

std::atomic<FileSystem*> g_file_system_override{nullptr};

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
// never following a link; its file type goes to `type`. 0 or an errno.
int MountKeyAt(int dirfd, const char* name, MountKey* key, mode_t* type = nullptr) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MODE | STATX_MNT_ID, &sx) != 0) return errno;
  key->mnt_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  key->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  key->root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
              (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (type) *type = sx.stx_mode & S_IFMT;
  return 0;
}

// True when `entry`, found in a directory on `parent`'s mount, lies on
// another mount: another file system or a bind mount of the same one.
bool OnOtherMount(const MountKey& parent, const MountKey& entry) {
  if (entry.root) return true;
  if (parent.mnt_id != 0 && entry.mnt_id != 0) return parent.mnt_id != entry.mnt_id;
  return parent.dev != entry.dev;
}

// Takes the directory `fd` over as `*dir` and lists its entries but "." and
// "..". On failure `fd` is closed, `where` gets `full` and the errno value is
// returned.
int ListEntries(int fd, const std::string& full, std::string* where, DIR** dir,
                std::vector<std::string>* names) {
  *dir = ::fdopendir(fd);
  if (!*dir) {
    int e = errno;
    ::close(fd);
    *where = full;
    return e;
  }
  while (struct dirent* ent = ::readdir(*dir)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  return 0;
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

// Looks through the tree `name` below `dirfd` (which lies on `top`) for a
// mount point before anything of it is removed. A directory the look had to
// open up (OpenForLook) gets its mode back through the look's own handle
// before the look leaves it, so the look changes nothing whatever it finds.
// Returns 0 and sets `found` to the first mount point (empty when there is
// none), or an errno with `where` set.
int FindMountPoint(int dirfd, const std::string& name, const std::string& full, const MountKey& top,
                   std::string* found, std::string* where) {
  MountKey key;
  mode_t type = 0;
  if (int e = MountKeyAt(dirfd, name.c_str(), &key, &type)) {
    if (e == ENOENT) return 0;
    *where = full;
    return e;
  }
  if (OnOtherMount(top, key)) {
    *found = full;
    return 0;
  }
  if (type != S_IFDIR) return 0;
  std::optional<mode_t> old_mode;
  int fd = OpenForLook(dirfd, name, &old_mode);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    *where = full;
    return errno;
  }
  int err = 0;
  if (DIR* d = ::fdopendir(fd)) {
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    for (size_t i = 0; !err && found->empty() && i < names.size(); ++i) {
      err = FindMountPoint(::dirfd(d), names[i], full + "/" + names[i], top, found, where);
    }
    if (old_mode) (void)::fchmod(::dirfd(d), *old_mode);
    ::closedir(d);
  } else {
    err = errno;
    *where = full;
    if (old_mode) (void)::fchmod(fd, *old_mode);
    ::close(fd);
  }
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
  DIR* d = nullptr;
  std::vector<std::string> names;
  if (int e = ListEntries(fd, full, where, &d, &names)) return e;
  int first_err = 0;
  for (const auto& n : names) {
    int e = RemoveTreeAt(::dirfd(d), n, full + "/" + n, top, where);
    if (e && !first_err) first_err = e;
  }
  ::closedir(d);
  if (first_err) return first_err;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    *where = full;
    return errno;
  }
  return 0;
}

}  // namespace

Err RealFileSystem::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return nullptr;
}

Result<std::string> RealFileSystem::EvalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return errors::Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

Result<std::string> RealFileSystem::Executable() {
  // The path the program was started by, resolved, names the file the
  // kernel's /proc/self/exe names, and it costs a few plain look-ups where
  // the first look-up in /proc of a new process costs tens of microseconds:
  // every start asks. A start by a path that no longer resolves to a file
  // (through a closed descriptor, say) asks the kernel.
  if (auto started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); started && *started) {
    auto real = EvalSymlinks(started);
    if (real) {
      if (auto info = StatPath(*real); info && info->IsRegular()) return real;
    }
  }
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return errors::Fail(PathError("readlink", "/proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<FileInfo> RealFileSystem::Lstat(const std::string& path) { return LstatPath(path); }

Err RealFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  return fileops::MkdirAll(path, mode);
}

Result<std::string> RealFileSystem::MkdirTemp(const std::string& dir, const std::string& pattern) {
  std::string prefix = pattern, suffix;
  if (auto star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base_dir = dir.empty() ? "/tmp" : dir;
  std::string made;
  const int fd = MakeUnderFreshName(
      [&] {
        return base::JoinPath(
            base_dir, prefix + std::to_string(static_cast<uint32_t>(RandomNameNumber())) + suffix);
      },
      [](const std::string& p) {
        if (::mkdir(p.c_str(), 0700) != 0) return -1;
        return ::open(p.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      },
      &made);
  if (fd < 0) return errors::Fail(PathError("mkdirtemp", made, errno));
  ::close(fd);
  return made;
}

Result<File> RealFileSystem::Open(const std::string& path) { return File::Open(path, O_RDONLY); }

Result<std::string> RealFileSystem::ReadAll(Reader& r) { return ReadAllFrom(r); }

Result<std::vector<DirEntry>> RealFileSystem::ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return errors::Fail(PathError("readdirent", path, e));
  }
  std::vector<DirEntry> out;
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
        struct stat st;
        if (::fstatat(::dirfd(d), de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          de.type = st.st_mode & S_IFMT;
        }
      }
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e) return errors::Fail(PathError("readdirent", path, e));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Err RealFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return nullptr;
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return nullptr;
  if (errno != ENOTDIR) e = errno;
  return PathError("remove", path, e);
}

Err RealFileSystem::RemoveAll(const std::string& path) { return fileops::RemoveAll(path); }

Err RealFileSystem::RemoveAllBeneath(const std::string& root, const std::string& path) {
  return fileops::RemoveAllBeneath(root, path);
}

Err RealFileSystem::RemoveAllIn(const Tree& tree, const std::string& path) {
  return tree.RemoveAll(path);
}

Err RealFileSystem::MkdirAllBeneath(const std::string& root, const std::string& path, mode_t mode) {
  auto made = Tree(root).Walk(path, /*create=*/true, mode);
  return made ? nullptr : made.error();
}

Err RealFileSystem::RenameBeneath(const std::string& from_root, const std::string& from,
                                  const std::string& to_root, const std::string& to) {
  const Tree from_tree(from_root), to_tree(to_root);
  if (!from_tree.Contains(from) || !to_tree.Contains(to)) {
    return PathError("rename", from + " " + to, EINVAL);
  }
  auto from_dir = from_tree.OpenDir(base::DirName(base::CleanPath(from)));
  if (!from_dir) return from_dir.error();
  auto to_dir = to_tree.OpenDir(base::DirName(base::CleanPath(to)));
  if (!to_dir) return to_dir.error();
  return from_dir->Rename(base::BaseName(from), *to_dir, base::BaseName(to), RENAME_NOREPLACE);
}

Err RealFileSystem::Rename(const std::string& old_path, const std::string& new_path) {
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    return PathError("rename", old_path + " " + new_path, errno);
  }
  return nullptr;
}

Result<FileInfo> RealFileSystem::Stat(const std::string& path) { return StatPath(path); }

Err RealFileSystem::Symlink(const std::string& target, const std::string& link_path) {
  for (;;) {
    if (::symlink(target.c_str(), link_path.c_str()) == 0) return nullptr;
    if (errno != EINTR) return PathError("symlink", target + " " + link_path, errno);
  }
}

Result<std::string> RealFileSystem::UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("$HOME is not defined"));
  return std::string(home);
}

FileSystem& DefaultFS() {
  // Never destroyed: background threads may still use it while the process
  // ends.
  static RealFileSystem* real = new RealFileSystem();
  if (FileSystem* o = g_file_system_override.load()) return *o;
  return *real;
}

ScopedDefaultFS::ScopedDefaultFS(FileSystem* fs) : previous_(g_file_system_override.exchange(fs)) {}
ScopedDefaultFS::~ScopedDefaultFS() { g_file_system_override.store(previous_); }

Err MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create each missing element from the top down.
  std::string cur;
  size_t i = 0;
  if (path[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur += '/';
      cur.append(path, i, j - i);
      if (::mkdir(cur.c_str(), mode) != 0) {
        int e = errno;
        if (e != EEXIST) return PathError("mkdir", cur, e);
        if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return PathError("mkdir", cur, ENOTDIR);
        }
      }
    }
    i = j + 1;
  }
  return nullptr;
}

namespace {

// The look for a mount point in the tree `name` below the open directory
// `dirfd` (which `parent` names) that comes before any removal of it: a
// tree with a mount point in it (a bind mount of the same file system too)
// is refused before its first entry goes, since removing would delete the
// mounted files, which are not the tree's own. `*top` gets the key of
// `dirfd`'s mount.
Err RefuseMountPointIn(int dirfd, const std::string& parent, const std::string& name,
                       const std::string& clean, MountKey* top) {
  std::string where, found;
  int e = MountKeyAt(dirfd, "", top);
  if (e) where = parent;
  if (!e) e = FindMountPoint(dirfd, name, clean, *top, &found, &where);
  if (e) return PathError(e == ENOENT ? "lstat" : "open", where, e);
  if (!found.empty()) {
    return errors::New(fmt::format(
        "refusing to remove {}: {} is a mount point (unmount it first); nothing was removed",
        logging::Outside{clean}, logging::Outside{found}));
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

}  // namespace

Err RemoveAll(const std::string& path) {
  if (path.empty()) return nullptr;
  const std::string clean = base::CleanPath(path);
  if (clean == "." || clean == ".." || clean == "/" || base::HasSuffix(clean, "/..")) {
    return PathError("RemoveAll", path, EINVAL);
  }
  return RemoveAllBeneath(base::DirName(clean), clean);
}

Err RemoveAllBeneath(const std::string& root, const std::string& path) {
  if (path.empty()) return nullptr;
  const std::string clean = base::CleanPath(path);
  if (clean == "." || clean == ".." || clean == "/" || base::HasSuffix(clean, "/..")) {
    return PathError("RemoveAll", path, EINVAL);
  }
  const std::string top = base::CleanPath(root);
  if (root.empty() || clean == top || !base::IsWithin(top, clean)) {
    return errors::New(fmt::format("refusing to remove {}: it does not lie inside {}",
                                   logging::Outside{clean}, logging::Outside{top}));
  }
  // The root by its path, links and all (a home may be a link); below it
  // every directory is opened through the one above it and never through a
  // link, so a directory swapped for a link after the caller's checks stops
  // the removal instead of sending it elsewhere.
  auto dir = File::Open(top, O_PATH | O_DIRECTORY);
  if (!dir) {
    if (errors::IsNotExist(dir.error())) return nullptr;
    return dir.error();
  }
  const std::string rel = top == "." ? clean : clean.substr(top == "/" ? 1 : top.size() + 1);
  const auto parts = base::Split(rel, "/");
  std::string at = top;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at = base::JoinPath(at, parts[i]);
    File next(::openat(dir->fd(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) {
      const int e = errno;
      if (e == ENOENT) return nullptr;
      struct stat st;
      if (::fstatat(dir->fd(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return errors::New(fmt::format(
            "refusing to remove {}: {} is a symbolic link, not a directory; nothing was removed",
            logging::Outside{clean}, logging::Outside{at}));
      }
      return PathError("open", at, e);
    }
    *dir = std::move(next);
  }
  return RemoveBelow(dir->fd(), base::DirName(clean), parts.back(), clean);
}

Err RemoveEntryBelow(int dirfd, const std::string& parent, const std::string& name) {
  return RemoveBelow(dirfd, parent, name, base::JoinPath(parent, name));
}

Err CheckNoMountPointBeneath(const Tree& tree, const std::string& path) {
  const std::string clean = base::CleanPath(path);
  const std::string parent = base::DirName(clean);
  if (!tree.Contains(clean)) {
    return errors::New(fmt::format("refusing to remove {}: it does not lie inside {}",
                                   logging::Outside{clean}, logging::Outside{tree.Root()}));
  }
  auto dir = tree.OpenDir(parent);
  if (!dir) {
    if (errors::IsNotExist(dir.error())) return nullptr;
    return errors::WithCause(fmt::format("refusing to remove {}: {}; nothing was removed",
                                         logging::Outside{clean}, errors::Text(dir.error())),
                             dir.error());
  }
  MountKey top;
  return RefuseMountPointIn(dir->fd(), parent, base::BaseName(clean), clean, &top);
}

uint64_t RandomNameNumber() {
  // splitmix64: a full-period sequence from one 64-bit seed, so a run that
  // names one temporary file pays one getrandom and a few multiplications.
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30);
    }
    return seed ^ (static_cast<uint64_t>(::getpid()) << 32);
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::string MountPointOf(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) {
    return "";
  }
  auto table = ReadFile("/proc/self/mountinfo");
  if (!table) return "";
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the mount's
  // id first, its mount point fifth, with space, tab, newline and backslash
  // written as octal escapes.
  for (const auto& line : base::Split(*table, "\n")) {
    const auto fields = base::Split(line, " ");
    if (fields.size() < 5 || fields[0] != std::to_string(sx.stx_mnt_id)) continue;
    const std::string& escaped = fields[4];
    std::string point;
    for (size_t i = 0; i < escaped.size(); ++i) {
      const std::string_view rest = std::string_view(escaped).substr(i);
      if (rest.size() >= 4 && rest[0] == '\\' &&
          std::all_of(rest.begin() + 1, rest.begin() + 4,
                      [](char c) { return c >= '0' && c <= '7'; })) {
        point.push_back(
            static_cast<char>(((rest[1] - '0') << 6) | ((rest[2] - '0') << 3) | (rest[3] - '0')));
        i += 3;
        continue;
      }
      point.push_back(escaped[i]);
    }
    return point;
  }
  return "";
}

}  // namespace orvo::fileops
