/*
 * Sends usage metrics, looks up the project's pinned version and runs handlers under the install
 * lock. Each metric call fetches the telemetry client and does nothing without one, so no command
 * depends on telemetry. The pin lookup turns its failures into an empty result, while a failed
 * lock becomes the command's error.
 */
#include "cli/sdk/handler_support.h"

#include "base/io.h"
#include "cli/sdk/responses.h"
#include "config/install_lock.h"
#include "config/requirements.h"
#include "telemetry/telemetry.h"
#include "version/version.h"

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

Err Hint(std::string_view text) {
  // The run fails with status 1 whether or not the hint shows.
  (void)base::WriteAll(1, text);
  return ExitWith(1);
}

std::optional<ProjectPinned> PinnedInProject(config::ConfigManagerInterface& cm) {
  auto pin = config::FindProjectPin();
  if (!pin || pin->version.empty()) return std::nullopt;
  auto cfg = cm.GetConfig();
  if (!cfg) return std::nullopt;
  auto qualified = version::NormalizeVersion(pin->version, cfg->default_channel);
  if (!qualified) return std::nullopt;
  return ProjectPinned{pin->path, pin->version, *qualified};
}

Err WithInstallTreeLock(config::ConfigManagerInterface& cm, const std::function<Err()>& run) {
  // The local keeps the lock until run() has returned; a temporary would release it before run()
  // starts.
  auto lock = config::LockInstallTreeForWriting(cm);
  if (!lock) {
    return logging::FailCommand(1, lock.error());
  }
  return run();
}

}  // namespace orvo::cli::sdk
