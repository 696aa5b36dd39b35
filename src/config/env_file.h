// The environment file ("env" in the tool home) that a user's shell reads.
#pragma once

#include <string>

#include "errors/errors.h"

namespace orvo::config {

// Rewrites every "export TAVRIN_SDK_PATH=" line of an existing environment
// file to name `sdk_path` (updateOrvoEnvFile). A missing file is left alone
// and nothing is ever added.
Err UpdateOrvoEnvFile(const std::string& env_file, const std::string& sdk_path);

}  // namespace orvo::config
