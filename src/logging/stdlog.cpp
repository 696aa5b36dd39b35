/*
 * Writes time-stamped lines to a descriptor kept in an atomic, so it can be switched while other
 * threads log. It starts at -1, which drops messages before a time is formatted.
 */
#include "logging/stdlog.h"

#include <atomic>
#include <string>

#include "base/io.h"
#include "base/time.h"

namespace orvo::logging {
namespace {

std::atomic<int> g_stdlog_fd{-1};

}  // namespace

void StandardLog(std::string_view message) {
  int fd = g_stdlog_fd.load();
  if (fd < 0) return;
  std::string line = base::Time::Now().Strftime("%Y/%m/%d %H:%M:%S ");
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Logging never fails a command.
  (void)base::WriteAll(fd, line);
}

void SetStandardLogFD(int fd) { g_stdlog_fd.store(fd); }

int StandardLogFD() { return g_stdlog_fd.load(); }

}  // namespace orvo::logging
