#include "fileops/staging.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <utility>

#include "base/paths.h"
#include "fileops/filesystem.h"

namespace orvo::fileops {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// True when no process `pid` exists. A process of another user answers
// EPERM: it lives.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string StagingPattern(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-*" + std::string(suffix);
}

std::string StagingTemplate(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX" + std::string(suffix);
}

pid_t StagingOwner(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size()) return 0;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return 0;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t last = middle.rfind('-');
  if (last == std::string_view::npos || last + 1 == middle.size()) return 0;
  std::string_view before = middle.substr(0, last);
  const size_t start = before.rfind('-');
  std::string_view id = start == std::string_view::npos ? before : before.substr(start + 1);
  if (!AllDigits(id) || id.size() > 9) return 0;
  long value = 0;
  for (char c : id) value = value * 10 + (c - '0');
  if (value <= 0 || value > INT_MAX) return 0;
  return static_cast<pid_t>(value);
}

void RemoveStaleStaging(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  {
    static auto* mu = new std::mutex;
    static auto* swept = new std::set<std::string>;
    std::lock_guard lock(*mu);
    std::string key = dir + '\0' + std::string(prefix) + '\0' + std::string(suffix);
    if (!swept->insert(std::move(key)).second) return;
  }
  auto entries = DefaultFS().ReadDir(dir);
  if (!entries) return;
  const uid_t me = ::geteuid();
  for (const auto& e : *entries) {
    const pid_t owner = StagingOwner(e.name, prefix, suffix);
    if (owner == 0 || owner == ::getpid()) continue;
    const std::string path = base::JoinPath(dir, e.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != me) continue;
    if (!ProcessGone(owner)) continue;
    // A stale copy that stays is tried again by the next run's sweep.
    (void)DefaultFS().RemoveAll(path);
  }
}

}  // namespace orvo::fileops
