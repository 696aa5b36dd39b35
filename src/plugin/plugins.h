// Plugin commands: every "commands" entry of the manifest of an installed
// component's active version becomes a root command (group "plugin") that
// runs the component's program in the component environment.
//
// The root dispatch calls, at every run of the root command's action:
//   auto plugins = DiscoverPlugins(*config_manager);
//   if (Err e = RegisterPluginCommands(*root, plugins, config_manager)) -> warn
// and then runs a matching plugin command's action before any forwarding.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "framework/command.h"
#include "plugin/manifest.h"

namespace orvo::plugin {

// The root command's group that plugin commands join.
inline constexpr char kPluginGroupID[] = "plugin";
// Owner of the words taken by the root's own commands.
inline constexpr char kBuiltinOwner[] = "__builtin__";

struct DiscoveredPlugin {
  std::string component_name;  // the component's key in components.json
  std::string active_version;  // "channel@version" whose files are used
  std::string install_path;    // that version's installation directory
  // install_path joined with the command's "binary"; empty when the binary
  // would lie outside install_path (see binary_error).
  std::string binary_path;
  ManifestCommand command;
  // The whole manifest, shared by all commands of the component.
  std::shared_ptr<const Manifest> manifest;
  // Set when "binary" is absolute or climbs out of the component directory:
  // running the command then fails with this error and starts nothing.
  Err binary_error;
};

// Every plugin command of the installed components' active versions (from
// the configuration, not the requirements file). Never fails: unreadable
// state is logged (Warn for components.json, Debug per component) and
// passed over. Components are visited in sorted order.
std::vector<DiscoveredPlugin> DiscoverPlugins(config::ConfigManagerInterface& config_manager);

// Attaches the plugins to `root`. Words of the root's own commands always
// win (silently); among plugins the component whose name sorts first keeps a
// contested word. Returns one error joining every conflict between plugins
// ("\n\n" between them), or null.
Err RegisterPluginCommands(framework::Command& root, const std::vector<DiscoveredPlugin>& plugins,
                           std::shared_ptr<config::ConfigManagerInterface> config_manager);

// Runs a plugin program with `args` unchanged, the tool's standard streams
// and the plugin's component environment (its dependency chain when a
// configuration manager is given and the manifest lists dependencies).
// "plugin exited with code %d" (-1 for a signal), "plugin execution failed:
// %w" when it could not start, "Error: %w" when a dependency is missing.
Err ExecutePlugin(const std::string& program, const std::vector<std::string>& args,
                  const Manifest* manifest, config::ConfigManagerInterface* config_manager);

// The plugin's own installation directory: the program's directory, or its
// parent when that directory is named "bin".
std::string PluginInstallDir(const std::string& program);

}  // namespace orvo::plugin
