// A lock file that excludes other writers of the same state file, across
// processes and across FileLock objects of one process, through exclusive
// creation of "<state file>.lock".
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/file.h"

namespace orvo::fileops {

class FileLock {
 public:
  // `path` is the lock file's full path; nothing is held yet.
  explicit FileLock(std::string path);
  ~FileLock();  // releases a held lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits until the lock file is created by us or `ctx` ends (TimeoutError
  // "lock acquisition"). ErrLockAlreadyHeld when this object holds it.
  Err Lock(const Context& ctx);
  // Releases the lock file if held; otherwise does nothing.
  Err Unlock();

  const std::string& path() const { return path_; }
  bool held() const;

 private:
  std::string path_;
  File lock_file_;
  mutable std::mutex mu_;
};

std::unique_ptr<FileLock> NewFileLock(std::string path);

// flock(2) on `fd` with `op` (LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB), tried
// again when a signal interrupts the wait; 0 or -1 with errno as flock sets
// it. The kernel drops such a lock when the process ends, however it ends.
int Flock(int fd, int op);

// The lock file of a state file: "<path>.lock", beside the file the path
// finally names when it is a symbolic link.
std::string LockPathFor(const std::string& path);

}  // namespace orvo::fileops
