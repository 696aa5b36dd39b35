// The seam over the writes and reads of state files: a file replaced in one
// step (fileops/replace.h), under its lock file (fileops/lock_file.h) where
// asked, and a file read with typed errors.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/replace.h"

namespace orvo::fileops {

class AtomicFileOps {
 public:
  virtual ~AtomicFileOps() = default;
  // ReplaceFile: temporary file in the target's directory, fsync, exact
  // `mode`, rename.
  virtual Err AtomicWriteFile(const std::string& target, std::string_view data, mode_t mode) = 0;
  // AtomicWriteFile of a file that only this user acts on (a move's
  // journal): it stays this user's, also where root works in a home that
  // another user owns.
  virtual Err AtomicWriteOwnFile(const std::string& target, std::string_view data, mode_t mode) {
    return AtomicWriteFile(target, data, mode);
  }
  // AtomicWriteFile under "<target>.lock", waiting at most as long as `ctx`.
  virtual Err AtomicWriteFileWithLock(const Context& ctx, const std::string& target,
                                      std::string_view data, mode_t mode) = 0;
  // The whole file, or NotFoundError / PermissionError / FileOperationError.
  virtual Result<std::string> SafeReadFile(const std::string& path) = 0;
};

class RealAtomicFileOps : public AtomicFileOps {
 public:
  Err AtomicWriteFile(const std::string& target, std::string_view data, mode_t mode) override;
  Err AtomicWriteOwnFile(const std::string& target, std::string_view data, mode_t mode) override;
  Err AtomicWriteFileWithLock(const Context& ctx, const std::string& target, std::string_view data,
                              mode_t mode) override;
  Result<std::string> SafeReadFile(const std::string& path) override;
};

// The process-wide AtomicFileOps (DEFAULT_FILEOPS): a RealAtomicFileOps unless
// a test overrides it.
AtomicFileOps& DefaultFileOps();

class ScopedDefaultFileOps {
 public:
  explicit ScopedDefaultFileOps(AtomicFileOps* ops);
  ~ScopedDefaultFileOps();
  ScopedDefaultFileOps(const ScopedDefaultFileOps&) = delete;
  ScopedDefaultFileOps& operator=(const ScopedDefaultFileOps&) = delete;

 private:
  AtomicFileOps* previous_;
};

}  // namespace orvo::fileops
