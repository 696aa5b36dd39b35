// The metrics bridge for tests: records every metric instead of sending it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "telemetry/telemetry.h"

namespace orvo::test_support {

struct Metric {
  std::string operation;
  telemetry::MetricType type;
  double value;
  telemetry::StringMap payload;  // the first payload map (empty when none)
};

// Safe for concurrent use. Install it with telemetry::ScopedClientOverride.
class RecordingBridge : public telemetry::TelemetryClientBridge {
 public:
  RecordingBridge() = default;
  explicit RecordingBridge(Result<bool> opt_in) : opt_in_(std::move(opt_in)) {}

  void EmitMetric(const std::string& operation, telemetry::MetricType type, double value,
                  const std::vector<const telemetry::StringMap*>& payload) override;
  Result<bool> GetOptIn() override;

  std::vector<Metric> Metrics();
  std::vector<Metric> Named(const std::string& operation);

 private:
  std::mutex mu_;
  Result<bool> opt_in_ = true;
  std::vector<Metric> metrics_;
};

}  // namespace orvo::test_support
