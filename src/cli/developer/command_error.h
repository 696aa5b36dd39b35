// The error of a devmode command: the exit code, the message shown to the
// user and the cause (not shown).
#pragma once

#include <cstdint>
#include <string>

#include "errors/errors.h"
#include "framework/command.h"
#include "logging/failure.h"
#include "models/base_response.h"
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

// The code and message a failed enable-device or list-vendors shows: a
// DevmodeError's in the chain (its cause is not shown), else 1 and the
// error's text.
struct ShownFailure {
  int code = 1;
  std::string message;
};
ShownFailure ShownFailureOf(const Err& err);

// The human text of a devmode failure: "Error: <message>", the message with
// its control characters escaped (it can carry a service's reply). A devmode
// failure is shown as every command's is, through logging::FailCommand with
// this text, and then ends the process where it happened
// (logging::ExitFailed): the handler releases nothing it holds on its way
// out, and the root post-run does not run.
std::string RenderError(const models::BaseResponse& r);

// The "command_result" metric of a login or logout: `payload` (the command
// and what else it names) with "status" and, on failure, "error" = `label`.
void EmitAuthResult(telemetry::StringMap payload, bool success, const std::string& label);

// A failed login or logout run with --json logs the failure at Error
// before it is shown.
void LogAuthFailure(framework::Command& cmd, int code, const std::string& message);

}  // namespace orvo::cli::developer
