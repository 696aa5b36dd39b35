/*
 * Hands the group's handlers their shared ComponentDeps, which is created once and not destroyed
 * at exit, and runs writing commands inside the install lock.
 */
#include "cli/component/subcommands.h"

#include "cli/component/output.h"
#include "config/install_lock.h"

namespace orvo::cli::component {

ComponentDeps& GroupDeps() {
  static auto* deps = new ComponentDeps(DefaultComponentSeams());
  return *deps;
}

Err UnderInstallLock(ComponentDeps& deps, const std::function<Err()>& run) {
  auto lock = config::LockInstallTreeForWriting(deps.ConfigManager());
  if (!lock) return FailCommand(kExitFailure, lock.error());
  return run();
}

}  // namespace orvo::cli::component
