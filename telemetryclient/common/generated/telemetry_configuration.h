// The decoded telemetry configuration file config.json.
#pragma once

#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "errors/errors.h"

namespace telemetryclient::common::generated {

// Audience of a configuration: "SDK_DEVELOPER", "2P", "QA", "3P",
// "AUTOMATED" or "INTERNAL".
using CustomerType = std::string;
// "GAMMA" or "PROD"; read only by the telemetry service.
using EndpointLevel = std::string;

struct TelemetryConfiguration {
  std::optional<CustomerType> customer_type;            // "customerType"
  std::optional<std::string> directed_id;               // "directedId"
  std::optional<EndpointLevel> endpoint_level;          // "endpointLevel"
  std::optional<std::string> tavrin_installation_path;  // "tavrinInstallationPath"
  bool opt_in = false;                                  // "optIn"

  // Keys in field order; absent optional fields left out, optIn always.
  orvo::base::OJson ToJson() const;
  // Compact JSON of ToJson().
  orvo::Result<std::string> Marshal() const;
  static orvo::Result<TelemetryConfiguration> FromJson(const orvo::base::Json& j);
};

}  // namespace telemetryclient::common::generated
