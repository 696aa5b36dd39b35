// The update manager: background update checks of the updatable components
// (the tool itself and the telemetry service), one detached task per
// component, and the parallel update that the `update` command runs; plus
// the update registry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/registry.h"
#include "components/registry.h"
#include "errors/errors.h"

namespace orvo::update {

inline constexpr const char* kOrvoCliComponent = "orvo-cli";

// ---- the update registry ----

// Start-up wiring (main thread, after the component registry is filled):
// builds the process-wide registry with "orvo-cli" (OvmUpdate) and
// "telemetry" (a TelemetryUpdate of its own; the record copied from the
// component registry without a custom install). A second call does nothing.
void BuildUpdateRegistry();
// The registry (updateRegistry); empty before BuildUpdateRegistry.
const components::UpdateComponentMap& UpdateRegistry();

// ---- results ----

struct ComponentError {
  std::string name;  // the component's display name
  std::string error;
};

struct ComponentSuccess {
  std::string name;  // the component's display name
  std::string version;
};

struct CheckResults {
  std::vector<std::string> need_update;  // registry keys ("orvo-cli", "telemetry")
  std::vector<ComponentError> failed;
};

struct UpdateResults {
  std::vector<ComponentSuccess> updated;
  std::vector<ComponentError> failed;
};

// ---- the manager ----

// Starts the thread of one component's update; replaceable so that tests can
// see a thread that cannot be created (std::system_error).
using UpdateThreadStarter = std::function<std::thread(std::function<void()>)>;
class ScopedUpdateThreadStarterForTesting {
 public:
  explicit ScopedUpdateThreadStarterForTesting(UpdateThreadStarter starter);
  ~ScopedUpdateThreadStarterForTesting();
  ScopedUpdateThreadStarterForTesting(const ScopedUpdateThreadStarterForTesting&) = delete;
  ScopedUpdateThreadStarterForTesting& operator=(const ScopedUpdateThreadStarterForTesting&) =
      delete;

 private:
  UpdateThreadStarter previous_;
};

class UpdateManager {
 public:
  virtual ~UpdateManager() = default;
  // wait_ms 0 waits until every started check finished; any other value
  // waits at most that many milliseconds and returns what is known then.
  // Returns at once with empty lists when no check was started.
  virtual CheckResults HandleUpdateChecks(int64_t wait_ms) = 0;
  // Starts one detached check task per component, at most once per process.
  virtual void StartUpdateChecks(const client::RemoteClientPtr& client) = 0;
  // Runs the checks (waiting without limit), then updates every component
  // that needs it in parallel. Check failures come first in `failed`.
  virtual UpdateResults UpdateComponents(const client::RemoteClientPtr& client) = 0;
};

class RealUpdateManager : public UpdateManager {
 public:
  explicit RealUpdateManager(components::UpdateComponentMap components);

  CheckResults HandleUpdateChecks(int64_t wait_ms) override;
  void StartUpdateChecks(const client::RemoteClientPtr& client) override;
  UpdateResults UpdateComponents(const client::RemoteClientPtr& client) override;

 private:
  // Shared with the detached check tasks, which may outlive a wait (and, in
  // tests, the manager itself).
  struct CheckState {
    std::shared_mutex mu;  // guards the lists
    std::vector<std::string> need_update;
    std::vector<ComponentError> failed;
    std::mutex done_mu;  // guards running, with done_cv
    std::condition_variable done_cv;
    int running = 0;  // checks not yet finished (checkUpdateWg)
  };

  components::UpdateComponentMap components_;
  std::shared_ptr<CheckState> state_;
  std::once_flag start_once_;
  std::atomic<bool> started_{false};
};

// The process-wide manager over the update registry, made at the first call.
UpdateManager& GetInstance();

}  // namespace orvo::update
