// The client's view of the telemetry service executable.
#pragma once

#include "errors/errors.h"

namespace telemetryclient::common {

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual void DisableLogging() = 0;
  // The user's opt-in as the service reports it; false on any error.
  virtual orvo::Result<bool> GetOptIn() = 0;
  virtual orvo::Err SetOptIn(bool opt_in) = 0;
  // Starts the service in the background unless it already runs.
  virtual void StartTelemetryService() = 0;
};

}  // namespace telemetryclient::common
