// The library's logging interface. Messages arrive fully formatted; an
// implementation must not format them again (a "%" in a message is kept).
#pragma once

#include <memory>
#include <string_view>

namespace telemetryclient::common {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
};

// May be null: an absent logger swallows every line.
using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace telemetryclient::common
