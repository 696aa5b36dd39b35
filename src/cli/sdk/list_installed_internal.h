// The pieces of `sdk list-installed`, exposed for its tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "client/registry.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "models/component.h"
#include "sdkversion/sdkversion.h"

namespace orvo::cli::sdk {

// The marks of one installed entry.
struct VersionMarks {
  std::string prefix;  // "!→ ", "→ ", "! " or two blanks
  std::string suffix;
  bool corrupted = false;
  bool active = false;
  std::optional<std::string> sdk_path;  // the recorded path, when the lookup works
};

VersionMarks ProcessVersionMetadata(const std::string& entry, const std::string& active,
                                    config::ConfigManagerInterface& cm,
                                    const models::Component& component);

// Ascending by semantic version of the version part; a total order: texts
// that do not split into channel and version first (by bytes), then version
// parts that are not semantic versions (by bytes), then semantic versions
// (equal versions by bytes).
bool LessInstalledVersion(const std::string& a, const std::string& b);
void SortInstalledVersions(std::vector<std::string>& entries);

// One installed version of the listing, qualified, with its marks.
struct InstalledEntry {
  std::string version;
  VersionMarks marks;
};

// The result of `sdk list-installed`: the installed versions in ascending
// order and the active one (qualified; empty when none resolves).
struct InstalledListing {
  std::vector<InstalledEntry> entries;
  std::string active;
  // Why versions may not be where the registry says: a move of the
  // installation directory is unfinished or running; empty otherwise.
  std::string unfinished_move;

  // A table: keys in byte order.
  base::Json ToJson() const;
};

// The human text: the versions grouped by channel, with their marks.
std::string RenderListInstalled(const InstalledListing& listing);

// ResolveSDKVersion with the requirements file read through `provider`.
Result<std::string> ResolveSDKVersion(config::ConfigManagerInterface& cm,
                                      const sdkversion::RequirementsProvider& provider);

// The handler with the requirements file read through `provider`.
Err RunListInstalledWithProvider(config::ConfigManagerInterface& cm,
                                 client::BackendManagerInterface& backends,
                                 const sdkversion::RequirementsProvider& provider);

}  // namespace orvo::cli::sdk
