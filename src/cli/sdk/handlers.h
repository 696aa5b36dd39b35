// The handlers of the sdk group's commands and their records. Each record's
// action builds its own configuration manager and takes the process-wide
// backend registry; each *WithDeps function is the handler proper, driven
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

// ---- the group's subcommands: one record each, beside its handler ----

extern const framework::Subcommand kInstallSubcommand;        // install.cpp
extern const framework::Subcommand kUninstallSubcommand;      // uninstall.cpp
extern const framework::Subcommand kListInstalledSubcommand;  // list_installed.cpp
extern const framework::Subcommand kListRemoteSubcommand;     // list_remote.cpp
extern const framework::Subcommand kUseSubcommand;            // set_default_version.cpp
extern const framework::Subcommand kListChannelsSubcommand;   // list_channels.cpp
extern const framework::Subcommand kSetChannelSubcommand;     // set_default_channel.cpp
extern const framework::Subcommand kConfigSetupSubcommand;    // config_setup.cpp
extern const framework::Subcommand kConfigDoctorSubcommand;   // config_doctor.cpp
extern const framework::Subcommand kLinkSubcommand;           // link.cpp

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
  int page_size = 10;      // --page-size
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
Err RunLinkWithDeps(const LinkOptions& options, config::ConfigManagerInterface& cm);

// `config setup`: the handler around a setup function (config::SetupSDKConfig
// in production), which takes the options and returns the result.
using SetupFunc = std::function<Result<config::SetupResult>(const config::SetupRequest&)>;
Err RunConfigSetupWithFunc(const config::SetupRequest& request, const SetupFunc& setup);

// `config doctor`.
Err RunConfigDoctorWithDeps(config::ConfigManagerInterface& cm,
                            client::BackendManagerInterface& backends);

}  // namespace orvo::cli::sdk
