/*
 * Finishes the installation of a component already on disk. It finds the install path, opens that
 * directory through the configured layout and makes it executable where the component calls for
 * it. For the SDK it then runs the program once and, if that worked, links the shared telemetry
 * directory into the install's state directory. Path and mode errors are returned to the caller,
 * while trouble with the run or the link is only logged. Two replaceable function objects supply
 * the default dependencies and the telemetry location.
 */
#include "cli/sdk/post_install.h"

#include <fmt/format.h>

#include <ctime>

#include "base/paths.h"
#include "cli/sdk/handler_support.h"
#include "fileops/rows.h"
#include "fileops/tree.h"
#include "logging/outside.h"
#include "telemetryclient/servicehandler/install.h"
#include "tools/tools.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kSDKName = "orvo-sdk";

}  // namespace

Err CreateTelemetrySymlink(const fileops::Dir& install_dir, fileops::FileSystem& fs) {
  // Calling an empty std::function throws, so an unset locator is turned into an ordinary error
  // here.
  auto telemetry_dir =
      LocateTelemetryDirectory
          ? LocateTelemetryDirectory()
          : Result<std::string>(errors::Fail(errors::New("no telemetry directory")));
  if (!telemetry_dir) {
    return errors::New(fmt::format("Failed to get global telemetry directory: {}",
                                   errors::Text(telemetry_dir.error())));
  }
  // Checked before anything in the install directory changes, so a missing telemetry program
  // leaves the existing state directory in place.
  if (auto st = fs.Stat(base::JoinPath(*telemetry_dir, "telemetry")); !st) {
    return errors::New(fmt::format("Telemetry binary not found in global telemetry directory: {}",
                                   errors::Text(st.error())));
  }
  if (install_dir.Stat("state")) {
    // Whatever is there (the pre-warm run may just have written it) is kept
    // under a dated name rather than mixed with the link.
    const std::string backup = fmt::format("state.backup.{}", std::time(nullptr));
    // A rename within the same directory, for example to "state.backup.1741132800", which frees
    // the name for the directory made next.
    if (Err e = install_dir.Rename("state", install_dir, backup)) {
      return errors::New(
          fmt::format("Failed to backup existing state directory: {}", errors::Text(e)));
    }
  }
  auto state = install_dir.OpenOrMake("state", 0755);
  if (!state) {
    return errors::New(
        fmt::format("Failed to create state directory: {}", errors::Text(state.error())));
  }
  constexpr const char* kLink = "tavrin-telemetry";
  // Creating a symlink fails when its name is taken, so an existing entry is removed first.
  if (state->Stat(kLink)) {
    if (Err e = state->Unlink(kLink)) {
      return errors::New(fmt::format("Failed to remove existing symlink: {}", errors::Text(e)));
    }
  }
  if (Err e = state->Symlink(*telemetry_dir, kLink)) {
    return errors::New(
        fmt::format("Failed to create symlink to telemetry directory: {}", errors::Text(e)));
  }
  return nullptr;
}

Err RunPostInstallWithDeps(const std::string& version, config::ConfigManagerInterface& cm,
                           fileops::FileSystem& fs, exec::CommandExecutor& cmd,
                           const models::Component& component) {
  auto path = cm.GetComponentInstallPath(component, version);
  if (!path) {
    return errors::New(fmt::format("Failed to get install path: {}", errors::Text(path.error())));
  }
  // Other components need neither the mode change nor the SDK steps.
  if (!component.executable && component.name != kSDKName) return nullptr;
  auto config = cm.GetConfig();
  // An unreadable configuration doesn't stop the work; a default-constructed layout is used
  // instead.
  const fileops::InstallLayout layout =
      config ? config->GetInstallLayout() : fileops::InstallLayout();
  // A failed open isn't reported here. Each later use decides what it means: it fails the mode
  // change, but only costs the SDK its link.
  auto dir = layout.OpenDir(*path);
  if (component.executable) {
    if (Err e = dir ? dir->Chmod(0755) : dir.error()) {
      return errors::New(fmt::format("Failed to make binary executable: {}", errors::Text(e)));
    }
  }
  if (component.name == kSDKName) {
    logging::OpLogger log("install");
    const std::string program = tools::GetTavrinBinary(*path);
    // The runners' row: the SDK's program runs as it is, whoever owns it.
    exec::Captured run;
    run.err = fileops::MayRunAsGiven(program).Error();
    // A refusal from the check above stays in run.err, so the program isn't started and the
    // refusal is logged like a failed run.
    if (!run.err) run = cmd.Execute(program, {"exec", "perf"});
    if (run.err) {
      // The SDK program's own words, over several lines.
      log.Warn(fmt::format("Failed to pre-warm dependencies: {}\n Captured failure: {}",
                           errors::Text(run.err), logging::OutsideLines{run.stderr_bytes}));
    } else if (Err e = dir ? CreateTelemetrySymlink(*dir, fs) : dir.error()) {
      log.Debug("Telemetry link not created", {logging::ErrorAttr("error", e)});
      log.Warn("Failed to create symlink to the global telemetry folder.");
    }
  }
  return nullptr;
}

std::function<Result<std::string>()> LocateTelemetryDirectory =
    telemetryclient::servicehandler::GetGlobalTelemetryDirectory;

PostInstallFunc RunPostInstall = [](const std::string& version, config::ConfigManagerInterface& cm,
                                    const models::Component& component) {
  return RunPostInstallWithDeps(version, cm, fileops::DefaultFS(), exec::DefaultCommandExecutor(),
                                component);
};

}  // namespace orvo::cli::sdk
