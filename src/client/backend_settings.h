// The backend settings: which package source the tool talks to and with which
// settings map. A document built into the tool, replaced as a whole by the
// file that ORVO_BACKEND_CONFIG_OVERRIDE_PATH names; checked once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "client/registry.h"
#include "errors/errors.h"

namespace orvo::client {

inline constexpr const char* kBackendOverrideEnv = "ORVO_BACKEND_CONFIG_OVERRIDE_PATH";

struct BuildBackendConfig {
  std::string type;
  std::optional<client::SettingsMap> config;  // absent when missing or null
};

// The settings document.
struct BuildConfig {
  std::string environment;
  std::string version;
  bool debug = false;
  BuildBackendConfig backend;
  base::Json features = base::Json::object();
};

// The effective backend; held in memory only, never serialised.
struct BackendConfig {
  std::string type;
  std::optional<client::SettingsMap> config;
};

// The built-in document, as stored in the tool.
std::string_view EmbeddedConfigBytes();

// Type "http" with the built-in fallback settings map (used where no document
// can be had).
BackendConfig BuiltinFallbackBackendConfig();

// The override file's bytes when the variable names a readable file (an
// empty file gives empty bytes), else the built-in document. An unreadable
// file prints "Warning: Could not read override file: %v".
std::string GetConfigBytesWithOverride();

// Empty bytes give the built-in fallback; otherwise the document's backend
// type and map, or "failed to parse embedded build config: %w".
Result<BackendConfig> ParseBuildConfig(std::string_view bytes);
// The whole document; empty bytes are a decoding error.
Result<BuildConfig> ParseBuildConfigFull(std::string_view bytes);

// The override file alone: nothing when the variable is unset or empty, the
// file cannot be read or does not parse (each with its warning).
std::optional<BackendConfig> TryGetOverrideBackendConfig();

// The override document, else the built-in one (GetBuildTimeBackendConfig).
Result<BackendConfig> GetBuildTimeBackendConfig();
// The whole document of the same source (start-up validation only).
Result<BuildConfig> GetBuildConfig();

// Replaces the value of every "bearerToken" key in a settings text, in any
// letter case and also in text that does not parse, so that logging the text
// never shows a token. The value of every "baseUrl" key keeps its scheme,
// host and path, but its user information and its query and fragment (where
// credentials and signatures travel) are masked as well.
std::string MaskBearerTokens(std::string_view text);

// The start-up check: the document parses and names a registered backend.
// Returns the message the tool stops with, or null when all is well.
Err ValidateBuildConfig(const client::BackendManagerInterface& backends);
// Runs ValidateBuildConfig against the process-wide registry; on a failure
// writes the message and a newline to standard error and ends the process
// with status 2. Call once, after every backend has registered.
void ValidateBuildConfigOrExit();

// Prints a start-up warning line: to standard output in human mode, to
// standard error when JSON output was asked for ("--json" among the process
// arguments or the logger in JSON mode), so that JSON output stays one
// document.
void PrintSettingsWarning(std::string_view line);
// Start-up may hand in the process arguments (otherwise they are read from
// /proc/self/cmdline); tests use it to choose the warning stream.
void SetArgumentsForWarnings(const std::vector<std::string>& args);

}  // namespace orvo::client
