// Start-up of the tool: the explicit wiring of every module, in the order
// the subsystems depend on each other, and the process entry.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"

namespace orvo::app {

// The records of the top-level command groups.
cli::CommandGroups CommandGroups();

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
// no file the tool opens later receives results or log records by accident.
void EnsureStandardDescriptors();

// Start-up in order: the platform identifier; the backend registry with the
// "mock", "simulator", "localfile" and "http" backends; logging (human mode,
// Info, Debug when DEBUG is non-empty); the backend settings (the process
// stops with a message when they cannot be used); the environment-variable
// registry; the component registry with its custom installs; the command
// tree. `args` are the process arguments without the program name.
void Bootstrap(const std::vector<std::string>& args);

// The whole process: descriptors, SIGPIPE ignored, Bootstrap, the command,
// and the exit through base::ExitProcess with the command's status.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace orvo::app
