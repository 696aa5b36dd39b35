// The HTTP log file of the package-interface client: one per process, created
// only when the HTTP layer writes its first line, in "orvo/logs" under the
// user's home directory (no fallback: without a home directory lines are
// dropped). Creating it removes the oldest log files of the directory
// beyond the newest kKeptLogFiles. The file is private to the user (mode
// 0600) and URLs in its lines are written without query strings, fragments
// or user information.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "fileops/file.h"

namespace orvo::client::http {

// The prefix of the log file name: "<prefix>_YYYYMMDD_HHMMSS.log".
inline constexpr const char* kHTTPLogPrefix = "tpx_http";
// When a process creates its log file, the oldest log files (by name) beyond
// this many, its own counted, are removed.
inline constexpr size_t kKeptLogFiles = 20;

class LazyFileLogger {
 public:
  // Each line: local "YYYY/MM/DD HH:MM:SS ", the level tag ("[WARN] " or
  // "[ERROR] "), the message and a newline, as one write.
  void Warnf(std::string_view message);
  void Errorf(std::string_view message);

  // The path of the open log file, or "" when none was created (yet).
  std::string Path();

 private:
  void Write(std::string_view tag, std::string_view message);
  // Creates the file at the first line; a failure drops every later line.
  bool EnsureInitialized();

  std::mutex mu_;
  bool init_done_ = false;
  bool init_failed_ = false;
  fileops::File file_;
  std::string path_;
};

// The one logger of the process, shared by every HTTPClient; created (without
// a file) at the first call and never destroyed.
LazyFileLogger* GetProcessLogger();

// Starts a fresh process logger (tests that change HOME).
void ResetProcessLoggerForTesting();

}  // namespace orvo::client::http
