#include "config/state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/paths.h"
#include "fileops/atomic.h"
#include "fileops/file.h"

namespace orvo::config {

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

void SweepStaleTemporaries(const std::string& path) {
  // Beside the file finally written, where its writers put them.
  const std::string target = fileops::ResolveLinks(path);
  const std::string dir = base::DirName(target);
  const std::string prefix = ".tmp-" + base::BaseName(target) + "-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 20 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Err CreateIfMissing(const std::string& path, const std::string& data) {
  LockedFile lock(path);
  if (Err e = lock.Lock()) return e;
  if (!IsMissing(path)) return nullptr;
  return fileops::DefaultFileOps().AtomicWriteFile(path, data, kStateFileMode);
}

}  // namespace orvo::config
