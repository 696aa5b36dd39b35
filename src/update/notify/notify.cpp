#include "update/notify/notify.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/config_manager.h"
#include "logging/logger.h"
#include "metadata/metadata.h"

namespace orvo::update::notify {

// The due check compares instants, so the clock is read in UTC: the local
// zone (a read of the zone file) is looked up only for the time stored.
std::function<base::Time()> Now = [] { return base::Time::NowUTC(); };

RealNotifyManager::RealNotifyManager(UpdateManager* update_manager,
                                     client::RemoteClientPtr remote_client)
    : update_manager_(update_manager), remote_client_(std::move(remote_client)) {}

RealNotifyManager::RealNotifyManager(UpdateManager* update_manager,
                                     std::function<client::RemoteClientPtr()> make_client)
    : update_manager_(update_manager), make_client_(std::move(make_client)) {}

client::RemoteClientPtr RealNotifyManager::Client() {
  if (make_client_) {
    remote_client_ = make_client_();
    make_client_ = nullptr;
  }
  return remote_client_;
}

bool RealNotifyManager::ShouldNotify() {
  const base::Time last = metadata::GetManager().Get().last_notified;
  const base::Time now = Now();
  // A time further ahead than one period was written under a wrong clock
  // (or by hand): kept, it would hold the checks off for good, and with
  // them the notice that rewrites it. It counts as no notice at all.
  if (last > now.Add(std::chrono::hours(kNotifyHoursPeriod))) return true;
  const base::Time due = last.Add(std::chrono::hours(kNotifyHoursPeriod));
  return now >= due;
}

void RealNotifyManager::StartNotifyChecks() {
  if (update_manager_ == nullptr || !ShouldNotify()) return;
  client::RemoteClientPtr remote = Client();
  if (!remote) return;
  update_manager_->StartUpdateChecks(remote);
}

void RealNotifyManager::HandleNotify() {
  if (update_manager_ == nullptr || !ShouldNotify()) return;
  CheckResults checks = update_manager_->HandleUpdateChecks(kNotifyTimeoutMs);
  // Check failures are neither shown nor counted as updates.
  if (checks.need_update.empty()) return;
  logging::Info(NoticeMessage());
  const base::Time now = Now().Local();
  metadata::GetManager().UpdateCache(
      [&now](metadata::MetadataContents& m) { m.last_notified = now; });
}

bool ColorsEnabled() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string(term) == "dumb") return false;
  // The notice is a log record: it goes to standard error, whatever
  // standard output is.
  return ::isatty(STDERR_FILENO) == 1;
}

std::string NoticeMessage() {
  // A JSON log record carries the text alone; colour is for a terminal.
  if (logging::IsJSONMode() || !ColorsEnabled()) return kNoticeText;
  return std::string("\x1b[33m") + kNoticeText + "\x1b[0m";
}

NotifyManager& GetInstance() {
  static auto* manager = new RealNotifyManager(&update::GetInstance(), [] {
    client::RemoteClientPtr remote;
    auto config_manager = config::NewDefaultConfigManager();
    auto built = config_manager->GetDefaultRemoteClient();
    if (built) {
      remote = *built;
    } else {
      logging::Debug("Failed to create remote client for notifications: " +
                     errors::Text(built.error()));
    }
    return remote;
  });
  return *manager;
}

void StartBackgroundChecks() { GetInstance().StartNotifyChecks(); }

void FinishAfterSuccess() { GetInstance().HandleNotify(); }

}  // namespace orvo::update::notify
