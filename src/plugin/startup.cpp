#include "plugin/startup.h"

#include <cstdlib>

#include "config/env_registry.h"
#include "config/home.h"
#include "fileops/filesystem.h"
#include "telemetryclient/servicehandler/install.h"

namespace orvo::plugin {

ExecutionEnvironment SetupBaseEnvironment() {
  ExecutionEnvironment env;
  auto self = fileops::DefaultFS().Executable();
  if (self && !self->empty()) {
    if (::setenv(kSDKManagerPathVar, self->c_str(), 1) == 0)
      env.env_vars[kSDKManagerPathVar] = *self;
  }
  // Named whether or not the directory exists yet; without a home directory
  // there is no telemetry directory and the variable stays unset.
  auto telemetry = telemetryclient::servicehandler::GetGlobalTelemetryDirectory();
  if (telemetry && !telemetry->empty()) {
    if (::setenv(kTelemetryPathVar, telemetry->c_str(), 1) == 0) {
      env.env_vars[kTelemetryPathVar] = *telemetry;
    }
  }
  return env;
}

void SetupProfilesDirEnvironment() {
  std::string dir =
      config::DefaultRegistry().GetValue(kProfilesDirVar, config::EnvHints::kSkip).String();
  if (dir.empty()) dir = config::GetDefaultOvmDir();
  ::setenv(kProfilesDirVar, dir.c_str(), 1);
}

}  // namespace orvo::plugin
