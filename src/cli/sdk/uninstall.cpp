#include <fmt/format.h>

#include <climits>
#include <cstdlib>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "components/registry.h"
#include "config/backend_settings.h"
#include "config/components.h"
#include "fileops/filesystem.h"
#include "tools/tools.h"
#include "version/version.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kUninstallCommand = "uninstall";

Err HandleUninstallError(int code, const std::string& message, const std::string& label) {
  return FailCommand<UninstallResponse>(kUninstallCommand, code, message, label);
}

Err HandleUninstallSuccess(const std::string& qualified, bool was_default, bool default_unset,
                           const std::string& successor, bool successor_stored) {
  EmitCommandSuccess(kUninstallCommand);
  if (JSONMode()) {
    UninstallResponse r;
    r.status = "success";
    r.version = qualified;
    r.was_default_version = was_default;
    r.default_version_unset = default_unset;
    return PrintResult(r);
  }
  std::string text = "Uninstallation complete.";
  if (default_unset) {
    if (!successor.empty() && successor_stored) {
      text += fmt::format("\nDefault version has been automatically updated to {}.", successor);
      text += "\nIf you would like to use a different version, run: orvo sdk use <version>";
    } else if (!successor.empty()) {
      text += fmt::format(
          "\nWarning: The default version has been unset. Now defaulting to the latest "
          "installed SDK ({}).",
          successor);
      text += "\nIf you would like to lock to a specific version, run: orvo sdk use <version>";
    } else {
      text += "\nWarning: The default version has been unset. No other versions are installed.";
      text += "\nTo install a version, run: orvo sdk install <version>";
    }
  }
  return PrintResult(text);
}

}  // namespace

// Removes an installed version's files. A version imported by `sdk link` is
// a symbolic link in the install tree pointing at the user's own SDK
// directory: only the link goes, never what it points to. Anything else is
// left to the package source, and only when the recorded path has the
// install tree's shape, so that a hand-edited record cannot send the
// removal elsewhere.
// The recorded path must also lie under the configured installation
// directory, as written and with the links above it resolved, so that a
// record naming some other ".../orvo-sdk/<channel>/<version>" is refused.
Err CheckUnderInstallRoot(const std::string& path, const std::string& install_root) {
  auto refuse = [&] {
    return errors::New(
        fmt::format("refusing to remove {}: it does not lie under the installation directory {}",
                    base::Quote(path), base::Quote(install_root)));
  };
  if (install_root.empty() || !base::IsAbs(path) || !base::IsWithin(install_root, path) ||
      base::CleanPath(path) == base::CleanPath(install_root)) {
    return refuse();
  }
  char root_real[PATH_MAX], parent_real[PATH_MAX];
  if (::realpath(install_root.c_str(), root_real) &&
      ::realpath(base::DirName(path).c_str(), parent_real) &&
      !base::IsWithin(root_real, parent_real)) {
    return refuse();
  }
  return nullptr;
}

Err RemoveInstalledFiles(client::RemoteClient& client, const std::string& qualified,
                         const std::string& channel, const std::string& bare,
                         const std::string& path, const std::string& dir_name,
                         const std::string& install_root) {
  if (Err e = config::CheckRecordedInstallPath(path, dir_name, channel, bare)) return e;
  if (Err e = CheckUnderInstallRoot(path, install_root)) return e;
  auto& fs = fileops::DefaultFS();
  if (auto info = fs.Lstat(path); info && info->IsSymlink()) {
    if (Err e = fs.Remove(path)) return e;
    tools::RemoveEmptyParentDirs(path);
    return nullptr;
  }
  return client.UninstallVersion(fileops::Context::Background(), qualified, path, dir_name);
}

Err RunUninstallWithDeps(const std::vector<std::string>& args, config::ConfigManagerInterface& cm,
                         client::BackendManagerInterface& backends) {
  logging::OpLogger log(kUninstallCommand);
  log.Debug("Uninstalling SDK version", {logging::String("command", "orvo sdk uninstall")});

  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) {
    return HandleUninstallError(1, "component does not exist: Orvo SDK", "component_not_found");
  }
  auto config = cm.GetConfig();
  if (!config) {
    return HandleUninstallError(
        1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
        "config_load_failed");
  }
  const std::string argument = args.empty() ? "" : args[0];
  auto qualified = version::NormalizeVersion(argument, config->default_channel);
  if (!qualified) {
    return HandleUninstallError(
        1, fmt::format("Invalid version format: {}", errors::Text(qualified.error())),
        "invalid_version_format");
  }
  auto parts = version::ParseVersion(*qualified, "");
  if (!parts) {
    return HandleUninstallError(
        1, fmt::format("Invalid version format: {}", errors::Text(parts.error())),
        "version_parse_failed");
  }
  const std::string& q = *qualified;
  if (!cm.IsComponentVersionInstalled(*sdk, q)) {
    return HandleUninstallError(1, fmt::format("Version {} is not installed", q),
                                "version_not_installed");
  }
  auto registry = cm.LoadComponentsConfig();
  if (!registry) {
    return HandleUninstallError(
        1,
        fmt::format("Failed to load components configuration: {}", errors::Text(registry.error())),
        "load_components_failed");
  }
  const std::string dir_name = sdk->GetPublicDirectoryName();
  const auto* record = registry->Find(dir_name, parts->channel, parts->version);
  if (!record) {
    // Removed by someone else since the check above.
    return HandleUninstallError(1, fmt::format("Version {} is not installed", q),
                                "version_not_installed");
  }
  const std::string install_path = record->path;

  auto backend = config->GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return HandleUninstallError(
        2, fmt::format("Failed to create remote client: {}", errors::Text(client.error())),
        "remote_client_failed");
  }

  const bool was_default = q == config->default_version;

  if (Err e = RemoveInstalledFiles(**client, q, parts->channel, parts->version, install_path,
                                   dir_name, config->sdk_path)) {
    return HandleUninstallError(2, fmt::format("Failed to uninstall version: {}", errors::Text(e)),
                                "uninstall_failed");
  }

  Err unmark = cm.MarkComponentVersionUninstalled(*sdk, q);
  // The registry step itself reports nothing; a record that is still there
  // means components.json could not be updated, and the command must not
  // claim a complete uninstall.
  if (!unmark) {
    auto after = cm.LoadComponentsConfig();
    if (!after) {
      unmark = after.error();
    } else if (after->Find(dir_name, parts->channel, parts->version)) {
      unmark = errors::New(
          fmt::format("version {} is still recorded in {}", q, config::kComponentsFileName));
    }
  }
  if (unmark) {
    return HandleUninstallError(
        2, fmt::format("Failed to update configuration: {}", errors::Text(unmark)),
        "config_update_failed");
  }

  bool default_unset = false;
  if (auto again = cm.GetConfig(); again) {
    default_unset = was_default && again->default_version.empty();
  }

  std::string successor;
  bool successor_stored = false;
  if (default_unset) {
    if (auto latest = cm.GetLatestInstalledComponentVersion(*sdk); latest) successor = *latest;
    if (!successor.empty()) {
      if (Err e = cm.SetDefaultVersion(successor)) {
        log.Debug("Failed to set new default version after uninstall",
                  {logging::String("version", successor), logging::ErrorAttr("error", e)});
      } else {
        log.Debug("Set new default version after uninstall",
                  {logging::String("version", successor)});
        successor_stored = true;
      }
    }
  }

  return HandleUninstallSuccess(q, was_default, default_unset, successor, successor_stored);
}

}  // namespace orvo::cli::sdk
