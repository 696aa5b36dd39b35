// The command shell's spine: the root command with its options, groups and
// dependency bundle, the argument pre-parser, the root hooks, the root
// dispatch (plugins, version output, help page, SDK forwarding) and Execute,
// which turns a run's outcome into the process exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/root/flags.h"
#include "client/registry.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "exec/exec.h"
#include "framework/command.h"
#include "framework/group.h"
#include "models/component.h"
#include "plugin/plugins.h"
#include "sdkversion/sdkversion.h"

namespace orvo::cli {

using framework::Args;

// ---- the root command's dependency bundle ----

using SDKForwarderFunc =
    std::function<Err(const std::string& sdk_dir, const std::vector<std::string>& args)>;
using HelpHandlerFunc = std::function<Err(
    const root::Flags& flags, framework::Command& cmd, const std::string& sdk_path,
    const std::string& sdk_version, const std::string& channel)>;
using VersionHandlerFunc = std::function<Err(
    const root::Flags& flags, const std::string& sdk_version, const std::string& sdk_path,
    const std::string& channel, const std::vector<plugin::DiscoveredPlugin>& plugins)>;

struct CommandDependencies {
  client::BackendManagerInterface* backend_manager = nullptr;  // the process-wide registry
  std::shared_ptr<config::ConfigManagerInterface> config_manager;
  exec::CommandExecutor* command_executor = nullptr;
  SDKForwarderFunc sdk_forwarder;                          // default: ForwardToSDK
  HelpHandlerFunc help_handler;                            // default: root::HandleHelp
  VersionHandlerFunc version_handler;                      // default: root::HandleShowVersion
  sdkversion::RequirementsProvider requirements_provider;  // default: GetVersionFromRequirements
};

// The defaults above; reads nothing.
CommandDependencies NewCommandDependencies();

// The command groups of the layers above the shell, handed in by the entry
// point (a library never links against a module above it) as their records:
// the group's own record says what the root needs of it before it is built
// (its name, aliases, hidden mark and short help: the pre-parser, the help
// page and the plugin conflict check read them), so that only the group a
// command line reaches is built. An unset record leaves its command out.
struct CommandGroups {
  const framework::Subcommand* sdk = nullptr;        // sdk::kSDKGroup
  const framework::Subcommand* developer = nullptr;  // developer::kDevmodeGroup
  const framework::Subcommand* component = nullptr;  // component::kComponentGroup
  const framework::Subcommand* env = nullptr;        // env::kEnvCommand
  const framework::Subcommand* exec = nullptr;       // env::kExecCommand
  // A single command, built at every start.
  const framework::Subcommand* update = nullptr;  // update::kUpdateCommand
};

// Builds the root command: the start-up exports, RootFlags with --json,
// --verbose and --version, the groups in the order sdk, devmode, update,
// component, env, exec, and the "plugin" group. `deps` is kept by the
// root's action.
//
// `args` (without the program name) says which groups are built: the group
// the command line names; none for a command the root runs itself (SDK
// forwarding, --version, plugins) except the "sdk" group for its help page;
// every group for anything else (shell completion). A group not built is
// a stand-in with its name, aliases, hidden mark and short help only.
std::unique_ptr<framework::Command> CreateCLIRoot(CommandDependencies deps,
                                                  const CommandGroups& groups,
                                                  const std::vector<std::string>& args);

// The process-wide root command (rootCmd), set once at start-up.
void SetRootCommand(std::unique_ptr<framework::Command> root);
framework::Command* RootCommand();

// Runs the root command with `args` (without the program name) and returns
// the exit status: 0; the code of a CommandError in the error's chain; else
// "Error: %s\n" on standard error and 1.
int64_t Execute(const std::vector<std::string>& args);
// The same for a given root.
int64_t ExecuteWith(framework::Command& root, const std::vector<std::string>& args);

// ---- pre-parser ----

// The names and aliases of the root's subcommands that are not hidden.
std::set<std::string> GetKnownCommands(framework::Command& root);
// Reads --json, --verbose, -v/--version/--v and --output-fd N out of `args`
// into RootFlags and returns the remaining (ordinary) arguments. A missing
// or unparsable --output-fd number ends the process with status 1.
Args ParseFlags(framework::Command& root, const Args& args);

// The root post-run: the update notice and the metadata write, unless
// version output was wanted or the command is annotated.
Err RootPostRun(framework::Command& cmd, const Args& args);

// ---- root dispatch ----

inline constexpr int kErrorCodeConfig = 10;
inline constexpr int kErrorCodeNoSDKInstalled = 11;
inline constexpr int kErrorCodeSDKResolution = 12;
inline constexpr int kErrorCodeComponentNotFound = 13;
inline constexpr int kErrorCodeForwarding = 14;
inline constexpr int kErrorCodeRequirements = 15;
inline constexpr int kErrorCodeVersionParsing = 16;

// The retry hint shown under a root error.
std::string GetRootRetryGuidance(int code);

struct SDKInfo {
  std::string version;             // as resolved, possibly bare
  std::string normalized_version;  // "channel@version"
  std::string channel;
  std::string sdk_path;  // recorded install directory; empty when unknown
  models::Component component;
  // Why no directory was found, when a state or requirements file that
  // could not be read or parsed stopped the resolution (its chain holds a
  // config::FileFaultError); null otherwise.
  Err file_fault;
};

// The root command's action: plugin commands, version output, help page,
// forwarding to the active SDK. `args` are every argument, unchanged.
Err ExecuteRoot(CommandDependencies& deps, root::Flags& flags, framework::Command& cmd,
                const Args& args);
std::vector<plugin::DiscoveredPlugin> DiscoverAndRegisterPlugins(CommandDependencies& deps,
                                                                 framework::Command& cmd);
SDKInfo ResolveSDKInfo(CommandDependencies& deps);
// Prints the root error result and returns the exit-code carrier with 1.
Err HandleRootError(int code, const std::string& message, const std::string& context,
                    const Err& cause);

// ResolveSDKVersion of the sdkversion module.
Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& config_manager,
                                      const sdkversion::RequirementsProvider& provider);

}  // namespace orvo::cli
