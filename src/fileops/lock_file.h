// A lock file that excludes other writers of the same state file, across
// processes and across FileLock objects of one process: "<state file>.lock",
// which its holder makes exclusively and keeps under an exclusive flock(2)
// for as long as it holds it, so that one a killed holder left blocks
// nobody. One kind of the lock module's locks (fileops/lock.h): its wait,
// its check that the name still leads to the holder's file, and its reading
// of an earlier build's process id are that module's, and whether a lock
// file in the way is stale is the row StaleLockFile (fileops/rows.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/lock.h"
#include "fileops/state_dir.h"

namespace orvo::fileops {

class FileLock {
 public:
  // `path` is the lock file's full path; nothing is held yet. Its directory
  // is held when the lock is first taken, as a directory of the tool's
  // state (fileops/state_dir.h: OpenStateDir, made when missing), and the
  // lock file is made, judged and removed through that handle.
  explicit FileLock(std::string path);
  // The lock file `name` in the directory `at` holds (a state file's
  // place, fileops/state_dir.h).
  FileLock(const StateDir& at, std::string name);
  ~FileLock();  // releases a held lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits until this object has made the lock file, removing one that no
  // live holder keeps (see lock_file.cpp), or until `ctx` ends (TimeoutError
  // "lock acquisition"). ErrLockAlreadyHeld when this object holds it; a
  // LockError at once when what stands at the name is no regular file ("it
  // is a directory, not a lock file; remove it").
  Err Lock(const Context& ctx);
  // Releases the lock if held: removes the lock file while it is still the
  // one this object made, then lets go of it. Otherwise does nothing.
  Err Unlock();

  const std::string& path() const { return path_; }
  bool held() const;
  // The lock file, open while this object holds it (closed otherwise): what
  // a holder shows the row StaleStateFileTemporary as its proof. For the
  // holder's own thread, while it holds the lock.
  const File& HeldFile() const { return lock_file_; }
  // The directory that holds the lock file, once a Lock has held it (null
  // before): where the state file's temporaries are swept.
  const StateDir* HeldDirectory() const { return dir_ ? &*dir_ : nullptr; }

 private:
  // The directory of the lock file, held (on the first Lock).
  Err HoldDir();

  std::string path_;
  std::string name_;
  std::optional<StateDir> dir_;
  File lock_file_;
  mutable std::mutex mu_;
};

std::unique_ptr<FileLock> NewFileLock(std::string path);

// For tests: while it lives, lock files are made the way a directory that
// cannot hold an unnamed file needs (the name first, its flock after), and
// `between`, when set, runs with the lock file's path once the name exists
// and before its flock is taken.
class ScopedNamedLockMakingForTesting {
 public:
  explicit ScopedNamedLockMakingForTesting(
      std::function<void(const std::string&)> between = nullptr);
  ~ScopedNamedLockMakingForTesting();
  ScopedNamedLockMakingForTesting(const ScopedNamedLockMakingForTesting&) = delete;
  ScopedNamedLockMakingForTesting& operator=(const ScopedNamedLockMakingForTesting&) = delete;

 private:
  bool previous_on_;
  std::function<void(const std::string&)> previous_between_;
};

}  // namespace orvo::fileops
