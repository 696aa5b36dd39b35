#include "client/http/http_log.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <vector>

#include "base/io.h"
#include "base/paths.h"
#include "base/time.h"
#include "fileops/filesystem.h"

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

}  // namespace

void LazyFileLogger::Debugf(std::string_view message) { Write("[DEBUG] ", message); }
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
  std::string dir = base::JoinPath(*home, "orvo", "logs");
  if (fileops::MkdirAll(dir, 0755)) return false;
  std::string name =
      fmt::format("{}_{}.log", kHTTPLogPrefix, base::Time::Now().Strftime("%Y%m%d_%H%M%S"));
  std::string path = base::JoinPath(dir, name);
  // The log names servers and paths the user talks to: private to the user.
  auto f = fileops::File::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!f) return false;
  file_ = std::move(*f);
  path_ = path;
  init_failed_ = false;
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
