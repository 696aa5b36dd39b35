// The component environment of child processes started for installed
// components (plugin programs, `env`, `exec`): component bin/ directories
// lead PATH, lib/ directories lead LD_LIBRARY_PATH, and each component's
// installation directory and version are exported.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "exec/exec.h"
#include "plugin/manifest.h"

namespace orvo::plugin {

struct ExecutionEnvironment {
  std::vector<std::string> path_prepend;        // put before PATH, in order
  std::vector<std::string> lib_path_prepend;    // put before LD_LIBRARY_PATH
  std::map<std::string, std::string> env_vars;  // set or replaced

  bool Empty() const {
    return path_prepend.empty() && lib_path_prepend.empty() && env_vars.empty();
  }
};

// One resolved dependency of a plugin.
struct ComponentPaths {
  std::string name;          // as the depending manifest lists it
  std::string version;       // the active version text used
  std::string install_path;  // its installation directory
  std::string bin_path;      // install_path/bin when that is a directory, else ""
  std::string lib_path;      // install_path/lib when that is a directory, else ""
};

// "ORVO_COMPONENT_" + name with "-" -> "_", upper-cased, + "_PATH" / "_VERSION".
std::string EnvVarName(std::string_view component);
std::string EnvVersionVarName(std::string_view component);

// The version to use for a component, "channel@version": a non-empty entry
// of the project's requirements file resolved against what is installed
// (config::ResolveRequirementEntry; "" when nothing installed meets it),
// else the configuration's active version.
Result<std::string> ActiveVersionForComponent(std::string_view name,
                                              config::ConfigManagerInterface& config_manager);

// Depth-first walk over the manifests of the plugin's dependencies; each
// dependency once, before its own dependencies, at the version
// ActiveVersionForComponent gives. The first dependency that is not
// installed ends the walk with the install hint, which names the project's
// pin when there is one.
Result<std::vector<ComponentPaths>> ResolveDependencyChain(
    const Manifest& manifest, config::ConfigManagerInterface& config_manager);

// The environment of one plugin: its own bin/ and lib/ first, then the chain's.
ExecutionEnvironment BuildExecutionEnvironment(std::string_view install_dir,
                                               const std::vector<ComponentPaths>& chain);

// The environment of every installed component, for `env` and `exec`. Fails
// only when components.json cannot be loaded; components are visited in
// sorted order of their directory names.
Result<ExecutionEnvironment> BuildAggregateEnvironment(
    config::ConfigManagerInterface& config_manager);

// The complete environment of a child: `base` ("NAME=value" entries in their
// order) with the prepends applied to PATH and LD_LIBRARY_PATH and every
// variable set (first matching entry replaced, else appended).
std::vector<std::string> ApplyToEnvironment(const ExecutionEnvironment& env,
                                            const std::vector<std::string>& base);
// Sets the child's complete environment: the tool's own current environment
// with `env` applied.
void ApplyToProcess(exec::Command& cmd, const ExecutionEnvironment& env);

}  // namespace orvo::plugin
