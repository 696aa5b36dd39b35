#include "sdkversion/sdkversion.h"

#include <fmt/format.h>

#include "components/registry.h"

namespace orvo::sdkversion {

Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& config_manager,
                                      const RequirementsProvider& provider) {
  if (provider) {
    auto pinned = provider();
    // A requirements file that exists but cannot be used ends the
    // resolution: silently falling back to another SDK would build the
    // project with a version it did not ask for.
    if (!pinned) {
      return errors::Fail(errors::NewConfigurationError(
          "requirements file", "failed to read requirements file", pinned.error()));
    }
    if (!pinned->empty()) return *pinned;
  }

  auto config = config_manager.GetConfig();
  if (!config) {
    return errors::Fail(
        errors::NewConfigurationError("config", "failed to load configuration", config.error()));
  }
  if (!config->default_version.empty()) return config->default_version;

  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) {
    return errors::Fail(errors::NewConfigurationError(
        "component", "component not found in registry",
        errors::New(fmt::format("component {} not found", "Orvo SDK"))));
  }
  auto latest = config_manager.GetLatestInstalledComponentVersion(*sdk);
  if (!latest) {
    return errors::Fail(errors::NewConfigurationError(
        "installed versions", "failed to get latest installed version", latest.error()));
  }
  if (latest->empty()) return errors::Fail(errors::ErrNoVersionConfigured);
  return *latest;
}

}  // namespace orvo::sdkversion
