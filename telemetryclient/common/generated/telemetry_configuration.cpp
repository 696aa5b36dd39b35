#include "telemetryclient/common/generated/telemetry_configuration.h"

#include "base/json.h"

namespace telemetryclient::common::generated {

using orvo::base::Json;
using orvo::base::OJson;

OJson TelemetryConfiguration::ToJson() const {
  OJson j = OJson::object();
  if (customer_type) j["customerType"] = *customer_type;
  if (directed_id) j["directedId"] = *directed_id;
  if (endpoint_level) j["endpointLevel"] = *endpoint_level;
  if (tavrin_installation_path) j["tavrinInstallationPath"] = *tavrin_installation_path;
  j["optIn"] = opt_in;
  return j;
}

orvo::Result<std::string> TelemetryConfiguration::Marshal() const {
  return orvo::base::EncodeJson(ToJson(), orvo::base::JsonStyle::kCompact);
}

orvo::Result<TelemetryConfiguration> TelemetryConfiguration::FromJson(const Json& j) {
  if (orvo::Err e = orvo::base::ExpectObject(j, "telemetry configuration")) {
    return orvo::errors::Fail(e);
  }
  orvo::base::JsonReader r(j, "telemetry configuration");
  TelemetryConfiguration c;
  // An absent key stays absent rather than becoming an empty text.
  auto read_opt = [&r](std::string_view key, std::optional<std::string>& out) {
    if (r.Find(key) == nullptr) return;
    std::string v;
    r.Read(key, v);
    out = v;
  };
  read_opt("customerType", c.customer_type);
  read_opt("directedId", c.directed_id);
  read_opt("endpointLevel", c.endpoint_level);
  read_opt("tavrinInstallationPath", c.tavrin_installation_path);
  r.Read("optIn", c.opt_in);
  if (r.Error()) return orvo::errors::Fail(r.Error());
  return c;
}

}  // namespace telemetryclient::common::generated
