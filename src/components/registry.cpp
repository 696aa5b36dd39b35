#include "components/registry.h"

namespace orvo::components {

namespace {

models::Component MakeComponent(std::string name, std::string description, std::string package_name,
                                bool executable, bool config_omit, std::string directory,
                                std::string display_name) {
  models::Component c;
  c.name = std::move(name);
  c.description = std::move(description);
  c.default_channel = "main";
  c.package_name = std::move(package_name);
  c.default_install = true;
  c.interactive = false;
  c.executable = executable;
  c.config_omit = config_omit;
  c.optional_install = false;
  c.public_directory_name = std::move(directory);
  c.public_display_name = std::move(display_name);
  return c;
}

// Never destroyed: background tasks may still read it while the process ends.
std::map<std::string, models::Component, std::less<>>& MutableRegistry() {
  static auto* registry = [] {
    auto* r = new std::map<std::string, models::Component, std::less<>>();
    for (auto c : {
             MakeComponent("orvo-sdk", "SDK for compilation and development", "TavrinSDK", true,
                           false, "orvo-sdk", "Orvo SDK"),
             MakeComponent("orvo-virtual-device", "Virtual Device for development testing",
                           "Simulator", false, false, "orvo-virtual-device", "Orvo Virtual Device"),
             MakeComponent("telemetry", "Telemetry for outputting metrics", "Telemetry", false,
                           true, "", "Telemetry"),
         }) {
      std::string key = c.name;
      r->emplace(std::move(key), std::move(c));
    }
    return r;
  }();
  return *registry;
}

}  // namespace

const std::map<std::string, models::Component, std::less<>>& ComponentRegistry() {
  return MutableRegistry();
}

const std::vector<std::string>& InstallationOrder() {
  static const auto* order =
      new std::vector<std::string>{"telemetry", "orvo-sdk", "orvo-virtual-device"};
  return *order;
}

std::optional<models::Component> GetComponent(std::string_view name) {
  const auto& registry = ComponentRegistry();
  auto it = registry.find(name);
  if (it == registry.end()) return std::nullopt;
  return it->second;
}

InstallDecision ShouldInstallComponent(std::string_view name, bool can_ask) {
  const auto& registry = ComponentRegistry();
  auto it = registry.find(name);
  if (it == registry.end()) return {};
  return {.ask = it->second.interactive && can_ask, .install = it->second.default_install};
}

bool SetCustomInstall(std::string_view name, models::InstallFunc install) {
  auto& registry = MutableRegistry();
  auto it = registry.find(name);
  if (it == registry.end()) return false;
  it->second.custom_install = std::move(install);
  return true;
}

}  // namespace orvo::components
