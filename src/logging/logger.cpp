/*
 * Formats log records as human lines or JSON and writes them to a descriptor, while command
 * results go through the result writer instead. A Logger drops records below its handler's
 * threshold, stamps the others with the current time and hands them to the handler, which formats
 * and writes them. Adding attributes or a group copies the handler; the copies share one mutex, so
 * their lines do not mix. The free functions use one process-wide logger: until one is set, log
 * calls do nothing, but results are still written as human text.
 */
#include "logging/logger.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <type_traits>

#include "base/io.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "logging/output.h"
#include "logging/result_value.h"
#include "logging/stdlog.h"

namespace orvo::logging {
namespace {

// The mutex guards only the pointer. Callers take a copy of it and log without holding this lock.
struct GlobalState {
  std::mutex mu;
  std::shared_ptr<LoggerI> logger;
};

// Never destroyed: background threads may still log while the process ends.
GlobalState& Global() {
  static auto* state = new GlobalState;
  return *state;
}

std::string LevelText(const char* base, int diff) {
  if (diff == 0) return base;
  // The sign is written for positive numbers too: a diff of 2 on "INFO" gives "INFO+2", and -1 on
  // "DEBUG" gives "DEBUG-1".
  return fmt::format("{}{:+d}", base, diff);
}

bool DebugRequested(bool is_verbose) {
  const char* debug = std::getenv("DEBUG");
  // An empty DEBUG variable counts as unset; any other value, "0" included, turns debugging on.
  return is_verbose || (debug && *debug);
}

}  // namespace

// A level between two named ones takes the lower name plus its distance from it. Levels below
// debug also use "DEBUG", with a negative distance.
std::string LevelName(Level level) {
  if (level < kLevelInfo) return LevelText("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return LevelText("INFO", level - kLevelInfo);
  if (level < kLevelError) return LevelText("WARN", level - kLevelWarn);
  return LevelText("ERROR", level - kLevelError);
}

Attr String(std::string key, std::string_view value) {
  // The attribute gets its own string, so it does not depend on the memory behind the view.
  return Attr(std::move(key), std::string(value));
}
Attr Int(std::string key, int64_t value) { return Attr(std::move(key), value); }
Attr Bool(std::string key, bool value) { return Attr(std::move(key), value); }
Attr Float64(std::string key, double value) { return Attr(std::move(key), value); }
Attr Strings(std::string key, std::vector<std::string> value) {
  return Attr(std::move(key), std::move(value));
}
Attr ErrorAttr(std::string key, const Err& err) { return Attr(std::move(key), errors::Text(err)); }
// The JSON is copied once into a shared constant object: later changes to the caller's value do
// not show, and copying the attribute copies only a pointer.
Attr Any(std::string key, const base::OJson& value) {
  return Attr(std::move(key), std::make_shared<const base::OJson>(value));
}

// ---- handler ----

TavrinLogHandler::TavrinLogHandler(HandlerOptions options, std::shared_ptr<std::mutex> mu, int fd,
                                   OutputMode mode)
    : options_(options), mu_(std::move(mu)), fd_(fd), mode_(std::move(mode)) {}

bool TavrinLogHandler::Enabled(Level level) const { return level >= options_.level; }

// Human mode shows the message with a prefix chosen by level; the attributes and the time appear
// only in JSON mode.
Result<std::string> TavrinLogHandler::Format(const Record& record) const {
  if (mode_ != kModeJSON) {
    switch (record.level) {
      case kLevelInfo:
        return record.message + "\n";
      case kLevelWarn:
        return fmt::format("Warning: {}\n", record.message);
      case kLevelError:
        return fmt::format("Error: {}\n", record.message);
      case kLevelDebug:
        return fmt::format("Debug: {}\n", record.message);
      default:
        // The cases above match exact levels, so one in between ends here, for example as
        // "[INFO+2] message".
        return fmt::format("[{}] {}\n", LevelName(record.level), record.message);
    }
  }
  std::string operation;
  std::map<std::string, base::OJson> context;  // byte order
  auto apply = [&](const Attr& a) {
    // The group is put in front while formatting, so it also covers attributes that were added
    // before the group was set.
    std::string key = group_.empty() ? a.key : group_ + "." + a.key;
    // Compared after the group prefix is added, and only for strings. A match becomes a field of
    // its own instead of part of the context.
    if (key == kOperationTypeKey && std::holds_alternative<std::string>(a.value)) {
      operation = std::get<std::string>(a.value);
    } else {
      context[key] = std::visit(
          [](const auto& v) -> base::OJson {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>,
                                         std::shared_ptr<const base::OJson>>) {
              // A JSON attribute is held by pointer and must be unwrapped; a null pointer gives a
              // default value rather than a crash.
              return v ? *v : base::OJson();
            } else {
              return base::OJson(v);
            }
          },
          a.value);
    }
  };
  // The handler's attributes go first, so one on the record with the same key replaces them.
  for (const auto& a : attrs_) apply(a);
  for (const auto& a : record.attrs) apply(a);

  base::OJson entry = base::OJson::object();
  entry["level"] = base::ToLower(LevelName(record.level));
  entry["message"] = record.message;
  entry["timestamp"] = record.time.UTC().FormatSeconds();
  if (!operation.empty()) entry["operation_type"] = operation;
  if (!context.empty()) {
    base::OJson ctx = base::OJson::object();
    for (auto& [k, v] : context) ctx[k] = std::move(v);
    entry["context"] = std::move(ctx);
  }
  auto encoded = base::EncodeJson(entry, base::JsonStyle::kCompact);
  if (!encoded) return errors::Fail(encoded.error());
  return *encoded + "\n";
}

// Formatting happens before the lock is taken, so threads wait for each other only during the
// write. A record that cannot be encoded writes nothing.
Err TavrinLogHandler::Handle(const Record& record) const {
  auto line = Format(record);
  if (!line) return line.error();
  std::lock_guard<std::mutex> lock(*mu_);
  return base::WriteAll(fd_, *line);
}

// Works on a copy, so loggers that hold this handler keep their own attributes. New ones go at the
// end and win over earlier ones with the same key.
std::shared_ptr<const TavrinLogHandler> TavrinLogHandler::WithAttrs(const Attrs& attrs) const {
  auto copy = std::make_shared<TavrinLogHandler>(*this);
  copy->attrs_.insert(copy->attrs_.end(), attrs.begin(), attrs.end());
  return copy;
}

std::shared_ptr<const TavrinLogHandler> TavrinLogHandler::WithGroup(std::string_view name) const {
  auto copy = std::make_shared<TavrinLogHandler>(*this);
  // Groups nest with dots: "a" and then "b" turn the key "k" into "a.b.k".
  copy->group_ = group_.empty() ? std::string(name) : group_ + "." + std::string(name);
  return copy;
}

std::shared_ptr<const TavrinLogHandler> NewTavrinLogHandler(Level threshold, OutputMode mode,
                                                            int fd) {
  // Each call makes a new mutex, shared only by handlers derived from this one.
  return std::make_shared<TavrinLogHandler>(HandlerOptions{threshold},
                                            std::make_shared<std::mutex>(), fd, std::move(mode));
}

// ---- logger ----

void Logger::Log(Level level, std::string_view message, Attrs attrs) const {
  // Tested first, so a filtered message costs neither a clock reading nor a copy of the text.
  if (!handler_->Enabled(level)) return;
  Record record{base::Time::Now(), level, std::string(message), std::move(attrs)};
  // Logging never fails a command: write and encoding errors end here.
  (void)handler_->Handle(record);
}

void Logger::Debug(std::string_view message, Attrs attrs) const {
  Log(kLevelDebug, message, std::move(attrs));
}
void Logger::Info(std::string_view message, Attrs attrs) const {
  Log(kLevelInfo, message, std::move(attrs));
}
void Logger::Warn(std::string_view message, Attrs attrs) const {
  Log(kLevelWarn, message, std::move(attrs));
}
void Logger::Error(std::string_view message, Attrs attrs) const {
  Log(kLevelError, message, std::move(attrs));
}

bool Logger::Enabled(Level level) const { return handler_->Enabled(level); }

Err Logger::LogAndReturn(Err err) const {
  Error(errors::Text(err));
  return err;
}

// Logged at info level, so human mode shows the text without the "Error: " prefix. The returned
// error is a new one made from the code alone.
Err Logger::LogCommandError(Err err, int64_t code) const {
  Info(errors::Text(err));
  return errors::NewCommandError(code);
}

Err Logger::OutputResult(const ResultValue& value) const {
  if (mode_ == kModeJSON) {
    // One write for a result up to kResultPieceSize; a larger one goes out
    // in pieces of that size as it is encoded, never held whole.
    static_assert(base::kJsonPieceSize == kResultPieceSize);
    Err e = value.JsonPieces([](std::string_view piece) { return WriteResult(piece); });
    if (e) return errors::Wrap(e, "failed to marshal result");
    return nullptr;
  }
  WriteResult(value.HumanText() + "\n");
  return nullptr;
}

std::shared_ptr<LoggerI> Logger::WithContext(Attrs attrs) const {
  // The new logger keeps the output mode, and this one is left unchanged.
  return New(handler_->WithAttrs(attrs), mode_);
}

std::shared_ptr<LoggerI> Logger::WithOperation(const OperationType& op) const {
  return New(handler_->WithAttrs({Attr(kOperationTypeKey, op)}), mode_);
}

std::shared_ptr<Logger> New(std::shared_ptr<const TavrinLogHandler> handler, OutputMode mode) {
  return std::make_shared<Logger>(std::move(handler), std::move(mode));
}

// ---- process-wide state ----

void Initialize(bool json_mode, bool is_verbose) {
  bool debug = DebugRequested(is_verbose);
  Level threshold = debug ? kLevelDebug : kLevelInfo;
  OutputMode mode = json_mode ? kModeJSON : kModeHuman;
  // The mode is passed twice: the handler uses it to lay out log lines, the logger to lay out
  // results. Log lines go to standard error, descriptor 2.
  SetGlobalLogger(New(NewTavrinLogHandler(threshold, mode, 2), mode));
  SetStandardLogFD(debug ? 2 : -1);
}

void InitializeDefaults() { Initialize(false, false); }

// Returns a shared pointer copied under the lock, so a logger still in use stays alive when
// another thread replaces it.
std::shared_ptr<LoggerI> GlobalLogger() {
  auto& g = Global();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.logger;
}

void SetGlobalLogger(std::shared_ptr<LoggerI> logger) {
  auto& g = Global();
  std::lock_guard<std::mutex> lock(g.mu);
  g.logger = std::move(logger);
}

void Info(std::string_view message, Attrs attrs) {
  if (auto l = GlobalLogger()) l->Info(message, std::move(attrs));
}
void Debug(std::string_view message, Attrs attrs) {
  if (auto l = GlobalLogger()) l->Debug(message, std::move(attrs));
}
void Warn(std::string_view message, Attrs attrs) {
  if (auto l = GlobalLogger()) l->Warn(message, std::move(attrs));
}
void Error(std::string_view message, Attrs attrs) {
  if (auto l = GlobalLogger()) l->Error(message, std::move(attrs));
}

// Gives null when no logger is set, so the result must be checked before use.
std::shared_ptr<LoggerI> WithOperation(const OperationType& op) {
  if (auto l = GlobalLogger()) return l->WithOperation(op);
  return nullptr;
}

bool IsJSONMode() {
  auto l = GlobalLogger();
  // No logger counts as human mode, which matches the fallback in OutputResult.
  return l && l->GetOutputMode() == kModeJSON;
}

Err OutputResult(const ResultValue& value) {
  if (auto l = GlobalLogger()) return l->OutputResult(value);
  WriteResult(value.HumanText() + "\n");
  return nullptr;
}

}  // namespace orvo::logging
