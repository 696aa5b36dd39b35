// State-file writes that fail where a test asks, after their lock is
// taken.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "fileops/atomic.h"

namespace orvo::test_support {

// The atomic writes of the process, except that a replacement of
// components.json fails ("disk full") while `failing` is set, after its lock
// file was taken: the registry is locked and read, but cannot be written.
class FailingRegistryWrites : public fileops::AtomicFileOps {
 public:
  bool failing = true;

  Err AtomicWriteFile(const std::string& target, std::string_view data, mode_t mode) override {
    if (failing && std::filesystem::path(target).filename() == "components.json") {
      return errors::New("disk full");
    }
    return real_.AtomicWriteFile(target, data, mode);
  }
  Err AtomicWriteFileWithLock(const fileops::Context& ctx, const std::string& target,
                              std::string_view data, mode_t mode) override {
    return real_.AtomicWriteFileWithLock(ctx, target, data, mode);
  }
  Result<std::string> SafeReadFile(const std::string& path) override {
    return real_.SafeReadFile(path);
  }

 private:
  fileops::RealAtomicFileOps real_;
};

}  // namespace orvo::test_support
