#include "logging/output.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/io.h"
#include "base/strfmt.h"
#include "logging/logger.h"

namespace orvo::logging {
namespace {

// -1: results go to standard output.
std::atomic<int> g_result_fd{-1};
// The first failed result write: its descriptor and errno (0: none yet).
std::atomic<int> g_failed_fd{-1};
std::atomic<int> g_failed_errno{0};

}  // namespace

Err InitializeOutputFD(int fd) {
  if (fd <= 0) return nullptr;
  // The descriptor is the caller's: it is only checked, never reopened or
  // closed, and keeps its close-on-exec state so a forwarded SDK inherits it.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Err cause = errors::Wrap(errors::FromErrno(errno), fmt::format("fstat output-fd-{}", fd));
    return errors::Wrap(cause, fmt::format("output file descriptor {} is not open", fd));
  }
  g_result_fd.store(fd);
  return nullptr;
}

int ResultFD() {
  int fd = g_result_fd.load();
  return fd > 0 ? fd : 1;
}

void ResetOutputFD() { g_result_fd.store(-1); }

bool WriteResult(std::string_view text) { return WriteResultTo(ResultFD(), text); }

bool WriteResultTo(int fd, std::string_view text) {
  Err e = base::WriteAll(fd, text);
  if (!e) return true;
  const auto* system = errors::As<errors::SystemError>(e);
  const int errnum = system && system->Code() != 0 ? system->Code() : EIO;
  int none = 0;
  if (g_failed_errno.compare_exchange_strong(none, errnum)) g_failed_fd.store(fd);
  return false;
}

bool ResultTextStream::Add(std::string_view piece) {
  if (failed_) return false;
  pending_ += piece;
  if (pending_.size() >= kResultPieceSize) {
    failed_ = !WriteResult(pending_);
    pending_.clear();
  }
  return !failed_;
}

void ResultTextStream::End() {
  if (failed_) return;
  pending_ += '\n';
  failed_ = !WriteResult(pending_);
  pending_.clear();
}

std::optional<ResultWriteFailure> FirstResultWriteFailure() {
  int errnum = g_failed_errno.load();
  if (errnum == 0) return std::nullopt;
  return ResultWriteFailure{g_failed_fd.load(), errnum};
}

std::string ResultWriteFailureMessage(const ResultWriteFailure& failure) {
  std::string where = failure.fd == 1 ? std::string("standard output")
                                      : fmt::format("output file descriptor {}", failure.fd);
  return fmt::format("failed to write the result to {}: {}", where,
                     errors::Text(errors::FromErrno(failure.errnum)));
}

int HumanFD() { return IsJSONMode() ? 2 : 1; }

namespace {

// In JSON mode outside text reaches these lines unescaped (it is marked for
// a JSON record, see outside.h), yet they are text on standard error: their
// control characters are escaped here, line feeds and tabs kept.
std::string AsText(std::string_view text) {
  return IsJSONMode() ? base::EscapeControlMultiline(text) : std::string(text);
}
std::string AsLine(std::string_view text) { return AsText(text) + '\n'; }

}  // namespace

// Human-only lines are never a result: one that cannot be written fails no
// command (results go through WriteResult, which keeps the failure).
void HumanLine(std::string_view text) { (void)base::WriteAll(HumanFD(), AsLine(text)); }

void HumanWrite(std::string_view text) { (void)base::WriteAll(HumanFD(), AsText(text)); }

// What the child wrote reaches the caller as the child's, as far as it can:
// its command's outcome does not hang on who reads it.
void PassOnChildOutput(int fd, std::string_view bytes) { (void)base::WriteAll(fd, bytes); }

// The same for the per-item failure lines: the command's status reports them.
void ErrorLine(std::string_view text) { (void)base::WriteAll(2, AsLine(text)); }

}  // namespace orvo::logging
