/*
 * Keeps metrics in the order they were emitted and returns copies, under one mutex, so a test can
 * read them while other threads still emit.
 */
#include "tests/support/recording_bridge.h"

namespace orvo::test_support {

void RecordingBridge::EmitMetric(const std::string& operation, telemetry::MetricType type,
                                 double value,
                                 const std::vector<const telemetry::StringMap*>& payload) {
  std::lock_guard lock(mu_);
  // The vector is tested for emptiness before its first element is read; a null first pointer also
  // gives an empty map.
  metrics_.push_back({operation, type, value,
                      payload.empty() || !payload[0] ? telemetry::StringMap{} : *payload[0]});
}

Result<bool> RecordingBridge::GetOptIn() {
  std::lock_guard lock(mu_);
  return opt_in_;
}

std::vector<Metric> RecordingBridge::Metrics() {
  std::lock_guard lock(mu_);
  return metrics_;
}

std::vector<Metric> RecordingBridge::Named(const std::string& operation) {
  std::lock_guard lock(mu_);
  std::vector<Metric> out;
  for (const auto& m : metrics_) {
    if (m.operation == operation) out.push_back(m);
  }
  return out;
}

}  // namespace orvo::test_support
