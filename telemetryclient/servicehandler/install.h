// The global telemetry directory ("orvo/telemetry" under the user's home)
// and the installation, version check and replacement of the service
// executable in it.
#pragma once

#include <string>

#include "errors/errors.h"
#include "telemetryclient/common/logger.h"

namespace telemetryclient::servicehandler {

// "<home>/orvo/telemetry"; fails without a home directory with
// "Unable to determine the telemetry base path, failed to get user home
// directory: <cause>".
orvo::Result<std::string> GetGlobalTelemetryDirectory();

// Makes sure the directory exists and holds config.json (written with the
// defaults only when absent).
orvo::Err CreateDefaultTelemetryConfig();

// Numeric comparison of dotted versions: -1, 0 or 1 (missing or
// non-numeric parts count as 0).
int CompareTelemetryVersions(const std::string& left, const std::string& right);

// True when the installed executable is missing or older than `latest`.
orvo::Result<bool> ShouldUpdateTelemetryService(const std::string& latest_telemetry_version);

// Installs `source` as the service executable of the global telemetry
// directory: stops a running service, keeps the old executable as a dated
// backup and replaces it atomically. `logger` may be null.
orvo::Err InstallTelemetry(const std::string& latest_telemetry_binary_source, bool force_overwrite,
                           const common::LoggerPtr& logger);

}  // namespace telemetryclient::servicehandler
