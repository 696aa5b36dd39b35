/*
 * Serves the telemetry configuration's JSON Schema from text compiled into the library, so reading
 * it needs no file on disk. The lookup is an exact comparison with one path, and the caller gets
 * its own copy of the text.
 */
#include "telemetryclient/common/schema.h"

#include <fmt/format.h>

#include <cerrno>

namespace telemetryclient::common {
namespace {

// The JSON Schema of config.json. Only optIn is required; other keys are
// allowed and ignored.
constexpr std::string_view kConfigSchema = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "TelemetryConfig",
  "type": "object",
  "properties": {
    "optIn": { "type": "boolean" },
    "customerType": {
      "type": "string",
      "enum": ["SDK_DEVELOPER", "2P", "QA", "3P", "AUTOMATED", "INTERNAL"]
    },
    "endpointLevel": { "type": "string", "enum": ["GAMMA", "PROD"] },
    "tavrinInstallationPath": { "type": "string" },
    "directedId": { "type": "string" }
  },
  "required": ["optIn"]
}
)";

}  // namespace

orvo::Result<std::string> SchemaFS::ReadFile(std::string_view name) {
  if (name == kConfigSchemaPath) return std::string(kConfigSchema);
  // The ENOENT cause marks this as a not-exist failure, so a caller need not match on the message.
  return orvo::errors::Fail(orvo::errors::WithCause(
      fmt::format("open {}: file does not exist", name), orvo::errors::FromErrno(ENOENT)));
}

}  // namespace telemetryclient::common
