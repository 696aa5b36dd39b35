// What the manager's state files (config.json, components.json, the
// environment file) share: their modes, the lock-file timeout, the error
// shape, and the lock file held for one read-change-write cycle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/paths.h"
#include "errors/errors.h"
#include "fileops/lock_file.h"
#include "fileops/staging.h"
#include "fileops/state_dir.h"

namespace orvo::config {

inline constexpr auto kLockTimeout = std::chrono::seconds(10);
// How long a writer waits for a lock file another process holds:
// kLockTimeout, unless a test has set a shorter wait.
std::chrono::milliseconds LockTimeout();
class ScopedLockTimeoutForTesting {
 public:
  explicit ScopedLockTimeoutForTesting(std::chrono::milliseconds timeout);
  ~ScopedLockTimeoutForTesting();
  ScopedLockTimeoutForTesting(const ScopedLockTimeoutForTesting&) = delete;
  ScopedLockTimeoutForTesting& operator=(const ScopedLockTimeoutForTesting&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
inline constexpr mode_t kStateFileMode = 0600;
inline constexpr mode_t kDirMode = 0755;

Err ConfigError(const char* component, const char* issue, Err cause);

// True only when the path is known to be missing; any other outcome of the
// look-up lets the read report what is wrong.
bool IsMissing(const std::string& path);

// The identity of a file's content as far as stat can tell: every writer of
// a state file replaces it by rename (a new inode), and a hand edit changes
// its size or times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// Nothing when the path is not a regular file that can be looked at.
std::optional<FileStamp> StampOf(const std::string& path);

// Holds a state file's lock file for one read-change-write cycle, and
// sweeps the temporary files killed writers left once it has it
// (fileops::SweepTemporariesOf, the row StaleStateFileTemporary: every
// writer holds the lock file while its temporary file exists).
class LockedFile {
 public:
  explicit LockedFile(const std::string& path) : path_(path) {}
  // A destructor has no one to tell: a lock file whose removal failed is
  // held by nobody once closed, and the next locker takes it as stale.
  ~LockedFile() {
    if (lock_) (void)lock_->Unlock();
  }
  // The lock file beside the file a link at the path finally names, in the
  // directory held for it (fileops::OpenStatePlace, made when missing).
  Err Lock() {
    auto place = fileops::OpenStatePlace(path_, /*create=*/true);
    if (!place) {
      return errors::NewFileOperationError("create lock directory", base::DirName(path_),
                                           place.error());
    }
    lock_.emplace(place->at, place->name + ".lock");
    Err e = lock_->Lock(fileops::Context::WithTimeout(LockTimeout()));
    if (!e) fileops::SweepTemporariesOf(*lock_, place->name);
    return e;
  }

 private:
  std::string path_;
  std::optional<fileops::FileLock> lock_;
};

// Writes `data` to a missing state file under its lock file; a file that
// appeared meanwhile is left as it is.
Err CreateIfMissing(const std::string& path, const std::string& data);

}  // namespace orvo::config
