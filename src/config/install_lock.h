// Exclusion between `sdk config setup`, which moves the installation
// directory, and the commands that write below it or into components.json.
//
// One lock file in the tool home (never inside the installation directory,
// which moves), held with flock(2): shared by the writers, so that parallel
// installs go on as before, and exclusive by the setup for its whole move.
// The kernel drops it when a process ends, however it ends, so a crash
// leaves no stale lock behind. A writer waits while a setup moves the
// directory and then reads the directory again; a setup refuses while
// writers run, naming them, since they can take long or wait for an answer.
#pragma once

#include <optional>
#include <string>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "fileops/file.h"

namespace orvo::config {

inline constexpr const char* kInstallLockFileName = "install.lock";

// A held lock (or nothing, where the lock file cannot be used); closing the
// descriptor releases it.
class InstallTreeLock {
 public:
  InstallTreeLock() = default;
  explicit InstallTreeLock(fileops::File file) : file_(std::move(file)) {}
  bool held() const { return file_.is_open(); }

 private:
  fileops::File file_;
};

// "install.lock" in the tool home.
std::string InstallTreeLockPath();

// For a command that writes below the installation directory or into
// components.json, taken before it reads where that directory is: waits
// while a setup moves it (saying so once on standard error), refuses while
// a move that was interrupted is unfinished (its journal exists), and makes
// `cm` read config.json again. Where the lock file cannot be created (a
// read-only tool home) the command runs without it.
Result<InstallTreeLock> LockInstallTreeForWriting(ConfigManagerInterface& cm);
// The same without waiting: nullopt while a setup moves the directory or a
// move is unfinished.
std::optional<InstallTreeLock> TryLockInstallTreeForWriting(ConfigManagerInterface& cm);

// For `sdk config setup`: exclusive, without waiting; while other runs hold
// it the error names them ("pid 123: orvo component install tools 1.0.0").
Result<InstallTreeLock> LockInstallTreeForSetup();

}  // namespace orvo::config
