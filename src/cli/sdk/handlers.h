// The handlers of the sdk group's commands. Each Run* function is a command
// action (it builds its own configuration manager and takes the process-wide
// backend registry); each *WithDeps function is the handler proper, driven
// through its seams. A handler prints exactly one result and returns null on
// success or the exit-code carrier on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/registry.h"
#include "config/config_manager.h"
#include "config/setup.h"
#include "errors/errors.h"
#include "framework/command.h"
#include "framework/group.h"

namespace orvo::cli::sdk {

// The group's handler table: every subcommand path ("install",
// "config setup", "" for the group) with its options, texts and action; a
// handler not written yet is framework::NotAvailable.
framework::HandlerTable SDKHandlers();

// ---- command actions (attach these to the group's subcommands) ----

// `install [version]`; reads the local option --non-interactive.
Err RunInstall(framework::Command& cmd, const std::vector<std::string>& args);
// `uninstall <version>` (the argument rule has already checked the count).
Err RunUninstall(framework::Command& cmd, const std::vector<std::string>& args);
// `list-installed`.
Err RunListInstalled(framework::Command& cmd, const std::vector<std::string>& args);
// `list-remote`; reads --channel, --page-size and --next-token.
Err RunListRemoteVersions(framework::Command& cmd, const std::vector<std::string>& args);
// `list-channels`.
Err RunListChannels(framework::Command& cmd, const std::vector<std::string>& args);
// `use <version>`, with its missing-argument hint.
Err RunSetDefaultVersion(framework::Command& cmd, const std::vector<std::string>& args);
// `set-channel <channel>`, with its missing-argument hint.
Err RunSetDefaultChannel(framework::Command& cmd, const std::vector<std::string>& args);

// ---- handlers ----

Err RunUninstallWithDeps(const std::vector<std::string>& args, config::ConfigManagerInterface& cm,
                         client::BackendManagerInterface& backends);

Err RunListInstalledWithDeps(config::ConfigManagerInterface& cm,
                             client::BackendManagerInterface& backends);

// The active SDK version as `list-installed` sees it: the requirements file
// (its error ends the resolution), the default version, the most recently
// installed SDK; ErrNoVersionConfigured when none.
Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& cm);

struct ListRemoteOptions {
  std::string channel;     // --channel
  int64_t page_size = 10;  // --page-size
  std::string next_token;  // --next-token
};
Err RunListRemoteVersionsWithDeps(const ListRemoteOptions& options,
                                  config::ConfigManagerInterface& cm,
                                  client::BackendManagerInterface& backends);

Err RunListChannelsWithDeps(config::ConfigManagerInterface& cm,
                            client::BackendManagerInterface& backends);

// `use`: `version` exactly as typed.
Err RunSetDefaultVersionWithManager(const std::string& version, config::ConfigManagerInterface& cm);

// `set-channel`: uses args[0].
Err RunSetDefaultChannelWithManager(const std::vector<std::string>& args,
                                    config::ConfigManagerInterface& cm);

// `link`: discovery (from the shell start-up files, or --path naming a
// base directory) or a direct link (--path naming a version directory).
struct LinkOptions {
  bool discover = false;         // --discover
  std::string path;              // --path
  bool non_interactive = false;  // --non-interactive
};
Err RunLink(framework::Command& cmd, const std::vector<std::string>& args);
Err RunLinkWithDeps(const LinkOptions& options, config::ConfigManagerInterface& cm);

// `config setup`: the handler around a setup function (config::SetupSDKConfig
// in production), which takes the options and returns the result.
using SetupFunc = std::function<Result<config::SetupResult>(const config::SetupRequest&)>;
Err RunConfigSetup(framework::Command& cmd, const std::vector<std::string>& args);
Err RunConfigSetupWithFunc(const config::SetupRequest& request, const SetupFunc& setup);

// `config doctor`.
Err RunConfigDoctor(framework::Command& cmd, const std::vector<std::string>& args);
Err RunConfigDoctorWithDeps(config::ConfigManagerInterface& cm,
                            client::BackendManagerInterface& backends);

// Removes the files of one installed version of the component `dir_name`
// (the path guard `sdk uninstall` and `sdk config doctor` share): the path
// recorded in the registry must have the install tree's shape; a link is
// removed as a link, never what it points to; anything else is left to the
// package source. The path must also lie under `install_root`, the
// configured installation directory.
Err RemoveInstalledFiles(client::RemoteClient& client, const std::string& qualified,
                         const std::string& channel, const std::string& bare,
                         const std::string& path, const std::string& dir_name,
                         const std::string& install_root);

}  // namespace orvo::cli::sdk
