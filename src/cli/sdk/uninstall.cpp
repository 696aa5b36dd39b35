#include <fmt/format.h>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "client/backend_settings.h"
#include "components/registry.h"
#include "config/components.h"
#include "config/version_removal.h"
#include "fileops/filesystem.h"
#include "fileops/proofs.h"
#include "fileops/rows.h"
#include "fileops/staging.h"
#include "fileops/tree.h"
#include "framework/group.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kUninstallCommand = "uninstall";

// The outcome of an uninstall: the result record, and the version that
// took the removed default's place (empty: none) and whether it was stored.
struct UninstallResult {
  UninstallResponse response;
  std::string successor;
  bool successor_stored = false;

  base::OJson ToJson() const { return response.ToJson(); }
};

std::string RenderUninstall(const UninstallResult& result) {
  std::string text = "Uninstallation complete.";
  if (!result.response.default_version_unset) return text;
  if (!result.successor.empty() && result.successor_stored) {
    text += fmt::format("\nDefault version has been automatically updated to {}.",
                        logging::Outside{result.successor});
    text += "\nIf you would like to use a different version, run: orvo sdk use <version>";
  } else if (!result.successor.empty()) {
    text += fmt::format(
        "\nWarning: The default version has been unset. Now defaulting to the latest "
        "installed SDK ({}).",
        logging::Outside{result.successor});
    text += "\nIf you would like to lock to a specific version, run: orvo sdk use <version>";
  } else {
    text += "\nWarning: The default version has been unset. No other versions are installed.";
    text += "\nTo install a version, run: orvo sdk install <version>";
  }
  return text;
}

// The recorded version an uninstall names.
struct UninstallTarget {
  models::Component sdk;
  config::Config config;
  std::string qualified;
  std::string channel;
  std::string bare;
  std::string dir_name;
  std::string install_path;
};

Outcome<UninstallTarget> FindTarget(const std::vector<std::string>& args,
                                    config::ConfigManagerInterface& cm) {
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return Failed(1, "component does not exist: Orvo SDK", "component_not_found");
  auto config = cm.GetConfig();
  if (!config) {
    return Failed(1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
                  "config_load_failed");
  }
  const std::string argument = args.empty() ? "" : args[0];
  auto qualified = version::NormalizeVersion(argument, config->default_channel);
  if (!qualified) {
    return Failed(1, fmt::format("Invalid version format: {}", errors::Text(qualified.error())),
                  "invalid_version_format");
  }
  auto parts = version::ParseVersion(*qualified, "");
  if (!parts) {
    return Failed(1, fmt::format("Invalid version format: {}", errors::Text(parts.error())),
                  "version_parse_failed");
  }
  const std::string& q = *qualified;
  if (!cm.IsComponentVersionInstalled(*sdk, q)) {
    return Failed(1, fmt::format("Version {} is not installed", logging::Outside{q}),
                  "version_not_installed");
  }
  auto registry = cm.LoadComponentsConfig();
  if (!registry) {
    return Failed(
        1,
        fmt::format("Failed to load components configuration: {}", errors::Text(registry.error())),
        "load_components_failed");
  }
  const std::string dir_name = sdk->GetPublicDirectoryName();
  const auto* record = registry->Find(dir_name, parts->channel, parts->version);
  if (!record) {
    // Removed by someone else since the check above.
    return Failed(1, fmt::format("Version {} is not installed", logging::Outside{q}),
                  "version_not_installed");
  }
  return UninstallTarget{std::move(*sdk), std::move(*config), q,           parts->channel,
                         parts->version,  dir_name,           record->path};
}

// A source that touches no disk removes the version itself: its own lines,
// every file left as it is. Only the record goes then.
Outcome<void> RemoveThroughSource(const UninstallTarget& t, client::RemoteClient& source,
                                  config::ConfigManagerInterface& cm) {
  if (Err e = source.UninstallVersion(fileops::Context::Background(), t.qualified,
                                      t.config.GetInstallLayout().At(t.install_path), t.sdk.name)) {
    return Failed(2, fmt::format("Failed to uninstall version: {}", errors::Text(e)),
                  "uninstall_failed");
  }
  if (Err e = cm.MarkComponentVersionUninstalled(t.sdk, t.qualified)) {
    return Failed(2, fmt::format("Failed to update configuration: {}", errors::Text(e)),
                  "config_update_failed");
  }
  return {};
}

Outcome<void> Remove(const UninstallTarget& t, config::ConfigManagerInterface& cm,
                     client::BackendManagerInterface& backends, const logging::OpLogger& log) {
  // Any other package source removes nothing here (the removal's order is
  // the registry's, below), but settings it cannot be built from fail the
  // uninstall as they always have.
  auto backend = t.config.GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return Failed(2,
                  fmt::format("Failed to create remote client: {}", errors::Text(client.error())),
                  "remote_client_failed");
  }
  if (client::SourceTouchesNoDisk(backend.type)) return RemoveThroughSource(t, **client, cm);
  auto uninstall_failed = [](const Err& e) {
    return Failed(2, fmt::format("Failed to uninstall version: {}", errors::Text(e)),
                  "uninstall_failed");
  };
  const fileops::InstallLayout layout = t.config.GetInstallLayout();
  if (Err e = CheckRemovableSdkPath(t.install_path, t.dir_name, t.channel, t.bare, layout)) {
    // Once the link is gone, the files it led to are gone too, and this
    // uninstall keeps failing on the record; the doctor drops such a record.
    if (errors::Is(e, fileops::ErrLinkLeadsNowhere)) {
      e = errors::WithCause(
          fmt::format("{}\nTo drop the record of {} instead, run: orvo sdk config doctor",
                      errors::Text(e), logging::Outside{t.qualified}),
          e);
    }
    return uninstall_failed(e);
  }
  // Both come from the registry, which may be edited by hand.
  log.Info(
      fmt::format("Uninstalling version {} from {}\n", logging::Outside{t.qualified},
                  logging::Outside{t.install_path}),
      {logging::String("version", t.qualified), logging::String("install_path", t.install_path),
       logging::String("component", t.sdk.name)});
  auto removed = config::RemoveVersions(cm, layout,
                                        {{.component = t.sdk,
                                          .qualified = t.qualified,
                                          .path = t.install_path,
                                          .require_record = true,
                                          .missing_is_error = true}});
  if (!removed) {
    return Failed(2,
                  fmt::format("Failed to update configuration: {}; nothing was removed",
                              errors::Text(removed.error())),
                  "config_update_failed");
  }
  const config::VersionRemovalResult& result = removed->versions.front();
  if (result.not_recorded) {
    // Removed by another run since the look above.
    return Failed(1, fmt::format("Version {} is not installed", logging::Outside{t.qualified}),
                  "version_not_installed");
  }
  if (!result.removed) return uninstall_failed(result.error);
  // The marker an install killed after its registry write left beside it.
  fileops::RemoveStrayPlaceMarker(layout, t.install_path);
  layout.RemoveEmptyParents(t.install_path);
  if (result.error) {
    return uninstall_failed(errors::WithCause(
        fmt::format("{} is no longer recorded, but what was moved aside from {} could not be "
                    "removed (the next uninstall or install there removes it): {}",
                    logging::Outside{t.qualified}, logging::Outside{t.install_path},
                    errors::Text(result.error)),
        result.error));
  }
  if (removed->default_version_error) {
    return Failed(2,
                  fmt::format("Failed to update configuration: {}",
                              errors::Text(removed->default_version_error)),
                  "config_update_failed");
  }
  // Only now is the uninstall complete.
  const logging::Outside shown{t.qualified};
  log.Info(
      fmt::format("Successfully uninstalled version {}\nTo reinstall this version, use: "
                  "orvo sdk install {}\n",
                  shown, shown));
  return {};
}

// A removed default is replaced by the newest installed version, when there
// is one.
void ReplaceDefault(config::ConfigManagerInterface& cm, const models::Component& sdk,
                    UninstallResult& result, const logging::OpLogger& log) {
  if (auto latest = cm.GetLatestInstalledComponentVersion(sdk); latest) result.successor = *latest;
  if (result.successor.empty()) return;
  if (Err e = cm.SetDefaultVersion(result.successor)) {
    log.Debug("Failed to set new default version after uninstall",
              {logging::String("version", result.successor), logging::ErrorAttr("error", e)});
    return;
  }
  log.Debug("Set new default version after uninstall",
            {logging::String("version", result.successor)});
  result.successor_stored = true;
}

Outcome<UninstallResult> Uninstall(const std::vector<std::string>& args,
                                   config::ConfigManagerInterface& cm,
                                   client::BackendManagerInterface& backends) {
  logging::OpLogger log(kUninstallCommand);
  log.Debug("Uninstalling SDK version", {logging::String("command", "orvo sdk uninstall")});
  auto target = FindTarget(args, cm);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool was_default = target->qualified == target->config.default_version;
  if (auto removed = Remove(*target, cm, backends, log); !removed) {
    return std::unexpected(std::move(removed.error()));
  }

  UninstallResult result;
  result.response.status = "success";
  result.response.version = target->qualified;
  result.response.was_default_version = was_default;
  if (auto again = cm.GetConfig(); again) {
    result.response.default_version_unset = was_default && again->default_version.empty();
  }
  if (result.response.default_version_unset) ReplaceDefault(cm, target->sdk, result, log);
  return result;
}

}  // namespace

// A version imported by `sdk link` is a symbolic link in the install tree
// pointing at the user's own SDK directory: only the link goes, never what
// it points to (fileops::MoveAside). Anything is removed only when the
// recorded path has the install tree's shape and lies inside the
// configured installation directory, so that a hand-edited record cannot
// send the removal elsewhere. The directory that holds the version is
// reached by handle from the installation directory before anything else
// is done: a link on the way that someone else could have made or changed
// is refused there, naming it, its owner and where it leads, while a link
// the user left after moving a channel or component directory is followed;
// a directory on the way that cannot be looked at refuses too, and one that
// is not there holds nothing to remove. The removal itself walks down by
// handle again, which holds when a directory turns into a link after this
// look.
Err CheckRemovableSdkPath(const std::string& path, const std::string& dir_name,
                          const std::string& channel, const std::string& bare,
                          const fileops::InstallLayout& layout) {
  return fileops::MayRemoveInstalledVersion(layout, path, dir_name, channel, bare).Error();
}

namespace {

// The project the command runs in still asks for the version just removed.
void WarnIfProjectPins(const std::string& removed, config::ConfigManagerInterface& cm) {
  auto pin = PinnedInProject(cm);
  if (!pin || pin->qualified != removed) return;
  logging::OpLogger(kUninstallCommand)
      .Warn(fmt::format("{} pins SDK version {}, the version just uninstalled: in {} and the "
                        "directories below it no SDK runs until it is installed again.",
                        logging::Outside{pin->path}, logging::Outside{pin->version},
                        logging::Outside{base::DirName(pin->path)}));
}

}  // namespace

Err RunUninstallWithDeps(const std::vector<std::string>& args, config::ConfigManagerInterface& cm,
                         client::BackendManagerInterface& backends) {
  auto result = Uninstall(args, cm, backends);
  if (!result) return FailCommand<UninstallResponse>(kUninstallCommand, result.error());
  EmitCommandSuccess(kUninstallCommand);
  Err printed = logging::OutputRecord(*result, RenderUninstall);
  WarnIfProjectPins(result->response.version, cm);
  return printed;
}

// ---- the command ----

namespace {

Err UninstallArgs(framework::Command&, const framework::Args& args) {
  if (args.empty()) {
    return Hint(
        "Uninstall requires a version string.\n\t\t\t\tTo see locally installed versions, "
        "run:\n\t\t\t\t\torvo sdk list-installed\n\n\t\t\t\tTo uninstall a specific "
        "version:\n\t\t\t\t\torvo sdk uninstall <version>\n\t\t\t\t\torvo sdk uninstall "
        "<channel>@<version>\n");
  }
  if (args.size() > 1) return Hint(fmt::format("accepts 1 arg(s), received {}", args.size()));
  return nullptr;
}

// The argument rule has already checked the count.
Err RunUninstall(framework::Command&, const framework::Args& args) {
  auto cm = config::NewDefaultConfigManager();
  return WithInstallTreeLock(
      *cm, [&] { return RunUninstallWithDeps(args, *cm, client::DefaultBackendManager()); });
}

}  // namespace

constexpr framework::Subcommand kUninstallSubcommand = {
    .use = "uninstall <version>",
    .short_desc = "Uninstall an SDK version",
    .args_rule = UninstallArgs,
    .long_desc =
        "Uninstall a specific version of the SDK.\n"
        "\n"
        "Examples:\n"
        "  orvo sdk uninstall 1.2.3\n"
        "  orvo sdk uninstall main@1.2.3",
    .action = framework::Action<RunUninstall>,
};

}  // namespace orvo::cli::sdk
