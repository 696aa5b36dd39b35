/*
 * Collects the fields of a metric record through chained setters and turns them into a
 * TelemetryRecord. The setters check nothing; the three named Build methods only choose the flags
 * for Build, which runs Validate first and copies the fields into a record if no rule is broken.
 * Building leaves the builder unchanged, so it can be used again, and each record gets its own
 * timestamp from Now.
 */
#include "telemetryclient/recordbuilder/record_builder.h"

#include <vector>

#include "base/json.h"
#include "base/strfmt.h"

namespace telemetryclient::recordbuilder {

std::function<orvo::base::Time()> Now = [] { return orvo::base::Time::Now(); };

namespace {

// The two limits are compared differently: a name must stay below 1024 bytes, so 1023 is the
// longest, while a payload of exactly 65000 bytes still passes.
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxPayloadJsonBytes = 65000;

}  // namespace

// Like the other setters, returns the builder itself for chaining. When the chain starts from a
// temporary, copy the result before the full expression ends.
TelemetryRecordBuilder& TelemetryRecordBuilder::WithOperationName(std::string name) {
  operation_name_ = std::move(name);
  return *this;
}
TelemetryRecordBuilder& TelemetryRecordBuilder::WithSubOperationName(std::string name) {
  sub_operation_name_ = std::move(name);
  return *this;
}
TelemetryRecordBuilder& TelemetryRecordBuilder::WithMetricType(MetricType type) {
  metric_type_ = type;
  return *this;
}
TelemetryRecordBuilder& TelemetryRecordBuilder::WithMetricValue(double value) {
  metric_value_ = value;
  return *this;
}
TelemetryRecordBuilder& TelemetryRecordBuilder::WithScope(CustomerType scope) {
  scope_audience_ = std::move(scope);
  return *this;
}
TelemetryRecordBuilder& TelemetryRecordBuilder::WithMetricAdditionalPayload(
    std::optional<StringMap> payload) {
  metric_additional_payload_ = std::move(payload);
  return *this;
}

orvo::Err TelemetryRecordBuilder::Validate(bool is_operational, bool is_behavioral) const {
  std::vector<std::string> problems;
  if (operation_name_.empty()) {
    problems.emplace_back("operationName is required and cannot be empty");
  } else if (operation_name_.size() >= kMaxNameBytes) {
    problems.emplace_back("operationName must be less than 1024 characters");
  }
  if (sub_operation_name_.size() >= kMaxNameBytes) {
    problems.emplace_back("subOperationName must be less than 1024 characters");
  }
  // An absent or empty map skips the check. Otherwise the encoded text is measured, so braces,
  // quotes and escapes count towards the limit as well as keys and values.
  if (metric_additional_payload_ && !metric_additional_payload_->empty()) {
    orvo::base::Json obj = orvo::base::Json::object();
    for (const auto& [k, v] : *metric_additional_payload_) obj[k] = v;
    auto text = orvo::base::EncodeJson(obj, orvo::base::JsonStyle::kCompact);
    if (!text) {
      problems.emplace_back("failed to marshal metricAdditionalPayload to JSON");
    } else if (text->size() > kMaxPayloadJsonBytes) {
      problems.emplace_back(
          "the JSON string of metricAdditionalPayload cannot exceed 65000 characters");
    }
  }
  if (is_operational && !metric_value_) {
    problems.emplace_back("metricValue is required for operational metrics");
  }
  if (is_operational && metric_type_ == MetricType::kEvent) {
    problems.emplace_back("Event metric type is not allowed for operational metrics");
  }
  // Only events may lack a value here. With both flags set, a count without a value breaks this
  // rule and the operational one, and both messages are reported.
  if (is_behavioral && metric_type_ != MetricType::kEvent && !metric_value_) {
    problems.emplace_back("metricValue is required for behavioral metrics with numeric types");
  }
  if (problems.empty()) return nullptr;
  return orvo::errors::New("validation errors: " + orvo::base::Join(problems, "; "));
}

orvo::Result<TelemetryRecord> TelemetryRecordBuilder::Build(bool is_operational,
                                                            bool is_behavioral) const {
  if (orvo::Err e = Validate(is_operational, is_behavioral)) return orvo::errors::Fail(e);
  TelemetryRecord record;
  auto& p = record.base_payload;
  p.metric_type = metric_type_;
  p.operation_name = operation_name_;
  p.scope_audience = scope_audience_;
  p.metric_value = metric_value_;
  p.sub_operation_name = sub_operation_name_;
  p.metric_additional_payload = metric_additional_payload_;
  p.creation_timestamp = Now();
  record.is_operational = is_operational;
  record.is_behavioral = is_behavioral;
  return record;
}

orvo::Result<TelemetryRecord> TelemetryRecordBuilder::BuildOperational() const {
  return Build(true, false);
}
orvo::Result<TelemetryRecord> TelemetryRecordBuilder::BuildBehavioral() const {
  return Build(false, true);
}
orvo::Result<TelemetryRecord> TelemetryRecordBuilder::BuildBehavioralAndOperational() const {
  return Build(true, true);
}

}  // namespace telemetryclient::recordbuilder
