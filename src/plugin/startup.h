// Start-up exports: variables set once in the tool's own environment while
// the root command is built (before any thread or child exists), so every
// child inherits them without each command passing them on.
#pragma once

#include "plugin/environment.h"

namespace orvo::plugin {

inline constexpr char kSDKManagerPathVar[] = "ORVO_SDK_MANAGER_PATH";
inline constexpr char kTelemetryPathVar[] = "ORVO_COMPONENT_TELEMETRY_PATH";
inline constexpr char kProfilesDirVar[] = "ORVO_PROFILES_DIR";

// Sets ORVO_SDK_MANAGER_PATH (the tool's own executable) and
// ORVO_COMPONENT_TELEMETRY_PATH (the shared telemetry directory) when they can
// be determined; returns the two as an environment. Never fails.
ExecutionEnvironment SetupBaseEnvironment();

// Sets ORVO_PROFILES_DIR to the user's value when there is one, else the
// tool's home directory. Call right after SetupBaseEnvironment.
void SetupProfilesDirEnvironment();

}  // namespace orvo::plugin
