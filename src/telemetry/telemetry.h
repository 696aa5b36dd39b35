// The one door through which commands record usage metrics and ask for the
// user's telemetry opt-in. A metric that cannot be recorded never changes a
// command's outcome: every failure ends as at most a Debug log line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "telemetryclient/client/client.h"
#include "telemetryclient/common/logger.h"
#include "telemetryclient/common/types.h"

namespace orvo::telemetry {

using MetricType = telemetryclient::common::MetricType;
using StringMap = telemetryclient::common::StringMap;

inline constexpr const char* kComponentName = "orvo_version_manager";

class TelemetryClientBridge {
 public:
  virtual ~TelemetryClientBridge() = default;
  // Publishes one operational metric. Only the first payload map is used (a
  // null entry is an absent map); the caller's map is never changed.
  // Reports nothing: failures are the library's Debug lines.
  virtual void EmitMetric(const std::string& operation, MetricType metric_type, double value,
                          const std::vector<const StringMap*>& payload = {}) = 0;
  // The opt-in as the telemetry service reports it; false with an error
  // when it cannot be learned.
  virtual Result<bool> GetOptIn() = 0;
};

// The implementation over the library's client; without a client it skips
// every metric.
class RealClientBridge : public TelemetryClientBridge {
 public:
  explicit RealClientBridge(std::shared_ptr<telemetryclient::client::TelemetryClient> client)
      : telemetry_client_(std::move(client)) {}
  void EmitMetric(const std::string& operation, MetricType metric_type, double value,
                  const std::vector<const StringMap*>& payload = {}) override;
  Result<bool> GetOptIn() override;
  const std::shared_ptr<telemetryclient::client::TelemetryClient>& Client() const {
    return telemetry_client_;
  }

 private:
  const std::shared_ptr<telemetryclient::client::TelemetryClient> telemetry_client_;
};

// How the bridge builds its library client (a seam over the library's
// builder).
class TelemetryClientBuilder {
 public:
  virtual ~TelemetryClientBuilder() = default;
  virtual Result<std::shared_ptr<telemetryclient::client::TelemetryClient>> Build() = 0;
  virtual TelemetryClientBuilder& WithComponentName(const std::string& name) = 0;
  virtual TelemetryClientBuilder& WithComponentVersion(const std::string& version) = 0;
  virtual TelemetryClientBuilder& WithLogger(telemetryclient::common::LoggerPtr logger) = 0;
};

// The library's messages as Debug records of the tool's logger, each
// beginning with "Telemetry Client: ", whatever their own level.
class TelemetryLoggerAdaptor : public telemetryclient::common::Logger {
 public:
  void Debug(std::string_view message) override;
  void Error(std::string_view message) override;
  void Info(std::string_view message) override;
  void Warn(std::string_view message) override;
};

// The process-wide bridge, built on the first call (for "orvo_version_manager"
// at the tool's own version); later calls return the same bridge, whether
// the build succeeded or not. Safe from several threads.
std::shared_ptr<TelemetryClientBridge> GetClient();

// Back to the unbuilt state with the production seams.
void ResetDependencies();

// Replaceable seams (production values restored by ResetDependencies).
extern std::function<Result<std::string>()> GetCurrentCliVersion;
extern std::function<std::unique_ptr<TelemetryClientBuilder>()> NewTelemetryClientBuilder;
extern std::function<std::string(const std::string&)> PrependTelemetryInfo;

// The production builder: the library's builder behind the seam.
std::unique_ptr<TelemetryClientBuilder> NewRealTelemetryClientBuilder();

// Makes GetClient return `bridge` for the lifetime of this object (tests of
// commands that emit metrics).
class ScopedClientOverride {
 public:
  explicit ScopedClientOverride(std::shared_ptr<TelemetryClientBridge> bridge);
  ~ScopedClientOverride();
  ScopedClientOverride(const ScopedClientOverride&) = delete;
  ScopedClientOverride& operator=(const ScopedClientOverride&) = delete;

 private:
  std::shared_ptr<TelemetryClientBridge> saved_;
  bool saved_built_;
};

}  // namespace orvo::telemetry
