#include "logging/status.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "logging/logger.h"

namespace orvo::logging {
namespace {

// Set on the main thread in the sdk group's pre-run. Every reporter ever made
// stays alive in a never-destroyed list: background tasks may still be
// writing through one that a later call replaced.
std::atomic<StatusReporter*> g_reporter{nullptr};

StatusReporter* KeepReporter(std::unique_ptr<StatusReporter> reporter) {
  static auto* mu = new std::mutex;
  static auto* all = new std::vector<std::unique_ptr<StatusReporter>>;
  std::lock_guard<std::mutex> lock(*mu);
  all->push_back(std::move(reporter));
  return all->back().get();
}

// A closed descriptor number gets /dev/null, so that neither our writes nor a
// file the tool opens later end up receiving progress lines.
void ReserveIfClosed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return;
  if (null_fd == fd) {
    // The number itself was the lowest free one; make it like an inherited
    // descriptor.
    ::fcntl(fd, F_SETFD, 0);
    return;
  }
  ::dup2(null_fd, fd);
  ::close(null_fd);
}

}  // namespace

void StatusReporter::Write(const models::ProgressUpdate& update) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string line;
  if (auto encoded = update.CompactJson()) {
    line = std::move(*encoded);
  } else {
    // Built through the encoder so that any error text still yields valid JSON.
    base::OJson err_line = base::OJson::object();
    err_line["type"] = "error";
    err_line["message"] =
        fmt::format("Failed to marshal status update: {}", errors::Text(encoded.error()));
    err_line["timestamp"] = base::Time::NowUTC().FormatSeconds();
    auto fallback = base::EncodeJson(err_line, base::JsonStyle::kCompact);
    if (!fallback) return;
    line = std::move(*fallback);
  }
  line += '\n';
  // Progress records are advisory: a reader that went away fails no command.
  (void)base::WriteAll(fd_, line);
}

Err InitializeStatusFD(int fd) {
  if (fd < 0) return errors::New(fmt::format("invalid file descriptor: {}", fd));
  ReserveIfClosed(fd);
  g_reporter.store(KeepReporter(std::make_unique<StatusReporter>(fd)));
  return nullptr;
}

void ResetStatusFD() { g_reporter.store(nullptr); }

void ReportProgress(models::ProgressUpdate update) {
  if (update.type.empty()) update.type = models::kStatusTypeProgress;
  if (StatusReporter* reporter = g_reporter.load()) {
    reporter->Write(update);
    return;
  }
  if (!IsJSONMode()) return;
  if (update.timestamp.IsZero()) update.timestamp = base::Time::Now();
  auto encoded = update.CompactJson();
  if (!encoded) {
    Error(fmt::format("Failed to marshal progress update: {}", errors::Text(encoded.error())));
    return;
  }
  *encoded += '\n';
  // Progress records are advisory: a reader that went away fails no command.
  (void)base::WriteAll(2, *encoded);
}

}  // namespace orvo::logging
