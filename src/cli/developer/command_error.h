// The error of a devmode command: the exit code, the message shown to the
// user and the cause (not shown).
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"
#include "framework/command.h"
#include "telemetry/telemetry.h"

namespace orvo::cli::developer {

class DevmodeError : public errors::Error, public errors::CommandError {
 public:
  DevmodeError(int code, std::string message, Err cause)
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}
  // The message, with ": <cause>" when there is a cause.
  std::string Message() const override;
  Err Unwrap() const override { return cause_; }
  int64_t ErrorCode() const override { return code_; }
  int Code() const { return code_; }
  const std::string& UserMessage() const { return message_; }

 private:
  int code_;
  std::string message_;
  Err cause_;
};

Err NewDevmodeError(int code, std::string message, Err cause = nullptr);

// Whether the command runs in JSON mode, read from its --json option (human
// mode when it cannot be read).
bool JsonFlag(framework::Command& cmd);

// The metric label of a failure message: the text up to its first ":", of
// that the part up to its first ".".
std::string MetricLabel(const std::string& message);

// Prints one line of a human-mode page through the result writer. A line
// that cannot be written is not an error of the command: its result comes
// after.
void PrintLine(const std::string& line);

// Ends a failed enable-device or list-vendors: the code and message of a
// DevmodeError in the chain (else 1 and the error's text) shown as
// "Error: <message>" or as a BaseResponse, then the process exits with the
// code.
[[noreturn]] void ExitWithCommandError(const Err& err);

// The "command_result" metric of a login or logout: `payload` (the command
// and what else it names) with "status" and, on failure, "error" = `label`.
void EmitAuthResult(telemetry::StringMap payload, bool success, const std::string& label);

// Ends a failed login or logout: with --json the failure logged and
// {"status": "error", "errorCode", "errorMessage"} as the result, else
// "Error: <message>"; then the process exits with `code`.
[[noreturn]] void ExitWithAuthError(framework::Command& cmd, int code, const std::string& message);

}  // namespace orvo::cli::developer
