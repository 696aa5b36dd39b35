#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "cli/cli.h"
#include "components/registry.h"
#include "config/file_fault.h"
#include "config/install_lock.h"
#include "config/migration_journal.h"
#include "framework/help/combined_help.h"
#include "logging/failure.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/response.h"
#include "tools/tools.h"
#include "version/version.h"

namespace orvo::cli {

using framework::Command;

std::string GetRootRetryGuidance(int code) {
  switch (code) {
    case kErrorCodeConfig:
      return "Run 'orvo sdk config setup' to reconfigure your settings and try again.";
    case kErrorCodeNoSDKInstalled:
      return "Run 'orvo sdk install' to install an SDK first.";
    case kErrorCodeSDKResolution:
      return "Please verify your orvo-sdk-requirements.json file or set a default version with "
             "'orvo sdk use <version>'.";
    case kErrorCodeComponentNotFound:
      return "Please reinstall the SDK with 'orvo sdk install'.";
    case kErrorCodeForwarding:
      return "The SDK command failed. Please check your command syntax and try again.";
    case kErrorCodeRequirements:
      return "Please check your orvo-sdk-requirements.json file for syntax errors.";
    case kErrorCodeVersionParsing:
      return "Please verify the version format (e.g., main@1.2.3 or 1.2.3).";
    default:
      return "Please try again.";
  }
}

namespace {

// The human text of a root failure, `context` naming the step that failed.
std::string RenderRootError(const models::BaseResponse& record, const std::string& context) {
  std::string text =
      context.empty() ? std::string("Command failed.") : fmt::format("Command failed: {}", context);
  text += "\n\n";
  // Root messages are one line, and may carry a version from the project's
  // requirements file.
  text += fmt::format("Error: {}\n\n", logging::Outside{record.error_message});
  text += GetRootRetryGuidance(static_cast<int>(*record.error_code)) + "\n\n";
  text += "For more details, run the command again with --verbose\n\n";
  return text;
}

}  // namespace

namespace {

// Why the SDK's program did not start, as an error line before the root
// error (whose advice is about the command's syntax): the program looked
// for and what to do about it.
void ReportUnstartedProgram(const std::string& sdk_dir, const Err& err) {
  const std::string program = tools::GetTavrinBinary(sdk_dir);
  std::string what;
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    what = fmt::format("The SDK's program is missing: neither {} nor {} exists",
                       logging::Outside{base::JoinPath(sdk_dir, "bin/orvo")},
                       logging::Outside{base::JoinPath(sdk_dir, "bin/tavrin")});
  } else {
    what = fmt::format("The SDK's program {} could not be started ({})", logging::Outside{program},
                       logging::Outside{errors::Text(err)});
  }
  logging::OpLogger("command").Error(fmt::format(
      "{}. Run 'orvo sdk config doctor', or reinstall the SDK with 'orvo sdk install'.", what));
}

}  // namespace

Err HandleRootError(int code, const std::string& message, const std::string& context,
                    const Err& /*cause: not shown*/) {
  // Shown as a command's failure is, with its own code; yet every root error
  // ends the process with status 1, whatever code it shows.
  (void)logging::FailCommand(
      code, message, [&](const models::BaseResponse& r) { return RenderRootError(r, context); });
  return errors::NewCommandError(1);
}

Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& config_manager,
                                      const sdkversion::RequirementsProvider& provider) {
  return sdkversion::ResolveSDKVersion(config_manager, provider);
}

std::vector<plugin::DiscoveredPlugin> DiscoverAndRegisterPlugins(CommandDependencies& deps,
                                                                 Command& cmd) {
  if (!deps.config_manager) return {};
  std::vector<plugin::DiscoveredPlugin> plugins = plugin::DiscoverPlugins(*deps.config_manager);
  if (plugins.empty()) return plugins;
  if (Err e = plugin::RegisterPluginCommands(*cmd.Root(), plugins, deps.config_manager)) {
    logging::OpLogger("command").Warn("plugin registration warning",
                                      {logging::ErrorAttr("error", e)});
  }
  return plugins;
}

namespace {

// `err` when a file that could not be read or parsed is behind it.
Err FileFaultOf(const Err& err) { return config::FindFileFault(err) ? err : nullptr; }

}  // namespace

SDKInfo ResolveSDKInfo(CommandDependencies& deps) {
  SDKInfo info;
  if (!deps.config_manager) return info;
  auto config = deps.config_manager->GetConfig();
  if (!config) {
    info.file_fault = FileFaultOf(config.error());
    return info;
  }
  auto resolved = ResolveSDKVersion(*deps.config_manager, deps.requirements_provider);
  if (!resolved) {
    info.file_fault = FileFaultOf(resolved.error());
    return info;
  }
  info.version = *resolved;
  if (auto normalized = version::NormalizeVersion(info.version, config->default_channel)) {
    info.normalized_version = *normalized;
  }
  auto parsed = version::ParseVersion(info.normalized_version, "");
  if (!parsed) return info;
  info.channel = parsed->channel;
  if (auto component = components::GetComponent(components::kSDKComponent)) {
    info.component = *component;
    if (auto path =
            deps.config_manager->GetInstalledComponentPath(*component, info.normalized_version)) {
      info.sdk_path = *path;
    } else if (auto registry = deps.config_manager->LoadComponentsConfig(); !registry) {
      // The look-up's own error does not say why: a registry that cannot
      // be read is not a version that is not installed.
      info.file_fault = FileFaultOf(registry.error());
    }
  }
  return info;
}

Err ExecuteRoot(CommandDependencies& deps, root::Flags& flags, Command& cmd, const Args& args) {
  std::vector<plugin::DiscoveredPlugin> plugins = DiscoverAndRegisterPlugins(deps, cmd);

  // A program run from the installation directory (a plugin's, the SDK's)
  // holds it, shared, from before its place is read until it has ended: a
  // setup does not move it away meanwhile, and one that moves it now is
  // waited for. Version and help requests run nothing from there.
  config::InstallTreeLock tree_lock;
  if (deps.config_manager && !args.empty() && !flags.show_version &&
      !framework::help::ShouldHandleHelpInManager(cmd, args)) {
    tree_lock = config::LockInstallTreeForRunning(*deps.config_manager);
  }

  // A plugin command named on the command line runs under the root's hooks,
  // and its outcome is the root's.
  if (!args.empty() && !flags.show_version) {
    framework::FindResult found = cmd.Root()->Find(args);
    if (!found.err && found.command && found.command != cmd.Root() &&
        found.command->group_id == plugin::kPluginGroupID && found.command->run) {
      return found.command->run(*found.command, found.args);
    }
  }

  SDKInfo info = ResolveSDKInfo(deps);
  // Whatever follows says that no SDK is there; first the file that kept
  // the tool from finding it, so that nobody reinstalls what is installed.
  if (info.file_fault) config::ReportFileFault(info.file_fault);
  if (flags.show_version) {
    return deps.version_handler(flags, info.version, info.sdk_path, info.channel, plugins);
  }
  if (args.empty() || framework::help::ShouldHandleHelpInManager(cmd, args)) {
    return deps.help_handler(flags, cmd, info.sdk_path, info.version, info.channel);
  }
  if (!info.sdk_path.empty()) {
    if (Err e = deps.sdk_forwarder(info.sdk_path, args)) {
      // The SDK is not where the state files say while a move of the
      // installation directory is unfinished: that is what the user fixes.
      if (Err move = config::UnfinishedMoveError(*deps.config_manager)) {
        return HandleRootError(kErrorCodeConfig, errors::Text(move), "SDK forwarding", move);
      }
      ReportUnstartedProgram(info.sdk_path, e);
      return HandleRootError(kErrorCodeForwarding, "SDK command execution failed", "SDK forwarding",
                             e);
    }
    // The last-used time is left as it was while a move is unfinished, and
    // without the lock.
    if (!tree_lock.NoMoveUnfinished(*deps.config_manager)) return nullptr;
    if (Err e =
            deps.config_manager->UpdateComponentLastUsed(info.component, info.normalized_version)) {
      logging::OpLogger("command").Warn("Failed to update last used time",
                                        {logging::String("component", "Orvo SDK"),
                                         logging::String("version", info.normalized_version),
                                         logging::String("error", errors::Text(e))});
    }
    return nullptr;
  }
  // A resolved version that normalisation could not qualify is still named
  // (rather than printing an empty version).
  const std::string named =
      info.normalized_version.empty() ? info.version : info.normalized_version;
  const std::string message = info.version.empty()
                                  ? std::string("No SDK installed or configured")
                                  : fmt::format("SDK version {} is not installed", named);
  return HandleRootError(kErrorCodeNoSDKInstalled, message, "SDK availability check",
                         errors::New(message));
}

}  // namespace orvo::cli
