// How a command fails, in every group: it prints its failure once, as its
// result, and returns the exit-code carrier, whose empty message Execute
// prints nothing more for. What a group adds around it (a failure metric, a
// log record) it does itself, before or after.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logging/result_value.h"
#include "models/base_response.h"

namespace orvo::logging {

// The human form of a failure unless the command has a layout of its own:
// "Error: <message>".
std::string ErrorText(std::string_view message);

// Prints the failure through the result writer (standard output or the
// --output-fd descriptor, never standard error) and returns the carrier with
// `code`. JSON mode: the command's record `Response` with only "status"
// "error", "errorCode" (written also when 0) and "errorMessage"; human mode:
// the text `render` makes of that record.
template <class Response = models::BaseResponse, class Render>
Err FailCommand(int64_t code, std::string_view message, Render&& render) {
  // The failure is the outcome; a failed write is kept by the result writer.
  (void)OutputRecord(models::ErrorRecord<Response>(code, std::string(message)), render);
  return errors::NewCommandError(code);
}

// The same, shown as "Error: <message>" in human mode.
template <class Response = models::BaseResponse>
Err FailCommand(int64_t code, std::string_view message) {
  return FailCommand<Response>(code, message,
                               [](const Response& r) { return ErrorText(r.error_message); });
}

// The same with the error's text as the message.
template <class Response = models::BaseResponse>
Err FailCommand(int64_t code, const Err& err) {
  return FailCommand<Response>(code, errors::Text(err));
}

// Ends the process at once with the code of the carrier FailCommand
// returned, where a failure cannot return to Execute (the root pre-run,
// whose result some groups ignore) or must not (a devmode command releases
// nothing it holds on its way out).
[[noreturn]] void ExitFailed(const Err& carrier);

}  // namespace orvo::logging
