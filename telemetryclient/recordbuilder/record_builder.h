// The validating builder of the library's in-memory metric records.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/scoped_override.h"
#include "base/time.h"
#include "errors/errors.h"
#include "telemetryclient/common/types.h"

namespace telemetryclient::recordbuilder {

using common::CustomerType;
using common::MetricType;
using common::StringMap;
using common::TelemetryRecord;

// The current time; replaceable for tests (ScopedNow restores it).
extern std::function<orvo::base::Time()> Now;

class ScopedNow : public orvo::base::ScopedOverride<std::function<orvo::base::Time()>> {
 public:
  explicit ScopedNow(std::function<orvo::base::Time()> now) : ScopedOverride(Now, std::move(now)) {}
};

class TelemetryRecordBuilder {
 public:
  TelemetryRecordBuilder& WithOperationName(std::string name);
  TelemetryRecordBuilder& WithSubOperationName(std::string name);
  TelemetryRecordBuilder& WithMetricType(MetricType type);
  TelemetryRecordBuilder& WithMetricValue(double value);
  TelemetryRecordBuilder& WithScope(CustomerType scope);
  // Replaces the payload map; std::nullopt makes it absent.
  TelemetryRecordBuilder& WithMetricAdditionalPayload(std::optional<StringMap> payload);

  orvo::Result<TelemetryRecord> BuildOperational() const;
  orvo::Result<TelemetryRecord> BuildBehavioral() const;
  orvo::Result<TelemetryRecord> BuildBehavioralAndOperational() const;

  // All broken rules at once: "validation errors: a; b".
  orvo::Err Validate(bool is_operational, bool is_behavioral) const;
  orvo::Result<TelemetryRecord> Build(bool is_operational, bool is_behavioral) const;

 private:
  MetricType metric_type_ = MetricType::kCount;
  std::string operation_name_;
  std::optional<CustomerType> scope_audience_;
  std::optional<double> metric_value_;
  std::string sub_operation_name_;
  std::optional<StringMap> metric_additional_payload_ = StringMap{};
};

inline TelemetryRecordBuilder NewTelemetryRecordBuilder() { return TelemetryRecordBuilder{}; }

}  // namespace telemetryclient::recordbuilder
