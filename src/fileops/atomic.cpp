#include "fileops/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock_file.h"
#include "fileops/staging.h"

namespace orvo::fileops {

namespace {

std::atomic<AtomicFileOps*> g_file_ops_override{nullptr};

}  // namespace

namespace {

// Replaces the file `name` in the directory open at `dir_fd` (`dir` names
// it in errors) through a fresh temporary file beside it: written, synced,
// given `keep_owner`'s owner and group when that is given, then exactly
// `mode`, then renamed over `name`. The temporary file goes whatever fails.
// With `in_place_instead`, a temporary file that cannot be made (no write
// permission on the directory, a read-only file system) or given the owner
// sets it and returns null, having changed nothing, so that the caller can
// rewrite the file in place.
Err ReplaceThroughTemporary(int dir_fd, const std::string& dir, const std::string& name,
                            std::string_view data, mode_t mode, const struct stat* keep_owner,
                            bool* in_place_instead) {
  const std::string path = base::JoinPath(dir, name);
  std::string tmp;
  const int fd = MakeTemporaryFileAt(dir_fd, name, &tmp);
  const std::string tmp_path = base::JoinPath(dir, tmp);
  if (fd < 0) {
    const int err = errno;
    if (in_place_instead && (err == EACCES || err == EPERM || err == EROFS)) {
      *in_place_instead = true;
      return nullptr;
    }
    return errors::NewFileOperationError("create temporary file", path,
                                         PathError("open", tmp_path, err));
  }
  File f(fd, tmp_path);
  // Dropping the temporary file after a failure: that failure is the one
  // reported.
  auto drop = [&] {
    (void)f.Close();
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
  };
  auto fail = [&](const char* op, Err cause) {
    drop();
    return errors::NewFileOperationError(op, tmp_path, cause);
  };
  if (keep_owner) {
    struct stat mine {};
    if (::fstat(f.fd(), &mine) != 0)
      return fail("stat temporary file", PathError("stat", tmp_path, errno));
    if ((mine.st_uid != keep_owner->st_uid || mine.st_gid != keep_owner->st_gid) &&
        ::fchown(f.fd(), keep_owner->st_uid, keep_owner->st_gid) != 0) {
      const int err = errno;
      if (in_place_instead && (err == EPERM || err == EINVAL)) {
        drop();
        *in_place_instead = true;
        return nullptr;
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
  return ReplaceThroughTemporary(dir_file->fd(), dir, base::BaseName(target), data, mode, nullptr,
                                 nullptr);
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

  bool in_place = false;
  Err e = ReplaceThroughTemporary(dir_fd, dir, name, data, mode, exists ? &old : nullptr,
                                  in_place_possible ? &in_place : nullptr);
  if (in_place) return RewriteInPlace(dir_fd, path, name, old, data);
  return e;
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
