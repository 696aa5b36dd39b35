// What `sdk install` does to a component after putting it on disk: mode 0755
// on an executable component's directory and, for a fresh SDK, one "exec
// perf" run of its program and a link from its state directory to the
// shared telemetry directory.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/scoped_override.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "exec/exec.h"
#include "fileops/filesystem.h"
#include "fileops/tree.h"
#include "models/component.h"

namespace orvo::cli::sdk {

// Fails only when the install path cannot be found ("Failed to get install
// path: %v") or the mode cannot be changed ("Failed to make binary
// executable: %v"); the pre-warm run and the link only warn. The install
// directory is reached by handle from the configured installation
// directory, and the mode and the link are changed through that handle.
Err RunPostInstallWithDeps(const std::string& version, config::ConfigManagerInterface& cm,
                           fileops::FileSystem& fs, exec::CommandExecutor& cmd,
                           const models::Component& component);

// Moves an existing <install>/state aside to "state.backup.<seconds>",
// recreates it and links <install>/state/tavrin-telemetry to the telemetry
// directory, which must hold the telemetry program. Everything it changes
// goes through the handle of the install directory, `install_dir`.
Err CreateTelemetrySymlink(const fileops::Dir& install_dir, fileops::FileSystem& fs);

// ---- seams (replaceable for tests) ----

using PostInstallFunc =
    std::function<Err(const std::string& version, config::ConfigManagerInterface& cm,
                      const models::Component& component)>;
// Default: RunPostInstallWithDeps with fileops::DefaultFS() and
// exec::DefaultCommandExecutor().
extern PostInstallFunc RunPostInstall;

// Default: the telemetry module's GetGlobalTelemetryDirectory.
extern std::function<Result<std::string>()> LocateTelemetryDirectory;

// Puts a value in place of a seam for the lifetime of the object.
template <class T>
using ScopedSeam = base::ScopedOverride<T>;

}  // namespace orvo::cli::sdk
