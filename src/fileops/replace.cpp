#include "fileops/replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"

namespace orvo::fileops {

namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp-";
// Numbers below 10^10: at most 10 digits.
constexpr uint64_t kTemporaryNumbers = 10000000000ULL;
constexpr size_t kTemporaryDigits = 10;

// A number as the tool writes it: decimal digits, no leading zero (but "0").
bool IsPlainNumber(std::string_view s, size_t max_digits) {
  return base::AllDigits(s) && s.size() <= max_digits && (s.size() == 1 || s[0] != '0');
}

}  // namespace

std::string NewTemporaryName(std::string_view file_name) {
  return fmt::format("{}{}-{}", kTemporaryPrefix, file_name,
                     RandomNameNumber() % kTemporaryNumbers);
}

bool IsTemporaryNameOf(std::string_view entry, std::string_view file_name) {
  const std::string prefix = fmt::format("{}{}-", kTemporaryPrefix, file_name);
  return entry.starts_with(prefix) && IsPlainNumber(entry.substr(prefix.size()), kTemporaryDigits);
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

Err ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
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

Err ReplaceFileAt(int dir_fd, const std::string& dir, const std::string& name,
                  std::string_view data, mode_t mode, const ReplacedOwner& owner) {
  struct stat give {};
  bool giving = false;
  struct stat old {};
  if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a file of one name is the old one's to pass on: a second link
    // may be anyone's file.
    if (owner.keep_old && S_ISREG(old.st_mode) && old.st_nlink == 1) {
      give = old;
      giving = true;
    }
  } else if (errno == ENOENT && owner.new_file) {
    give.st_uid = owner.new_file->first;
    give.st_gid = owner.new_file->second;
    giving = true;
  }
  return ReplaceThroughTemporary(dir_fd, dir, name, data, mode, giving ? &give : nullptr, nullptr);
}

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

}  // namespace orvo::fileops
