#include "fileops/atomic.h"

#include <atomic>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/lock_file.h"
#include "fileops/state_dir.h"

namespace orvo::fileops {

namespace {

std::atomic<AtomicFileOps*> g_file_ops_override{nullptr};

}  // namespace

Err RealAtomicFileOps::AtomicWriteFile(const std::string& path, std::string_view data,
                                       mode_t mode) {
  return ReplaceStateFileAt(path, data, mode);
}

Err RealAtomicFileOps::AtomicWriteOwnFile(const std::string& path, std::string_view data,
                                          mode_t mode) {
  return ReplaceOwnStateFileAt(path, data, mode);
}

Err RealAtomicFileOps::AtomicWriteFileWithLock(const Context& ctx, const std::string& target,
                                               std::string_view data, mode_t mode) {
  // The lock file beside the file written, in the one directory held.
  auto place = OpenStatePlace(target, /*create=*/true);
  if (!place) {
    return errors::NewFileOperationError("create directory", base::DirName(target), place.error());
  }
  FileLock lock(place->at, place->name + ".lock");
  if (Err e = lock.Lock(ctx)) return e;
  Err result = ReplaceStateFile(*place, data, mode);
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

AtomicFileOps& DefaultFileOps() {
  static RealAtomicFileOps* real = new RealAtomicFileOps();
  if (AtomicFileOps* o = g_file_ops_override.load()) return *o;
  return *real;
}

ScopedDefaultFileOps::ScopedDefaultFileOps(AtomicFileOps* ops)
    : previous_(g_file_ops_override.exchange(ops)) {}
ScopedDefaultFileOps::~ScopedDefaultFileOps() { g_file_ops_override.store(previous_); }

}  // namespace orvo::fileops
