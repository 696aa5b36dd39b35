#include "config/install_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/home.h"
#include "config/migration_journal.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/lock.h"
#include "fileops/state_dir.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"
#include "proctree/proctree.h"

namespace orvo::config {

namespace {

constexpr size_t kMaxCommandShown = 200;

void LockDebug(std::string_view m, logging::Attrs a = {}) {
  logging::OpLogger("config").Debug(m, std::move(a));
}

// Readable by every user, like the state files' lock files: a flock needs
// no write access, so a user who may only read the file (root's, left in a
// home of theirs) takes the same lock on a read-only descriptor.
constexpr mode_t kLockFileMode = 0644;

std::string Unusable(const std::string& path, const std::string& what) {
  return fmt::format("the installation directory lock {} cannot be used: {}",
                     logging::Outside{path}, what);
}

// The nearest directory of `dir` and its parents that exists.
std::string ExistingDirOf(std::string dir) {
  struct stat st {};
  while (::stat(dir.c_str(), &st) != 0 && dir != "/" && dir != "." && !dir.empty()) {
    dir = base::DirName(dir);
  }
  return dir;
}

// The lock cannot be made because its directory (or the nearest one that
// exists) lies on a file system mounted read-only: that file system is the
// fault, not the file.
Err ReadOnly(const std::string& path) {
  const std::string dir = ExistingDirOf(base::DirName(path));
  const std::string point = fileops::MountPointOf(dir);
  const std::string mounted =
      point.empty() ? "" : fmt::format(" (mounted at {})", logging::Outside{point});
  return errors::New(fmt::format(
      "the installation directory lock {} cannot be made: {} is on a read-only file system{}, "
      "where nothing can be written; mount it read-write (or run the command with a HOME that "
      "can be written), then run the command again",
      logging::Outside{path}, logging::Outside{dir}, mounted));
}

// No lock file is there, and this user cannot make one: the directory it
// goes in (`dir`, or the nearest one that exists when that is missing) is
// the fault, not the file.
Err CannotMake(const std::string& path, const std::string& dir, const Err& failure) {
  if (errors::IsErrno(failure, EACCES) || errors::IsErrno(failure, EPERM)) {
    const int code = errors::IsErrno(failure, EACCES) ? EACCES : EPERM;
    return errors::New(fmt::format(
        "the installation directory lock {} cannot be made: {}; {} must be a directory this "
        "user can write: make it one (or run the command with a HOME that can be written), then "
        "run the command again",
        logging::Outside{path}, errors::Text(errors::FromErrno(code)), logging::Outside{dir}));
  }
  return errors::New(fmt::format("the installation directory lock {} cannot be made in {}: {}",
                                 logging::Outside{path}, logging::Outside{dir},
                                 errors::Text(failure)));
}

// A lock file this user can open neither for writing nor for reading. One
// of another user's (root's, mode 0600, as earlier builds made it when
// root ran the tool in this home) is theirs to remove.
Err NotReadable(const std::string& path, const struct stat& st) {
  const std::string denied = errors::Text(errors::FromErrno(EACCES));
  if (st.st_uid == ::geteuid()) {
    return errors::New(Unusable(path, denied) +
                       "; make it a regular file this user can read (or remove it), then run "
                       "the command again");
  }
  const std::string owner = st.st_uid == 0 ? std::string("root") : fmt::format("uid {}", st.st_uid);
  return errors::New(Unusable(path, denied) +
                     fmt::format("; it belongs to {} and this user may not read it (earlier "
                                 "builds made it readable by its owner only): remove it as {}, "
                                 "then run the command again",
                                 owner, st.st_uid == 0 ? "root" : "that user or root"));
}

// The lock file, opened: for writing where this user may, else for reading
// (the lock is the same). It fails closed: a lock that cannot be taken
// would let a setup move the directory under a writer, so what is wrong
// with it is the error, naming the file. A link at its place (dangling or
// not) is refused rather than followed, and so is anything but a regular
// file. A missing file is made exclusively, never opened at a name someone
// could have planted meanwhile; an existing one is never replaced.
Result<fileops::File> OpenLockFile() {
  const std::string path = InstallTreeLockPath();
  const auto unusable = [&](const std::string& what) {
    return errors::Fail(errors::New(
        Unusable(path, what) +
        "; make it a regular file this user can read (or remove it), then run the command "
        "again"));
  };
  // A tool home the state files cannot name is refused as such.
  if (Err e = CheckUtf8Path("the tool home", GetDefaultOvmDir())) return errors::Fail(e);
  if (Err e = CheckStateFilePath(path)) return errors::Fail(e);
  // The tool home, held (by handle from the home): the lock file is made
  // and opened through it.
  auto home = fileops::OpenStateDir(base::DirName(path), /*create=*/true);
  if (!home) {
    if (errors::IsErrno(home.error(), EROFS)) return errors::Fail(ReadOnly(path));
    return errors::Fail(CannotMake(path, ExistingDirOf(base::DirName(path)), home.error()));
  }
  const std::string name = base::BaseName(path);
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const auto open = [&](int flags, mode_t mode = 0) {
    int fd;
    do {
      fd = ::openat(home->dir.fd(), name.c_str(), flags | kFlags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = -1;
  int open_errno = 0;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    fd = open(O_RDWR);
    if (fd >= 0) break;
    open_errno = errno;
    // Not this user's to write, or on a file system mounted read-only.
    if (open_errno == EACCES || open_errno == EPERM || open_errno == EROFS) {
      fd = open(O_RDONLY);
      if (fd < 0) open_errno = errno;
      break;
    }
    if (open_errno != ENOENT) break;
    fd = open(O_RDWR | O_CREAT | O_EXCL, kLockFileMode);
    if (fd >= 0) {
      // Root working in a home another user owns gives the file it has just
      // made to that user; exactly this mode whatever the umask, so that
      // every user can take it.
      fileops::GiveMadeHere(*home, fd);
      (void)::fchmod(fd, kLockFileMode);
      break;
    }
    open_errno = errno;
    if (open_errno != EEXIST) break;  // made meanwhile by another run: open that one
  }
  if (fd < 0) {
    if (open_errno == EROFS) return errors::Fail(ReadOnly(path));
    struct stat st {};
    const bool seen = ::fstatat(home->dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (seen && S_ISLNK(st.st_mode)) return unusable("it is a symbolic link");
    if (seen && S_ISDIR(st.st_mode)) return unusable("it is a directory");
    if (seen && S_ISREG(st.st_mode) && (open_errno == EACCES || open_errno == EPERM)) {
      return errors::Fail(NotReadable(path, st));
    }
    if (!seen) {
      return errors::Fail(CannotMake(path, base::DirName(path), errors::FromErrno(open_errno)));
    }
    return unusable(errors::Text(errors::FromErrno(open_errno)));
  }
  fileops::File f(fd, path);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return unusable(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return unusable("it is a directory");
  if (!S_ISREG(st.st_mode)) return unusable("it is not a regular file");
  return f;
}

// "orvo component install tools 1.0.0", the process's command line with
// its program's base name, or empty when it cannot be read.
std::string CommandLine(pid_t pid) {
  std::string text;
  if (auto cmd = fileops::ReadFile(fmt::format("/proc/{}/cmdline", pid))) {
    for (const auto& arg : base::Split(*cmd, std::string_view("\0", 1))) {
      if (arg.empty()) continue;
      if (!text.empty()) text += ' ';
      text += text.empty() ? base::BaseName(arg) : arg;
    }
  }
  if (text.empty()) return text;
  // A command line is outside text.
  text = fmt::format("{}", logging::Outside{base::SanitizeUtf8(text)});
  if (text.size() > kMaxCommandShown)
    text = base::SanitizeUtf8(text.substr(0, kMaxCommandShown)) + "...";
  return text;
}

// "pid 123: orvo component install tools 1.0.0".
std::string DescribeProcess(pid_t pid) {
  const std::string text = CommandLine(pid);
  if (text.empty()) return fmt::format("pid {}", pid);
  return fmt::format("pid {}: {}", pid, text);
}

// The other processes holding a lock on the file open at `fd`, as
// /proc/locks lists them (waiters left out).
std::vector<pid_t> LockHolders(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const std::string key =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  auto table = fileops::ReadFile("/proc/locks");
  if (!table) return {};
  std::vector<pid_t> holders;
  std::set<long> seen;
  for (const auto& line : base::Split(*table, "\n")) {
    std::vector<std::string> fields;
    for (const auto& f : base::Split(line, " ")) {
      if (!f.empty()) fields.push_back(f);
    }
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a waiter has "->"
    // after the number.
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != key) continue;
    char* end = nullptr;
    const long pid = std::strtol(fields[4].c_str(), &end, 10);
    if (!end || *end != '\0' || pid <= 0 || pid == ::getpid() || !seen.insert(pid).second) {
      continue;
    }
    holders.push_back(static_cast<pid_t>(pid));
  }
  return holders;
}

std::string Holders(const std::vector<pid_t>& holders) {
  if (holders.empty()) return "";
  std::vector<std::string> shown;
  for (pid_t pid : holders) shown.push_back(DescribeProcess(pid));
  return fmt::format(" ({})", base::Join(shown, "; "));
}

// The setup's refusal while other runs hold the lock. A holder this very
// command runs below (`orvo env`, whose shell the user typed it in, or
// `orvo exec`) keeps holding it until the user leaves it, so the message
// says so instead of asking to wait for it.
Err InUse(const std::vector<pid_t>& holders) {
  std::vector<pid_t> around, others;
  for (pid_t pid : holders) (proctree::IsAncestor(pid) ? around : others).push_back(pid);
  if (around.empty()) {
    return errors::New(
        fmt::format("the component installation directory is in use by another orvo run{}; run "
                    "the setup again once it has finished",
                    Holders(others)));
  }
  // Nested runs (an `orvo env` shell opened inside another) are all named.
  std::vector<std::string> shown;
  for (pid_t pid : around) {
    std::string command = CommandLine(pid);
    shown.push_back(fmt::format("`{}` (pid {})", command.empty() ? "orvo" : command, pid));
  }
  const bool one = shown.size() == 1;
  std::string text = fmt::format(
      "this command runs inside {}, which {} the component installation directory in use; "
      "leave {} and run the setup again",
      base::Join(shown, " and "), one ? "keeps" : "keep", one ? "it" : "them");
  if (!others.empty()) {
    text += fmt::format(" (the directory is also in use by another orvo run{})", Holders(others));
  }
  return errors::New(text);
}

// A journal beside the configuration: a move is unfinished, and until a
// setup finishes or takes it back the directories are not what the state
// files say.
Err UnfinishedMove(ConfigManagerInterface& cm) { return UnfinishedMoveError(cm); }

// "failed to lock <path>: <what flock said>".
Err LockFailed(const Err& look) {
  const Err said = look->Unwrap() ? look->Unwrap() : look;
  return errors::Wrap(said,
                      fmt::format("failed to lock {}", logging::Outside{InstallTreeLockPath()}));
}

// A shared hold, waiting (and saying so once) while a setup moves the
// directory. An interrupt of the long work it waits in ends the wait.
Result<fileops::HeldLock> TakeShared(fileops::File file) {
  const int fd = file.fd();
  auto held =
      fileops::TakeLock(std::move(file), fileops::LockMode::kShared, fileops::WorkContext(), [fd] {
        logging::OpLogger("config").Info(
            fmt::format("Waiting for another orvo run{} to finish moving the "
                        "component installation directory",
                        Holders(LockHolders(fd))));
      });
  if (!held) {
    if (fileops::WorkContext().Error()) return errors::Fail(held.error());
    return errors::Fail(LockFailed(held.error()));
  }
  return held;
}

}  // namespace

std::string InstallTreeLockPath() {
  return base::JoinPath(GetDefaultOvmDir(), kInstallLockFileName);
}

Result<InstallTreeLock> LockInstallTreeForWriting(ConfigManagerInterface& cm) {
  auto file = OpenLockFile();
  if (!file) return errors::Fail(file.error());
  auto held = TakeShared(std::move(*file));
  if (!held) return errors::Fail(held.error());
  InstallTreeLock lock(std::move(*held));
  if (Err e = UnfinishedMove(cm)) return errors::Fail(e);
  cm.Revalidate();
  return lock;
}

InstallTreeLock LockInstallTreeForRunning(ConfigManagerInterface& cm) {
  auto file = OpenLockFile();
  if (!file) {
    LockDebug("Running without the installation directory lock",
              {logging::ErrorAttr("error", file.error())});
    return InstallTreeLock();
  }
  auto held = TakeShared(std::move(*file));
  if (!held) {
    LockDebug("Running without the installation directory lock",
              {logging::ErrorAttr("error", held.error())});
    return InstallTreeLock();
  }
  cm.Revalidate();
  return InstallTreeLock(std::move(*held));
}

bool InstallTreeLock::NoMoveUnfinished(ConfigManagerInterface& cm) const {
  return held() && !UnfinishedMove(cm);
}

Result<InstallTreeLock> LockInstallTreeForSetup() {
  auto file = OpenLockFile();
  if (!file) return errors::Fail(file.error());
  fileops::HeldLock held;
  fileops::Verdict free = fileops::TakeIfFree(*file, fileops::LockMode::kExclusive, &held);
  if (free.refused()) return errors::Fail(InUse(LockHolders(file->fd())));
  if (!free.holds()) return errors::Fail(LockFailed(free.Why()));
  return InstallTreeLock(std::move(held));
}

bool SetupHoldsInstallTree() {
  auto f = fileops::File::Open(InstallTreeLockPath(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return false;
  return fileops::TakeIfFree(*f, fileops::LockMode::kShared).refused();
}

}  // namespace orvo::config
