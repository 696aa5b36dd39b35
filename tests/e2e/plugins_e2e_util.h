// Helpers of the plugin, env and exec end-to-end tests: installed components
// recorded the way the tool records them (components.json plus the active
// version in config.json), component manifests and plugin programs.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_harness.h"

namespace orvo::testing::plugins {

// Records `name` at main@`version` (directory <home>/orvo/sdk/<name>/main/<version>)
// and, when `active`, makes it the component's active version. Returns the
// directory.
inline std::filesystem::path InstallComponent(const TempHome& home, const std::string& name,
                                              const std::string& version, bool active = true) {
  const std::string rel_dir = "orvo/sdk/" + name + "/main/" + version;
  std::filesystem::create_directories(home.At(rel_dir));
  const std::string registry_rel = "orvo/sdk/components.json";
  nlohmann::ordered_json registry = nlohmann::ordered_json::object();
  if (home.Exists(registry_rel))
    registry = nlohmann::ordered_json::parse(home.ReadFile(registry_rel));
  registry["installedComponents"][name]["channels"]["main"]["versions"][version] = {
      {"version", version},
      {"path", home.At(rel_dir).string()},
      {"installTime", "2024-01-01T00:00:00Z"},
      {"lastUsed", "0001-01-01T00:00:00Z"},
  };
  home.WriteFile(registry_rel, registry.dump(2), 0600);

  const std::string config_rel = "orvo/config.json";
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  if (home.Exists(config_rel)) config = nlohmann::ordered_json::parse(home.ReadFile(config_rel));
  if (!config.contains("defaultChannel")) config["defaultChannel"] = "main";
  config["sdkPath"] = home.At("orvo/sdk").string();
  if (active) {
    config["channels"]["main"]["components"][name] = {{"track", "stable"},
                                                      {"versions", {{"stable", version}}}};
  }
  home.WriteFile(config_rel, config.dump(2), 0600);
  return home.At(rel_dir);
}

inline void WriteManifest(const std::filesystem::path& dir, const std::string& json) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "orvo-component-manifest.json") << json;
}

// A program body that records its arguments in <home>/<tag>-args and its
// environment in <home>/<tag>-env, then exits with `code`.
inline std::string Recorder(const TempHome& home, const std::string& tag, int code = 0) {
  const std::string args = home.At(tag + "-args").string();
  const std::string env = home.At(tag + "-env").string();
  return ": > '" + args + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args +
         "'; done\nenv > '" + env + "'\nexit " + std::to_string(code) + "\n";
}

// NAME -> value of an `env` dump.
inline std::map<std::string, std::string> ReadEnv(const std::filesystem::path& path) {
  std::map<std::string, std::string> vars;
  for (const auto& line : ReadLines(path)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return vars;
}

}  // namespace orvo::testing::plugins
