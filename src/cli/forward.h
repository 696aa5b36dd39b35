// Forwarding a command line to the active SDK's own program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "exec/exec.h"

namespace orvo::cli {

// Builds the SDK program's child-process command (not started) from the
// program's path and the argument list; default: exec::MakeCommand (a name
// without "/" is looked up on the search path). Replaceable in tests.
using ExecCommandFunc =
    std::function<exec::Command(const std::string& program, const std::vector<std::string>& args)>;
ExecCommandFunc& SDKExecCommand();

// Runs the SDK program of `sdk_dir` (bin/orvo, else bin/tavrin) with `args`
// unchanged, the tool's own standard streams and environment, and waits,
// passing on the signals another process sends to the tool meanwhile
// (exec::Command::relay_signals). Exit status 0: success. A non-zero status
// ends the tool's process at once with that status; a program ended by a
// signal the tool received too ends the tool by that signal, by any other
// with status 255. A program that cannot be started: "failed to execute SDK
// command: %v".
Err ForwardToSDK(const std::string& sdk_dir, const std::vector<std::string>& args);

}  // namespace orvo::cli
