/*
 * Creates directories, reads regular files whole and writes temporary files, directly on POSIX
 * calls. Failed calls are reported through PathError, which puts the operation and path in the
 * text and keeps the errno as the cause. Cleanup calls can overwrite errno, so it is saved or
 * passed on before they run.
 */
#include "telemetryclient/common/fs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/paths.h"

namespace telemetryclient::common {

namespace errors = orvo::errors;

orvo::Err PathError(std::string_view op, const std::string& path, int code) {
  return errors::WithCause(fmt::format("{} {}: {}", op, path, std::strerror(code)),
                           errors::FromErrno(code));
}

orvo::Err MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = orvo::base::DirName(path);
  // The recursion ends at "/", "." or a path that is its own parent. With only /a present, /a/b/c
  // first makes /a/b and then itself.
  if (parent != path && parent != "." && parent != "/") {
    if (orvo::Err e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Another process may create the directory between the stat and the mkdir; that counts as
    // success, but a file of that name does not.
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", path, code);
  }
  return nullptr;
}

orvo::Result<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; only a regular
  // file is read (a device would never end).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return errors::Fail(PathError("stat", path, code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errors::Fail(errors::New(fmt::format("{} is not a regular file", path)));
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return errors::Fail(PathError("read", path, code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

orvo::Result<orvo::fileops::StagingEntry> WriteTempFile(const std::string& dir,
                                                        const std::string& prefix,
                                                        std::string_view data, mode_t mode) {
  // Comes before the new file is made, so the sweep deals only with earlier leftovers.
  orvo::fileops::RemoveStaleStaging(dir, prefix);
  int fd = -1;
  auto made = orvo::fileops::MakeStagingFile(dir, prefix, "", &fd);
  if (!made) return made;
  const std::string path = made->Path();
  auto fail = [&](std::string_view op, int code) {
    ::close(fd);
    ::unlink(path.c_str());
    return errors::Fail(PathError(op, path, code));
  };
  size_t off = 0;
  // A write may take fewer bytes than asked, so the loop goes on from the offset. Empty data skips
  // it and leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Flushed before the caller can rename the file, so the final name does not point at data still
  // waiting to reach the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Unlike a mode given at creation, fchmod is not narrowed by the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  // Does not go through fail, which would close the same descriptor a second time.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    return errors::Fail(PathError("close", path, code));
  }
  return made;
}

}  // namespace telemetryclient::common
