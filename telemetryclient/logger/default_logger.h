// The library's fall-back Logger: every line goes to the standard line
// logger with "[DEBUG] ", "[INFO] ", "[WARN] " or "[ERROR] " in front.
#pragma once

#include <memory>
#include <string_view>

#include "telemetryclient/common/logger.h"

namespace telemetryclient::logger {

class DefaultLogger : public common::Logger {
 public:
  void Debug(std::string_view message) override;
  void Error(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warn(std::string_view message) override;
};

inline common::LoggerPtr NewDefaultLogger() { return std::make_shared<DefaultLogger>(); }

}  // namespace telemetryclient::logger
