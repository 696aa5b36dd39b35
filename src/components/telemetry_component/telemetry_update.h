// Installation and update of the telemetry service executable as the
// component "telemetry": the update check and update of the update manager,
// and the custom install that `sdk install` runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "client/registry.h"
#include "client/update_implementation.h"
#include "errors/errors.h"
#include "fileops/filesystem.h"
#include "models/component.h"

namespace orvo::components::telemetry_component {

using client::RemoteClientPtr;

inline constexpr const char* kTelemetryPackage = "Telemetry";

// The library's installation functions behind a seam.
class TelemetryService {
 public:
  virtual ~TelemetryService() = default;
  virtual Result<std::string> GetGlobalTelemetryDirectory() = 0;
  virtual Err InstallTelemetry(const std::string& source, bool force_overwrite) = 0;
  virtual Result<bool> ShouldUpdateTelemetryService(const std::string& version) = 0;
};

// Calls the library; installations log through a TelemetryLoggerAdaptor.
class RealTelemetryService : public TelemetryService {
 public:
  Result<std::string> GetGlobalTelemetryDirectory() override;
  Err InstallTelemetry(const std::string& source, bool force_overwrite) override;
  Result<bool> ShouldUpdateTelemetryService(const std::string& version) override;
};

struct TelemetryDependencies {
  fileops::FileSystem* fs = nullptr;  // not owned; outlives the update
  std::shared_ptr<TelemetryService> tele_service;
};

// The real file system and RealTelemetryService.
TelemetryDependencies DefaultTelemetryDependencies();

class TelemetryUpdate : public client::UpdateImplementation {
 public:
  explicit TelemetryUpdate(TelemetryDependencies deps) : deps_(std::move(deps)) {}

  // The check runs once per TelemetryUpdate, with the client of the first
  // call; later calls get its result. An opted-out user, or one whose opt-in
  // cannot be learned, gets no update and no error.
  Result<bool> HasUpdate(const RemoteClientPtr& client) override;
  // The installed version, or "" when there was nothing to do.
  Result<std::string> Update(const RemoteClientPtr& client) override;

  // Downloads "main@<version>" of the package "Telemetry" into a temporary
  // directory (removed on every way out) and installs it, forced.
  Err DownloadAndInstall(const std::string& version, client::RemoteClient& client);

  const TelemetryDependencies& Deps() const { return deps_; }

 private:
  Result<bool> HasUpdateImpl(const RemoteClientPtr& client);

  TelemetryDependencies deps_;
  std::once_flag check_once_;
  Result<bool> check_result_ = false;
  std::string cached_update_version_;
};

std::shared_ptr<TelemetryUpdate> DefaultTelemetryUpdate();

// The process-wide update that the custom install uses (made on first use,
// never destroyed); tests may replace it for their scope.
TelemetryUpdate& INSTALL_TELEMETRY_UPDATE();
class ScopedInstallTelemetryUpdate {
 public:
  explicit ScopedInstallTelemetryUpdate(std::shared_ptr<TelemetryUpdate> update);
  ~ScopedInstallTelemetryUpdate();
  ScopedInstallTelemetryUpdate(const ScopedInstallTelemetryUpdate&) = delete;
  ScopedInstallTelemetryUpdate& operator=(const ScopedInstallTelemetryUpdate&) = delete;

 private:
  std::shared_ptr<TelemetryUpdate> saved_;
};

// The telemetry component's custom install: installs the service at the
// latest "Telemetry" version when its executable is missing.
models::InstallFunc CustomInstall();

}  // namespace orvo::components::telemetry_component
