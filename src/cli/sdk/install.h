// `sdk install`: choose the version, check that the server offers it, install
// the components of InstallationOrder one after another with their
// post-install steps, roll back on failure, make the first version the
// default, and print one result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/sdk/install_error.h"
#include "client/registry.h"
#include "config/config.h"
#include "config/config_manager.h"
#include "config/version_install.h"
#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/tree.h"
#include "models/component.h"
#include "models/release.h"

namespace orvo::cli::sdk {

struct InstallOptions {
  bool non_interactive = false;  // --non-interactive
};

// The handler. Reads only args[0]. Returns null on success, else the
// exit-code carrier after printing the one error result.
Err RunInstallWithDeps(const std::vector<std::string>& args, const InstallOptions& options,
                       InstallDeps deps);

// The newest version of the default channel as the server orders it,
// qualified with the channel ("Failed to get latest version: %v", "No
// versions available").
Result<std::string> GetLatestVersion(const fileops::Context& ctx, client::RemoteClient& client,
                                     const config::Config& config);

// Whether the first page of 100 versions of the version's channel lists it:
// null, an InstallError with code 5, or "Failed to verify version
// availability: %v".
Err ValidateVersionAvailability(const fileops::Context& ctx, const std::string& version,
                                const std::string& default_channel, client::RemoteClient& client,
                                const models::Component& component);

// Installs one component through the package source and records it, as
// one config::VersionInstall: the install, once committed, joins
// `installed` (when given) for the run's rollback. An InstallError with
// code 4 when it is already recorded. Everything it makes or removes in the
// installation goes by handle from `layout`'s root.
Result<std::optional<models::VersionMetadata>> InstallComponent(
    const fileops::Context& ctx, const std::string& version, client::RemoteClient& client,
    config::ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
    const models::Component& component, std::vector<config::VersionInstall>* installed = nullptr);

// Uninstalls and unregisters the tracked components, last first, in one
// config::VersionRemoval (config::VersionInstall::RollBack). With `source`
// (a package source that touches no disk), that source's UninstallVersion
// takes each out, and its record goes after it. Never fails, and prints
// nothing: the failure it follows is what the run reports. Returns what it
// could not take back ("; the rollback left ..." for each, empty when all
// went), for that failure's message.
std::string CleanupFailedInstall(std::vector<config::VersionInstall>& tracked,
                                 client::RemoteClient* source = nullptr);

std::string GetRetryGuidance(int code, const std::string& version);

}  // namespace orvo::cli::sdk
