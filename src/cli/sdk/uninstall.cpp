/*
 * Carries out `orvo sdk uninstall`, from the argument to the printed result. Uninstall looks the
 * version up in the registry, builds the configured package source, removes files and record in
 * one VersionRemoval, then picks a new default if the removal cleared the old one. Look-up and
 * source come first, so their failures return before anything is removed. Failures travel up as a
 * Failure holding an exit code, a message and an error key, and RunUninstallWithDeps reports them.
 * RunUninstall wraps the whole sequence in the install tree lock.
 */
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
#include "fileops/dir.h"
#include "fileops/tree.h"
#include "framework/group.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::cli::sdk {

namespace {

// Shared by the operation log, the command result events and the pin warning, so that all of them
// carry the same command name.
constexpr const char* kUninstallCommand = "uninstall";

// The outcome of an uninstall: the result record, and the version that
// took the removed default's place (empty: none) and whether it was stored.
struct UninstallResult {
  UninstallResponse response;
  std::string successor;
  bool successor_stored = false;

  // Only the response reaches the JSON form. The successor and whether it was stored show up in
  // the text form alone.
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
  // The target owns its component, configuration and strings, so it stays valid after the registry
  // loaded in FindTarget is gone.
  models::Component sdk;
  config::Config config;
  std::string qualified;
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
  // An empty list becomes an empty string, which NormalizeVersion gets to judge, instead of an
  // index past the end.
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
  // The check above only answers yes or no. The registry row is needed as well, because it holds
  // the path that the removal works on.
  auto registry = cm.LoadComponentsConfig();
  if (!registry) {
    return Failed(
        1,
        fmt::format("Failed to load components configuration: {}", errors::Text(registry.error())),
        "load_components_failed");
  }
  const auto* record =
      registry->Find(sdk->GetPublicDirectoryName(), parts->channel, parts->version);
  if (!record) {
    // Removed by someone else since the check above.
    return Failed(1, fmt::format("Version {} is not installed", logging::Outside{q}),
                  "version_not_installed");
  }
  return UninstallTarget{std::move(*sdk), std::move(*config), q, record->path};
}

// The package source the configuration names. Only one that touches no
// disk takes part in the removal, but settings it cannot be built from
// fail the uninstall as they always have.
Outcome<client::RemoteClientPtr> ConnectSource(const config::Config& config,
                                               client::BackendManagerInterface& backends) {
  // The exit code is 2 here, against 1 for a version that cannot be found. Uninstall calls this
  // after FindTarget, so a version that is not recorded is reported before any trouble with the
  // source.
  auto backend = config.GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return Failed(2,
                  fmt::format("Failed to create remote client: {}", errors::Text(client.error())),
                  "remote_client_failed");
  }
  return std::move(*client);
}

// Used when the removal itself was refused or went wrong. ConfigUpdateFailed has the same exit
// code 2 but its own error key, so a caller can tell trouble with the files from trouble with the
// stored records.
std::unexpected<Failure> UninstallFailed(const Err& e) {
  return Failed(2, fmt::format("Failed to uninstall version: {}", errors::Text(e)),
                "uninstall_failed");
}

std::unexpected<Failure> ConfigUpdateFailed(const std::string& why) {
  return Failed(2, fmt::format("Failed to update configuration: {}", why), "config_update_failed");
}

// The row refused the recorded path. Once a link on the way leads nowhere,
// the files it led to are gone too and this uninstall keeps failing on the
// record: the doctor drops such a record.
std::unexpected<Failure> Refused(const UninstallTarget& t, Err e) {
  // The hint is added as a further line of the message, and the original error is passed along as
  // the cause. Other refusals keep their text unchanged, since the doctor is suggested for dead
  // links only.
  if (errors::Is(e, fileops::ErrLinkLeadsNowhere)) {
    e = errors::WithCause(fmt::format("{}\nTo drop the record of {} instead, run: orvo sdk config "
                                      "doctor",
                                      errors::Text(e), logging::Outside{t.qualified}),
                          e);
  }
  return UninstallFailed(e);
}

// What the removal's outcome means for the uninstall.
Outcome<void> Judge(const UninstallTarget& t, const config::RemovalOutcome& removed) {
  // The order of these tests decides what the user is told. A registry error concerns the whole
  // run and comes before the look at the single version's result.
  if (removed.registry_error) {
    return ConfigUpdateFailed(
        fmt::format("{}; nothing was removed", errors::Text(removed.registry_error)));
  }
  // Remove passes exactly one version to Begin, so the front entry is the one asked for.
  const config::VersionRemovalResult& result = removed.versions.front();
  if (result.not_recorded) {
    // Removed by another run since the look in FindTarget.
    return Failed(1, fmt::format("Version {} is not installed", logging::Outside{t.qualified}),
                  "version_not_installed");
  }
  // Tested ahead of `removed`, so that a record that could not be updated is reported as
  // config_update_failed and not as uninstall_failed.
  if (result.record_failed) return ConfigUpdateFailed(errors::Text(result.error));
  if (!result.removed) return UninstallFailed(result.error);
  // Removed and an error together mean that the record is gone while files moved aside remain. It
  // still counts as a failure, but the message must say that the version is no longer recorded.
  if (result.error) {
    return UninstallFailed(errors::WithCause(
        fmt::format("{} is no longer recorded, but what was moved aside from {} could not be "
                    "removed (the next uninstall or install there removes it): {}",
                    logging::Outside{t.qualified}, logging::Outside{t.install_path},
                    errors::Text(result.error)),
        result.error));
  }
  // By now the version is out and only the stored default could not be updated. Failing here also
  // means that Uninstall returns before ReplaceDefault.
  if (removed.default_version_error) {
    return ConfigUpdateFailed(errors::Text(removed.default_version_error));
  }
  return {};
}

// Takes the version out in one VersionRemoval. A source that touches no
// disk does it itself (its own lines, no file touched), and the record goes
// after it; otherwise the tool removes it, the registry first.
Outcome<void> Remove(const UninstallTarget& t, const fileops::InstallLayout& layout,
                     client::RemoteClient& source, config::ConfigManagerInterface& cm,
                     const logging::OpLogger& log) {
  // With kFails, a recorded version whose directory has already vanished is an error and keeps its
  // record, instead of passing as uninstalled.
  config::VersionRemoval::Options options{.gone = config::VersionRemoval::Gone::kFails};
  if (source.TouchesNoDisk()) {
    // The lambda holds the source by reference. That works because the removal is committed within
    // this function, while the caller's source is still alive.
    options.source = [&source](const config::VersionRemoval::Version& v,
                               const fileops::Place& place) {
      return source.UninstallVersion(fileops::Context::Background(), v.qualified, place,
                                     v.component.name);
    };
  }
  auto removal = config::VersionRemoval::Begin(
      cm, layout, {{.component = t.sdk, .qualified = t.qualified, .path = t.install_path}},
      std::move(options));
  // Asked before the first log line and before Commit, so a refused path is never announced as
  // being uninstalled.
  if (Err e = removal.Refused()) return Refused(t, e);
  const bool own = !removal.ThroughSource();
  // Both come from the registry, which may be edited by hand.
  if (own) {
    log.Info(
        fmt::format("Uninstalling version {} from {}\n", logging::Outside{t.qualified},
                    logging::Outside{t.install_path}),
        {logging::String("version", t.qualified), logging::String("install_path", t.install_path),
         logging::String("component", t.sdk.name)});
  }
  // Commit does the work and Judge reads its outcome. Returning here on failure keeps the success
  // line below from being logged.
  if (auto judged = Judge(t, removal.Commit()); !judged) return judged;
  if (own) {
    const logging::Outside shown{t.qualified};
    log.Info(
        fmt::format("Successfully uninstalled version {}\nTo reinstall this version, use: "
                    "orvo sdk install {}\n",
                    shown, shown));
  }
  return {};
}

// A removed default is replaced by the newest installed version, when there
// is one.
void ReplaceDefault(config::ConfigManagerInterface& cm, const models::Component& sdk,
                    UninstallResult& result, const logging::OpLogger& log) {
  if (auto latest = cm.GetLatestInstalledComponentVersion(sdk); latest) result.successor = *latest;
  if (result.successor.empty()) return;
  // The successor stays set when storing fails, with successor_stored still false. RenderUninstall
  // needs that pair to name the version now used without claiming that it was saved.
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
  // Must be worked out before Remove, from the configuration FindTarget loaded, because the
  // removal can clear the stored default.
  const bool was_default = target->qualified == target->config.default_version;
  auto source = ConnectSource(target->config, backends);
  if (!source) return std::unexpected(std::move(source.error()));
  const fileops::InstallLayout layout = target->config.GetInstallLayout();
  if (auto removed = Remove(*target, layout, **source, cm, log); !removed) {
    return std::unexpected(std::move(removed.error()));
  }

  UninstallResult result;
  result.response.status = "success";
  result.response.version = target->qualified;
  result.response.was_default_version = was_default;
  // The copy in the target dates from before the removal, so the configuration is read again. Both
  // conditions count: a default that was empty all along was not unset by this uninstall.
  if (auto again = cm.GetConfig(); again) {
    result.response.default_version_unset = was_default && again->default_version.empty();
  }
  // The flag stays true even when a successor is stored. It records that the removal cleared the
  // default, and RenderUninstall prints the successor lines only when it is set.
  if (result.response.default_version_unset) ReplaceDefault(cm, target->sdk, result, log);
  return result;
}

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
  // The success event goes out before the result is printed. A printing error is held back until
  // the pin warning has been given, then returned, so the command can still fail after a
  // successful removal.
  EmitCommandSuccess(kUninstallCommand);
  Err printed = logging::OutputRecord(*result, RenderUninstall);
  WarnIfProjectPins(result->response.version, cm);
  return printed;
}

// ---- the command ----

namespace {

// Accepts exactly one argument. None gives the usage hint, and two give "accepts 1 arg(s),
// received 2".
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
  // The lock spans the look-up, the removal and the choice of a new default, so another run that
  // takes it cannot change the tree between those steps.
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
