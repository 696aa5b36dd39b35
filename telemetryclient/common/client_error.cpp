/*
 * Joins a message with its cause's text each time it is asked, and creates such errors as shared
 * pointers.
 */
#include "telemetryclient/common/client_error.h"

namespace telemetryclient::common {

std::string TelemetryClientError::Message() const {
  if (!err_) return message_;
  return message_ + ": " + err_->Message();
}

Err NewTelemetryClientError(std::string message, Err cause) {
  return std::make_shared<TelemetryClientError>(std::move(message), std::move(cause));
}

}  // namespace telemetryclient::common
