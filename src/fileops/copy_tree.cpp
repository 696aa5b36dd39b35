#include "fileops/copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "fileops/file.h"

namespace orvo::fileops {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error (a late write error shows here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

Err CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return PathError("open", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return PathError("open", to, errno);
  std::vector<char> buf(1 << 16);
  // Data regions only: a hole is skipped, and stays a hole in the copy.
  for (off_t pos = 0;;) {
    const off_t data = ::lseek(in.get(), pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data after `pos`
      return PathError("seek", from, errno);
    }
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) return PathError("seek", from, errno);
    if (Err e = CopyRange(in.get(), out.get(), data, hole, buf, from, to)) return e;
    pos = hole;
  }
  // The length, holes at the end included.
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return PathError("stat", from, errno);
  if (::ftruncate(out.get(), st.st_size) != 0) return PathError("truncate", to, errno);
  if (::fchmod(out.get(), mode) != 0) return PathError("chmod", to, errno);
  if (out.Close() != 0) return PathError("close", to, errno);
  return nullptr;
}

// A source directory whose owner bits the copy added to read it.
struct OpenedSource {
  std::string path;
  mode_t mode;
};

// Gives the owner read, write and search on the directory `path` (known by
// `st` from lstat), which the owner cannot list or enter as it is: a
// package may ship a directory at 0000. The directory is changed through a
// handle opened without following links, once it is known to be the one
// looked at. True when it could be opened up.
bool OpenUpSource(const std::string& path, const struct stat& st,
                  std::vector<OpenedSource>& opened) {
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat now;
  if (fd.get() < 0 || ::fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return false;
  }
  const mode_t mode = st.st_mode & 07777;
  if (::chmod(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), mode | S_IRWXU) != 0) {
    return false;
  }
  opened.push_back({path, mode});
  return true;
}

Err CopyEntry(const std::string& from, const std::string& to, const std::function<Err()>& between,
              std::vector<OpenedSource>& opened) {
  if (between) {
    if (Err e = between()) return e;
  }
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return PathError("lstat", from, errno);
  const mode_t mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return PathError("readlink", from, errno);
    if (static_cast<size_t>(n) >= target.size()) {
      return PathError("readlink", from, ENAMETOOLONG);
    }
    if (::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0) {
      return PathError("symlink", to, errno);
    }
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) return CopyFile(from, to, mode);
  if (!S_ISDIR(st.st_mode)) {
    return errors::New(
        fmt::format("cannot copy {}: not a regular file, directory or symbolic link", from));
  }
  if (::mkdir(to.c_str(), 0700) != 0) return PathError("mkdir", to, errno);
  if (::faccessat(AT_FDCWD, from.c_str(), R_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    (void)OpenUpSource(from, st, opened);  // when it cannot be, opening it reports why
  }
  DIR* dir = ::opendir(from.c_str());
  if (!dir) return PathError("open", from, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return PathError("readdir", from, read_errno);
  for (const auto& name : names) {
    if (Err e = CopyEntry(base::JoinPath(from, name), base::JoinPath(to, name), between, opened)) {
      return e;
    }
  }
  if (::chmod(to.c_str(), mode) != 0) return PathError("chmod", to, errno);
  return nullptr;
}

}  // namespace

Err CopyTree(const std::string& source, const std::string& destination,
             const std::function<Err()>& between) {
  std::vector<OpenedSource> opened;
  Err e = CopyEntry(source, destination, between, opened);
  // The source as it was, deepest directory first (a parent put back to
  // 0000 first would hide its children).
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    if (::chmod(it->path.c_str(), it->mode) != 0 && !e) {
      e = PathError("chmod", it->path, errno);
    }
  }
  return e;
}

Err SyncFileSystemOf(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  if (::syncfs(fd.get()) != 0) return PathError("syncfs", path, errno);
  return nullptr;
}

}  // namespace orvo::fileops
