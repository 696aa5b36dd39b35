#include "cli/sdk/handler_support.h"

#include "telemetry/telemetry.h"

namespace orvo::cli::sdk {

namespace {

void EmitCount(double value, const telemetry::StringMap& payload) {
  auto bridge = telemetry::GetClient();
  if (!bridge) return;
  bridge->EmitMetric("command_result", telemetry::MetricType::kCount, value, {&payload});
}

}  // namespace

void EmitCommandSuccess(const std::string& command) {
  EmitCount(1, {{"command", command}, {"status", "success"}});
}

void EmitCommandFailure(const std::string& command, const std::string& label) {
  if (label.empty()) return;
  EmitCount(0, {{"command", command}, {"status", "failure"}, {"error", label}});
}

void EmitLatency(const std::string& operation, double seconds) {
  auto bridge = telemetry::GetClient();
  if (!bridge) return;
  bridge->EmitMetric(operation, telemetry::MetricType::kLatency, seconds);
}

}  // namespace orvo::cli::sdk
