// The tool's global options and the pre-run every command group shares.
#pragma once

#include <functional>
#include <string>

#include "errors/errors.h"
#include "framework/command.h"

namespace orvo::cli::root {

// The global option state: one instance for the whole process, filled by the
// pre-parser and by the framework's parsing of the persistent options.
struct Flags {
  bool json_output = false;            // --json
  bool show_version = false;           // version output wanted (-v, --version, --v)
  bool show_sdk_version_only = false;  // --v: only the SDK version
  bool is_verbose = false;             // --verbose
  int output_fd = 0;                   // --output-fd N; 0 means none
};

// The process-wide instance (RootFlags).
Flags& RootFlags();

// The annotation that keeps a command clear of the update checks and notice.
inline constexpr char kPostSkipOvmNotify[] = "PostSkipOvmNotify";

// True when the command is annotated PostSkipOvmNotify = "true" exactly.
bool SkipNotify(const framework::Command& cmd);

// Defines the persistent --json ("Output in JSON format") and --verbose
// ("Output debug logs") on `cmd`, bound to RootFlags().
void DefinePersistentRootFlags(framework::Command& cmd);

// The shared pre-run: logging from --json/--verbose, the refusal of a tool
// home whose path is no UTF-8 (which ends the process), the --output-fd result
// descriptor ("invalid --output-fd: %w"), then the background update checks
// unless version output is wanted or the command is annotated.
Err HandleRootPreRun(framework::Command& cmd);

// The update notice's entry points, wired at start-up by the module that
// owns the update checks; unset means there is nothing to check.
struct NotifyHooks {
  std::function<void()> start_checks;   // StartNotifyChecks: returns at once
  std::function<void()> handle_notify;  // HandleNotify: waits at most 100 ms
};
NotifyHooks& GetNotifyHooks();

}  // namespace orvo::cli::root
