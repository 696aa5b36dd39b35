/*
 * Gives the state files their change stamp, their lock wait and their first creation. The wait
 * sits in one atomic, which the testing scope swaps and puts back and LockedFile reads through
 * LockTimeout. CreateIfMissing looks for the file only once it holds the lock, so a file another
 * writer made while it waited is kept.
 */
#include "config/state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "fileops/atomic.h"

namespace orvo::config {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds and nanoseconds are folded into one number: 2 s and 5 ns give 2000000005.
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

namespace {
std::atomic<std::chrono::milliseconds::rep> lock_timeout_ms{
    std::chrono::milliseconds(kLockTimeout).count()};
}  // namespace

std::chrono::milliseconds LockTimeout() {
  return std::chrono::milliseconds(lock_timeout_ms.load());
}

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
  // errno means something only after stat failed, hence the order of the two tests.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Err CreateIfMissing(const std::string& path, const std::string& data) {
  LockedFile lock(path);
  if (Err e = lock.Lock()) return e;
  if (!IsMissing(path)) return nullptr;
  return fileops::DefaultFileOps().AtomicWriteFile(path, data, kStateFileMode);
}

}  // namespace orvo::config
