#include "logging/output.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/io.h"
#include "logging/logger.h"

namespace orvo::logging {
namespace {

// -1: results go to standard output.
std::atomic<int> g_result_fd{-1};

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

void WriteResult(std::string_view text) {
  // Write errors on the result writer are not reported.
  (void)base::WriteAll(ResultFD(), text);
}

int HumanFD() { return IsJSONMode() ? 2 : 1; }

void HumanLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)base::WriteAll(HumanFD(), line);
}

void HumanWrite(std::string_view text) { (void)base::WriteAll(HumanFD(), text); }

}  // namespace orvo::logging
