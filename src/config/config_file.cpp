// ConfigManager: config.json, its cached record, and the per-channel
// component state it holds. The registry's operations are in
// registry_store.cpp.
#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/io.h"
#include "base/strfmt.h"
#include "client/backend_settings.h"
#include "config/config_manager.h"
#include "config/env_file.h"
#include "config/file_fault.h"
#include "config/home.h"
#include "config/state_files.h"
#include "fileops/atomic.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::config {
namespace {

Config DefaultConfig() {
  Config c;
  c.default_channel = "main";
  c.sdk_path = GetDefaultSDKPath();
  return c;
}

// Fills gaps in the record in memory only. The filled values reach the file when a later update
// writes the whole record back.
void ApplyConfigDefaults(Config& c) {
  if (c.sdk_path.empty()) c.sdk_path = GetDefaultSDKPath();
  if (c.default_channel.empty()) c.default_channel = "main";
}

// Reads and decodes config.json (which must exist).
Result<Config> ReadConfigFile(const std::string& path) {
  // The file's fault travels in the chain, for whatever the read stops to
  // name it; the file itself is left as it is.
  auto data = fileops::DefaultFileOps().SafeReadFile(path);
  if (!data) {
    return errors::Fail(ConfigError("config file", "failed to read config file",
                                    ReadFault(kConfigFileWhat, path, data.error())));
  }
  auto json = base::ParseJson(*data);
  if (!json) {
    return errors::Fail(ConfigError("config file", "failed to parse config file",
                                    DecodeFault(kConfigFileWhat, path, *data, json.error())));
  }
  auto cfg = Config::FromJson(*json);
  if (!cfg) {
    return errors::Fail(ConfigError("config file", "failed to parse config file",
                                    DecodeFault(kConfigFileWhat, path, *data, cfg.error())));
  }
  // Comes after decoding, because a null or an absent key reads as an empty string. A file holding
  // just null therefore ends up with channel "main" and the default installation directory.
  ApplyConfigDefaults(*cfg);
  return cfg;
}

Result<std::string> EncodeConfig(const Config& c) {
  // Checked ahead of the encoding, so that a bad path is reported under its own description and
  // not as a general marshal failure.
  if (Err e = CheckUtf8Path("the component installation directory", c.sdk_path)) {
    return errors::Fail(e);
  }
  auto bytes = base::EncodeJson(c.ToJson(), base::JsonStyle::kState);
  if (!bytes) return errors::Fail(ConfigError("config", "failed to marshal config", bytes.error()));
  return bytes;
}

}  // namespace

// ---- construction ----

ConfigManager::ConfigManager(std::string config_path)
    : config_path_(config_path.empty() ? GetDefaultConfigPath() : std::move(config_path)) {}

std::unique_ptr<ConfigManager> NewDefaultConfigManager() {
  return std::make_unique<ConfigManager>(GetDefaultConfigPath());
}

std::unique_ptr<ConfigManager> NewConfigManager(const std::string& config_path) {
  return std::make_unique<ConfigManager>(config_path);
}

std::string ConfigManager::GetDefaultSDKPath() const { return config::GetDefaultSDKPath(); }
std::string ConfigManager::GetProfilesBaseDir() const { return config::GetProfilesBaseDir(); }
std::string ConfigManager::GetCredentialsBaseDir() const { return config::GetCredentialsBaseDir(); }

// Forgets a remembered load error as well as the record, so the next ConfigRecord reads the file
// again. The in-memory backend is held in the cached record and goes with it.
void ConfigManager::Reset() {
  std::unique_lock lock(mutex_);
  config_.reset();
  load_error_ = nullptr;
  load_attempted_ = false;
  stamp_.reset();
}

void ConfigManager::Revalidate() {
  {
    // The shared lock has to end with this block: Reset takes the same mutex exclusively and would
    // otherwise wait for its own caller.
    std::shared_lock lock(mutex_);
    // The cache is kept only when it has a stamp and the file still matches it. A record cached by
    // a save has no stamp, so it is dropped here and read afresh.
    if (config_ && stamp_ && StampOf(config_path_) == stamp_) return;
  }
  Reset();
}

// ---- config.json ----

Result<Config> ConfigManager::LoadFromDisk() {
  if (Err e = CheckConfigLocation(config_path_)) return errors::Fail(e);
  if (Err e = CheckStateFilePath(config_path_)) return errors::Fail(e);
  // After creating the defaults, the file is still read back below, so the record returned is what
  // stands on disk and not the one built here.
  if (IsMissing(config_path_)) {
    Config defaults = DefaultConfig();
    auto bytes = EncodeConfig(defaults);
    if (!bytes) return errors::Fail(bytes.error());
    if (Err e = CreateIfMissing(config_path_, *bytes)) {
      return errors::Fail(ConfigError("config", "failed to create default config", e));
    }
  }
  return ReadConfigFile(config_path_);
}

// Loads at most once until Reset or CacheConfig: the first outcome, record or error, is remembered
// and given to later callers. Callers share one immutable record, and a later change installs a
// new object instead of altering it.
Result<std::shared_ptr<const Config>> ConfigManager::ConfigRecord() {
  {
    std::shared_lock lock(mutex_);
    if (config_) return config_;
    if (load_attempted_) return errors::Fail(load_error_);
  }
  std::unique_lock lock(mutex_);
  // Tested again because another thread may have finished the load between the release of the
  // shared lock and the taking of this one.
  if (config_) return config_;
  if (load_attempted_) return errors::Fail(load_error_);
  // Set before the load, so that a failure counts as an attempt too and is not retried on each
  // call.
  load_attempted_ = true;
  const std::optional<FileStamp> before = StampOf(config_path_);
  auto loaded = LoadFromDisk();
  if (!loaded) {
    load_error_ = loaded.error();
    return errors::Fail(load_error_);
  }
  config_ = std::make_shared<const Config>(std::move(*loaded));
  // The stamp is kept only if it was the same before and after the read. If another process
  // replaced the file in between, the record could belong to either state, so it stays without a
  // stamp and the next Revalidate reloads it.
  if (before && StampOf(config_path_) == before) {
    stamp_ = before;
  } else {
    stamp_.reset();
  }
  return config_;
}

Result<Config> ConfigManager::LoadConfig() {
  auto record = ConfigRecord();
  if (!record) return errors::Fail(record.error());
  return **record;
}

Result<Config> ConfigManager::GetConfig() { return LoadConfig(); }

void ConfigManager::CacheConfig(Config config) {
  std::unique_lock lock(mutex_);
  // The in-memory backend is not part of the file; keep this manager's.
  if (config_ && config.InMemoryBackend().type.empty()) {
    config.SetBackendConfig(config_->InMemoryBackend());
  }
  config_ = std::make_shared<const Config>(std::move(config));
  // A record now exists, so an earlier load failure must no longer be reported.
  load_error_ = nullptr;
  load_attempted_ = true;
  stamp_.reset();
}

// Replaces the whole file with the given record without looking at what the file holds by then. A
// change to single fields that has to keep the updates of other processes goes through
// UpdateConfigLocked.
Err ConfigManager::SaveConfig(const Config& config) {
  std::lock_guard write(write_mu_);
  if (Err e = CheckConfigLocation(config_path_)) return e;
  if (Err e = CheckStateFilePath(config_path_)) return e;
  auto bytes = EncodeConfig(config);
  if (!bytes) return bytes.error();
  if (Err e = fileops::DefaultFileOps().AtomicWriteFileWithLock(
          fileops::Context::WithTimeout(LockTimeout()), config_path_, *bytes, kStateFileMode)) {
    return ConfigError("config file", "failed to write config file", e);
  }
  // Reached only after the write succeeded, so a failed save leaves the cached record as it was.
  CacheConfig(config);
  return nullptr;
}

// One read, change and write cycle under the lock file. The callback gets the record as just read
// and answers true to have it written, or false to leave the file alone; in both cases the record
// becomes the cached one. An error from the callback, the read or the write ends the cycle with
// the cache unchanged. Callbacks run with write_mu_ and the lock file held, so they must not call
// another method of this manager that writes.
Err ConfigManager::UpdateConfigLocked(const std::function<Result<bool>(Config&)>& change) {
  std::lock_guard write(write_mu_);
  if (Err e = CheckConfigLocation(config_path_)) return e;
  if (Err e = CheckStateFilePath(config_path_)) return e;
  // Copied out first, since a record read from the file carries no in-memory backend. It is put
  // back before the callback runs.
  client::BackendConfig in_memory;
  {
    std::shared_lock cache(mutex_);
    if (config_) in_memory = config_->InMemoryBackend();
  }
  Config cfg;
  {
    // The manager's own lock is never waited for while the lock file is
    // held: a first load holds it while it waits for the lock file.
    LockedFile lock(config_path_);
    if (Err e = lock.Lock()) return ConfigError("config file", "failed to write config file", e);
    // Starts from the file and not from the cache, which may be older than another process's last
    // write. That is how eight processes with 25 component versions each end up with all 200
    // entries.
    if (IsMissing(config_path_)) {
      cfg = DefaultConfig();
    } else {
      auto read = ReadConfigFile(config_path_);
      if (!read) return read.error();
      cfg = std::move(*read);
    }
    cfg.SetBackendConfig(in_memory);
    auto changed = change(cfg);
    if (!changed) return changed.error();
    if (*changed) {
      auto bytes = EncodeConfig(cfg);
      if (!bytes) return bytes.error();
      // The lock file is already held here, hence the plain atomic write and not the locking
      // variant that SaveConfig uses.
      if (Err e = fileops::DefaultFileOps().AtomicWriteFile(config_path_, *bytes, kStateFileMode)) {
        return ConfigError("config file", "failed to write config file", e);
      }
    }
  }
  CacheConfig(std::move(cfg));
  return nullptr;
}

// Compare and swap: the new path is stored only if the file still names the one the caller worked
// from. The comparison runs under the lock file, so no other locked update can slip in between the
// test and the write.
Err ConfigManager::ReplaceSDKPath(const std::string& expected, const std::string& sdk_path) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    if (c.sdk_path != expected) {
      return errors::Fail(errors::New(fmt::format(
          "the component installation directory changed to {} meanwhile; run the setup again",
          logging::Outside{c.sdk_path})));
    }
    c.sdk_path = sdk_path;
    return true;
  });
}

Err ConfigManager::SetDefaultChannel(const std::string& channel) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    c.default_channel = channel;
    return true;
  });
}

Err ConfigManager::SetDefaultVersion(const std::string& version) {
  auto set = SetDefaultVersionWhen(version, false);
  // This tests whether the Result holds a value, not the bool inside it; with false passed above,
  // success always means the version was set.
  return set ? nullptr : set.error();
}

Result<bool> ConfigManager::SetDefaultVersionIfUnset(const std::string& version) {
  return SetDefaultVersionWhen(version, true);
}

// Returns true when the default was set and false when an existing one was kept. Only the first
// case goes on to the env file.
Result<bool> ConfigManager::SetDefaultVersionWhen(const std::string& version, bool only_if_unset) {
  std::string qualified;
  bool set = false;
  // The test for an existing default reads the file under its lock, in the
  // same cycle as the write.
  Err err = UpdateConfigLocked([&](Config& c) -> Result<bool> {
    if (only_if_unset && !c.default_version.empty()) return false;
    // Normalized against the default channel read in this same cycle, so a channel changed by
    // another process just before is the one that counts.
    auto q = version::NormalizeVersion(version, c.default_channel);
    if (!q) return errors::Fail(q.error());
    qualified = *q;
    c.default_version = qualified;
    set = true;
    return true;
  });
  if (err) return errors::Fail(err);
  if (!set) return false;
  // Runs after the update has returned, so neither write_mu_ nor the lock file is held while the
  // env file is rewritten.
  std::string sdk_path = GetSDKPath(qualified);
  if (Err e = UpdateOrvoEnvFile(GetEnvFilePath(), sdk_path)) {
    // Straight to standard error, also in JSON mode: the setting itself was
    // saved and the command succeeds, whether or not the warning shows.
    (void)base::WriteAll(
        STDERR_FILENO,
        fmt::format("Warning: Failed to update TAVRIN_SDK_PATH in orvo env file: {}\n",
                    errors::Text(e)));
  }
  return true;
}

Result<client::RemoteClientPtr> ConfigManager::GetDefaultRemoteClient() {
  auto cfg = GetConfig();
  if (!cfg) return errors::Fail(cfg.error());
  // The copy from GetConfig shares the in-memory backend of the cached record, so a backend set on
  // this manager takes part in the choice.
  client::BackendConfig backend = cfg->GetBackendConfig();
  return client::DefaultBackendManager().NewRemoteClient(backend.type, backend.config);
}

// ---- per-channel component state ----

Result<std::string> ConfigManager::GetActiveComponentVersion(const std::string& name) {
  auto record = ConfigRecord();
  if (!record) return errors::Fail(record.error());
  // Points into the record that the shared pointer above keeps alive, so it stays valid even if
  // another thread replaces the cache meanwhile.
  const Config* cfg = record->get();
  if (cfg->channels.empty()) {
    return errors::Fail(
        errors::New(fmt::format("no channel configuration found for component {}", name)));
  }
  // The channel is settled first: the component's own entry wins over the default channel. From
  // there the path is channel, component, active track, version, and a gap at any step gives an
  // error naming that step.
  std::string channel = cfg->default_channel;
  if (auto it = cfg->component_channels.find(name); it != cfg->component_channels.end()) {
    channel = it->second;
  }
  auto ch = cfg->channels.find(channel);
  if (ch == cfg->channels.end()) {
    return errors::Fail(errors::New(
        fmt::format("channel {} not found for component {}", base::Quote(channel), name)));
  }
  if (ch->second.components.empty()) {
    return errors::Fail(
        errors::New(fmt::format("no components configured in channel {}", base::Quote(channel))));
  }
  auto comp = ch->second.components.find(name);
  if (comp == ch->second.components.end()) {
    return errors::Fail(errors::New(
        fmt::format("component {} not found in channel {}", name, base::Quote(channel))));
  }
  auto ver = comp->second.versions.find(comp->second.track);
  if (ver == comp->second.versions.end()) {
    return errors::Fail(errors::New(fmt::format("no version for track {} in component {}",
                                                base::Quote(comp->second.track), name)));
  }
  return version::FormatVersion(channel, ver->second);
}

namespace {
// Adds the channel and the component when they are absent, so it belongs only in callbacks that go
// on to have the record written.
ComponentConfig& EnsureChannelComponent(Config& c, const std::string& channel,
                                        const std::string& name) {
  return c.channels[channel].components[name];
}
}  // namespace

Err ConfigManager::SetComponentVersion(const std::string& name, const std::string& channel,
                                       const std::string& version) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    ComponentConfig& rec = EnsureChannelComponent(c, channel, name);
    // Setting a version also makes its track the active one. Versions stored for other tracks
    // stay, so SetComponentTrack can switch back to them.
    rec.track = InferTrack(version);
    rec.versions[rec.track] = version;
    return true;
  });
}

Err ConfigManager::SetComponentTrack(const std::string& name, const std::string& channel,
                                     const std::string& track) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    // Touches only the active track. If no version is stored for it, GetActiveComponentVersion
    // reports an error until one is set.
    EnsureChannelComponent(c, channel, name).track = track;
    return true;
  });
}

Err ConfigManager::SetComponentChannel(const std::string& name,
                                       const std::optional<std::string>& channel) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    if (channel) {
      c.component_channels[name] = *channel;
    } else {
      // Without an entry of its own the component follows the default channel again; erasing an
      // absent name does nothing.
      c.component_channels.erase(name);
    }
    return true;
  });
}

// A manager that does not override this answers with an error, so a caller can't take an undone
// change for granted.
Err ConfigManagerInterface::RestoreComponentConfig(const std::string&, const std::string&,
                                                   const std::optional<ComponentConfig>&) {
  return errors::New("restoring a component's configuration is not supported here");
}

// Puts back the state a component had before a change, where no previous state means it had no
// record in that channel. Only this one record is replaced or removed; the rest of the file keeps
// what others wrote meanwhile.
Err ConfigManager::RestoreComponentConfig(const std::string& name, const std::string& channel,
                                          const std::optional<ComponentConfig>& previous) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    if (previous) {
      c.channels[channel].components[name] = *previous;
      return true;
    }
    auto ch = c.channels.find(channel);
    if (ch == c.channels.end() || !ch->second.components.contains(name)) return false;
    ch->second.components.erase(name);
    // Dropping the emptied channel undoes what EnsureChannelComponent may have added; once no
    // channel is left, the "channels" key is not written either.
    if (ch->second.components.empty()) c.channels.erase(ch);
    return true;
  });
}

}  // namespace orvo::config
