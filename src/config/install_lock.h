// Exclusion between `sdk config setup`, which moves the installation
// directory, and the commands that write below it or into components.json.
//
// One lock file in the tool home (never inside the installation directory,
// which moves), held with flock(2): shared by the writers, so that installs
// run side by side, and exclusive by the setup for its whole move.
// The kernel drops it when a process ends, however it ends, so a crash
// leaves no stale lock behind. A writer waits while a setup moves the
// directory and then reads the directory again; a setup refuses while
// writers run, naming them, since they can take long or wait for an answer.
// A forwarded command, a plugin, `env` and `exec` hold it shared too while
// their program runs from the directory, on a descriptor their child does
// not inherit (what the program leaves running never blocks a setup).
// The lock fails closed: a writer or a setup that cannot take it stops,
// naming the file and what is wrong with it.
#pragma once

#include <string>

#include "config/config_manager.h"
#include "errors/errors.h"
#include "fileops/lock.h"

namespace orvo::config {

inline constexpr const char* kInstallLockFileName = "install.lock";

// A held lock (or nothing, for a run that goes on without it); closing the
// descriptor releases it.
class InstallTreeLock {
 public:
  InstallTreeLock() = default;
  explicit InstallTreeLock(fileops::HeldLock lock) : lock_(std::move(lock)) {}
  bool held() const { return lock_.held(); }
  // The kernel lock itself: the proof a row asks of a setup that holds it
  // alone (fileops::CutShortRegistryWrite).
  const fileops::HeldLock& Held() const { return lock_; }
  // Held, and no interrupted move is unfinished: what a run holding it
  // shared may write into components.json.
  bool NoMoveUnfinished(ConfigManagerInterface& cm) const;

 private:
  fileops::HeldLock lock_;
};

// "install.lock" in the tool home.
std::string InstallTreeLockPath();

// For a command that writes below the installation directory or into
// components.json, taken before it reads where that directory is: waits
// while a setup moves it (saying so once on standard error), refuses while
// a move that was interrupted is unfinished (its journal exists), and makes
// `cm` read config.json again. A lock file that cannot be used (a
// directory, a link, a file this user cannot open) is the error.
Result<InstallTreeLock> LockInstallTreeForWriting(ConfigManagerInterface& cm);
// For a command that runs a program from the installation directory (a
// forwarded command, a plugin, `env`, `exec`): shared, waiting while a setup
// moves the directory, then `cm` reads config.json again. Where the lock
// cannot be used the program still runs, without it (a Debug line says so).
InstallTreeLock LockInstallTreeForRunning(ConfigManagerInterface& cm);

// For `sdk config setup`: exclusive, without waiting; while other runs hold
// it the error names them ("pid 123: orvo component install tools 1.0.0").
Result<InstallTreeLock> LockInstallTreeForSetup();

// Whether a setup holds the lock now (its exclusive hold refuses a shared
// one): for a command that finds a move's journal and says whether that
// move is running. A lock file that cannot be opened says no.
bool SetupHoldsInstallTree();

}  // namespace orvo::config
