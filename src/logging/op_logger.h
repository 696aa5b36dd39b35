// The process-wide logger tagged with one operation ("install", "list",
// "config", ...), as every command and module that logs takes it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace orvo::logging {

// Every call does nothing when the process has no logger (a library used
// before start-up, a test without one).
class OpLogger {
 public:
  explicit OpLogger(const OperationType& operation);
  void Debug(std::string_view msg, Attrs attrs = {}) const;
  void Info(std::string_view msg, Attrs attrs = {}) const;
  void Warn(std::string_view msg, Attrs attrs = {}) const;
  void Error(std::string_view msg, Attrs attrs = {}) const;
  // Whether a record at `level` would be written (false without a logger),
  // so a costly message is built only when it is.
  bool Enabled(Level level) const;
  // Logs the error's text at Error level; returns it unchanged.
  Err LogAndReturn(Err err) const;

 private:
  std::shared_ptr<LoggerI> logger_;
};

}  // namespace orvo::logging
