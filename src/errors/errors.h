// Error values: immutable, shared, chained through Unwrap(). Errors never
// cross a module boundary as exceptions; a null Err means success.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace orvo::errors {

class Error;

// A shared error, null on success. A class rather than an alias so that a
// dropped error warns at the call: every caller handles the outcome or says
// in a (void) cast why it does not matter.
class [[nodiscard]] Err : public std::shared_ptr<const Error> {
 public:
  using Base = std::shared_ptr<const Error>;
  using Base::Base;
  Err() = default;
  Err(Base p) noexcept : Base(std::move(p)) {}
};

class Error {
 public:
  virtual ~Error() = default;
  virtual std::string Message() const = 0;
  // The cause this error wraps, or null when the chain ends here.
  virtual Err Unwrap() const { return nullptr; }
  // A second cause beside Unwrap() (texts of the form "...: %w: %w"); the
  // lookups below search both branches, Unwrap() first.
  virtual Err UnwrapSecond() const { return nullptr; }
};

// A plain message without a cause.
class SimpleError : public Error {
 public:
  explicit SimpleError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// "<message>: <cause>", unwrapping to the cause (the %w of the texts).
class WrappedError : public Error {
 public:
  WrappedError(std::string message, Err cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override;
  Err Unwrap() const override { return cause_; }
  const std::string& Prefix() const { return message_; }

 private:
  std::string message_;
  Err cause_;
};

// A message written in full by the caller that still keeps its cause in the
// chain (a text where %w stands elsewhere than at the end).
class FormattedError : public Error {
 public:
  FormattedError(std::string message, Err cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string message_;
  Err cause_;
};

// A complete message that keeps two causes: Unwrap() gives the first,
// UnwrapSecond() the second (a sentinel beside the underlying failure).
class DoubleCauseError : public Error {
 public:
  DoubleCauseError(std::string message, Err first, Err second)
      : message_(std::move(message)), first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override { return message_; }
  Err Unwrap() const override { return first_; }
  Err UnwrapSecond() const override { return second_; }

 private:
  std::string message_;
  Err first_;
  Err second_;
};

// A fixed text that stays where the program keeps its constants. Sentinel
// errors (compared by identity, see Is) are made of it: one defined at
// namespace scope costs the start no copy of its text, which is read only
// when the error is shown.
class StaticError final : public Error {
 public:
  explicit StaticError(const char* message) : message_(message) {}
  std::string Message() const override { return message_; }

 private:
  const char* message_;
};

// A value or the error that kept it from being made; [[nodiscard]] like Err.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Err> {
 public:
  using Base = std::expected<T, Err>;
  using Base::Base;
  Result(const Base& e) : Base(e) {}
  Result(Base&& e) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(e)) {}
};

inline std::unexpected<Err> Fail(Err e) { return std::unexpected<Err>(std::move(e)); }

Err New(std::string message);
// A sentinel error; `message` must outlive the program (a string literal).
Err Sentinel(const char* message);
// Wrap(cause, "failed to x") prints "failed to x: <cause>"; a null cause
// yields null so callers can wrap unconditionally.
Err Wrap(Err cause, std::string message);
// A complete message that keeps `cause` as its Unwrap().
Err WithCause(std::string message, Err cause);
// A complete message that keeps both causes (see DoubleCauseError).
Err WithCauses(std::string message, Err first, Err second);

// The message of an error, or "<nil>" for null, as %v prints it.
std::string Text(const Err& err);

// Walks the chain (err, err.Unwrap(), ..., then the second causes) for the
// first link of type T.
template <class T>
const T* As(const Err& err) {
  for (Err cur = err; cur; cur = cur->Unwrap()) {
    if (auto* p = dynamic_cast<const T*>(cur.get())) return p;
    if (Err second = cur->UnwrapSecond()) {
      if (const T* p = As<T>(second)) return p;
    }
  }
  return nullptr;
}

// Identity comparison along the chain.
bool Is(const Err& err, const Err& target);

// ---- typed errors ----

class FileOperationError : public Error {
 public:
  FileOperationError(std::string operation, std::string path, Err err)
      : operation(std::move(operation)), path(std::move(path)), err(std::move(err)) {}
  std::string Message() const override;
  Err Unwrap() const override { return err; }
  const std::string operation, path;
  const Err err;
};

class LockError : public Error {
 public:
  LockError(std::string path, std::string operation, std::string reason, Err err)
      : path(std::move(path)),
        operation(std::move(operation)),
        reason(std::move(reason)),
        err(std::move(err)) {}
  std::string Message() const override;
  Err Unwrap() const override { return err; }
  const std::string path, operation, reason;
  const Err err;
};

class PermissionError : public Error {
 public:
  PermissionError(std::string path, std::string operation, Err err)
      : path(std::move(path)), operation(std::move(operation)), err(std::move(err)) {}
  std::string Message() const override;
  Err Unwrap() const override { return err; }
  const std::string path, operation;
  const Err err;
};

class NotFoundError : public Error {
 public:
  NotFoundError(std::string resource, std::string path, Err err)
      : resource(std::move(resource)), path(std::move(path)), err(std::move(err)) {}
  std::string Message() const override;
  Err Unwrap() const override { return err; }
  const std::string resource, path;
  const Err err;
};

class TimeoutError : public Error {
 public:
  TimeoutError(std::string operation, std::string duration, Err err)
      : operation(std::move(operation)), duration(std::move(duration)), err(std::move(err)) {}
  std::string Message() const override;
  Err Unwrap() const override { return err; }
  const std::string operation, duration;
  const Err err;
};

class ValidationError : public Error {
 public:
  ValidationError(std::string field, std::string value, std::string reason)
      : field(std::move(field)), value(std::move(value)), reason(std::move(reason)) {}
  std::string Message() const override;
  const std::string field, value, reason;
};

class ConfigurationError : public Error {
 public:
  ConfigurationError(std::string component, std::string issue, Err err)
      : component(std::move(component)), issue(std::move(issue)), err(std::move(err)) {}
  std::string Message() const override;
  Err Unwrap() const override { return err; }
  const std::string component, issue;
  const Err err;
};

Err NewFileOperationError(std::string operation, std::string path, Err err);
Err NewLockError(std::string path, std::string operation, std::string reason, Err err);
Err NewPermissionError(std::string path, std::string operation, Err err);
Err NewNotFoundError(std::string resource, std::string path, Err err);
Err NewTimeoutError(std::string operation, std::string duration, Err err);
Err NewValidationError(std::string field, std::string value, std::string reason);
Err NewConfigurationError(std::string component, std::string issue, Err err);

// ---- the exit-code carrier ----

// Errors that carry a process exit code.
class CommandError {
 public:
  virtual ~CommandError() = default;
  virtual int64_t ErrorCode() const = 0;
};

class CommandErrorData : public Error, public CommandError {
 public:
  explicit CommandErrorData(int64_t code) : code_(code) {}
  std::string Message() const override { return ""; }
  int64_t ErrorCode() const override { return code_; }

 private:
  int64_t code_;
};

Err NewCommandError(int64_t code);

// The first link of the chain that carries an exit code, or null.
const CommandError* FindCommandError(const Err& err);

// ---- operating-system errors ----

// An errno value with its system text ("no such file or directory").
class SystemError : public Error {
 public:
  explicit SystemError(int code);
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
};

Err FromErrno(int code);
// True when the chain holds a SystemError with the given errno.
bool IsErrno(const Err& err, int code);
bool IsNotExist(const Err& err);
bool IsExist(const Err& err);
bool IsPermission(const Err& err);

// ---- fixed values ----
extern const Err ErrLockAlreadyHeld;
extern const Err ErrNoVersionConfigured;

}  // namespace orvo::errors

namespace orvo {
using errors::Err;
using errors::Result;
}  // namespace orvo
