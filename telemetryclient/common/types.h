// The library's in-memory metric records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/time.h"

namespace telemetryclient::common {

using StringMap = std::map<std::string, std::string>;

// Kind of a metric; the numbers are those of the wire enumeration.
enum class MetricType : int32_t {
  kCount = 0,
  kLatency = 1,
  kError = 2,
  kFault = 3,
  kEvent = 4,
  kValue = 5,
};

// An audience ("SDK_DEVELOPER", "2P", "QA", "3P", "AUTOMATED", "INTERNAL").
// A distinct type so that it can be told apart from a plain text among the
// untyped arguments of SimplePublish.
struct CustomerType {
  std::string value;
  bool operator==(const CustomerType&) const = default;
};

// Kind of a record file, also its file-name extension.
using FileType = std::string;
inline constexpr const char* kFileTypeMetric = "metric";
inline constexpr const char* kFileTypeLog = "log";

struct BasePayload {
  MetricType metric_type = MetricType::kCount;
  std::string operation_name;
  std::optional<CustomerType> scope_audience;
  std::optional<double> metric_value;
  std::string sub_operation_name;
  std::optional<StringMap> metric_additional_payload;
  orvo::base::Time creation_timestamp;
  // Not used by the conversion: the client's own values are written.
  std::string component_name;
  std::string component_version;
  std::string instance_id;
};

struct TelemetryRecord {
  BasePayload base_payload;
  bool is_operational = false;
  bool is_behavioral = false;
};

// Build modes of SimplePublishPayload::build_as.
inline constexpr const char* kBuildOperational = "operational";
inline constexpr const char* kBuildBehavioral = "behavioral";
inline constexpr const char* kBuildOperationalAndBehavioral = "operational_and_behavioral";

struct SimplePublishPayload {
  std::string operation;
  MetricType type = MetricType::kCount;
  double value = 0;
  std::string build_as;  // empty means operational_and_behavioral
  std::optional<CustomerType> scope;
  std::optional<StringMap> additional_payload;
  std::string sub_operation;
};

// One untyped argument of SimplePublish: a tagged value. std::monostate is
// an absent value.
using PublishArg = std::variant<std::monostate, std::string, MetricType, double, int64_t, bool,
                                CustomerType, StringMap, SimplePublishPayload>;

}  // namespace telemetryclient::common
