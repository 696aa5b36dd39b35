#include "fileops/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <optional>
#include <string_view>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/proofs.h"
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

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int64_t kStaleSeconds = 300;
constexpr std::string_view kTagWord = "orvo-lock ";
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool OlderThanStaleLimit(const struct stat& st) {
  auto now = std::chrono::system_clock::now();
  auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return now - mtime > std::chrono::seconds(kStaleSeconds);
}

// The process id an earlier build wrote, alone in the file.
std::optional<pid_t> RecordedPid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0 || pid > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// Removes the file at `path` when the name still leads to `st`; true when
// the way is clear for another attempt.
bool RemoveIfStillThere(const std::string& path, const struct stat& st) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return errno == ENOENT;
  if (!SameFile(now, st)) return true;  // another file to judge
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The rule for a lock file that cannot be looked into: the age alone. Only a
// regular file goes; anything else at the name is named by the next look.
bool RemoveIfOld(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && OlderThanStaleLimit(st) && RemoveIfStillThere(path, st);
}

// "a directory": what stands at a lock file's name instead of a file.
std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "no regular file";
}

Err NotALockFile(const std::string& path, mode_t mode) {
  return errors::NewLockError(
      path, "acquire", fmt::format("it is {}, not a lock file; remove it", KindOf(mode)), nullptr);
}

// Judges the lock file in the way and removes it when it is stale; true when
// the next attempt can follow at once. Something at the name that is no
// regular file is no lock anyone holds, and never becomes one: `*refused`
// then names it.
bool RemoveIfStale(const std::string& path, Err* refused) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) {
    *refused = NotALockFile(path, st.st_mode);
    return false;
  }
  // Open for writing too: where flock is carried out as a byte-range lock (a
  // network file system), an exclusive one needs that. Nothing is written.
  // A user who may not write the file (another user's) tests it with a
  // shared flock, which needs reading only: a holder refuses that too.
  int test = LOCK_EX | LOCK_NB;
  auto f = File::Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!f && errors::IsErrno(f.error(), EACCES)) {
    test = LOCK_SH | LOCK_NB;
    f = File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  }
  if (!f) return errors::IsNotExist(f.error()) || RemoveIfOld(path);
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return RemoveIfOld(path);
  if (Flock(f->fd(), test) != 0) {
    return errno != EWOULDBLOCK && RemoveIfOld(path);  // EWOULDBLOCK: a live holder
  }
  char buf[64];
  ssize_t n = ::pread(f->fd(), buf, sizeof buf, 0);
  std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  bool stale = true;
  if (!text.starts_with(kTagWord)) {
    auto pid = RecordedPid(text);
    stale = (pid && !ProcessExists(*pid)) || OlderThanStaleLimit(st);
  }
  // Removed while this flock is held, so a maker still before its own flock
  // finds its file gone.
  return stale && RemoveIfStillThere(path, st);
}

std::string Content() { return fmt::format("{}{}\n", kTag, ::getpid()); }

enum class Made { kHeld, kTaken, kLost, kUnsupported };

// The unnamed way; kUnsupported where the file system or /proc cannot do
// it, and the named way then makes the lock file or says what is wrong.
Made MakeUnnamed(const std::string& dir, const std::string& path, File* out) {
  auto f = File::Open(dir, O_TMPFILE | O_WRONLY, kLockFileMode);
  if (!f) return Made::kUnsupported;
  // Exactly this mode whatever the umask.
  if (::fchmod(f->fd(), kLockFileMode) != 0 || Flock(f->fd(), LOCK_EX | LOCK_NB) != 0 ||
      f->Write(Content())) {
    return Made::kUnsupported;
  }
  const std::string self = fmt::format("/proc/self/fd/{}", f->fd());
  int rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  if (rc != 0 && errno != EEXIST) rc = ::linkat(f->fd(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
  if (rc == 0) {
    *out = std::move(*f);
    return Made::kHeld;
  }
  return errno == EEXIST ? Made::kTaken : Made::kUnsupported;
}

// The named way: the name first, the flock after, then the check that the
// name still leads to this file.
Made MakeNamed(const std::string& path, File* out, Err* err) {
  auto f = File::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kLockFileMode);
  if (!f) {
    if (errors::IsExist(f.error())) return Made::kTaken;
    *err = errors::NewLockError(path, "acquire", "failed to create lock file", f.error());
    return Made::kLost;
  }
  // The umask's narrower mode only keeps other users from judging it.
  (void)::fchmod(f->fd(), kLockFileMode);
  // A failed write is ignored: the file is held by its flock, and an empty
  // one left behind goes by its age.
  (void)f->Write(Content());
  if (const auto& between = NamedMakingForTesting().between) between(path);
  // Only a rival judging the file holds its flock, and only for a moment.
  // Where flock is not supported the file is held by its name alone.
  (void)Flock(f->fd(), LOCK_EX);
  struct stat mine {};
  struct stat named {};
  if (::fstat(f->fd(), &mine) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      !SameFile(mine, named)) {
    return Made::kLost;
  }
  *out = std::move(*f);
  return Made::kHeld;
}

// "root (uid 0)", or "uid 1234" when the account cannot be looked up.
std::string OwnerText(uid_t owner) {
  std::string who = fmt::format("uid {}", owner);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(owner, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    who = fmt::format("{} ({})", logging::Outside{found->pw_name}, who);
  }
  return who;
}

// The time-out names the lock file and its age, so that a user can remove a
// lock left behind by a process that was killed; and, when this user cannot
// open the file to test its flock, whose it is.
Err LockTimeout(const std::string& path, Err cause) {
  struct stat st {};
  std::string held;
  if (::lstat(path.c_str(), &st) == 0) {
    auto age = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now() -
                   std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec))
                   .count();
    held = fmt::format("the lock file {} has been held for {}s", path, std::max<int64_t>(0, age));
    auto f = File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!f && errors::IsErrno(f.error(), EACCES)) {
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

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

// A destructor has no one to tell: a lock file whose removal failed is held
// by nobody once closed, and the next locker takes it as stale.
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

  // The first attempt is made at once, and so is one after a stale lock file
  // went or a rival took the name from under this one; the others follow a
  // 100 ms ticker.
  auto next_tick = Context::Clock::now();
  for (;;) {
    if (Err e = ctx.Error()) return LockTimeout(path_, e);
    File made;
    Made result = NamedMakingForTesting().on ? Made::kUnsupported : MakeUnnamed(dir, path_, &made);
    if (result == Made::kUnsupported) {
      Err err;
      result = MakeNamed(path_, &made, &err);
      if (err) return err;
    }
    if (result == Made::kHeld) {
      lock_file_ = std::move(made);
      return nullptr;
    }
    Err refused;
    if (result == Made::kLost || RemoveIfStale(path_, &refused)) continue;
    if (refused) return refused;
    next_tick += kTick;
    if (ctx.WaitUntil(next_tick)) return LockTimeout(path_, ctx.Error());
  }
}

Err FileLock::Unlock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!lock_file_.is_open()) return nullptr;
  // The name goes while the flock still keeps rivals from judging the file
  // stale, and only while it leads to the file this object made: one that
  // has taken its place since is another holder's.
  Err result;
  struct stat mine {};
  struct stat named {};
  if (::fstat(lock_file_.fd(), &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      SameFile(mine, named) && ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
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

// Beside the file finally written, so that writers reaching one state file
// through different paths (a link and its target) share one lock.
std::string LockPathFor(const std::string& path) { return ResolveLinks(path) + ".lock"; }

}  // namespace orvo::fileops
