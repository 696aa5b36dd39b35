// The configuration manager: the only reader and writer of config.json and
// components.json. Managers are not process-wide; each keeps its own cached
// copy of config.json, while components.json is read again at every query.
//
// Every Set and Mark operation takes the state file's lock file once, reads
// the file afresh under it, applies its own change, writes, releases the lock
// and then caches exactly the record it wrote, so concurrent writers (other
// managers, other processes) never lose each other's updates. No operation
// holds two lock files at once.
//
// The manager's work is split by file: config.json and the per-channel
// component state in config_file.cpp, components.json in registry_store.cpp
// (with the kept bytes in registry_cache.cpp), the environment file in
// env_file.cpp.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/registry.h"
#include "config/components.h"
#include "config/config.h"
#include "config/env_file.h"
#include "config/registry_skim.h"
#include "config/state_files.h"
#include "errors/errors.h"
#include "models/component.h"

namespace orvo::config {

class ConfigManagerInterface {
 public:
  virtual ~ConfigManagerInterface() = default;
  // Qualified version of the component's active channel and track.
  virtual Result<std::string> GetActiveComponentVersion(const std::string& component_name) = 0;
  // sdkPath / directory name / channel / version; nothing is created.
  virtual Result<std::string> GetComponentInstallPath(const models::Component& component,
                                                      const std::string& version) = 0;
  // As above with `base_dir` (when non-empty) in place of sdkPath; the
  // directory is created (mode 0755) by handle from that base down, as
  // fileops::InstallLayout walks (a link on the way only when it admits it).
  virtual Result<std::string> GetComponentInstallPathWithCustomPath(
      const models::Component& component, const std::string& version,
      const std::string& base_dir) = 0;
  virtual Result<Config> GetConfig() = 0;
  virtual std::string GetConfigPath() const = 0;
  virtual Result<client::RemoteClientPtr> GetDefaultRemoteClient() = 0;
  virtual std::string GetDefaultSDKPath() const = 0;
  virtual Result<std::string> GetInstalledComponentPath(const models::Component& component,
                                                        const std::string& version) = 0;
  // Qualified versions, most recently installed first.
  virtual Result<std::vector<std::string>> GetInstalledComponentVersions(
      const models::Component& component) = 0;
  // The most recently installed version, "" when none.
  virtual Result<std::string> GetLatestInstalledComponentVersion(
      const models::Component& component) = 0;
  // The recorded install path of an SDK version; the default installation
  // directory whenever it cannot be found. Never fails.
  virtual std::string GetSDKPath(const std::string& version) = 0;
  virtual bool IsComponentVersionInstalled(const models::Component& component,
                                           const std::string& version) = 0;
  virtual Result<ComponentsConfig> LoadComponentsConfig() = 0;
  virtual Err MarkComponentVersionInstalled(const models::Component& component,
                                            const std::string& version,
                                            const std::string& install_path) = 0;
  virtual Err MarkComponentVersionUninstalled(const models::Component& component,
                                              const std::string& version) = 0;
  // Without a channel the component's override is removed.
  virtual Err SetComponentChannel(const std::string& component_name,
                                  const std::optional<std::string>& channel) = 0;
  virtual Err SetComponentTrack(const std::string& component_name, const std::string& channel,
                                const std::string& track) = 0;
  virtual Err SetComponentVersion(const std::string& component_name, const std::string& channel,
                                  const std::string& version) = 0;
  virtual Err SetDefaultChannel(const std::string& channel) = 0;
  virtual Err SetDefaultVersion(const std::string& version) = 0;
  // Makes `version` the default only when no default is configured yet;
  // true when this call set it. The real manager tests and writes under the
  // configuration's lock file, so of several concurrent callers exactly one
  // gets true. This fallback is for substitutes in tests.
  virtual Result<bool> SetDefaultVersionIfUnset(const std::string& version) {
    auto c = GetConfig();
    if (!c) return errors::Fail(c.error());
    if (!c->default_version.empty()) return false;
    if (Err e = SetDefaultVersion(version)) return errors::Fail(e);
    return true;
  }
  virtual Err UpdateComponentLastUsed(const models::Component& component,
                                      const std::string& version) = 0;
  // Puts a component's entry of config.json (its track and versions in
  // `channel`) back as it was: `previous`, or no entry at all (and no
  // channel entry when that leaves the channel empty). For undoing this
  // run's activations.
  virtual Err RestoreComponentConfig(const std::string& component_name, const std::string& channel,
                                     const std::optional<ComponentConfig>& previous);
  // Records the dependencies a registered version declares, and where they
  // came from ("server", "manifest"), keeping the rest of its record. A
  // version that is not recorded is left alone.
  virtual Err SetComponentVersionDependencies(const models::Component& component,
                                              const std::string& version,
                                              const std::vector<models::Dependency>& dependencies,
                                              const std::string& source);
  // MarkComponentVersionInstalled with the version's declared dependencies
  // and their source recorded in the same record. The real manager writes
  // both at once (one write of components.json); this fallback, for
  // substitutes in tests, marks the version and then records its
  // dependencies, whose failure fails nothing.
  virtual Err MarkComponentVersionInstalledWithDependencies(
      const models::Component& component, const std::string& version,
      const std::string& install_path, const std::vector<models::Dependency>& dependencies,
      const std::string& source);
  // The directory names of the recorded components, sorted.
  virtual Result<std::vector<std::string>> GetInstalledComponentNames();
  // MarkComponentVersionUninstalled for several versions (component,
  // qualified version) with one write of each state file; by default one
  // call per version.
  virtual Err MarkComponentVersionsUninstalled(
      const std::vector<std::pair<models::Component, std::string>>& versions);
  // What runs under components.json's lock file before a removal's records
  // go: given the registry as read under the lock, it takes the versions'
  // files out of their places and clears `drop[i]` for each version whose
  // record must stay. An error keeps every record (the step has undone its
  // own work first).
  using RecordDropStep =
      std::function<Err(const ComponentsConfig& registry, std::vector<bool>& drop)>;
  // Drops the records of `versions` (component, qualified version) that
  // `prepare` leaves marked, in one write of components.json under its lock
  // file with `prepare` run under that same lock first: nothing is removed
  // before the registry is known to be writable, and nothing another run
  // does to the registry comes between. When the write fails, `undo` runs,
  // still under the lock, and the write's error is returned. The registry
  // alone: the default version is MarkComponentVersionsUninstalled's. This
  // fallback is for substitutes in tests (read, prepare, unmark, look again).
  virtual Err DropVersionRecordsLocked(
      const std::vector<std::pair<models::Component, std::string>>& versions,
      const RecordDropStep& prepare, const std::function<void()>& undo);
  // Makes the next query see config.json as it is now (the real manager
  // reads it again only when it changed); substitutes in tests keep what
  // they hold.
  virtual void Revalidate() {}
};

class ConfigManager : public ConfigManagerInterface {
 public:
  // `config_path` empty means GetDefaultConfigPath(). Touches no file.
  explicit ConfigManager(std::string config_path = "");
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  Result<std::string> GetActiveComponentVersion(const std::string& component_name) override;
  Result<std::string> GetComponentInstallPath(const models::Component& component,
                                              const std::string& version) override;
  Result<std::string> GetComponentInstallPathWithCustomPath(const models::Component& component,
                                                            const std::string& version,
                                                            const std::string& base_dir) override;
  Result<Config> GetConfig() override;
  std::string GetConfigPath() const override { return config_path_; }
  Result<client::RemoteClientPtr> GetDefaultRemoteClient() override;
  std::string GetDefaultSDKPath() const override;
  Result<std::string> GetInstalledComponentPath(const models::Component& component,
                                                const std::string& version) override;
  Result<std::vector<std::string>> GetInstalledComponentVersions(
      const models::Component& component) override;
  Result<std::string> GetLatestInstalledComponentVersion(
      const models::Component& component) override;
  std::string GetSDKPath(const std::string& version) override;
  bool IsComponentVersionInstalled(const models::Component& component,
                                   const std::string& version) override;
  Result<ComponentsConfig> LoadComponentsConfig() override;
  Err MarkComponentVersionInstalled(const models::Component& component, const std::string& version,
                                    const std::string& install_path) override;
  Err MarkComponentVersionUninstalled(const models::Component& component,
                                      const std::string& version) override;
  Err SetComponentChannel(const std::string& component_name,
                          const std::optional<std::string>& channel) override;
  Err SetComponentTrack(const std::string& component_name, const std::string& channel,
                        const std::string& track) override;
  Err SetComponentVersion(const std::string& component_name, const std::string& channel,
                          const std::string& version) override;
  Err SetDefaultChannel(const std::string& channel) override;
  Err SetDefaultVersion(const std::string& version) override;
  Result<bool> SetDefaultVersionIfUnset(const std::string& version) override;
  Err UpdateComponentLastUsed(const models::Component& component,
                              const std::string& version) override;
  Err RestoreComponentConfig(const std::string& component_name, const std::string& channel,
                             const std::optional<ComponentConfig>& previous) override;
  Err SetComponentVersionDependencies(const models::Component& component,
                                      const std::string& version,
                                      const std::vector<models::Dependency>& dependencies,
                                      const std::string& source) override;
  Err MarkComponentVersionInstalledWithDependencies(
      const models::Component& component, const std::string& version,
      const std::string& install_path, const std::vector<models::Dependency>& dependencies,
      const std::string& source) override;
  Result<std::vector<std::string>> GetInstalledComponentNames() override;
  Err MarkComponentVersionsUninstalled(
      const std::vector<std::pair<models::Component, std::string>>& versions) override;
  Err DropVersionRecordsLocked(
      const std::vector<std::pair<models::Component, std::string>>& versions,
      const RecordDropStep& prepare, const std::function<void()>& undo) override;

  // Outside the interface.
  // The cached record (loaded once; a failed load's error is returned again
  // until a save succeeds or Reset). The copy is this manager's cache as of
  // the call.
  Result<Config> LoadConfig();
  // Writes the whole record under the lock file; on success it becomes the
  // cached record.
  Err SaveConfig(const Config& config);
  // Sets sdkPath in config.json read afresh under its lock file, keeping
  // every other setting as the file has it now; writes nothing and fails
  // when the file names another directory than `expected`.
  Err ReplaceSDKPath(const std::string& expected, const std::string& sdk_path);
  // Writes the whole registry to `path` (the registry path when empty).
  Err SaveComponentsConfig(const ComponentsConfig& components, const std::string& path = "");
  std::string GetProfilesBaseDir() const;
  std::string GetCredentialsBaseDir() const;
  // Drops the cached records so that the next query reads config.json again.
  void Reset();
  // Drops them only when config.json changed since they were read (another
  // run wrote it): a command that must see the file as it is now, such as
  // one that has just taken the install lock, pays no second read when
  // nothing changed.
  void Revalidate() override;

  // The registry's path: components.json in the configured sdkPath, or in
  // the default installation directory when there is no config.json. A
  // config.json that is there and cannot be read or parsed names no
  // directory: its error (with the file and the place of its fault), so
  // that no command concludes from the default directory what is installed.
  Result<std::string> ComponentsConfigPath();

 private:
  // Applies `change` to config.json read afresh under its lock file.
  // `change` returns false to write nothing.
  Err UpdateConfigLocked(const std::function<Result<bool>(Config&)>& change);
  Result<bool> SetDefaultVersionWhen(const std::string& version, bool only_if_unset);
  // Applies `change` to components.json read afresh under its lock file;
  // `change` returns false to write nothing. When the write fails,
  // `on_write_failure` (when given) runs before the lock is released.
  Err UpdateComponentsLocked(const Result<std::string>& path,
                             const std::function<Result<bool>(ComponentsConfig&)>& change,
                             const std::function<void()>& on_write_failure = {});
  Result<ComponentsConfig> ReadComponents(const std::string& path);
  // The same record without a copy of its own, for look-ups.
  Result<std::shared_ptr<const ComponentsConfig>> ReadComponentsShared(const std::string& path);
  // The quick reads of components.json (registry_skim.h) when they can
  // answer.
  std::optional<std::vector<std::string>> SkimNames();
  std::optional<SkimAnswer> SkimLookup(const SkimQuery& query);
  // The cached record of LoadConfig without a copy, for look-ups: a
  // configuration with thousands of component entries is consulted once per
  // component by some commands.
  Result<std::shared_ptr<const Config>> ConfigRecord();
  // The registry's path from the cached record, as ComponentsConfigPath().
  Result<std::string> ComponentsConfigPath(const Result<std::shared_ptr<const Config>>& cfg) const;
  // The registry at ComponentsConfigPath(), for look-ups.
  Result<std::shared_ptr<const ComponentsConfig>> ReadRegistryShared();
  Result<Config> LoadFromDisk();
  void CacheConfig(Config config);

  const std::string config_path_;
  std::shared_ptr<const Config> config_;
  Err load_error_;
  bool load_attempted_ = false;
  // config.json's stamp when config_ was read from it and it did not change
  // meanwhile; unset otherwise (a record this manager wrote, a first load
  // that created the file).
  std::optional<FileStamp> stamp_;
  mutable std::shared_mutex mutex_;
  // Serialises this manager's own locked read-change-write cycles, so that
  // its cache ends with the record written last.
  std::mutex write_mu_;
};

// A manager for GetDefaultConfigPath().
std::unique_ptr<ConfigManager> NewDefaultConfigManager();
// A manager for `config_path` (GetDefaultConfigPath() when empty).
std::unique_ptr<ConfigManager> NewConfigManager(const std::string& config_path);

}  // namespace orvo::config
