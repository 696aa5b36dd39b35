// Active SDK version resolution, shared by the root dispatch and `exec`.
#pragma once

#include <functional>
#include <string>

#include "config/config_manager.h"
#include "errors/errors.h"

namespace orvo::sdkversion {

// The project's pinned SDK version: "" with no error when there is no
// requirements file; an error when one exists but cannot be used.
using RequirementsProvider = std::function<Result<std::string>()>;

// First source that yields a version wins: the requirements provider (its
// error ends the resolution), the configured default version, the most
// recently installed SDK. Nothing at all gives ErrNoVersionConfigured.
Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& config_manager,
                                      const RequirementsProvider& provider);

}  // namespace orvo::sdkversion
