/*
 * Sends usage metrics and opt-in queries through one bridge shared by the whole process. The first
 * GetClient has BuildBridge ask the replaceable functions for a version and a builder; if a step
 * fails, the bridge is made without a client and skips its metrics. The bridge and its built flag
 * sit in one mutex-guarded State, which ResetDependencies and ScopedClientOverride also change.
 * The library's own messages come back through TelemetryLoggerAdaptor into the Debug log.
 */
#include "telemetry/telemetry.h"

#include <fmt/format.h>

#include <mutex>

#include "logging/logger.h"
#include "logging/stdlog.h"
#include "telemetryclient/common/std_log.h"
#include "version/version.h"

namespace orvo::telemetry {

namespace tc = telemetryclient;

namespace {

constexpr const char* kMetricsOperation = "metrics";

// Each With call returns this wrapper, not the library's builder, so a chain stays on the
// interface.
class RealTelemetryClientBuilder : public TelemetryClientBuilder {
 public:
  Result<std::shared_ptr<tc::client::TelemetryClient>> Build() override { return builder_.Build(); }
  TelemetryClientBuilder& WithComponentName(const std::string& name) override {
    builder_.WithComponentName(name);
    return *this;
  }
  TelemetryClientBuilder& WithComponentVersion(const std::string& version) override {
    builder_.WithComponentVersion(version);
    return *this;
  }
  TelemetryClientBuilder& WithLogger(tc::common::LoggerPtr logger) override {
    builder_.WithLogger(std::move(logger));
    return *this;
  }

 private:
  tc::client::TelemetryClientBuilder builder_ = tc::client::NewTelemetryClientBuilder();
};

std::string DefaultPrepend(const std::string& text) { return "Telemetry Client: " + text; }

// mu guards the other two fields. built alone decides whether global_client counts:
// ResetDependencies leaves the old pointer in place, and the next GetClient replaces it.
struct State {
  std::mutex mu;
  bool built = false;
  std::shared_ptr<TelemetryClientBridge> global_client;
};

// Never destroyed: the bridge may be used until the process ends.
State& GetState() {
  static auto* state = new State;
  return *state;
}

void MetricsDebug(const std::shared_ptr<logging::LoggerI>& log, const std::string& message) {
  if (log) log->Debug(message);
}

std::shared_ptr<TelemetryClientBridge> BuildBridge() {
  // The library's own line logger follows the tool's (discarded unless the
  // tool logs at Debug level).
  tc::common::SetStdLogWriter([](std::string_view m) { logging::StandardLog(m); });
  auto log = logging::WithOperation(kMetricsOperation);
  // Asked before the builder is made, so a version failure ends here with nothing built.
  auto version = GetCurrentCliVersion();
  if (!version) {
    MetricsDebug(log, fmt::format("Failed to get build configuration for the metrics client: {}",
                                  errors::Text(version.error())));
    return std::make_shared<RealClientBridge>(nullptr);
  }
  auto builder = NewTelemetryClientBuilder();
  if (!builder) return std::make_shared<RealClientBridge>(nullptr);
  builder->WithComponentName(kComponentName)
      .WithComponentVersion(*version)
      .WithLogger(std::make_shared<TelemetryLoggerAdaptor>());
  auto client = builder->Build();
  if (!client) {
    MetricsDebug(
        log, fmt::format("Failed to build the telemetry client: {}", errors::Text(client.error())));
    return std::make_shared<RealClientBridge>(nullptr);
  }
  return std::make_shared<RealClientBridge>(*client);
}

}  // namespace

// The bridge is built once, so replacing this function or the next one after that has no effect
// until ResetDependencies.
std::function<Result<std::string>()> GetCurrentCliVersion = version::GetVersionManagerVersion;
std::function<std::unique_ptr<TelemetryClientBuilder>()> NewTelemetryClientBuilder =
    NewRealTelemetryClientBuilder;
std::function<std::string(const std::string&)> PrependTelemetryInfo = DefaultPrepend;

std::unique_ptr<TelemetryClientBuilder> NewRealTelemetryClientBuilder() {
  return std::make_unique<RealTelemetryClientBuilder>();
}

std::shared_ptr<TelemetryClientBridge> GetClient() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  if (!s.built) {
    // Built with the mutex held, so threads arriving together get the same bridge. The replaceable
    // functions called from here must not call GetClient: std::mutex cannot be locked twice by one
    // thread.
    s.global_client = BuildBridge();
    // Set even when the bridge has no client: a failed build is not tried again.
    s.built = true;
  }
  return s.global_client;
}

void ResetDependencies() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.built = false;
  GetCurrentCliVersion = version::GetVersionManagerVersion;
  NewTelemetryClientBuilder = NewRealTelemetryClientBuilder;
}

ScopedClientOverride::ScopedClientOverride(std::shared_ptr<TelemetryClientBridge> bridge) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  // Done in the body because the lock must be held first. With built set to true, GetClient
  // returns the given bridge without building.
  saved_ = std::exchange(s.global_client, std::move(bridge));
  saved_built_ = std::exchange(s.built, true);
}

ScopedClientOverride::~ScopedClientOverride() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  // An override made before the first build leaves the state unbuilt again. Nested overrides must
  // end in reverse order, since each puts back what it found.
  s.global_client = std::move(saved_);
  s.built = saved_built_;
}

void RealClientBridge::EmitMetric(const std::string& operation, MetricType metric_type,
                                  double value, const std::vector<const StringMap*>& payload) {
  auto log = logging::WithOperation(kMetricsOperation);
  if (!telemetry_client_) {
    MetricsDebug(log, "Telemetry client is not initialized. Skipping metric emission.");
    return;
  }
  // A copy, so that the move below leaves the caller's map alone. For {nullptr, &second} it stays
  // empty: the second map is no fallback.
  StringMap additional;
  if (!payload.empty() && payload.front() != nullptr) additional = *payload.front();
  // The result is ignored: the library logs its own failures.
  (void)telemetry_client_->SimplePublish(
      operation, {metric_type, value, std::string(tc::common::kBuildOperational), std::monostate{},
                  std::move(additional), std::string()});
}

Result<bool> RealClientBridge::GetOptIn() {
  if (!telemetry_client_) {
    return errors::Fail(errors::New("telemetry client failed to initialize"));
  }
  auto opted_in = telemetry_client_->GetOptInStatus();
  if (!opted_in) {
    return errors::Fail(errors::New(fmt::format("error getting opt in status from telemetry: {}",
                                                errors::Text(opted_in.error()))));
  }
  return *opted_in;
}

namespace {
// Goes through the plain global logger, so these records carry no operation, unlike those of
// MetricsDebug.
void AdaptorWrite(std::string_view message) {
  logging::Debug(PrependTelemetryInfo(std::string(message)));
}
}  // namespace

void TelemetryLoggerAdaptor::Debug(std::string_view message) { AdaptorWrite(message); }
void TelemetryLoggerAdaptor::Error(std::string_view message) { AdaptorWrite(message); }
void TelemetryLoggerAdaptor::Info(std::string_view message) { AdaptorWrite(message); }
void TelemetryLoggerAdaptor::Warn(std::string_view message) { AdaptorWrite(message); }

}  // namespace orvo::telemetry
