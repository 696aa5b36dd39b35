#include "config/state_files.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "fileops/atomic.h"

namespace orvo::config {

namespace {
std::atomic<std::chrono::milliseconds::rep> lock_timeout_ms{
    std::chrono::milliseconds(kLockTimeout).count()};
}  // namespace

std::chrono::milliseconds LockTimeout() { return std::chrono::milliseconds(lock_timeout_ms.load()); }

ScopedLockTimeoutForTesting::ScopedLockTimeoutForTesting(std::chrono::milliseconds timeout)
    : previous_(LockTimeout()) {
  lock_timeout_ms.store(timeout.count());
}

ScopedLockTimeoutForTesting::~ScopedLockTimeoutForTesting() {
  lock_timeout_ms.store(previous_.count());
}

Err ConfigError(const char* component, const char* issue, Err cause) {
  return errors::NewConfigurationError(component, issue, std::move(cause));
}

bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Err CreateIfMissing(const std::string& path, const std::string& data) {
  LockedFile lock(path);
  if (Err e = lock.Lock()) return e;
  if (!IsMissing(path)) return nullptr;
  return fileops::DefaultFileOps().AtomicWriteFile(path, data, kStateFileMode);
}

}  // namespace orvo::config
