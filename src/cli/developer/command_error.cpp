/*
 * Makes the errors of the devmode commands and turns them into what is shown, logged and counted.
 * NewDevmodeError pairs an exit code and a user message with a cause. ShownFailureOf later finds
 * that error in a chain and drops the cause, and RenderError formats the message. The login and
 * logout helpers at the end send the metric and the JSON-mode log entry.
 */
#include "cli/developer/command_error.h"

#include <fmt/format.h>

#include "logging/logger.h"
#include "logging/outside.h"
#include "logging/result_value.h"

namespace orvo::cli::developer {

std::string DevmodeError::Message() const {
  if (cause_) return message_ + ": " + cause_->Message();
  return message_;
}

Err NewDevmodeError(int code, std::string message, Err cause) {
  return std::make_shared<DevmodeError>(code, std::move(message), std::move(cause));
}

bool JsonFlag(framework::Command& cmd) { return cmd.GetBool("json").value_or(false); }

std::string MetricLabel(const std::string& message) {
  // Without a separator find gives npos and substr keeps the whole text. "Login failed: timeout.
  // Retry" becomes "Login failed".
  std::string label = message.substr(0, message.find(':'));
  return label.substr(0, label.find('.'));
}

ShownFailure ShownFailureOf(const Err& err) {
  if (const auto* ce = errors::As<DevmodeError>(err)) return {ce->Code(), ce->UserMessage()};
  return {1, errors::Text(err)};
}

// The message may hold outside text: a service's reply or its error
// description.
std::string RenderError(const models::BaseResponse& r) {
  return fmt::format("Error: {}", logging::OutsideLines{r.error_message});
}

// The payload is taken by value, so the added keys stay out of the caller's map.
void EmitAuthResult(telemetry::StringMap payload, bool success, const std::string& label) {
  payload["status"] = success ? "success" : "failure";
  if (!success) payload["error"] = label;
  telemetry::GetClient()->EmitMetric("command_result", telemetry::MetricType::kCount,
                                     success ? 1 : 0, {&payload});
}

void LogAuthFailure(framework::Command& cmd, int code, const std::string& message) {
  if (!JsonFlag(cmd)) return;
  logging::Error("Command failed",
                 {logging::String("error", message), logging::Int("exit_code", code)});
}

// A text always encodes; a failed write is kept by the result writer.
void PrintLine(const std::string& line) { (void)logging::OutputResult(line); }

}  // namespace orvo::cli::developer
