// The installed-components registry (components.json) and the install tree:
// per component directory name, channel and version, where the version is
// installed, when, and which dependencies it declared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/backend_settings.h"
#include "errors/errors.h"

namespace orvo::config {

inline constexpr const char* kComponentsFileName = "components.json";
// The SDK's directory name in the install tree and the registry.
inline constexpr const char* kSDKDirectoryName = "orvo-sdk";

struct VersionDependency {
  std::string name;          // "name"
  std::string version_spec;  // "version_spec"

  base::OJson ToJson() const;
  static Result<VersionDependency> FromJson(const base::Json& j);
};

struct InstalledVersion {
  std::string version;                          // "version": the version without channel
  std::string path;                             // "path": as the installer gave it
  base::Time install_time;                      // "installTime"
  base::Time last_used;                         // "lastUsed": zero time until used
  std::vector<VersionDependency> dependencies;  // omitted when empty
  std::string deps_source;                      // "server" or "manifest"; omitted when empty

  base::OJson ToJson() const;
  static Result<InstalledVersion> FromJson(const base::Json& j);
};

// A JSON null in place of a record is kept as an empty optional: it counts
// as a missing record for lookups, and its key is still there.
struct Channel {
  std::map<std::string, std::optional<InstalledVersion>> versions;  // always written

  base::OJson ToJson() const;
  static Result<Channel> FromJson(const base::Json& j);
};

struct InstalledComponent {
  std::map<std::string, std::optional<Channel>> channels;  // always written

  base::OJson ToJson() const;
  static Result<InstalledComponent> FromJson(const base::Json& j);
};

struct ComponentsConfig {
  // "installedComponents", written only when it has entries.
  std::map<std::string, std::optional<InstalledComponent>> installed_components;
  BackendConfig backend;  // in memory only; never written or used

  base::OJson ToJson() const;
  static Result<ComponentsConfig> FromJson(const base::Json& j);

  // The recorded entry, or null when the component, channel or version is
  // missing or null.
  const InstalledVersion* Find(const std::string& dir_name, const std::string& channel,
                               const std::string& version) const;
};

// The last two levels of an install directory for a qualified version:
// "main@1.2.3" -> "main/1.2.3"; a text without "@" stays one level. Each
// element must be a plain directory name (not empty, ".", ".." or holding
// "/"), so that the built path stays inside its base.
Result<std::string> ConvertToPath(const std::string& version);

// The install directory of a version: base / directory name / channel /
// version, each element checked as for ConvertToPath.
Result<std::string> BuildInstallPath(const std::string& base, const std::string& dir_name,
                                     const std::string& version);

// Checks, lexically on the path as recorded, that an install path taken from
// the registry ends in "<dir_name>/<channel>/<version>" (every path the tool
// writes does), before anything removes it.
Err CheckRecordedInstallPath(const std::string& path, const std::string& dir_name,
                             const std::string& channel, const std::string& version);

// The stricter check of everything the component commands remove: the
// recorded path ends in "<dir_name>/<channel>/<version>" and lies below
// `install_dir` lexically, and no directory between `install_dir` and the
// version's own entry is a link, so that neither a hand-edited record nor a
// link placed above the entry can send a removal outside the installation
// directory. The entry itself may be a link (it is then removed as a link).
Err CheckRemovableInstallPath(const std::string& path, const std::string& install_dir,
                              const std::string& dir_name, const std::string& channel,
                              const std::string& version);

// The track of a version (inferTrack): "stable" without "-", else the text
// after the first "-" up to the next "." (or the end).
std::string InferTrack(const std::string& version);

}  // namespace orvo::config
