#include "fileops/proofs.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/outside.h"

namespace orvo::fileops {

using logging::Outside;

// ---- whose it is ----

bool MayDelete(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool OthersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Err CheckOwnEntry(const std::string& path, OwnEntryRule rule) {
  struct stat st {};
  int rc = rule.follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return PathError(rule.follow_link ? "stat" : "lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return errors::New(fmt::format("{} is a symbolic link", Outside{path}));
  if (rule.dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return errors::New(
        fmt::format("{} is not a {}", Outside{path}, rule.dir ? "directory" : "regular file"));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return errors::New(
        fmt::format("{} is owned by uid {}, neither this user nor root", Outside{path}, st.st_uid));
  }
  if (rule.check_writers && OthersMayWrite(st)) {
    return errors::New(fmt::format("{} is writable by its group or by others", Outside{path}));
  }
  return nullptr;
}

Err CheckMayRun(const std::string& program) {
  if (Err e = CheckOwnEntry(base::DirName(program), {.dir = true, .follow_link = true})) return e;
  return CheckOwnEntry(program, {});
}

bool OthersMayHavePlanted(const struct stat& dir, uid_t entry_owner, uid_t me) {
  const bool shared = (dir.st_mode & S_IWOTH) != 0 ||
                      ((dir.st_mode & S_IWGRP) != 0 && (dir.st_mode & S_ISVTX) != 0);
  return shared && entry_owner != me && entry_owner != 0 && entry_owner != dir.st_uid;
}

// ---- liveness ----

int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace orvo::fileops
