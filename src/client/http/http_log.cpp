#include "client/http/http_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/paths.h"
#include "base/time.h"
#include "fileops/dir.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "fileops/rows.h"
#include "fileops/state_dir.h"

namespace orvo::client::http {
namespace {

std::mutex& ProcessMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
LazyFileLogger*& ProcessLogger() {
  static LazyFileLogger* logger = nullptr;
  return logger;
}

// "tpx_http_YYYYMMDD_HHMMSS.log" exactly: the names this layer gives its
// files, and so the only ones it removes.
bool IsLogFileName(std::string_view name) {
  const std::string_view prefix = kHTTPLogPrefix;
  constexpr std::string_view kStamp = "DDDDDDDD_DDDDDD.log";
  if (name.size() != prefix.size() + 1 + kStamp.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name[prefix.size()] != '_') return false;
  std::string_view stamp = name.substr(prefix.size() + 1);
  for (size_t i = 0; i < kStamp.size(); ++i) {
    const char c = stamp[i];
    if (kStamp[i] == 'D' ? (c < '0' || c > '9') : c != kStamp[i]) return false;
  }
  return true;
}

// Keeps the newest kKeptLogFiles log files in the log folder `dir` (held),
// which holds `own`, the file this process just opened (never removed).
// Only this user's regular files with the layer's own names are counted or
// removed, through that same handle; links are not followed. Best effort:
// the log is a debugging aid, and anything unexpected leaves the folder as
// it is.
void RemoveOldLogFiles(const fileops::Dir& dir, const std::string& own_name, int own_fd) {
  struct stat own {};
  if (::fstat(own_fd, &own) != 0) return;
  auto dir_file = dir.Reopen(O_RDONLY);
  if (!dir_file) return;
  // The folder listed is the one that holds our file.
  if (!fileops::NameLeadsTo(dir_file->fd(), own_name, own)) return;
  auto listing = fileops::ListDir(dir_file->fd(), dir.Path());
  if (!listing) return;
  std::vector<std::string> names;
  for (const fileops::DirEntry& e : *listing) {
    if (!IsLogFileName(e.name)) continue;
    if (!fileops::OldHttpLog(dir_file->fd(), e.name, IsLogFileName).holds()) continue;
    if (fileops::NameLeadsTo(dir_file->fd(), e.name, own)) continue;
    names.push_back(e.name);
  }
  // The stamp makes the name order the age order; our own file is one of the
  // kept ones whatever its name.
  std::sort(names.begin(), names.end(), std::greater<>());
  const size_t others_kept = kKeptLogFiles - 1;
  for (size_t i = others_kept; i < names.size(); ++i) {
    // Asked again just before: only a regular file of this user goes.
    if (!fileops::OldHttpLog(dir_file->fd(), names[i], IsLogFileName).holds()) continue;
    (void)::unlinkat(dir_file->fd(), names[i].c_str(), 0);
  }
}

}  // namespace

void LazyFileLogger::Warnf(std::string_view message) { Write("[WARN] ", message); }
void LazyFileLogger::Errorf(std::string_view message) { Write("[ERROR] ", message); }

std::string LazyFileLogger::Path() {
  std::lock_guard lock(mu_);
  return path_;
}

bool LazyFileLogger::EnsureInitialized() {
  if (init_done_) return !init_failed_;
  init_done_ = true;
  init_failed_ = true;
  auto home = fileops::DefaultFS().UserHomeDir();
  if (!home || home->empty()) return false;
  // The folder by handle from the tool home down, no link followed; what
  // stands at the log's name is written only when it is a regular file of
  // this user's with one link (anything else leaves the run without a log).
  auto dir = fileops::OpenToolHomeFolder(*home, "logs", /*create=*/true);
  if (!dir) return false;
  std::string name =
      fmt::format("{}_{}.log", kHTTPLogPrefix, base::Time::Now().Strftime("%Y%m%d_%H%M%S"));
  // The log names servers and paths the user talks to: private to the user.
  auto f = fileops::OpenOwnAppendFile(*dir, name, 0600);
  if (!f) return false;
  file_ = std::move(*f);
  path_ = dir->dir.PathOf(name);
  init_failed_ = false;
  RemoveOldLogFiles(dir->dir, name, file_.fd());
  return true;
}

void LazyFileLogger::Write(std::string_view tag, std::string_view message) {
  std::lock_guard lock(mu_);
  if (!EnsureInitialized()) return;
  std::string line =
      fmt::format("{} {}{}\n", base::Time::Now().Strftime("%Y/%m/%d %H:%M:%S"), tag, message);
  // The request log is a debugging aid: a failed line fails no request.
  (void)base::WriteAll(file_.fd(), line);
}

LazyFileLogger* GetProcessLogger() {
  std::lock_guard lock(ProcessMu());
  if (!ProcessLogger()) ProcessLogger() = new LazyFileLogger;
  return ProcessLogger();
}

void ResetProcessLoggerForTesting() {
  std::lock_guard lock(ProcessMu());
  // The old logger may still be held by clients: it stays alive (and reachable).
  static auto* retired = new std::vector<LazyFileLogger*>;
  if (ProcessLogger()) retired->push_back(ProcessLogger());
  ProcessLogger() = new LazyFileLogger;
}

}  // namespace orvo::client::http
