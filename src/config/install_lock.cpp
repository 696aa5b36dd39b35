#include "config/install_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/home.h"
#include "config/migration.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"

namespace orvo::config {

namespace {

constexpr size_t kMaxCommandShown = 200;

void LockDebug(std::string_view m, logging::Attrs a = {}) {
  logging::OpLogger("config").Debug(m, std::move(a));
}

// The lock file, opened; nullopt when it cannot be used, and the command
// then runs as it would without it.
std::optional<fileops::File> OpenLockFile() {
  const std::string path = InstallTreeLockPath();
  Err e = CheckStateFilePath(path);
  if (!e) e = fileops::MkdirAll(base::DirName(path), 0755);
  if (!e) {
    auto f = fileops::File::Open(path, O_RDWR | O_CREAT, 0600);
    if (f) return std::move(*f);
    e = f.error();
  }
  LockDebug("Running without the installation directory lock",
            {logging::String("path", path), logging::ErrorAttr("error", e)});
  return std::nullopt;
}

// "pid 123: orvo component install tools 1.0.0", from the process's
// command line.
std::string DescribeProcess(pid_t pid) {
  std::string text;
  if (auto cmd = fileops::ReadFile(fmt::format("/proc/{}/cmdline", pid))) {
    for (const auto& arg : base::Split(*cmd, std::string_view("\0", 1))) {
      if (arg.empty()) continue;
      if (!text.empty()) text += ' ';
      text += text.empty() ? base::BaseName(arg) : arg;
    }
  }
  if (text.empty()) return fmt::format("pid {}", pid);
  // A command line is outside text.
  text = fmt::format("{}", logging::Outside{base::SanitizeUtf8(text)});
  if (text.size() > kMaxCommandShown)
    text = base::SanitizeUtf8(text.substr(0, kMaxCommandShown)) + "...";
  return fmt::format("pid {}: {}", pid, text);
}

// The other processes holding a lock on the file open at `fd`, as
// /proc/locks lists them (waiters left out).
std::vector<std::string> LockHolders(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  const std::string key =
      fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  auto table = fileops::ReadFile("/proc/locks");
  if (!table) return {};
  std::vector<std::string> holders;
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
    holders.push_back(DescribeProcess(static_cast<pid_t>(pid)));
  }
  return holders;
}

std::string Holders(const std::vector<std::string>& holders) {
  return holders.empty() ? "" : fmt::format(" ({})", base::Join(holders, "; "));
}

// A journal beside the configuration: a setup was interrupted, and until
// one finishes or takes back its move the directories are not what the
// state files say.
Err UnfinishedMove(ConfigManagerInterface& cm) {
  auto journal = ReadMoveJournal(MoveJournalPath(cm.GetConfigPath()));
  if (!journal) {
    return errors::Wrap(journal.error(),
                        "an interrupted move of the component installation directory is not "
                        "finished; run `orvo sdk config setup` to finish or take it back");
  }
  if (!*journal) return nullptr;
  // The journal can be edited by hand: its names are outside text.
  const MoveJournal& j = **journal;
  return errors::New(fmt::format(
      "an interrupted move of the component installation directory from {} to {} is not "
      "finished; run `orvo sdk config setup --component-path {}` to finish it, or name {} to "
      "take it back",
      logging::Outside{j.old_dir}, logging::Outside{j.new_dir},
      logging::Outside{base::ShellWord(j.new_dir)}, logging::Outside{base::ShellWord(j.old_dir)}));
}

}  // namespace

std::string InstallTreeLockPath() {
  return base::JoinPath(GetDefaultOvmDir(), kInstallLockFileName);
}

Result<InstallTreeLock> LockInstallTreeForWriting(ConfigManagerInterface& cm) {
  InstallTreeLock lock;
  if (auto file = OpenLockFile()) {
    if (fileops::Flock(file->fd(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      logging::OpLogger("config").Info(
          fmt::format("Waiting for another orvo run{} to finish moving the component "
                      "installation directory",
                      Holders(LockHolders(file->fd()))));
      (void)fileops::Flock(file->fd(), LOCK_SH);
    }
    lock = InstallTreeLock(std::move(*file));
  }
  if (Err e = UnfinishedMove(cm)) return errors::Fail(e);
  cm.Revalidate();
  return lock;
}

std::optional<InstallTreeLock> TryLockInstallTreeForWriting(ConfigManagerInterface& cm) {
  InstallTreeLock lock;
  if (auto file = OpenLockFile()) {
    if (fileops::Flock(file->fd(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      return std::nullopt;
    lock = InstallTreeLock(std::move(*file));
  }
  if (UnfinishedMove(cm)) return std::nullopt;
  cm.Revalidate();
  return lock;
}

Result<InstallTreeLock> LockInstallTreeForSetup() {
  auto file = OpenLockFile();
  if (!file) return InstallTreeLock();
  if (fileops::Flock(file->fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return errors::Fail(errors::New(
        fmt::format("the component installation directory is in use by another orvo run{}; run "
                    "the setup again once it has finished",
                    Holders(LockHolders(file->fd())))));
  }
  return InstallTreeLock(std::move(*file));
}

}  // namespace orvo::config
