#include "components/telemetry_component/telemetry_update.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "client/remote_operations.h"
#include "fileops/context.h"
#include "fileops/interrupt.h"
#include "fileops/staging.h"
#include "fileops/temporary.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "telemetry/telemetry.h"
#include "telemetryclient/servicehandler/install.h"

namespace orvo::components::telemetry_component {

namespace sh = telemetryclient::servicehandler;

Result<std::string> RealTelemetryService::GetGlobalTelemetryDirectory() {
  return sh::GetGlobalTelemetryDirectory();
}

Err RealTelemetryService::InstallTelemetry(const std::string& source, bool force_overwrite) {
  return sh::InstallTelemetry(source, force_overwrite,
                              std::make_shared<telemetry::TelemetryLoggerAdaptor>());
}

Result<bool> RealTelemetryService::ShouldUpdateTelemetryService(const std::string& version) {
  return sh::ShouldUpdateTelemetryService(version);
}

TelemetryDependencies DefaultTelemetryDependencies() {
  return TelemetryDependencies{.fs = &fileops::DefaultFS(),
                               .tele_service = std::make_shared<RealTelemetryService>()};
}

std::shared_ptr<TelemetryUpdate> DefaultTelemetryUpdate() {
  return std::make_shared<TelemetryUpdate>(DefaultTelemetryDependencies());
}

Result<bool> TelemetryUpdate::HasUpdate(const RemoteClientPtr& client) {
  std::call_once(check_once_, [&] { check_result_ = HasUpdateImpl(client); });
  return check_result_;
}

Result<bool> TelemetryUpdate::HasUpdateImpl(const RemoteClientPtr& client) {
  auto opted_in = telemetry::GetClient()->GetOptIn();
  if (!opted_in) {
    logging::Debug(fmt::format("Error getting opt in status from telemetry: {}",
                               errors::Text(opted_in.error())));
    return false;
  }
  logging::Debug(fmt::format("Received opt in status: {}", *opted_in));
  if (!*opted_in) return false;
  if (!client) return errors::Fail(errors::New("no remote client for the telemetry update check"));
  auto latest = client::GetLatestVersion(*client, kTelemetryPackage);
  if (!latest) {
    logging::Error(errors::Text(latest.error()));
    return errors::Fail(latest.error());
  }
  cached_update_version_ = latest->version;
  logging::Debug(fmt::format("Checking version {} with telemetry client",
                             logging::Outside{cached_update_version_}));
  return deps_.tele_service->ShouldUpdateTelemetryService(cached_update_version_);
}

Result<std::string> TelemetryUpdate::Update(const RemoteClientPtr& client) {
  auto has = HasUpdate(client);
  if (!has) return errors::Fail(has.error());
  if (!*has) return std::string();
  if (Err e = DownloadAndInstall(cached_update_version_, *client)) return errors::Fail(e);
  return cached_update_version_;
}

Err TelemetryUpdate::DownloadAndInstall(const std::string& version, client::RemoteClient& client) {
  const std::string tmp_root = fileops::TempDir();
  // What an earlier run that was killed left in the same place goes first.
  fileops::RemoveStaleStaging(tmp_root, "telemetry-update-");
  // Removed on every way out.
  auto dir = fileops::MakeStagingDir(tmp_root, "telemetry-update-");
  if (!dir) return errors::Wrap(dir.error(), "failed to create temporary directory");

  logging::Debug(
      fmt::format("Downloading and installing telemetry version {}", logging::Outside{version}));
  const std::string binary = base::JoinPath(dir->Path(), "telemetry");
  if (Err e =
          client.DownloadVersion(fileops::WorkContext(), "main@" + version,
                                 fileops::Place::InDirectoryOf(binary), kTelemetryPackage, {})) {
    return errors::Wrap(e, fmt::format("failed to download version {}", logging::Outside{version}));
  }
  if (Err e = deps_.fs->Chmod(binary, 0755)) {
    return errors::New(fmt::format("failed to make binary executable: {}", errors::Text(e)));
  }
  return deps_.tele_service->InstallTelemetry(binary, true);
}

namespace {

std::shared_ptr<TelemetryUpdate>& InstallUpdateSlot() {
  static auto* slot = new std::shared_ptr<TelemetryUpdate>(DefaultTelemetryUpdate());
  return *slot;
}

}  // namespace

TelemetryUpdate& INSTALL_TELEMETRY_UPDATE() { return *InstallUpdateSlot(); }

ScopedInstallTelemetryUpdate::ScopedInstallTelemetryUpdate(std::shared_ptr<TelemetryUpdate> update)
    : saved_(std::exchange(InstallUpdateSlot(), std::move(update))) {}
ScopedInstallTelemetryUpdate::~ScopedInstallTelemetryUpdate() {
  InstallUpdateSlot() = std::move(saved_);
}

models::InstallFunc CustomInstall() {
  return [](const models::CustomInstallArgs& args) -> Err {
    if (!args.component || args.remote_client == nullptr) {
      return errors::New("required arguments for installing telemetry were not parsed properly");
    }
    TelemetryUpdate& update = INSTALL_TELEMETRY_UPDATE();
    auto should = update.Deps().tele_service->ShouldUpdateTelemetryService("0.0.0");
    if (!should) return should.error();
    if (!*should) return nullptr;
    auto latest = client::GetLatestVersion(*args.remote_client, kTelemetryPackage);
    if (!latest) return latest.error();
    if (Err e = update.DownloadAndInstall(latest->version, *args.remote_client)) return e;
    logging::Debug(fmt::format("Installed {} {}", logging::Outside{latest->version},
                               args.component->public_display_name));
    return nullptr;
  };
}

}  // namespace orvo::components::telemetry_component
