// Replacing a file in one step (readers see the old or the new contents,
// never a partial file), optionally under its lock file, and reading a file
// with typed errors.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/context.h"

namespace orvo::fileops {

class AtomicFileOps {
 public:
  virtual ~AtomicFileOps() = default;
  // Temporary file in the target's directory (MakeTemporaryFileAt), fsync,
  // exact `mode`, rename.
  virtual Err AtomicWriteFile(const std::string& target, std::string_view data, mode_t mode) = 0;
  // AtomicWriteFile under "<target>.lock", waiting at most as long as `ctx`.
  virtual Err AtomicWriteFileWithLock(const Context& ctx, const std::string& target,
                                      std::string_view data, mode_t mode) = 0;
  // The whole file, or NotFoundError / PermissionError / FileOperationError.
  virtual Result<std::string> SafeReadFile(const std::string& path) = 0;
};

class RealAtomicFileOps : public AtomicFileOps {
 public:
  Err AtomicWriteFile(const std::string& target, std::string_view data, mode_t mode) override;
  Err AtomicWriteFileWithLock(const Context& ctx, const std::string& target, std::string_view data,
                              mode_t mode) override;
  Result<std::string> SafeReadFile(const std::string& path) override;
};

// Replaces the file `name` in the directory open at `dir_fd` (`dir` names
// that directory in errors) with `data`, never creating a directory and
// never following a link at `name`. A new file gets `new_mode` and this
// user. An existing file keeps its owner, group and mode: the temporary
// file beside it gets them before the rename. Where that cannot be done
// (this user is not root and does not own the file, or cannot give it the
// file's group, or cannot make a file in the directory), an existing regular
// file is rewritten in place instead, which keeps them too but lets a
// reader see it half written.
Err ReplaceFileKeepingOwner(int dir_fd, const std::string& dir, const std::string& name,
                            std::string_view data, mode_t new_mode);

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
