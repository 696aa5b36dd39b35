#include "plugin/environment.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "base/paths.h"
#include "base/strfmt.h"
#include "config/requirement_entry.h"
#include "config/requirements.h"
#include "fileops/file.h"
#include "logging/logger.h"
#include "logging/outside.h"

namespace orvo::plugin {

namespace {

bool DirExists(const std::string& path) {
  auto info = fileops::StatPath(path);
  return info && info->IsDir();
}

// The versions one environment is built from: the project's requirements
// entries, read once and resolved against what is installed
// (config::ResolveRequirementEntry), else the configuration's active
// versions.
class VersionSource {
 public:
  // `registry`, when given, is the one the caller loaded; it must outlive
  // this source.
  explicit VersionSource(config::ConfigManagerInterface& config_manager,
                         const config::ComponentsConfig* registry = nullptr)
      : config_manager_(config_manager), registry_(registry) {
    // A file that cannot be found or read is passed over.
    auto path = config::FindTavrinRequirementsFile("");
    if (!path || path->empty()) return;
    auto requirements = config::LoadTavrinRequirements(*path);
    if (!requirements) return;
    path_ = *path;
    pins_ = std::move(requirements->components);
  }

  // The project's entry for the component; null without one.
  const std::string* Pin(const std::string& name) const {
    auto it = pins_.find(name);
    return it == pins_.end() || it->second.empty() ? nullptr : &it->second;
  }
  const std::string& PinsPath() const { return path_; }

  // "channel@version", "" when a pinned entry finds nothing installed, or
  // the configuration's error when nothing is pinned and none is active.
  Result<std::string> VersionOf(const std::string& name) {
    const std::string* pin = Pin(name);
    if (!pin) return config_manager_.GetActiveComponentVersion(name);
    if (!state_loaded_) {
      state_loaded_ = true;
      if (auto cfg = config_manager_.GetConfig()) config_ = std::move(*cfg);
      if (!registry_) {
        if (auto loaded = config_manager_.LoadComponentsConfig()) {
          own_registry_ = std::move(*loaded);
          registry_ = &*own_registry_;
        }
      }
    }
    return config::ResolveRequirementEntry(name, *pin, config_ ? &*config_ : nullptr, registry_);
  }

 private:
  config::ConfigManagerInterface& config_manager_;
  const config::ComponentsConfig* registry_;
  std::string path_;
  std::map<std::string, std::string> pins_;
  bool state_loaded_ = false;
  std::optional<config::Config> config_;
  std::optional<config::ComponentsConfig> own_registry_;
};

// Version and recorded install path of a component; an error or an empty
// text at either step gives nullopt.
struct Located {
  std::string version;
  std::string install_path;
};
std::optional<Located> Locate(const std::string& name, VersionSource& versions,
                              config::ConfigManagerInterface& config_manager) {
  auto version = versions.VersionOf(name);
  if (!version || version->empty()) return std::nullopt;
  auto path = config_manager.GetInstalledComponentPath(models::ComponentForKey(name), *version);
  if (!path || path->empty()) return std::nullopt;
  return Located{*version, *path};
}

// Every name here is a manifest's or the registry's; the pin and its file
// are the project's.
Err NotInstalledError(const std::string& requirer, const std::string& requirer_version,
                      const models::Dependency& dep, const VersionSource& versions) {
  const logging::Outside package{dep.name};
  const std::string head =
      fmt::format("{} {} requires {} {}, but ", logging::Outside{requirer},
                  logging::Outside{requirer_version}, package, logging::Outside{dep.version_spec});
  if (const std::string* pin = versions.Pin(dep.name)) {
    return errors::New(fmt::format(
        "{}{} is pinned to {} in {} and no installed version meets that.\nInstall it with:\n  "
        "orvo component install {} {}",
        head, package, base::Quote(*pin), logging::Outside{versions.PinsPath()}, package,
        logging::Outside{base::ShellWord(*pin)}));
  }
  return errors::New(
      fmt::format("{}{} is not installed.\nInstall it with:\n  orvo component install {}", head,
                  package, package));
}

Err WalkDependencies(const std::string& requirer, const std::string& requirer_version,
                     const std::vector<models::Dependency>& dependencies,
                     config::ConfigManagerInterface& config_manager, VersionSource& versions,
                     std::set<std::string>& visited, std::vector<ComponentPaths>& out) {
  for (const auto& dep : dependencies) {
    if (!visited.insert(dep.name).second) continue;
    auto located = Locate(dep.name, versions, config_manager);
    if (!located) return NotInstalledError(requirer, requirer_version, dep, versions);

    ComponentPaths paths;
    paths.name = dep.name;
    paths.version = located->version;
    paths.install_path = located->install_path;
    std::string bin = base::JoinPath(paths.install_path, "bin");
    std::string lib = base::JoinPath(paths.install_path, "lib");
    if (DirExists(bin)) paths.bin_path = bin;
    if (DirExists(lib)) paths.lib_path = lib;
    out.push_back(paths);

    // A dependency's own manifest, when it has a readable one, extends the
    // walk; one that is missing or unreadable ends this branch quietly.
    std::string manifest_path = base::JoinPath(paths.install_path, kManifestFileName);
    if (!fileops::PathExists(manifest_path)) continue;
    auto nested = ParseManifest(manifest_path);
    if (!nested || nested->dependencies.empty()) continue;
    if (Err e = WalkDependencies(dep.name, nested->version, nested->dependencies, config_manager,
                                 versions, visited, out)) {
      return e;
    }
  }
  return nullptr;
}

// replaceOrAppendEnv: the first entry of that name is replaced, else the new
// entry goes at the end.
void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (auto& entry : env) {
    if (entry.starts_with(prefix)) {
      entry = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

std::string GetEnv(const std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  for (const auto& entry : env) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return "";
}

// A list variable splits at every ":" and resolves a relative entry against
// the child's working directory, so a directory that holds ":" or is not
// absolute would put a project's own files on the child's search path.
bool UsableListDir(std::string_view dir) {
  return dir.starts_with('/') && dir.find(':') == std::string_view::npos;
}

void Prepend(std::vector<std::string>& env, const std::string& name,
             const std::vector<std::string>& dirs) {
  std::vector<std::string> usable;
  for (const auto& dir : dirs) {
    if (UsableListDir(dir)) {
      usable.push_back(dir);
    } else {
      logging::Debug(
          fmt::format("component environment: {} left out of {}: not an absolute "
                      "path without \":\"",
                      logging::Outside{dir}, name));
    }
  }
  if (usable.empty()) return;
  std::string value = base::Join(usable, ":");
  std::string current = GetEnv(env, name);
  if (!current.empty()) value += ":" + current;
  SetEnv(env, name, value);
}

// A name that would not survive as one "NAME=value" entry (a manifest or
// registry key holding "=" or a NUL byte) is not exported at all.
bool UsableVarName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string EnvVarName(std::string_view component) {
  std::string n(component);
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return "ORVO_COMPONENT_" + base::ToUpper(n) + "_PATH";
}

std::string EnvVersionVarName(std::string_view component) {
  std::string n(component);
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return "ORVO_COMPONENT_" + base::ToUpper(n) + "_VERSION";
}

Result<std::string> ActiveVersionForComponent(std::string_view name,
                                              config::ConfigManagerInterface& config_manager) {
  VersionSource versions(config_manager);
  return versions.VersionOf(std::string(name));
}

Result<std::vector<ComponentPaths>> ResolveDependencyChain(
    const Manifest& manifest, config::ConfigManagerInterface& config_manager) {
  VersionSource versions(config_manager);
  std::set<std::string> visited;
  std::vector<ComponentPaths> chain;
  if (Err e = WalkDependencies(manifest.name, manifest.version, manifest.dependencies,
                               config_manager, versions, visited, chain)) {
    return errors::Fail(e);
  }
  return chain;
}

ExecutionEnvironment BuildExecutionEnvironment(std::string_view install_dir,
                                               const std::vector<ComponentPaths>& chain) {
  ExecutionEnvironment env;
  std::string bin = base::JoinPath(install_dir, "bin");
  std::string lib = base::JoinPath(install_dir, "lib");
  if (DirExists(bin)) env.path_prepend.push_back(bin);
  if (DirExists(lib)) env.lib_path_prepend.push_back(lib);
  for (const auto& dep : chain) {
    if (!dep.bin_path.empty()) env.path_prepend.push_back(dep.bin_path);
    if (!dep.lib_path.empty()) env.lib_path_prepend.push_back(dep.lib_path);
    env.env_vars[EnvVarName(dep.name)] = dep.install_path;
    if (!dep.version.empty()) env.env_vars[EnvVersionVarName(dep.name)] = dep.version;
  }
  return env;
}

Result<ExecutionEnvironment> BuildAggregateEnvironment(
    config::ConfigManagerInterface& config_manager) {
  auto components = config_manager.LoadComponentsConfig();
  if (!components) {
    return errors::Fail(errors::Wrap(components.error(), "failed to load components config"));
  }
  VersionSource versions(config_manager, &*components);
  ExecutionEnvironment env;
  for (const auto& [key, record] : components->installed_components) {
    auto located = Locate(key, versions, config_manager);
    if (!located) continue;
    std::string bin = base::JoinPath(located->install_path, "bin");
    std::string lib = base::JoinPath(located->install_path, "lib");
    if (DirExists(bin)) env.path_prepend.push_back(bin);
    if (DirExists(lib)) env.lib_path_prepend.push_back(lib);
    env.env_vars[EnvVarName(key)] = located->install_path;
    env.env_vars[EnvVersionVarName(key)] = located->version;
  }
  return env;
}

std::vector<std::string> ApplyToEnvironment(const ExecutionEnvironment& env,
                                            const std::vector<std::string>& base) {
  std::vector<std::string> out = base;
  Prepend(out, "PATH", env.path_prepend);
  Prepend(out, "LD_LIBRARY_PATH", env.lib_path_prepend);
  for (const auto& [name, value] : env.env_vars) {
    if (!UsableVarName(name) || value.find('\0') != std::string::npos) continue;
    SetEnv(out, name, value);
  }
  return out;
}

void ApplyToProcess(exec::Command& cmd, const ExecutionEnvironment& env) {
  cmd.env = ApplyToEnvironment(env, exec::CurrentEnviron());
}

}  // namespace orvo::plugin
