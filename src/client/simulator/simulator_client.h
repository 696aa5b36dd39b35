// The "simulator" package source: imitates a repository server without any
// network or disk access. Every operation waits for fixed or configured times,
// writes log records and, for downloads, progress records (straight to
// ReportProgress), and returns canned data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"  // the client keeps its settings map
#include "client/registry.h"

namespace orvo::client::simulator {

inline constexpr int64_t kDefaultPhaseDelayMilliseconds = 10000;

class SimulatorClient : public RemoteClient {
 public:
  SimulatorClient(SettingsMap config, int64_t phase_delay_ms)
      : config_(std::move(config)), phase_delay_ms_(phase_delay_ms) {}

  bool TouchesNoDisk() const override { return true; }
  Err DownloadVersion(const Context& ctx, const std::string& version,
                      const fileops::Place& dest_file, const std::string& package_name,
                      const models::ProgressCallback& progress) override;
  Result<models::VersionMetadata> GetVersionMetadata(const Context& ctx, const std::string& version,
                                                     const std::string& package_name) override;
  Result<std::optional<models::VersionMetadata>> InstallVersion(
      const Context& ctx, const std::string& version, const fileops::InstallDir& install_dir,
      const std::string& package_name, const models::ProgressCallback& progress) override;
  Result<bool> IsVersionInstalled(const Context& ctx, const std::string& version,
                                  const fileops::Place& install_dir,
                                  const std::string& component_name) override;
  Result<models::ChannelListResponse> ListChannels(const Context& ctx) override;
  Result<models::VersionListResponse> ListRemoteVersions(const Context& ctx,
                                                         const models::ListVersionsRequest& request,
                                                         const std::string& package_name) override;
  Err Ping(const Context& ctx) override;
  Err UninstallVersion(const Context& ctx, const std::string& version,
                       const fileops::Place& install_dir,
                       const std::string& component_name) override;

  int64_t PhaseDelayMilliseconds() const { return phase_delay_ms_; }

 private:
  // `steps` steps over `delay_ms`: each checks the context first (its error
  // ends the loop), runs `step(i)` and sleeps delay / steps.
  Err Steps(const Context& ctx, int steps, int64_t delay_ms,
            const std::function<void(int)>& step) const;

  SettingsMap config_;
  int64_t phase_delay_ms_;
};

// The factory registered as "simulator": "phase_delay_milliseconds" is read
// only as a text holding a positive decimal integer; never fails.
Result<RemoteClientPtr> NewSimulatorClient(const SettingsMap& settings);

// The sleep of the simulated waits (tests replace it to run instantly).
using SleepFunc = std::function<void(std::chrono::nanoseconds)>;
class ScopedSleepForTesting {
 public:
  explicit ScopedSleepForTesting(SleepFunc fn);
  ~ScopedSleepForTesting();
  ScopedSleepForTesting(const ScopedSleepForTesting&) = delete;
  ScopedSleepForTesting& operator=(const ScopedSleepForTesting&) = delete;

 private:
  SleepFunc previous_;
};

}  // namespace orvo::client::simulator
