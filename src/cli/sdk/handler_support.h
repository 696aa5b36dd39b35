// Small pieces every sdk handler shares: the output mode, the usage metric,
// the result printer, the error carrier, the argument hints and the install
// lock (the operation logger, logging/op_logger.h, comes along).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/result_value.h"

namespace orvo::cli::sdk {

// JSON mode holds when the global logger exists and prints JSON.
inline bool JSONMode() { return logging::IsJSONMode(); }

// Prints one result through the result writer.
inline Err PrintResult(const logging::ResultValue& value) { return logging::OutputResult(value); }

// "command_result" of type COUNT: value 1 with {"command", "status":"success"},
// or value 0 with {"command", "status":"failure", "error": label}. A failure
// without a label records nothing.
void EmitCommandSuccess(const std::string& command);
void EmitCommandFailure(const std::string& command, const std::string& label);
// A LATENCY metric in seconds, without payload.
void EmitLatency(const std::string& operation, double seconds);

// The exit-code carrier a failed handler returns.
inline Err ExitWith(int64_t code) { return errors::NewCommandError(code); }

// Hints for missing or surplus arguments: plain text on standard output in
// both output modes, exit status 1, no metric.
Err Hint(std::string_view text);

// The SDK version the requirements file of the project the command runs in
// pins, for advice after a change of versions: the file, the version as
// written and qualified with the default channel. Nothing when no file is
// found, or it cannot be used, or its version does not qualify (what
// resolves versions reports those).
struct ProjectPinned {
  std::string path;
  std::string version;
  std::string qualified;
};
std::optional<ProjectPinned> PinnedInProject(config::ConfigManagerInterface& cm);

// A command that writes below the installation directory or into
// components.json runs under the install lock, so that no setup moves the
// directory meanwhile; `cm` reads where it is only once the lock is held.
// A lock that cannot be taken is the command's error result (exit status 1).
Err WithInstallTreeLock(config::ConfigManagerInterface& cm, const std::function<Err()>& run);

}  // namespace orvo::cli::sdk
