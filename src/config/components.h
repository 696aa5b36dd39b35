// The installed-components registry (components.json) and the install tree:
// per component directory name, channel and version, where the version is
// installed, when, and which dependencies it declared.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "errors/errors.h"
#include "models/dependency.h"

namespace orvo::config {

inline constexpr const char* kComponentsFileName = "components.json";
// The SDK's directory name in the install tree and the registry.
inline constexpr const char* kSDKDirectoryName = "orvo-sdk";

struct InstalledVersion {
  std::string version;                           // "version": the version without channel
  std::string path;                              // "path": as the installer gave it
  base::Time install_time;                       // "installTime"
  base::Time last_used;                          // "lastUsed": zero time until used
  std::vector<models::Dependency> dependencies;  // {"name", "version_spec"}; omitted when empty
  std::string deps_source;                       // "server" or "manifest"; omitted when empty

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
  // The file read held that table (an empty one too); a registry without
  // one has never recorded anything.
  bool has_installed_components_table = false;
  base::OJson ToJson() const;
  static Result<ComponentsConfig> FromJson(const base::Json& j);

  // The look-ups of one component, one of its channels, one version: each
  // entry, or null when it (or a table above it) is missing or null. Every
  // look-up in the registry goes through these three.
  const InstalledComponent* FindComponent(const std::string& dir_name) const;
  const Channel* FindChannel(const std::string& dir_name, const std::string& channel) const;
  const InstalledVersion* Find(const std::string& dir_name, const std::string& channel,
                               const std::string& version) const;
  InstalledComponent* FindComponent(const std::string& dir_name);
  Channel* FindChannel(const std::string& dir_name, const std::string& channel);
  InstalledVersion* Find(const std::string& dir_name, const std::string& channel,
                         const std::string& version);

  // Whether some channel of the component has the version's key (a null
  // record counts).
  bool HasVersionInAnyChannel(const std::string& dir_name, const std::string& version) const;

  // The walk over recorded versions: fn(dir_name, channel, version, record)
  // for every version key, in key order (component, channel, version), with
  // `record` null where the file holds null; null components and channels
  // are skipped. The first form walks every component, the second one.
  template <class Fn>
  void ForEachVersion(Fn&& fn) const {
    for (const auto& [dir_name, component] : installed_components) {
      if (component) VisitVersions(dir_name, *component, fn);
    }
  }
  template <class Fn>
  void ForEachVersion(const std::string& dir_name, Fn&& fn) const {
    if (const InstalledComponent* component = FindComponent(dir_name)) {
      VisitVersions(dir_name, *component, fn);
    }
  }

 private:
  template <class Fn>
  static void VisitVersions(const std::string& dir_name, const InstalledComponent& component,
                            Fn& fn) {
    for (const auto& [channel, entry] : component.channels) {
      if (!entry) continue;
      for (const auto& [version, record] : entry->versions) {
        fn(dir_name, channel, version, record ? &*record : nullptr);
      }
    }
  }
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

// The track of a version (inferTrack): "stable" without "-", else the text
// after the first "-" up to the next "." (or the end).
std::string InferTrack(const std::string& version);

}  // namespace orvo::config
