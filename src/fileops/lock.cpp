#include "fileops/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"

namespace orvo::fileops {

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int64_t kStaleSeconds = 300;

// A lock file is stale when it cannot be looked at (it vanished meanwhile) or
// was created more than five minutes ago. The process id in it is not
// consulted: a reused id would make it meaningless.
bool IsStale(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return true;
  auto now = std::chrono::system_clock::now();
  auto mtime = std::chrono::system_clock::from_time_t(st->st_mtim.tv_sec);
  return now - mtime > std::chrono::seconds(kStaleSeconds);
}

// The time-out names the lock file and its age, so that a user can remove a
// lock left behind by a process that was killed.
Err LockTimeout(const std::string& path, Err cause) {
  struct stat st {};
  std::string held;
  if (::lstat(path.c_str(), &st) == 0) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now() -
                   std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec))
                   .count();
    held = fmt::format("the lock file {} has been held for {}s", path, std::max<int64_t>(0, age));
  } else {
    held = fmt::format("the lock file {} was held", path);
  }
  Err detailed =
      errors::WithCause(fmt::format("{}; {} (remove it if no other orvo process is running)",
                                    errors::Text(cause), held),
                        cause);
  return errors::NewTimeoutError("lock acquisition", "context timeout", detailed);
}

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

// A destructor has no one to tell: a lock file left behind is taken as stale
// by the next locker once five minutes old.
FileLock::~FileLock() { (void)Unlock(); }

bool FileLock::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lock_file_.is_open();
}

Err FileLock::Lock(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (lock_file_.is_open()) return errors::ErrLockAlreadyHeld;

  std::string dir = base::DirName(path_);
  if (Err e = MkdirAll(dir, 0755)) {
    return errors::NewFileOperationError("create lock directory", dir, e);
  }

  // The first attempt is made at once; later ones follow a 100 ms ticker.
  auto next_tick = Context::Clock::now();
  for (;;) {
    if (Err e = ctx.Error()) return LockTimeout(path_, e);
    auto f = File::Open(path_, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (f) {
      // Exactly 0600 whatever the umask.
      ::fchmod(f->fd(), 0600);
      // A failed write is ignored: the id only informs a reader, staleness goes
      // by the file's age.
      (void)f->Write(std::to_string(::getpid()));
      lock_file_ = std::move(*f);
      return nullptr;
    }
    if (!errors::IsExist(f.error())) {
      return errors::NewLockError(path_, "acquire", "failed to create lock file", f.error());
    }
    struct stat st {};
    if (IsStale(path_, &st)) {
      // Remove only the file judged stale, not one a rival created since.
      struct stat again;
      if (::lstat(path_.c_str(), &again) == 0 && again.st_ino == st.st_ino &&
          again.st_dev == st.st_dev) {
        ::unlink(path_.c_str());  // a failed removal is ignored
      }
    }
    next_tick += kTick;
    if (ctx.WaitUntil(next_tick)) return LockTimeout(path_, ctx.Error());
  }
}

Err FileLock::Unlock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!lock_file_.is_open()) return nullptr;
  (void)lock_file_.Close();  // a failed close is ignored
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return errors::NewLockError(path_, "release", "failed to remove lock file",
                                PathError("remove", path_, errno));
  }
  return nullptr;
}

int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::unique_ptr<FileLock> NewFileLock(std::string path) {
  return std::make_unique<FileLock>(std::move(path));
}

// Beside the file finally written, so that writers reaching one state file
// through different paths (a link and its target) share one lock.
std::string LockPathFor(const std::string& path) { return ResolveLinks(path) + ".lock"; }

}  // namespace orvo::fileops
