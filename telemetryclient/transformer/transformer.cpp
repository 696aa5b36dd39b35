/*
 * Copies an in-memory telemetry record into the protobuf message that is sent. The payload is
 * built first and nested in the outer record, which adds the two flags; component name, version
 * and instance id come from the arguments.
 */
#include "telemetryclient/transformer/transformer.h"

namespace telemetryclient::transformer {
namespace {

// Whole seconds since 1970, fractions dropped (towards the earlier second).
int64_t UnixSeconds(const orvo::base::Time& t) { return t.Unix(); }

}  // namespace

generated::Basepayload TransformBasePayload(const common::TelemetryRecord& record,
                                            const std::string& component_name,
                                            const std::string& component_version,
                                            const std::string& instance_id) {
  const auto& p = record.base_payload;
  generated::Basepayload out;
  out.set_componentname(component_name);
  out.set_componentversion(component_version);
  out.set_creationtimestamp(UnixSeconds(p.creation_timestamp));
  // Converts by number, so both enumerations must keep equal values; kLatency, for one, goes out
  // as 1.
  out.set_metrictype(static_cast<generated::MetricType>(static_cast<int32_t>(p.metric_type)));
  // A record without a value gives the same message as one whose value is 0.
  out.set_metricvalue(p.metric_value.value_or(0));
  out.set_operationname(p.operation_name);
  out.set_suboperationname(p.sub_operation_name);
  // An absent payload leaves the map empty. Present entries are copied, so later changes to the
  // record do not reach the message.
  if (p.metric_additional_payload) {
    auto& props = *out.mutable_additionalproperties();
    for (const auto& [k, v] : *p.metric_additional_payload) props[k] = v;
  }
  out.set_instanceid(instance_id);
  return out;
}

generated::TelemetryRecord TransformTelemetryRecord(const common::TelemetryRecord& record,
                                                    const std::string& component_name,
                                                    const std::string& component_version,
                                                    const std::string& instance_id) {
  generated::TelemetryRecord out;
  *out.mutable_basepayload() =
      TransformBasePayload(record, component_name, component_version, instance_id);
  // The flags are copied independently; nothing here requires exactly one to be set.
  out.set_isoperational(record.is_operational);
  out.set_isbehavioral(record.is_behavioral);
  return out;
}

}  // namespace telemetryclient::transformer
