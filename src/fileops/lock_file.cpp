#include "fileops/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/rows.h"
#include "logging/outside.h"

namespace orvo::fileops {

// When a lock file in the way is stale, so that the next locker removes it:
//
// A holder keeps an exclusive flock on its lock file from before the file
// can count as its own until after it has removed the name, and the file's
// first line is the format tag "orvo-lock <n>" (then its process id, for
// people reading it). A tagged file whose flock can be taken belongs to no
// process and is stale at once, whatever its age or the id in it. The file
// appears under its name with the flock already taken: it is made unnamed,
// locked and written, then linked to the name. Where the directory cannot
// hold an unnamed file, the name is made first and the maker checks, once
// its flock is taken, that the name still leads to its file; a rival may
// have judged the file stale in that gap, and then the maker starts again.
// Either way no rival takes the lock while its maker believes it holds it.
//
// An untagged file is an earlier build's, held by its name alone: stale when
// the process id it holds does not exist, or when it was written more than
// five minutes ago. A stale file is removed while the remover holds its
// flock, and only while the name still leads to it.
//
// Every user who may write beside a lock file can judge it: it is made
// readable by all (it holds only the tag and a process id), and a user who
// may not open it for writing (root's, in a home another user owns) opens it
// read-only and tests it with a shared flock, which a holder's exclusive one
// refuses all the same. A file that cannot be opened at all (an earlier
// build's, of mode 0600) or flocked (a file system without flock) is judged
// by its age alone, and a time-out names its owner. What stands at the name
// and is no regular file (a directory, a link, a FIFO) is never a lock file:
// it is named, not waited for and not removed.

namespace {

constexpr std::string_view kTag = "orvo-lock 1\n";
// Readable by every user, so each can test its flock (see above).
constexpr mode_t kLockFileMode = 0644;

struct NamedMaking {
  bool on = false;
  std::function<void(const std::string&)> between;
};
NamedMaking& NamedMakingForTesting() {
  static NamedMaking* making = new NamedMaking();
  return *making;
}

std::string Content() { return fmt::format("{}{}\n", kTag, ::getpid()); }

enum class Made { kHeld, kTaken, kLost, kUnsupported };

// The unnamed way, in the held directory `at`; kUnsupported where the
// file system or /proc cannot do it, and the named way then makes the lock
// file or says what is wrong.
Made MakeUnnamed(const StateDir& at, const std::string& name, File* out) {
  const std::string path = at.dir.PathOf(name);
  int fd;
  do {
    fd = ::openat(at.dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kLockFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Made::kUnsupported;
  File f(fd, path);
  // Exactly this mode whatever the umask; nobody else has the file yet, so
  // its lock is free. Root working in a home another user owns gives it
  // that user before it has a name.
  GiveMadeHere(at, f.fd());
  if (::fchmod(f.fd(), kLockFileMode) != 0 || !TakeIfFree(f, LockMode::kExclusive).holds() ||
      f.Write(Content())) {
    return Made::kUnsupported;
  }
  const std::string self = fmt::format("/proc/self/fd/{}", f.fd());
  int rc = ::linkat(AT_FDCWD, self.c_str(), at.dir.fd(), name.c_str(), AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno != EEXIST)
    rc = ::linkat(f.fd(), "", at.dir.fd(), name.c_str(), AT_EMPTY_PATH);
  if (rc == 0) {
    *out = std::move(f);
    return Made::kHeld;
  }
  return errno == EEXIST ? Made::kTaken : Made::kUnsupported;
}

// The named way: the name first, the flock after, then the check that the
// name still leads to this file.
Made MakeNamed(const StateDir& at, const std::string& name, File* out, Err* err) {
  const std::string path = at.dir.PathOf(name);
  int fd;
  do {
    fd = ::openat(at.dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kLockFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) return Made::kTaken;
    *err = errors::NewLockError(path, "acquire", "failed to create lock file",
                                PathError("open", path, errno));
    return Made::kLost;
  }
  File f(fd, path);
  GiveMadeHere(at, f.fd());
  // The umask's narrower mode only keeps other users from judging it.
  (void)::fchmod(f.fd(), kLockFileMode);
  // A failed write is ignored: the file is held by its flock, and an empty
  // one left behind goes by its age.
  (void)f.Write(Content());
  if (const auto& between = NamedMakingForTesting().between) between(path);
  // Only a rival judging the file holds its flock, and only for a moment.
  // Where flock is not supported the file is held by its name alone.
  (void)WaitForLock(Context::Background(), [&]() -> Result<Attempt> {
    Verdict free = TakeIfFree(f, LockMode::kExclusive);
    return free.refused() ? Attempt::kBusy : Attempt::kDone;
  });
  if (!StillNamed(f, at.dir.fd(), name)) return Made::kLost;
  *out = std::move(f);
  return Made::kHeld;
}

// What one look at a lock file in the way finds (StaleLockFile): a stale
// one goes, while its name still leads to the file judged and, when its
// flock could be taken, while that flock is held, so a maker still before
// its own flock finds its file gone.
Result<Attempt> ClearIfStale(const StateDir& at, const std::string& name) {
  const std::string path = at.dir.PathOf(name);
  HeldLock judging;
  struct stat judged {};
  Verdict stale = StaleLockFile(at.dir, name, &judging, &judged);
  if (stale.holds()) {
    if (!NameLeadsTo(at.dir.fd(), name, judged)) return Attempt::kAgain;  // another file to judge
    if (::unlinkat(at.dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT) return Attempt::kAgain;
    return Attempt::kBusy;
  }
  if (stale.RefusedFor(ErrNotThere)) return Attempt::kAgain;
  if (stale.RefusedFor(ErrHeldByALiveProcess) || stale.could_not_look()) return Attempt::kBusy;
  // What stands at the name and is no regular file is never a lock file.
  return errors::Fail(errors::NewLockError(path, "acquire", stale.Text(), nullptr));
}

// The time-out names the lock file and its age, so that a user can remove a
// lock left behind by a process that was killed; and, when this user cannot
// open the file to test its flock, whose it is.
Err LockTimeout(const StateDir& at, const std::string& name, Err cause) {
  const std::string path = at.dir.PathOf(name);
  struct stat st {};
  std::string held;
  if (::fstatat(at.dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now() -
                   std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec))
                   .count();
    held = fmt::format("the lock file {} has been held for {}s", path, std::max<int64_t>(0, age));
    const int fd =
        ::openat(at.dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const bool denied = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
    if (denied) {
      held += fmt::format(
          "; it belongs to {} and this user cannot open it to see whether a live process holds it",
          OwnerText(st.st_uid));
    }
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

FileLock::FileLock(std::string path) : path_(std::move(path)), name_(base::BaseName(path_)) {}

FileLock::FileLock(const StateDir& at, std::string name)
    : path_(at.dir.PathOf(name)), name_(std::move(name)) {
  const int fd = ::fcntl(at.dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) dir_ = StateDir{Dir(File(fd, at.dir.Path()), at.dir.Path()), at.owner, at.give};
}

// A destructor has no one to tell: a lock file whose removal failed is held
// by nobody once closed, and the next locker takes it as stale.
FileLock::~FileLock() { (void)Unlock(); }

bool FileLock::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lock_file_.is_open();
}

Err FileLock::HoldDir() {
  if (dir_) return nullptr;
  const std::string dir = base::DirName(path_);
  auto held = OpenStateDir(dir, /*create=*/true);
  if (!held) return errors::NewFileOperationError("create lock directory", dir, held.error());
  dir_ = std::move(*held);
  return nullptr;
}

Err FileLock::Lock(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (lock_file_.is_open()) return errors::ErrLockAlreadyHeld;
  if (Err e = HoldDir()) return e;
  const StateDir& at = *dir_;

  Err refused;
  Err err = WaitForLock(ctx, [&]() -> Result<Attempt> {
    File made;
    Made result = NamedMakingForTesting().on ? Made::kUnsupported : MakeUnnamed(at, name_, &made);
    if (result == Made::kUnsupported) {
      Err failed;
      result = MakeNamed(at, name_, &made, &failed);
      if (failed) {
        refused = failed;
        return errors::Fail(failed);
      }
    }
    if (result == Made::kHeld) {
      lock_file_ = std::move(made);
      return Attempt::kDone;
    }
    // A rival took the name from under this one: at once again.
    if (result == Made::kLost) return Attempt::kAgain;
    auto cleared = ClearIfStale(at, name_);
    if (!cleared) refused = cleared.error();
    return cleared;
  });
  if (!err) return nullptr;
  // A refusal is the error as it is; the context's end is a time-out.
  if (refused) return refused;
  return LockTimeout(at, name_, err);
}

Err FileLock::Unlock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!lock_file_.is_open()) return nullptr;
  // The name goes while the flock still keeps rivals from judging the file
  // stale, and only while it leads to the file this object made: one that
  // has taken its place since is another holder's. Through the held
  // directory, wherever its path leads now.
  Err result;
  const int dir_fd = dir_->dir.fd();
  if (StillNamed(lock_file_, dir_fd, name_) && ::unlinkat(dir_fd, name_.c_str(), 0) != 0 &&
      errno != ENOENT) {
    result = errors::NewLockError(path_, "release", "failed to remove lock file",
                                  PathError("remove", path_, errno));
  }
  // The flock goes with the descriptor whatever close reports, and nothing
  // was written through it since it was made.
  (void)lock_file_.Close();
  return result;
}

ScopedNamedLockMakingForTesting::ScopedNamedLockMakingForTesting(
    std::function<void(const std::string&)> between)
    : previous_on_(NamedMakingForTesting().on),
      previous_between_(std::move(NamedMakingForTesting().between)) {
  NamedMakingForTesting().on = true;
  NamedMakingForTesting().between = std::move(between);
}

ScopedNamedLockMakingForTesting::~ScopedNamedLockMakingForTesting() {
  NamedMakingForTesting().on = previous_on_;
  NamedMakingForTesting().between = std::move(previous_between_);
}

std::unique_ptr<FileLock> NewFileLock(std::string path) {
  return std::make_unique<FileLock>(std::move(path));
}

}  // namespace orvo::fileops
