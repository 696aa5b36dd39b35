/*
 * Finds the commands that installed components declare, adds them to the command tree and runs the
 * program behind a command when it is called. DiscoverPlugins makes one record per declared
 * command, RegisterPluginCommands turns the records that clash with nothing into framework
 * commands, and the closure stored in each command checks its program before ExecutePlugin starts
 * it. One bad component does not stop the others: it is skipped with a log entry, and a program
 * path that leaves its component is kept as an error in the record and reported when that command
 * runs.
 */
#include "plugin/plugins.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/paths.h"
#include "base/strfmt.h"
#include "exec/exec.h"
#include "fileops/rows.h"
#include "logging/op_logger.h"
#include "logging/outside.h"
#include "plugin/environment.h"

namespace orvo::plugin {

namespace {

// The argument what is the phrase in front of the word, "a command named" or "an alias". Component
// names are quoted in the sentence but not in the two uninstall lines, which are meant to be typed
// as commands.
std::string ConflictText(std::string_view what, const std::string& earlier,
                         const std::string& later, const std::string& word) {
  return fmt::format(
      "plugin command conflict: both {} and {} declare {} {}.\nTo resolve, uninstall one of the "
      "conflicting components:\n  orvo component uninstall {}\n  orvo component uninstall {}",
      base::Quote(earlier), base::Quote(later), what, base::Quote(word), logging::Outside{earlier},
      logging::Outside{later});
}

// The program as the manifest names it lies inside the component; a link
// there may still lead anywhere, so the program it resolves to must lie
// inside the resolved component directory too (links within it stay
// allowed). A program that is not there at all is left to the run, which
// reports it; one that is there but cannot be resolved (a link leading
// nowhere, a loop) is refused, since where it leads cannot be told.
Err CheckResolvedProgram(const std::string& program, const std::string& install_path,
                         const std::string& command, const std::string& component) {
  std::string resolved;
  // The answer has three outcomes: inside, outside, or not to be determined. The resolved path is
  // used only in the message for a program that lies outside.
  const fileops::Verdict inside = fileops::PluginProgramInside(install_path, program, &resolved);
  if (inside.holds()) return nullptr;
  const std::string what =
      fmt::format("plugin command {} of component {}: program {}", base::Quote(command),
                  base::Quote(component), logging::Outside{program});
  // This has to be tested before the last return, or a program that cannot be resolved would be
  // reported as lying outside.
  if (inside.could_not_look()) {
    return errors::WithCause(fmt::format("{} cannot be resolved: {}", what, inside.Text()),
                             inside.Error());
  }
  return errors::New(fmt::format("{} resolves to {}, outside the component directory {}", what,
                                 logging::Outside{resolved}, logging::Outside{install_path}));
}

std::unique_ptr<framework::Command> MakePluginCommand(
    const DiscoveredPlugin& plugin, std::shared_ptr<config::ConfigManagerInterface> cm) {
  auto cmd = std::make_unique<framework::Command>(plugin.command.name);
  cmd->aliases = plugin.command.aliases;
  std::string description = plugin.command.description.empty()
                                ? fmt::format("Run {}", plugin.command.name)
                                : plugin.command.description;
  // Manifest text is outside text.
  cmd->short_desc = fmt::format("{}  [{}]", logging::Outside{description},
                                logging::Outside{plugin.component_name});
  cmd->group_id = kPluginGroupID;
  cmd->args_rule = framework::ArbitraryArgs();
  // The tool does not know the plugin's flags, so it leaves them unparsed, accepts any number of
  // arguments and hands them to the program.
  cmd->disable_flag_parsing = true;
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  // The closure copies the strings it needs, because the command can outlive the list the record
  // came from. The manifest and the configuration are held through shared pointers and live at
  // least as long as the closure.
  cmd->run = [binary = plugin.binary_path, binary_error = plugin.binary_error,
              manifest = plugin.manifest, install_path = plugin.install_path,
              name = plugin.command.name, component = plugin.component_name,
              cm = std::move(cm)](framework::Command&, const framework::Args& args) {
    if (binary_error) return binary_error;
    // Checked on each run and not at discovery, so links are followed as they stand when the
    // command is called.
    if (Err e = CheckResolvedProgram(binary, install_path, name, component)) return e;
    return ExecutePlugin(binary, args, manifest.get(), cm.get());
  };
  return cmd;
}

}  // namespace

// Both /c/x/bin/tool and /c/x/tool give /c/x. Only a directory named exactly bin right above the
// program is dropped, so /c/x/bin/sub/tool gives /c/x/bin/sub.
std::string PluginInstallDir(const std::string& program) {
  std::string dir = base::DirName(program);
  if (base::BaseName(dir) == "bin") return base::DirName(dir);
  return dir;
}

std::vector<DiscoveredPlugin> DiscoverPlugins(config::ConfigManagerInterface& config_manager) {
  const logging::OpLogger log("command");
  std::vector<DiscoveredPlugin> plugins;
  auto components = config_manager.GetInstalledComponentNames();
  // An unreadable registry gives a warning and an empty list, not an error, so the caller can go
  // on without plugin commands. Problems with a single component are logged at debug level below.
  if (!components) {
    log.Warn("plugin discovery: failed to load components config",
             {logging::String("error", errors::Text(components.error()))});
    return plugins;
  }
  for (const auto& key : *components) {
    auto version = config_manager.GetActiveComponentVersion(key);
    if (!version || version->empty()) {
      log.Debug("plugin discovery: no active version for component",
                {logging::String("component", key)});
      continue;
    }
    auto install_path =
        config_manager.GetInstalledComponentPath(models::ComponentForKey(key), *version);
    if (!install_path || install_path->empty()) {
      log.Debug("plugin discovery: could not resolve install path",
                {logging::String("component", key), logging::String("version", *version)});
      continue;
    }
    std::string manifest_path = base::JoinPath(*install_path, kManifestFileName);
    auto manifest = ParseManifest(manifest_path);
    if (!manifest) {
      log.Debug("plugin discovery: skipping component with unreadable manifest",
                {logging::String("component", key), logging::String("path", manifest_path),
                 logging::String("error", errors::Text(manifest.error()))});
      continue;
    }
    // The records of one component share a single manifest. The loop reads the commands from the
    // shared copy because the local manifest has been moved from.
    auto shared = std::make_shared<const Manifest>(std::move(*manifest));
    for (const auto& command : shared->commands) {
      DiscoveredPlugin p;
      p.component_name = key;
      p.active_version = *version;
      p.install_path = *install_path;
      p.command = command;
      p.manifest = shared;
      // The program must lie inside its own component: a manifest must not
      // be able to point a command at an arbitrary program on the machine.
      auto binary = base::SafeJoin(*install_path, command.binary);
      // When the join fails, binary_path stays empty but the record is still added, so the command
      // can be registered and its run returns binary_error.
      if (binary) {
        // A bare name would otherwise be looked up on PATH.
        p.binary_path = binary->find('/') == std::string::npos ? "./" + *binary : *binary;
      } else {
        p.binary_error = errors::New(
            fmt::format("plugin command {} of component {}: program {} lies outside the component "
                        "directory {}",
                        base::Quote(command.name), base::Quote(key), base::Quote(command.binary),
                        logging::Outside{*install_path}));
      }
      plugins.push_back(std::move(p));
    }
  }
  return plugins;
}

// Adds the commands it can and returns the conflicts joined into one error at the end, so an error
// does not mean that nothing was registered.
Err RegisterPluginCommands(framework::Command& root, const std::vector<DiscoveredPlugin>& plugins,
                           std::shared_ptr<config::ConfigManagerInterface> config_manager) {
  if (plugins.empty()) return nullptr;
  std::vector<const DiscoveredPlugin*> sorted;
  sorted.reserve(plugins.size());
  for (const auto& p : plugins) sorted.push_back(&p);
  // Sorting by component name makes the winner of a clash independent of the order of discovery:
  // the component that sorts first keeps the word. The stable sort leaves the commands of one
  // component in the order they were given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return a->component_name < b->component_name;
  });

  // Maps each word already taken, whether name or alias, to its owner. emplace leaves an existing
  // entry alone, so the first owner of a word keeps it.
  std::map<std::string, std::string, std::less<>> owners;
  for (const auto* child : root.Commands()) {
    owners.emplace(child->Name(), kBuiltinOwner);
    for (const auto& alias : child->aliases) owners.emplace(alias, kBuiltinOwner);
  }
  // The framework adds its completion command when the tree runs.
  owners.emplace("completion", kBuiltinOwner);

  std::vector<std::string> conflicts;
  for (const auto* plugin : sorted) {
    const auto& name = plugin->command.name;
    if (auto it = owners.find(name); it != owners.end()) {
      // A clash with a built-in command drops the plugin's command without an error, while a clash
      // between two plugin commands is reported. In both cases the command is not added.
      if (it->second != kBuiltinOwner) {
        conflicts.push_back(
            ConflictText("a command named", it->second, plugin->component_name, name));
      }
      continue;
    }
    // The aliases are checked before any word is recorded, so a rejected command reserves nothing.
    // If alpha holds the alias dp, then deploy from beta with the alias dp is dropped, and the
    // word deploy stays free for a later component.
    bool clash = false;
    for (const auto& alias : plugin->command.aliases) {
      auto it = owners.find(alias);
      if (it == owners.end()) continue;
      if (it->second != kBuiltinOwner) {
        conflicts.push_back(ConflictText("an alias", it->second, plugin->component_name, alias));
      }
      clash = true;
      break;
    }
    if (clash) continue;
    owners.emplace(name, plugin->component_name);
    for (const auto& alias : plugin->command.aliases) {
      owners.emplace(alias, plugin->component_name);
    }
    root.AddCommand(MakePluginCommand(*plugin, config_manager));
  }
  if (conflicts.empty()) return nullptr;
  return errors::New(base::Join(conflicts, "\n\n"));
}

// Both pointers may be null. Without either one no dependencies are resolved, and without a
// manifest the plugin's own variables are not set. An unmet dependency returns before anything is
// started.
Err ExecutePlugin(const std::string& program, const std::vector<std::string>& args,
                  const Manifest* manifest, config::ConfigManagerInterface* config_manager) {
  std::string own_dir = PluginInstallDir(program);
  std::vector<ComponentPaths> chain;
  if (config_manager != nullptr && manifest != nullptr && !manifest->dependencies.empty()) {
    // The tool's error line adds the one "Error: " in front.
    auto resolved = ResolveDependencyChain(*manifest, *config_manager);
    if (!resolved) return resolved.error();
    chain = std::move(*resolved);
  }
  ExecutionEnvironment env = BuildExecutionEnvironment(own_dir, chain);
  if (manifest != nullptr) {
    env.env_vars[EnvVarName(manifest->name)] = own_dir;
    if (!manifest->version.empty()) {
      env.env_vars[EnvVersionVarName(manifest->name)] = manifest->version;
    }
  }

  exec::Command cmd = exec::MakeCommand(program, args);
  // The plugin shares the tool's three streams, so it can prompt and print directly, and none of
  // its output is captured here.
  cmd.std_in = exec::Input::Inherit();
  cmd.std_out = exec::Output::Inherit();
  cmd.std_err = exec::Output::Inherit();
  ApplyToProcess(cmd, env);
  // The plugin stands in for the tool: signals meant for the tool reach it.
  cmd.relay_signals = true;
  Err err = exec::Run(cmd);
  if (!err) return nullptr;
  // A program that ran and ended with an error is reported by its exit code alone. Other failures,
  // such as a program that could not be started, keep their cause in the wrapped error.
  if (const auto* exit = errors::As<exec::ExitError>(err)) {
    return errors::New(fmt::format("plugin exited with code {}", exit->ExitCode()));
  }
  return errors::Wrap(err, "plugin execution failed");
}

}  // namespace orvo::plugin
