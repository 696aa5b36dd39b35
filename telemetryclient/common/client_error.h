// The library's error record for the client's opt-in operations.
#pragma once

#include <memory>
#include <string>

#include "errors/errors.h"

namespace telemetryclient::common {

using orvo::errors::Err;

// "Message" alone without a cause, else "Message: <cause>"; unwraps to the
// cause.
class TelemetryClientError : public orvo::errors::Error {
 public:
  TelemetryClientError(std::string message, Err err)
      : message_(std::move(message)), err_(std::move(err)) {}
  std::string Message() const override;
  Err Unwrap() const override { return err_; }

 private:
  std::string message_;
  Err err_;
};

Err NewTelemetryClientError(std::string message, Err cause);

}  // namespace telemetryclient::common
