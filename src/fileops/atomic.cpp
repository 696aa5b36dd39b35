#include "fileops/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "fileops/staging.h"

namespace orvo::fileops {

namespace {

std::atomic<AtomicFileOps*> g_file_ops_override{nullptr};

}  // namespace

Err RealAtomicFileOps::AtomicWriteFile(const std::string& path, std::string_view data,
                                       mode_t mode) {
  // A link at the path stays a link: its target is what gets replaced, and
  // the temporary file sits beside the target so the rename stays within
  // one file system.
  const std::string target = ResolveLinks(path);
  std::string dir = base::DirName(target);
  if (Err e = MkdirAll(dir, 0755)) return errors::NewFileOperationError("create directory", dir, e);

  auto dir_file = File::Open(dir, O_PATH | O_DIRECTORY);
  if (!dir_file)
    return errors::NewFileOperationError("create temporary file", target, dir_file.error());
  std::string name;
  const int fd = MakeTemporaryFileAt(dir_file->fd(), base::BaseName(target), &name);
  const std::string tmp = base::JoinPath(dir, name);
  if (fd < 0) {
    return errors::NewFileOperationError("create temporary file", target,
                                         PathError("open", tmp, errno));
  }
  File f(fd, tmp);

  auto fail = [&](const char* op, Err cause) {
    // The write has failed already; that failure is the one reported.
    (void)f.Close();
    ::unlink(tmp.c_str());
    return errors::NewFileOperationError(op, tmp, cause);
  };
  if (Err e = f.Write(data)) return fail("write to temporary file", e);
  if (Err e = f.Sync()) return fail("sync temporary file", e);
  // fchmod is not subject to the umask, so the file gets exactly `mode`.
  if (::fchmod(f.fd(), mode) != 0) return fail("set permissions", PathError("chmod", tmp, errno));
  if (Err e = f.Close()) {
    ::unlink(tmp.c_str());
    return errors::NewFileOperationError("close temporary file", tmp, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Err cause = PathError("rename", tmp + " " + target, errno);
    ::unlink(tmp.c_str());
    return errors::NewFileOperationError("rename temporary file", target, cause);
  }
  return nullptr;
}

Err RealAtomicFileOps::AtomicWriteFileWithLock(const Context& ctx, const std::string& target,
                                               std::string_view data, mode_t mode) {
  FileLock lock(LockPathFor(target));
  if (Err e = lock.Lock(ctx)) return e;
  Err result = AtomicWriteFile(target, data, mode);
  // The write's outcome is the result: a lock file whose removal failed is
  // held by nobody once closed, and the next locker takes it as stale.
  (void)lock.Unlock();
  return result;
}

Result<std::string> RealAtomicFileOps::SafeReadFile(const std::string& path) {
  auto data = ReadRegularFile(path);
  if (data) return data;
  const Err& cause = data.error();
  if (errors::IsNotExist(cause)) return errors::Fail(errors::NewNotFoundError("file", path, cause));
  if (errors::IsPermission(cause)) {
    return errors::Fail(errors::NewPermissionError(path, "read", cause));
  }
  return errors::Fail(errors::NewFileOperationError("read file", path, cause));
}

namespace {

// Rewrites the regular file `name` (the inode `old` describes) where it is:
// its owner, group and mode stay because it stays the same file.
Err RewriteInPlace(int dir_fd, const std::string& path, const std::string& name,
                   const struct stat& old, std::string_view data) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errors::NewFileOperationError("open", path, PathError("open", path, errno));
  File f(fd, path);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) {
    return errors::NewFileOperationError("open", path, PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
    return errors::NewFileOperationError("open", path,
                                         errors::New("the file was replaced meanwhile"));
  }
  if (Err e = f.Write(data)) return errors::NewFileOperationError("write", path, e);
  if (::ftruncate(f.fd(), static_cast<off_t>(data.size())) != 0) {
    return errors::NewFileOperationError("write", path, PathError("truncate", path, errno));
  }
  if (Err e = f.Sync()) return errors::NewFileOperationError("sync", path, e);
  if (Err e = f.Close()) return errors::NewFileOperationError("close", path, e);
  return nullptr;
}

}  // namespace

Err ReplaceFileKeepingOwner(int dir_fd, const std::string& dir, const std::string& name,
                            std::string_view data, mode_t new_mode) {
  const std::string path = base::JoinPath(dir, name);
  struct stat old {};
  bool exists = true;
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      return errors::NewFileOperationError("stat", path, PathError("lstat", path, errno));
    }
    exists = false;
  }
  // The caller resolved links; a rename over one would turn it into a file.
  if (exists && S_ISLNK(old.st_mode)) {
    return errors::NewFileOperationError("replace", path,
                                         errors::New("it became a symbolic link meanwhile"));
  }
  const bool in_place_possible = exists && S_ISREG(old.st_mode);
  const mode_t mode = exists ? (old.st_mode & 0777) : new_mode;

  std::string tmp;
  const int fd = MakeTemporaryFileAt(dir_fd, name, &tmp);
  if (fd < 0) {
    const int err = errno;
    if ((err == EACCES || err == EPERM || err == EROFS) && in_place_possible) {
      return RewriteInPlace(dir_fd, path, name, old, data);
    }
    return errors::NewFileOperationError("create temporary file", path,
                                         PathError("open", base::JoinPath(dir, tmp), err));
  }
  File f(fd, base::JoinPath(dir, tmp));
  const std::string tmp_path = base::JoinPath(dir, tmp);
  // Dropping the temporary file after a failure: that failure is the one
  // reported.
  auto drop = [&] {
    (void)f.Close();
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
  };
  auto fail = [&](const char* op, Err cause) {
    // The write has failed already; that failure is the one reported.
    drop();
    return errors::NewFileOperationError(op, tmp_path, cause);
  };
  if (exists) {
    struct stat mine {};
    if (::fstat(f.fd(), &mine) != 0)
      return fail("stat temporary file", PathError("stat", tmp_path, errno));
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(f.fd(), old.st_uid, old.st_gid) != 0) {
      const int err = errno;
      if ((err == EPERM || err == EINVAL) && in_place_possible) {
        drop();
        return RewriteInPlace(dir_fd, path, name, old, data);
      }
      return fail("set owner", PathError("chown", tmp_path, err));
    }
  }
  if (Err e = f.Write(data)) return fail("write to temporary file", e);
  if (Err e = f.Sync()) return fail("sync temporary file", e);
  // After the owner: fchown may clear mode bits. fchmod is not subject to
  // the umask, so the file gets exactly `mode`.
  if (::fchmod(f.fd(), mode) != 0)
    return fail("set permissions", PathError("chmod", tmp_path, errno));
  if (Err e = f.Close()) {
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
    return errors::NewFileOperationError("close temporary file", tmp_path, e);
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    Err cause = PathError("rename", tmp_path + " " + path, errno);
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
    return errors::NewFileOperationError("rename temporary file", path, cause);
  }
  return nullptr;
}

AtomicFileOps& DefaultFileOps() {
  static RealAtomicFileOps* real = new RealAtomicFileOps();
  if (AtomicFileOps* o = g_file_ops_override.load()) return *o;
  return *real;
}

ScopedDefaultFileOps::ScopedDefaultFileOps(AtomicFileOps* ops)
    : previous_(g_file_ops_override.exchange(ops)) {}
ScopedDefaultFileOps::~ScopedDefaultFileOps() { g_file_ops_override.store(previous_); }

}  // namespace orvo::fileops
