#include "fileops/copy_tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "fileops/dir.h"
#include "fileops/file.h"

namespace orvo::fileops {

namespace {

// Copies bytes [begin, end) of `in` to the same offsets of `out`.
Err CopyRange(int in, int out, off_t begin, off_t end, std::vector<char>& buf,
              const std::string& from, const std::string& to) {
  for (off_t pos = begin; pos < end;) {
    const size_t want =
        static_cast<size_t>(std::min<off_t>(end - pos, static_cast<off_t>(buf.size())));
    ssize_t n = ::pread(in, buf.data(), want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", from, errno);
    if (n == 0) break;  // the file shrank meanwhile
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(n - done), pos + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return PathError("write", to, errno);
      done += w;
    }
    pos += n;
  }
  return nullptr;
}

// One side of an entry being copied: the directory that holds it, its
// name there, and its path for messages.
struct Side {
  int dirfd;
  std::string name;
  std::string path;
};

Err CopyFile(const Side& from, const Side& to, mode_t mode) {
  File in(::openat(from.dirfd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), from.path);
  if (!in.is_open()) return PathError("open", from.path, errno);
  File out(::openat(to.dirfd, to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600),
           to.path);
  if (!out.is_open()) return PathError("open", to.path, errno);
  std::vector<char> buf(1 << 16);
  // Data regions only: a hole is skipped, and stays a hole in the copy.
  for (off_t pos = 0;;) {
    const off_t data = ::lseek(in.fd(), pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data after `pos`
      return PathError("seek", from.path, errno);
    }
    off_t hole = ::lseek(in.fd(), data, SEEK_HOLE);
    if (hole < 0) return PathError("seek", from.path, errno);
    if (Err e = CopyRange(in.fd(), out.fd(), data, hole, buf, from.path, to.path)) return e;
    pos = hole;
  }
  // The length, holes at the end included.
  struct stat st;
  if (::fstat(in.fd(), &st) != 0) return PathError("stat", from.path, errno);
  if (::ftruncate(out.fd(), st.st_size) != 0) return PathError("truncate", to.path, errno);
  if (::fchmod(out.fd(), mode) != 0) return PathError("chmod", to.path, errno);
  if (::close(out.Release()) != 0) return PathError("close", to.path, errno);
  return nullptr;
}

// A source directory whose owner bits the copy added to read it: held by
// an O_PATH handle, through which its mode is put back.
struct OpenedSource {
  File handle;
  std::string path;
  mode_t mode;
};

// Gives the owner read, write and search on the source directory of
// `from` (known by `st`), which the owner cannot list or enter as it is: a
// package may ship a directory at 0000. The directory is changed through a
// handle opened without following links, once it is known to be the one
// looked at. True when it could be opened up.
bool OpenUpSource(const Side& from, const struct stat& st, std::vector<OpenedSource>& opened) {
  File handle(
      ::openat(from.dirfd, from.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
      from.path);
  struct stat now;
  if (!handle.is_open() || ::fstat(handle.fd(), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return false;
  }
  const mode_t mode = st.st_mode & 07777;
  if (::chmod(fmt::format("/proc/self/fd/{}", handle.fd()).c_str(), mode | S_IRWXU) != 0) {
    return false;
  }
  opened.push_back({std::move(handle), from.path, mode});
  return true;
}

Err CopyEntry(const Side& from, const Side& to, const std::function<Err()>& between,
              std::vector<OpenedSource>& opened) {
  if (between) {
    if (Err e = between()) return e;
  }
  struct stat st;
  if (::fstatat(from.dirfd, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("lstat", from.path, errno);
  }
  const mode_t mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlinkat(from.dirfd, from.name.c_str(), target.data(), target.size());
    if (n < 0) return PathError("readlink", from.path, errno);
    if (static_cast<size_t>(n) >= target.size()) {
      return PathError("readlink", from.path, ENAMETOOLONG);
    }
    const std::string link(target.data(), static_cast<size_t>(n));
    if (::symlinkat(link.c_str(), to.dirfd, to.name.c_str()) != 0) {
      return PathError("symlink", to.path, errno);
    }
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) return CopyFile(from, to, mode);
  if (!S_ISDIR(st.st_mode)) {
    return errors::New(
        fmt::format("cannot copy {}: not a regular file, directory or symbolic link", from.path));
  }
  if (::mkdirat(to.dirfd, to.name.c_str(), 0700) != 0) return PathError("mkdir", to.path, errno);
  File made(::openat(to.dirfd, to.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
            to.path);
  if (!made.is_open()) return PathError("open", to.path, errno);
  auto open_source = [&] {
    return ::openat(from.dirfd, from.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  // Listing it and looking at its entries take read and search.
  if (::faccessat(from.dirfd, from.name.c_str(), R_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    (void)OpenUpSource(from, st, opened);  // when it cannot be, opening it reports why
  }
  File source(open_source(), from.path);
  if (!source.is_open()) return PathError("open", from.path, errno);
  auto entries = ListDir(source.fd(), from.path);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    const Side child_from{source.fd(), entry.name, base::JoinPath(from.path, entry.name)};
    const Side child_to{made.fd(), entry.name, base::JoinPath(to.path, entry.name)};
    if (Err e = CopyEntry(child_from, child_to, between, opened)) return e;
  }
  if (::fchmod(made.fd(), mode) != 0) return PathError("chmod", to.path, errno);
  return nullptr;
}

Err CopyBetween(const Side& from, const Side& to, const std::function<Err()>& between) {
  std::vector<OpenedSource> opened;
  Err e = CopyEntry(from, to, between, opened);
  // The source as it was, deepest directory first (a parent put back to
  // 0000 first would hide its children).
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    if (::chmod(fmt::format("/proc/self/fd/{}", it->handle.fd()).c_str(), it->mode) != 0 && !e) {
      e = PathError("chmod", it->path, errno);
    }
  }
  return e;
}

}  // namespace

Err CopyTree(const std::string& source, const std::string& destination,
             const std::function<Err()>& between) {
  const std::string from = base::CleanPath(source), to = base::CleanPath(destination);
  auto from_dir = File::Open(base::DirName(from), O_PATH | O_DIRECTORY);
  if (!from_dir) return from_dir.error();
  auto to_dir = File::Open(base::DirName(to), O_PATH | O_DIRECTORY);
  if (!to_dir) return to_dir.error();
  return CopyBetween({from_dir->fd(), base::BaseName(from), from},
                     {to_dir->fd(), base::BaseName(to), to}, between);
}

Err CopyTreeAt(const Dir& from, std::string_view name, const Dir& to, std::string_view to_name,
               const std::function<Err()>& between) {
  return CopyBetween({from.fd(), std::string(name), from.PathOf(name)},
                     {to.fd(), std::string(to_name), to.PathOf(to_name)}, between);
}

Err SyncFileSystemOf(const std::string& path) {
  File fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  if (!fd.is_open()) return PathError("open", path, errno);
  if (::syncfs(fd.fd()) != 0) return PathError("syncfs", path, errno);
  return nullptr;
}

}  // namespace orvo::fileops
