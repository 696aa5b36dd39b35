// The update notice: before an ordinary command the background update checks
// start when the last notice is at least 24 hours old; after a successful
// command the checks get at most 100 ms, and when one found an update a
// one-line notice goes to standard error as an Info log record and the
// notice time is recorded in the metadata store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/time.h"
#include "client/registry.h"
#include "update/update.h"

namespace orvo::update::notify {

inline constexpr int kNotifyHoursPeriod = 24;     // notify_hours_period
inline constexpr int64_t kNotifyTimeoutMs = 100;  // notify_timeout

inline constexpr const char* kNoticeText =
    "There is an update for Orvo Version Manager. To stay up to date, run \"orvo update\" to "
    "update";

class NotifyManager {
 public:
  virtual ~NotifyManager() = default;
  // Waits at most 100 ms for the checks; shows and records the notice.
  virtual void HandleNotify() = 0;
  // Starts the background checks when a notice is due; returns at once.
  virtual void StartNotifyChecks() = 0;
};

class RealNotifyManager : public NotifyManager {
 public:
  // `remote_client` may be null: then no checks are started.
  RealNotifyManager(UpdateManager* update_manager, client::RemoteClientPtr remote_client);
  // The client is made by `make_client` when checks are first due (it may
  // return null: then none start). Most runs are not due, and building a
  // client reads the configuration and the backend settings.
  RealNotifyManager(UpdateManager* update_manager,
                    std::function<client::RemoteClientPtr()> make_client);

  void HandleNotify() override;
  void StartNotifyChecks() override;

  // Due when now >= lastNotified + 24 h (a missing time is the zero time).
  bool ShouldNotify();

 private:
  client::RemoteClientPtr Client();

  UpdateManager* update_manager_;
  std::function<client::RemoteClientPtr()> make_client_;
  client::RemoteClientPtr remote_client_;
};

// The process-wide notice manager over the process's update manager and the
// configured backend's client, built when checks are first due (none when it
// cannot be built).
NotifyManager& GetInstance();

// Whether the notice may be coloured: NO_COLOR empty, TERM not "dumb" and
// standard error, where the notice is written, a terminal.
bool ColorsEnabled();
// The notice text, in yellow when colours are on and the log is not JSON.
std::string NoticeMessage();

// The wall clock the due test reads (tests replace it).
extern std::function<base::Time()> Now;

// ---- the two hooks of the root pre-run and post-run ----

// Pre-run: StartNotifyChecks of GetInstance().
void StartBackgroundChecks();
// Post-run after a successful command: HandleNotify of GetInstance() (the
// caller then writes the metadata file when it changed).
void FinishAfterSuccess();

}  // namespace orvo::update::notify
