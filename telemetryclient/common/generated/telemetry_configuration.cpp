/*
 * Converts the telemetry configuration to and from JSON with one constant table that pairs each
 * key with its member. ToJson and FromJson both use this table, and Marshal encodes what ToJson
 * returns, so a new entry takes effect in both directions.
 */
#include "telemetryclient/common/generated/telemetry_configuration.h"

#include "base/json.h"
#include "base/json_record.h"

namespace telemetryclient::common::generated {

using orvo::base::Json;
using orvo::base::OJson;

namespace {

// An absent key stays absent rather than becoming an empty text.
constexpr auto kTelemetryConfigurationJson =
    orvo::base::JsonRecord<TelemetryConfiguration>("telemetry configuration")
        .OmitEmpty("customerType", &TelemetryConfiguration::customer_type)
        .OmitEmpty("directedId", &TelemetryConfiguration::directed_id)
        .OmitEmpty("endpointLevel", &TelemetryConfiguration::endpoint_level)
        .OmitEmpty("tavrinInstallationPath", &TelemetryConfiguration::tavrin_installation_path)
        .Field("optIn", &TelemetryConfiguration::opt_in);

}  // namespace

OJson TelemetryConfiguration::ToJson() const { return kTelemetryConfigurationJson.Write(*this); }

// A default record gives {"optIn":false}, since the four optional keys are left out while unset.
orvo::Result<std::string> TelemetryConfiguration::Marshal() const {
  return orvo::base::EncodeJson(ToJson(), orvo::base::JsonStyle::kCompact);
}

orvo::Result<TelemetryConfiguration> TelemetryConfiguration::FromJson(const Json& j) {
  return kTelemetryConfigurationJson.Read(j);
}

}  // namespace telemetryclient::common::generated
