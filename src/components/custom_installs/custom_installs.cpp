#include "components/custom_installs/custom_installs.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "base/paths.h"
#include "client/common/progress_bar.h"
#include "client/registry.h"
#include "components/registry.h"
#include "components/telemetry_component/telemetry_update.h"
#include "config/config_manager.h"
#include "config/version_install.h"
#include "exec/exec.h"
#include "fileops/context.h"
#include "fileops/filesystem.h"
#include "fileops/tree.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "tools/tools.h"

namespace orvo::components::custom_installs {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The images directory that an SDK carrying the virtual device already has,
// or "" when the SDK of that version is not recorded or has none.
std::string ExistingImagesDir(config::ConfigManagerInterface& cm, const std::string& version) {
  auto sdk = GetComponent(kSDKComponent);
  if (!sdk) return "";
  auto sdk_path = cm.GetInstalledComponentPath(*sdk, version);
  if (!sdk_path) return "";
  for (const char* dir : {"tvd", "ovd"}) {
    std::string images = base::JoinPath(*sdk_path, dir, "images");
    if (IsDirectory(images)) return images;
  }
  return "";
}

// Removes the downloaded package whatever the outcome; a failure is only a
// warning line and never changes the install's own result. The removal goes
// through the handle the device's install holds; the directories it leaves
// empty go with that install.
void CleanupDownload(const fileops::Place& place) {
  if (Err e = place.RemoveAll()) {
    logging::HumanWrite(fmt::format("Warning: failed to clean up downloaded OVD at {}: {}\n",
                                    place.path, errors::Text(e)));
  }
}

// The install of the device's version that the run began, else one of its
// own (a caller that began none), in `own`.
Result<config::VersionInstall*> DeviceInstall(const models::CustomInstallArgs& args,
                                              const std::string& path,
                                              std::optional<config::VersionInstall>& own) {
  config::VersionInstall* install = args.install;
  if (!install) {
    // The run's installation, else the one the configuration names.
    fileops::InstallLayout layout;
    if (args.layout) {
      layout = *args.layout;
    } else if (auto config = args.config_manager->GetConfig()) {
      layout = config->GetInstallLayout();
    }
    own.emplace(config::VersionInstall::Begin(*args.config_manager, layout, *args.component,
                                              args.version, path,
                                              {.at_place = config::VersionInstall::AtPlace::kKeep,
                                               .wait = true,
                                               .ask_registry = false,
                                               .only_made_parents = false}));
    install = &*own;
  }
  if (install->answer() != config::VersionInstall::Answer::kClaimed) {
    return errors::Fail(install->Why() ? install->Why()
                                       : errors::New("the device's place was not claimed"));
  }
  return install;
}

// The device's package, to `place`, under a progress bar.
Err DownloadDevice(const models::CustomInstallArgs& args, const fileops::Context& ctx,
                   const fileops::Place& place) {
  const models::Component& component = *args.component;
  auto bar = std::make_shared<client::common::ProgressBarConfig>(
      client::common::DefaultProgressBarConfig());
  bar->message = fmt::format("Downloading {}", component.public_display_name);
  auto callback = client::common::NewProgressBarCallback(bar);
  Err downloaded = args.remote_client->DownloadVersion(ctx, args.version, place,
                                                       component.package_name, callback);
  // A transfer that failed or was interrupted leaves its bar line open.
  client::common::EndProgressBarLine(bar.get());
  return downloaded;
}

// The program of the SDK of `version`, which installs the device; its
// failure in the words the device's install fails with.
Result<std::string> DeviceInstaller(config::ConfigManagerInterface& cm,
                                    const std::string& version) {
  auto sdk = GetComponent(kSDKComponent);
  Result<std::string> sdk_path =
      sdk ? cm.GetInstalledComponentPath(*sdk, version)
          : Result<std::string>(errors::Fail(errors::New("component does not exist Orvo SDK")));
  if (!sdk_path) {
    return errors::Fail(errors::New(fmt::format(
        "failed to get downloaded Orvo Virtual Device path: {}", errors::Text(sdk_path.error()))));
  }
  std::string program = tools::GetTavrinBinary(*sdk_path);
  if (!Exists(program)) {
    return errors::Fail(errors::New(
        fmt::format("tavrin/orvo binary not found for Orvo Virtual Device install {}", program)));
  }
  return program;
}

Err InstallVirtualDevice(const models::CustomInstallArgs& args) {
  if (!args.config_manager || !args.executor || !args.remote_client || !args.component) {
    return errors::New(
        "required arguments for installing Orvo Virtual Device were not parsed properly");
  }
  auto& cm = *args.config_manager;
  const models::Component& component = *args.component;
  const fileops::Context ctx = args.context ? *args.context : fileops::Context::Background();

  if (std::string images = ExistingImagesDir(cm, args.version); !images.empty()) {
    logging::Info(fmt::format("Skipping {} - already installed at {}",
                              component.public_display_name, images));
    return nullptr;
  }

  auto path = cm.GetComponentInstallPath(component, args.version);
  if (!path) return path.error();
  std::optional<config::VersionInstall> own;
  auto install = DeviceInstall(args, *path, own);
  if (!install) {
    return errors::New(fmt::format("failed to download Orvo Virtual Device version: {}",
                                   errors::Text(install.error())));
  }
  // The package lands at the device's place, through the handle its
  // install holds.
  const fileops::Place place = (*install)->Dir().AsPlace();

  if (Err e = DownloadDevice(args, ctx, place)) {
    CleanupDownload(place);
    return errors::New(
        fmt::format("failed to download Orvo Virtual Device version: {}", errors::Text(e)));
  }
  logging::Info("Download Complete");

  auto program = DeviceInstaller(cm, args.version);
  if (!program) {
    CleanupDownload(place);
    return program.error();
  }

  exec::CapturedStderr run = args.executor->LoggedExecute(
      *program, {"install", "--component", "simulator-tv", "--path", *path});
  CleanupDownload(place);
  if (run.err) {
    return errors::New(fmt::format("failed to install Orvo Virtual Device: {}, {}",
                                   errors::Text(run.err), run.stderr_bytes));
  }
  // The device records nothing: its own install only lets go of the place.
  if (own) return own->Commit({}, "", /*record=*/false);
  return nullptr;
}

}  // namespace

models::InstallFunc TVDCustomInstall() { return InstallVirtualDevice; }

void AttachCustomInstalls() {
  SetCustomInstall(kVirtualDeviceComponent, TVDCustomInstall());
  SetCustomInstall(kTelemetryComponent, telemetry_component::CustomInstall());
}

}  // namespace orvo::components::custom_installs
