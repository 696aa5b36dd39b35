// Choosing the component installation directory (the sdkPath of config.json)
// and moving every installed version, with the registry, when it changes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "config/migration.h"
#include "errors/errors.h"

namespace orvo::config {

struct SetupRequest {
  std::string custom_sdk_path;  // from the command line; empty when none
  bool non_interactive = false;
};

struct SetupResult {
  std::string sdk_path;  // absolute and clean
  // Absent when no migration was attempted; empty when there was nothing
  // to move.
  std::optional<MigratedVersions> migrated_versions;
  std::string config_path;
};

// The setup on a new default manager (SetupSDKConfig).
Result<SetupResult> SetupSDKConfig(const SetupRequest& request);

// The directory comes from the request, else from the question (when
// asking is allowed), else from the configuration. It is sanitised,
// expanded ($VAR, ${VAR}, a leading "~/"), made absolute, validated and
// created; a name that is not valid UTF-8 is refused first. When it differs
// from the configured one, every version recorded under the old directory
// moves to <new>/<component>/<channel>/<version>, each by rename or by a
// copy renamed into place; any failure moves back what was moved, leaving
// config.json and components.json as they were. The commit changes only
// sdkPath, in config.json read afresh under its lock, so settings other
// commands saved meanwhile stay; only after it is durable are the old
// copies and the old components.json removed. A target that already holds
// another installation's components.json is refused, and a refused setup
// removes the target directories it created. The move runs under the
// exclusive install lock (install_lock.h), and a move an earlier run left
// unfinished is finished or taken back first (migration.h).
Result<SetupResult> SetupSDKConfigWithManager(const SetupRequest& request, ConfigManager& cm);

}  // namespace orvo::config
