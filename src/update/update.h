// The update manager: background update checks of the updatable components
// (the tool itself and the telemetry service), one detached task per
// component, and the parallel update that the `update` command runs; plus
// the update registry and the `update` command's action.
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

#include "base/json_fwd.h"
#include "cli/framework/command.h"
#include "client/registry.h"
#include "components/registry.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "models/base_response.h"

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

// ---- the `update` command ----

// The `update` command's result record.
struct ComponentUpdateResult {
  std::string name;     // "Name", always written
  std::string version;  // omitted when empty
  std::string error;    // omitted when empty

  base::OJson ToJson() const;
};

struct UpdateComponentsResponse : models::BaseResponse {
  std::vector<ComponentUpdateResult> updated_components;  // omitted when empty
  std::vector<ComponentUpdateResult> failed_components;   // omitted when empty
  std::string message;                                    // omitted when empty

  base::OJson ToJson() const;
};

struct UpdateDeps {
  std::shared_ptr<config::ConfigManagerInterface> config_manager;
  client::BackendManagerInterface* backend_manager = nullptr;
  UpdateManager* update_manager = nullptr;
};

// A new configuration manager, the process-wide backend registry and the
// process's update manager.
UpdateDeps DefaultUpdateDeps();

// Builds the configured backend's client ("failed to create remote client:
// %w"), updates every component and prints the result.
Err ExecUpdateCommand(UpdateDeps& deps);
// Prints the result (human or JSON mode); returns the exit-code carrier
// with code 1 when anything failed.
Err HandleComponentUpdatesOutput(const std::vector<ComponentSuccess>& updated,
                                 const std::vector<ComponentError>& failed);

// The `update` command's action: ExecUpdateCommand with DefaultUpdateDeps.
Err RunUpdateCommand(cli::framework::Command& cmd, const cli::framework::Args& args);

}  // namespace orvo::update
