/*
 * Checks the registered components for updates on background threads and installs the updates that
 * were found. StartUpdateChecks launches one detached check per component; the checks write into a
 * shared CheckState, which HandleUpdateChecks waits on and copies. UpdateComponents runs both
 * steps without a time limit and then updates the components in parallel on threads that it joins.
 * In CheckState, `mu` guards the two result lists, while `done_mu` with `done_cv` guards the count
 * of running checks. Checks must be started before HandleUpdateChecks can return results.
 */
#include "update/update.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "client/common/progress_bar.h"
#include "components/orvo_cli/orvo_cli.h"
#include "components/telemetry_component/telemetry_update.h"
#include "fileops/context.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "models/progress.h"

namespace orvo::update {

namespace {

// Returns a reference so that the scoped override can swap the starter in place. The swap takes no
// lock, so it must not overlap with a running UpdateComponents. The detached checks create their
// threads directly and are not affected.
UpdateThreadStarter& StartUpdateThread() {
  static auto* starter =
      new UpdateThreadStarter([](std::function<void()> fn) { return std::thread(std::move(fn)); });
  return *starter;
}

}  // namespace

ScopedUpdateThreadStarterForTesting::ScopedUpdateThreadStarterForTesting(
    UpdateThreadStarter starter)
    : previous_(std::move(StartUpdateThread())) {
  StartUpdateThread() = std::move(starter);
}
// Puts back the starter found at construction, so nested overrides must end in reverse order.
ScopedUpdateThreadStarterForTesting::~ScopedUpdateThreadStarterForTesting() {
  StartUpdateThread() = std::move(previous_);
}
namespace {

// The text of a caught exception, the C++ form of a task's panic.
std::string PanicText(std::exception_ptr p) {
  try {
    // Rethrowing is the way to get at the exception's type. The pointer must not be null; the
    // callers pass std::current_exception() from inside a handler.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogPanic(const std::string& operation, const std::string& name, const std::string& what) {
  logging::Debug(fmt::format("Recovered from panic during {} for {}: {}", operation, name, what));
}

components::UpdateComponentMap MakeRegistry() {
  components::UpdateComponentMap registry;

  models::Component cli;
  cli.name = kOrvoCliComponent;
  cli.default_channel = "main";
  cli.package_name = components::orvo_cli::kOvmPackage;
  cli.config_omit = true;
  cli.public_display_name = "Orvo CLI";
  registry[kOrvoCliComponent] = components::UpdateComponent{
      .component = cli, .update = std::make_shared<components::orvo_cli::OvmUpdate>()};

  if (auto telemetry = components::GetComponent(components::kTelemetryComponent)) {
    // The update registry's entry never carries the custom install that
    // `sdk install` uses.
    telemetry->custom_install = nullptr;
    registry[std::string(components::kTelemetryComponent)] = components::UpdateComponent{
        .component = *telemetry,
        .update = components::telemetry_component::DefaultTelemetryUpdate()};
  }
  return registry;
}

}  // namespace

// Built on the first call, which the language makes thread-safe, and never destroyed, so the
// reference stays valid until the process ends.
const components::UpdateComponentMap& UpdateRegistry() {
  static const auto* registry = new components::UpdateComponentMap(MakeRegistry());
  return *registry;
}

// Only the building matters: the registry is read later through
// UpdateRegistry().
void BuildUpdateRegistry() { (void)UpdateRegistry(); }

// ---- RealUpdateManager ----

RealUpdateManager::RealUpdateManager(components::UpdateComponentMap components)
    : components_(std::move(components)), state_(std::make_shared<CheckState>()) {}

// The once-flag makes later calls do nothing, even with another client. An UpdateComponents that
// follows background checks therefore reuses their results instead of checking again.
void RealUpdateManager::StartUpdateChecks(const client::RemoteClientPtr& client) {
  std::call_once(start_once_, [&] {
    logging::Debug("Checking components for updates");
    {
      std::unique_lock lock(state_->mu);
      state_->need_update.clear();
      state_->failed.clear();
    }
    for (const auto& [key, entry] : components_) {
      {
        // Counted here and not inside the thread: a waiter could otherwise see 0 before a new
        // thread had begun to run.
        std::lock_guard lock(state_->done_mu);
        ++state_->running;
      }
      // Detached: nobody joins a check; a process that ends abandons it.
      auto task = [state = state_, key = key, entry = entry, client] {
        // The task owns copies of the entry and of the pointer to the state, so a check that
        // outlasts the manager still has valid data.
        const std::string& name = entry.component.public_display_name;
        // No update check decides whether the command's own requests go.
        fileops::OptionalLookupScope optional;
        // An exception that left the thread function would end the process, so whatever the check
        // throws becomes a failed entry. A component without an update implementation takes this
        // way too.
        try {
          logging::Debug("Initiating update check for " + name);
          if (!entry.update) throw std::runtime_error("component has no update implementation");
          auto has = entry.update->HasUpdate(client);
          if (!has) {
            const std::string message = errors::Text(has.error());
            logging::Debug(fmt::format("Unable to check for updates for {}: {}", name, message));
            std::unique_lock lock(state->mu);
            state->failed.push_back(ComponentError{.name = name, .error = message});
          } else if (*has) {
            logging::Debug("Update available for " + name);
            std::unique_lock lock(state->mu);
            // Stores the registry key, because UpdateComponents looks the component up by it; the
            // failed entries carry the display name instead.
            state->need_update.push_back(key);
          }
        } catch (...) {
          const std::string what = PanicText(std::current_exception());
          LogPanic("update check", name, what);
          std::unique_lock lock(state->mu);
          state->failed.push_back(ComponentError{.name = name, .error = "panic: " + what});
        }
        {
          // Comes after the result is stored, so a waiter that sees 0 running checks finds the
          // complete lists.
          std::lock_guard lock(state->done_mu);
          --state->running;
        }
        state->done_cv.notify_all();
      };
      try {
        std::thread(std::move(task)).detach();
      } catch (const std::system_error& e) {
        // No thread for this check: it counts as a failed check, never as
        // one still running.
        {
          std::unique_lock lock(state_->mu);
          state_->failed.push_back(
              ComponentError{.name = entry.component.public_display_name, .error = e.what()});
        }
        // No notification is needed: started_ is still false, so nobody can be waiting on the
        // count yet.
        std::lock_guard lock(state_->done_mu);
        --state_->running;
      }
    }
    // Set after the whole loop, since the count may drop to 0 between two launches. Until then
    // HandleUpdateChecks returns empty results without waiting.
    started_.store(true);
  });
}

// A wait_ms of 0 waits without limit. A positive value is an upper bound: with 100, checks that
// need longer go on in the background, and the results gathered so far are returned.
CheckResults RealUpdateManager::HandleUpdateChecks(int64_t wait_ms) {
  if (!started_.load()) return {};
  {
    std::unique_lock lock(state_->done_mu);
    auto done = [this] { return state_->running == 0; };
    if (wait_ms == 0) {
      state_->done_cv.wait(lock, done);
    } else if (!state_->done_cv.wait_for(lock, std::chrono::milliseconds(wait_ms), done)) {
      // Released before logging so that checks finishing meanwhile can lower the count.
      lock.unlock();
      logging::Debug(fmt::format("Timed out after {} ms waiting for the update checks", wait_ms));
    }
  }
  // The unfinished checks go on appending; hand out a copy.
  std::unique_lock lock(state_->mu);
  return CheckResults{.need_update = state_->need_update, .failed = state_->failed};
}

// Blocks until the checks and the updates have ended. Failed checks are carried into the results,
// and `updated` is filled in the order in which the updates finish, not in registry order.
UpdateResults RealUpdateManager::UpdateComponents(const client::RemoteClientPtr& client) {
  StartUpdateChecks(client);
  CheckResults checks = HandleUpdateChecks(0);
  UpdateResults results;
  results.failed = std::move(checks.failed);
  if (checks.need_update.empty()) return results;

  models::ProgressCallback progress =
      client::common::NewProgressBarCallback(std::make_shared<client::common::ProgressBarConfig>(
          client::common::DefaultProgressBarConfig()));
  const int total = static_cast<int>(checks.need_update.size());
  {
    models::ProgressUpdate start;
    start.message = fmt::format("Updating {} components...", total);
    progress(std::move(start));
  }

  std::mutex update_mu;  // results, the finished count and the progress records
  int finished = 0;
  std::vector<std::thread> tasks;
  for (const std::string& key : checks.need_update) {
    auto it = components_.find(key);
    // Keys reach need_update from entries of components_ that have an update implementation, so
    // this is a guard, not an expected path.
    if (it == components_.end() || !it->second.update) continue;
    // The entry is copied because `it` ends with the loop pass. The rest is captured by reference
    // to this call's locals, which is valid because the threads are joined before the return.
    auto task = [&, entry = it->second] {
      const std::string& name = entry.component.public_display_name;
      try {
        // Runs without the lock, so that the components update in parallel; the lock taken next
        // covers the bookkeeping alone.
        auto installed = entry.update->Update(client);
        std::lock_guard lock(update_mu);
        if (!installed) {
          const std::string message = errors::Text(installed.error());
          results.failed.push_back(ComponentError{.name = name, .error = message});
          logging::Debug(fmt::format("{} update failed: {}", name, message));
        } else {
          results.updated.push_back(ComponentSuccess{.name = name, .version = *installed});
          logging::Debug(fmt::format("{} updated to {}", name, logging::Outside{*installed}));
        }
        ++finished;
        models::ProgressUpdate record;
        // The cast avoids integer division, which would give 0 for 1 of 3 instead of about 33.3.
        // The progress call stays under the lock so that the records arrive one at a time with a
        // rising count.
        record.progress_percent = static_cast<double>(finished) / total * 100.0;
        record.message = fmt::format("Updated {} ({}/{})", name, finished, total);
        progress(std::move(record));
      } catch (...) {
        // The lock above is released by now: the guard never runs under it.
        const std::string what = PanicText(std::current_exception());
        LogPanic("update", name, what);
        std::lock_guard lock(update_mu);
        results.failed.push_back(ComponentError{.name = name, .error = "panic: " + what});
      }
    };
    try {
      tasks.push_back(StartUpdateThread()(std::move(task)));
    } catch (const std::system_error& e) {
      // No thread for this update: it counts as failed, the others go on.
      std::lock_guard lock(update_mu);
      results.failed.push_back(
          ComponentError{.name = it->second.component.public_display_name, .error = e.what()});
    }
  }
  // Needed before the return, as the tasks use this frame's variables, and destroying a thread
  // that is still joinable ends the process. A replacement starter must therefore return a
  // joinable thread.
  for (auto& t : tasks) t.join();
  return results;
}

// One manager for the process means one once-flag, so the notifier and an update command share a
// single round of checks.
UpdateManager& GetInstance() {
  static auto* manager = new RealUpdateManager(UpdateRegistry());
  return *manager;
}

}  // namespace orvo::update
