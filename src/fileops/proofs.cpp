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

// ---- no link on the way ----

Err CheckNoLinkBetween(const std::string& root, const std::string& path) {
  const std::string top = base::CleanPath(root);
  const std::string clean = base::CleanPath(path);
  if (root.empty() || !base::IsWithin(top, clean)) {
    return errors::New(fmt::format("{} does not lie inside {}", Outside{clean}, Outside{top}));
  }
  if (clean == top) return nullptr;
  const std::string rel = top == "." ? clean : clean.substr(top == "/" ? 1 : top.size() + 1);
  const auto parts = base::Split(rel, "/");
  std::string dir = top;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir = base::JoinPath(dir, parts[i]);
    auto info = DefaultFS().Lstat(dir);
    if (!info) {
      // Nothing there: nothing below it can be reached through it either.
      if (errors::IsNotExist(info.error())) return nullptr;
      return info.error();
    }
    if (info->IsSymlink()) return errors::New(fmt::format("{} is a symbolic link", Outside{dir}));
    if (!info->IsDir()) return errors::New(fmt::format("{} is not a directory", Outside{dir}));
  }
  return nullptr;
}

Err CheckResolvesInside(const std::string& root, const std::string& path, std::string* resolved) {
  auto& fs = DefaultFS();
  auto real_root = fs.EvalSymlinks(root);
  if (!real_root) return real_root.error();
  // Where the path leads: resolved whole, or, when its own entry (or one
  // above it) is not there at all, as far as the entries that are there.
  std::string at = base::CleanPath(path);
  std::string missing;  // the part below `at` that is not there
  for (;;) {
    auto real = fs.EvalSymlinks(at);
    if (real) {
      const std::string leads_to = missing.empty() ? *real : base::JoinPath(*real, missing);
      if (base::IsWithin(*real_root, leads_to) && leads_to != *real_root) return nullptr;
      if (resolved) *resolved = leads_to;
      return errors::New(fmt::format("{} resolves to {}, outside {}", Outside{path},
                                     Outside{leads_to}, Outside{root}));
    }
    if (!errors::IsNotExist(real.error())) return real.error();
    // An entry that is there but cannot be resolved leads nowhere that can
    // be told (a dangling link): where it would lead is not known.
    auto entry = fs.Lstat(at);
    if (entry || !errors::IsNotExist(entry.error())) return real.error();
    const std::string parent = base::DirName(at);
    if (parent == at) return real.error();
    missing = missing.empty() ? base::BaseName(at) : base::JoinPath(base::BaseName(at), missing);
    at = parent;
  }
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
