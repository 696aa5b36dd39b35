// Log records and the process-wide logger.
//
// Log records always go to standard error: in human mode the message alone
// (Warn as "Warning: %s", Error as "Error: %s", Debug as "Debug: %s"), in JSON
// mode one compact object per line with level, message, timestamp (UTC, whole
// seconds), operation_type and context. Every record is one write under the
// handler family's mutex, so records from several threads never interleave.
//
// Start-up calls InitializeDefaults() (human mode, Info, Debug when DEBUG is
// non-empty); each command's pre-run calls Initialize() with its --json and
// --verbose settings. Take loggers from GlobalLogger() after the pre-run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "errors/errors.h"

namespace orvo::logging {

class ResultValue;

// "human" or "json".
using OutputMode = std::string;
inline constexpr const char* kModeHuman = "human";
inline constexpr const char* kModeJSON = "json";

// An operation name, written as the attribute "operation_type".
using OperationType = std::string;
inline constexpr const char* kOperationTypeKey = "operation_type";

// Levels, ordered by number; other numbers are allowed.
using Level = int;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;
// "DEBUG", "INFO", "WARN", "ERROR"; others as the nearest standard level
// below plus the signed difference ("INFO+2", "DEBUG-1").
std::string LevelName(Level level);

// One key/value attribute; use the makers below. Any other JSON value is
// held behind a pointer so that this header needs no JSON library.
using AttrValue = std::variant<std::string, int64_t, bool, double, std::vector<std::string>,
                               std::shared_ptr<const base::OJson>>;
struct Attr {
  Attr(std::string k, AttrValue v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  AttrValue value;
};
Attr String(std::string key, std::string_view value);
Attr Int(std::string key, int64_t value);
Attr Bool(std::string key, bool value);
Attr Float64(std::string key, double value);
Attr Strings(std::string key, std::vector<std::string> value);
// Written as the error's text ("<nil>" for success).
Attr ErrorAttr(std::string key, const Err& err);
Attr Any(std::string key, const base::OJson& value);

using Attrs = std::vector<Attr>;

// One log record as the handler receives it.
struct Record {
  base::Time time;
  Level level = kLevelInfo;
  std::string message;
  Attrs attrs;
};

struct HandlerOptions {
  Level level = kLevelInfo;  // threshold
};

// The log-record handler. Handlers derived with WithAttrs/WithGroup share the
// first handler's mutex and writer.
class TavrinLogHandler {
 public:
  TavrinLogHandler(HandlerOptions options, std::shared_ptr<std::mutex> mu, int fd, OutputMode mode);

  bool Enabled(Level level) const;
  // Writes the record (one write, under the shared mutex); returns the
  // writer's or the encoder's error.
  Err Handle(const Record& record) const;
  std::shared_ptr<const TavrinLogHandler> WithAttrs(const Attrs& attrs) const;
  std::shared_ptr<const TavrinLogHandler> WithGroup(std::string_view name) const;

  // The bytes Handle writes for a record (the line with its newline).
  Result<std::string> Format(const Record& record) const;

  const OutputMode& Mode() const { return mode_; }

 private:
  HandlerOptions options_;
  std::shared_ptr<std::mutex> mu_;
  int fd_;
  OutputMode mode_;
  Attrs attrs_;
  std::string group_;
};

// A handler with its own new mutex, writing to `fd` (standard error in the tool).
std::shared_ptr<const TavrinLogHandler> NewTavrinLogHandler(Level threshold, OutputMode mode,
                                                            int fd = 2);

class LoggerI {
 public:
  virtual ~LoggerI() = default;
  virtual void Debug(std::string_view message, Attrs attrs = {}) const = 0;
  virtual bool Enabled(Level level) const = 0;
  virtual void Error(std::string_view message, Attrs attrs = {}) const = 0;
  virtual OutputMode GetOutputMode() const = 0;
  virtual void Info(std::string_view message, Attrs attrs = {}) const = 0;
  // Logs the error's text at Error level; returns it unchanged.
  virtual Err LogAndReturn(Err err) const = 0;
  // Logs the error's text at Info level (no prefix in human mode); returns a
  // CommandErrorData carrying `code`.
  virtual Err LogCommandError(Err err, int64_t code) const = 0;
  // Prints one result on the result writer (the --output-fd descriptor, else
  // standard output) as one write; "failed to marshal result: %w" when the
  // value cannot be encoded, and nothing is printed then. Write errors are
  // not reported.
  virtual Err OutputResult(const ResultValue& value) const = 0;
  virtual void Warn(std::string_view message, Attrs attrs = {}) const = 0;
  virtual std::shared_ptr<LoggerI> WithContext(Attrs attrs) const = 0;
  virtual std::shared_ptr<LoggerI> WithOperation(const OperationType& op) const = 0;
};

class Logger : public LoggerI {
 public:
  Logger(std::shared_ptr<const TavrinLogHandler> handler, OutputMode mode)
      : handler_(std::move(handler)), mode_(std::move(mode)) {}

  void Debug(std::string_view message, Attrs attrs = {}) const override;
  bool Enabled(Level level) const override;
  void Error(std::string_view message, Attrs attrs = {}) const override;
  OutputMode GetOutputMode() const override { return mode_; }
  void Info(std::string_view message, Attrs attrs = {}) const override;
  Err LogAndReturn(Err err) const override;
  Err LogCommandError(Err err, int64_t code) const override;
  Err OutputResult(const ResultValue& value) const override;
  void Warn(std::string_view message, Attrs attrs = {}) const override;
  std::shared_ptr<LoggerI> WithContext(Attrs attrs) const override;
  std::shared_ptr<LoggerI> WithOperation(const OperationType& op) const override;

  // Logs at any level (dropped below the threshold before anything is built).
  void Log(Level level, std::string_view message, Attrs attrs) const;

 private:
  std::shared_ptr<const TavrinLogHandler> handler_;
  OutputMode mode_;
};

std::shared_ptr<Logger> New(std::shared_ptr<const TavrinLogHandler> handler, OutputMode mode);

// ---- process-wide state ----

// Makes a new handler family (threshold Debug when is_verbose or DEBUG is
// non-empty, else Info; mode "json" when json_mode) on standard error and
// makes its Logger the GlobalLogger. Also points the standard line logger at
// standard error at Debug level and discards it otherwise.
void Initialize(bool json_mode, bool is_verbose);
// Start-up initialisation: Initialize(false, false).
void InitializeDefaults();

// The process-wide logger; null before any Initialize.
std::shared_ptr<LoggerI> GlobalLogger();
// Replaces the process-wide logger (tests, or null to remove it).
void SetGlobalLogger(std::shared_ptr<LoggerI> logger);

// Forwarders through GlobalLogger(); they do nothing without one.
void Info(std::string_view message, Attrs attrs = {});
void Debug(std::string_view message, Attrs attrs = {});
void Warn(std::string_view message, Attrs attrs = {});
void Error(std::string_view message, Attrs attrs = {});
// Null without a global logger.
std::shared_ptr<LoggerI> WithOperation(const OperationType& op);
// True when a global logger exists and its mode is "json".
bool IsJSONMode();
// Through the global logger; without one, the value's text form and a
// newline on the result writer.
Err OutputResult(const ResultValue& value);

}  // namespace orvo::logging
