/*
 * Builds, prints and searches chains of shared error objects, where a null Err stands for success.
 * The factories allocate one link and move its texts and cause into it. The lookups loop along
 * Unwrap() and recurse into UnwrapSecond(), so a match counts at whatever depth it sits.
 * Operating-system failures join the same chains as links that hold an errno value, which lets
 * callers ask for a condition without comparing texts.
 */
#include "errors/errors.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace orvo::errors {

std::string WrappedError::Message() const {
  // Wrap() never makes a link with a null cause, but the public constructor can; such a link
  // prints "<nil>" at the end.
  return message_ + ": " + (cause_ ? cause_->Message() : std::string("<nil>"));
}

Err New(std::string message) { return std::make_shared<SimpleError>(std::move(message)); }

Err Sentinel(const char* message) { return std::make_shared<StaticError>(message); }

Err Wrap(Err cause, std::string message) {
  // Making a link here would turn a success into a non-null error.
  if (!cause) return nullptr;
  return std::make_shared<WrappedError>(std::move(message), std::move(cause));
}

// Unlike Wrap(), this gives an error even for a null cause; the chain then ends at this link.
Err WithCause(std::string message, Err cause) {
  return std::make_shared<FormattedError>(std::move(message), std::move(cause));
}

Err WithCauses(std::string message, Err first, Err second) {
  return std::make_shared<DoubleCauseError>(std::move(message), std::move(first),
                                            std::move(second));
}

std::string Text(const Err& err) { return err ? err->Message() : std::string("<nil>"); }

// Compares addresses, so two errors made from the same text do not match. A null err gives false,
// even against a null target, because the loop never runs.
bool Is(const Err& err, const Err& target) {
  for (Err cur = err; cur; cur = cur->Unwrap()) {
    if (cur.get() == target.get()) return true;
    if (Err second = cur->UnwrapSecond(); second && Is(second, target)) return true;
  }
  return false;
}

std::string FileOperationError::Message() const {
  return fmt::format("file operation '{}' failed for path '{}': {}", operation, path, Text(err));
}

std::string LockError::Message() const {
  // The parentheses appear only with a cause: reason "held" and cause "disk full" give "held (disk
  // full)", without a cause just "held".
  if (err)
    return fmt::format("lock {} failed for '{}': {} ({})", operation, path, reason, err->Message());
  return fmt::format("lock {} failed for '{}': {}", operation, path, reason);
}

std::string PermissionError::Message() const {
  return fmt::format("permission denied for {} on '{}': {}", operation, path, Text(err));
}

// The cause is left out of the text but can still be reached through Unwrap(), so IsNotExist() and
// the like see it.
std::string NotFoundError::Message() const {
  return fmt::format("{} not found: {}", resource, path);
}

std::string TimeoutError::Message() const {
  return fmt::format("timeout during {} after {}: {}", operation, duration, Text(err));
}

std::string ValidationError::Message() const {
  return fmt::format("validation failed for {}='{}': {}", field, value, reason);
}

std::string ConfigurationError::Message() const {
  if (err)
    return fmt::format("configuration error in {}: {} ({})", component, issue, err->Message());
  return fmt::format("configuration error in {}: {}", component, issue);
}

Err NewFileOperationError(std::string operation, std::string path, Err err) {
  return std::make_shared<FileOperationError>(std::move(operation), std::move(path),
                                              std::move(err));
}
// Here the path comes before the operation, while NewFileOperationError takes the operation first.
// The parameters are all strings, so the compiler does not notice a swap.
Err NewLockError(std::string path, std::string operation, std::string reason, Err err) {
  return std::make_shared<LockError>(std::move(path), std::move(operation), std::move(reason),
                                     std::move(err));
}
Err NewPermissionError(std::string path, std::string operation, Err err) {
  return std::make_shared<PermissionError>(std::move(path), std::move(operation), std::move(err));
}
Err NewNotFoundError(std::string resource, std::string path, Err err) {
  return std::make_shared<NotFoundError>(std::move(resource), std::move(path), std::move(err));
}
Err NewTimeoutError(std::string operation, std::string duration, Err err) {
  return std::make_shared<TimeoutError>(std::move(operation), std::move(duration), std::move(err));
}
Err NewValidationError(std::string field, std::string value, std::string reason) {
  return std::make_shared<ValidationError>(std::move(field), std::move(value), std::move(reason));
}
Err NewConfigurationError(std::string component, std::string issue, Err err) {
  return std::make_shared<ConfigurationError>(std::move(component), std::move(issue),
                                              std::move(err));
}

Err NewCommandError(int64_t code) { return std::make_shared<CommandErrorData>(code); }

// The result points into the chain and is valid only while some Err keeps that link alive.
// CommandError does not derive from Error, so the dynamic_cast crosses over to the other base of
// the object, as in CommandErrorData.
const CommandError* FindCommandError(const Err& err) {
  for (Err cur = err; cur; cur = cur->Unwrap()) {
    if (auto* p = dynamic_cast<const CommandError*>(cur.get())) return p;
    if (Err second = cur->UnwrapSecond()) {
      if (const CommandError* p = FindCommandError(second)) return p;
    }
  }
  return nullptr;
}

SystemError::SystemError(int code) : code_(code) {}

std::string SystemError::Message() const {
  // Lower-case system texts ("no such file or directory") read better inside
  // the chained messages.
  std::string s = std::strerror(code_);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Err FromErrno(int code) { return std::make_shared<SystemError>(code); }

bool IsErrno(const Err& err, int code) {
  for (Err cur = err; cur; cur = cur->Unwrap()) {
    // A SystemError with another code does not end the search; a deeper link may still match.
    if (auto* p = dynamic_cast<const SystemError*>(cur.get()); p && p->Code() == code) return true;
    if (Err second = cur->UnwrapSecond(); second && IsErrno(second, code)) return true;
  }
  return false;
}
bool IsNotExist(const Err& err) { return IsErrno(err, ENOENT); }
bool IsExist(const Err& err) { return IsErrno(err, EEXIST); }
// The system reports a refusal with either code, so both count.
bool IsPermission(const Err& err) { return IsErrno(err, EACCES) || IsErrno(err, EPERM); }

// Is() matches these by address, so each must stay one object for the whole program. They are
// built during static initialization; initializers in other source files may run earlier and would
// find them null.
const Err ErrLockAlreadyHeld = Sentinel("lock is already held");
const Err ErrNoVersionConfigured = Sentinel("no SDK version configured");

}  // namespace orvo::errors
