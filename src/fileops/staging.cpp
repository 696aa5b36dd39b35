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

}  // namespace

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::string> StaleStagingEntries(const std::string& dir,
                                             const std::function<pid_t(std::string_view)>& owner,
                                             bool own_too) {
  std::vector<std::string> stale;
  auto entries = DefaultFS().ReadDir(dir);
  if (!entries) return stale;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  for (const auto& e : *entries) {
    const pid_t pid = owner(e.name);
    if (pid <= 0 || (pid == self && !own_too)) continue;
    std::string path = base::JoinPath(dir, e.name);
    auto info = DefaultFS().Lstat(path);
    if (!info || info->uid != me) continue;
    if (pid != self && !ProcessGone(pid)) continue;
    stale.push_back(std::move(path));
  }
  return stale;
}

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
  const auto owner = [&](std::string_view name) { return StagingOwner(name, prefix, suffix); };
  for (const auto& path : StaleStagingEntries(dir, owner)) {
    // A stale copy that stays is tried again by the next run's sweep.
    (void)DefaultFS().RemoveAll(path);
  }
}

}  // namespace orvo::fileops
