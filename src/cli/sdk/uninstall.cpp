#include <fmt/format.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "client/backend_settings.h"
#include "components/registry.h"
#include "config/components.h"
#include "fileops/filesystem.h"
#include "fileops/proofs.h"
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

// The registry step itself reports nothing; a record that is still there
// means components.json could not be updated, and the command must not
// claim a complete uninstall.
Err Unrecord(config::ConfigManagerInterface& cm, const UninstallTarget& t) {
  if (Err e = cm.MarkComponentVersionUninstalled(t.sdk, t.qualified)) return e;
  auto after = cm.LoadComponentsConfig();
  if (!after) return after.error();
  if (after->Find(t.dir_name, t.channel, t.bare)) {
    return errors::New(fmt::format("version {} is still recorded in {}",
                                   logging::Outside{t.qualified}, config::kComponentsFileName));
  }
  return nullptr;
}

Outcome<void> Remove(const UninstallTarget& t, config::ConfigManagerInterface& cm,
                     client::BackendManagerInterface& backends) {
  auto backend = t.config.GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return Failed(2,
                  fmt::format("Failed to create remote client: {}", errors::Text(client.error())),
                  "remote_client_failed");
  }
  const fileops::InstallLayout layout = t.config.GetInstallLayout();
  if (Err e = RemoveInstalledFiles(**client, t.qualified, t.channel, t.bare, t.install_path,
                                   t.dir_name, layout)) {
    return Failed(2, fmt::format("Failed to uninstall version: {}", errors::Text(e)),
                  "uninstall_failed");
  }
  // The marker an install killed after its registry write left beside it.
  fileops::RemoveStrayPlaceMarker(layout, t.install_path);
  if (Err e = Unrecord(cm, t)) {
    return Failed(2, fmt::format("Failed to update configuration: {}", errors::Text(e)),
                  "config_update_failed");
  }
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
  if (auto removed = Remove(*target, cm, backends); !removed) {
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

// Removes an installed version's files. A version imported by `sdk link` is
// a symbolic link in the install tree pointing at the user's own SDK
// directory: only the link goes, never what it points to. Anything else is
// left to the package source, and only when the recorded path has the
// install tree's shape and lies inside the configured installation
// directory, so that a hand-edited record cannot send the removal
// elsewhere. The directory that holds the version is reached by handle from
// the installation directory before anything is asked of the package
// source: a link on the way that someone else could have made or changed
// is refused there, naming it, its owner and where it leads, while a link
// the user left after moving a channel or component directory is followed.
// The removal itself walks down by handle again, so a directory that turns
// into a link after this look stops it too.
Err RemoveInstalledFiles(client::RemoteClient& client, const std::string& qualified,
                         const std::string& channel, const std::string& bare,
                         const std::string& path, const std::string& dir_name,
                         const fileops::InstallLayout& layout) {
  if (Err e = layout.CheckVersionDir(path, dir_name, channel, bare)) return e;
  const std::string clean = base::CleanPath(path);
  const std::string name = base::BaseName(clean);
  auto holder = layout.OpenDir(base::DirName(clean));
  if (!holder && !errors::IsNotExist(holder.error())) {
    return errors::WithCause(
        fmt::format("refusing to remove {}: {}", base::Quote(path), errors::Text(holder.error())),
        holder.error());
  }
  if (holder) {
    if (auto st = holder->Stat(name); st && S_ISLNK(st->st_mode)) {
      if (Err e = holder->Unlink(name)) return e;
      layout.RemoveEmptyParents(clean);
      return nullptr;
    }
  }
  return client.UninstallVersion(fileops::Context::Background(), qualified, layout.At(path),
                                 dir_name);
}

Err RunUninstallWithDeps(const std::vector<std::string>& args, config::ConfigManagerInterface& cm,
                         client::BackendManagerInterface& backends) {
  auto result = Uninstall(args, cm, backends);
  if (!result) return FailCommand<UninstallResponse>(kUninstallCommand, result.error());
  EmitCommandSuccess(kUninstallCommand);
  return logging::OutputRecord(*result, RenderUninstall);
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
