// ConfigManager: the installed-components registry (components.json) and
// the install tree. How the file's bytes and records are kept between reads
// is in registry_cache.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/config_manager.h"
#include "config/home.h"
#include "config/registry_cache.h"
#include "config/registry_skim.h"
#include "config/state_files.h"
#include "fileops/atomic.h"
#include "fileops/filesystem.h"
#include "fileops/state_dir.h"
#include "fileops/tree.h"
#include "logging/outside.h"
#include "version/version.h"

namespace orvo::config {
namespace {

// Creating, saving and updating the registry all encode through here, so the file has one style
// whoever wrote it. The error is already wrapped as a ConfigError, and callers pass it on
// unchanged.
Result<std::string> EncodeComponents(const ComponentsConfig& cc) {
  auto bytes = base::EncodeJson(cc.ToJson(), base::JsonStyle::kState);
  if (!bytes) {
    return errors::Fail(
        ConfigError("components config", "failed to marshal components config", bytes.error()));
  }
  return bytes;
}

// The installation directory, made when missing as a directory of the
// tool's state (by handle from the home when it lies there).
Err EnsureParentDir(const std::string& path) {
  // Takes the path of the registry file and creates its parent directory, so the lock and the
  // write that follow have a place to go.
  if (auto made = fileops::OpenStateDir(base::DirName(path), /*create=*/true,
                                        fileops::GiveFolders::kAll, kDirMode);
      !made) {
    return ConfigError("SDK directory", "failed to create SDK directory", made.error());
  }
  return nullptr;
}

// Marking, look-up and removal split a version through this one call. The channel and version keys
// a reader asks for are therefore the same ones the writer stored.
Result<version::ParsedVersion> ParseQualified(const std::string& version) {
  return version::ParseVersion(version, "");
}

// The dir-name / channel / version keys of a qualified version, each a
// plain path element.
Err CheckRegistryKeys(const models::Component& component, const std::string& version) {
  if (Err e =
          base::CheckPathElement("component directory name", component.GetPublicDirectoryName())) {
    return e;
  }
  // The converted path is dropped; the call is made for its error, which rejects a version that
  // cannot become a path before it is stored as a key.
  auto rel = ConvertToPath(version);
  if (!rel) return rel.error();
  return nullptr;
}

}  // namespace

// A version that does not parse, a registry that cannot be read and a version without a record all
// give the default path. A caller that must tell these apart needs GetInstalledComponentPath,
// which reports an error.
std::string ConfigManager::GetSDKPath(const std::string& version) {
  auto parsed = ParseQualified(version);
  if (!parsed) return config::GetDefaultSDKPath();
  auto cc = ReadRegistryShared();
  if (!cc) return config::GetDefaultSDKPath();
  const InstalledVersion* rec = (*cc)->Find(kSDKDirectoryName, parsed->channel, parsed->version);
  if (!rec) return config::GetDefaultSDKPath();
  return rec->path;
}

// Takes the configuration as a result already read, so that a caller such as SkimNames can use one
// reading for the registry's location and for its other settings.
Result<std::string> ConfigManager::ComponentsConfigPath(
    const Result<std::shared_ptr<const Config>>& cfg) const {
  if (cfg) return base::JoinPath((*cfg)->sdk_path, kComponentsFileName);
  // Without a config.json the installation directory is the default one; a
  // file that is there and cannot be read may name any other.
  if (!IsMissing(config_path_)) return errors::Fail(cfg.error());
  return base::JoinPath(config::GetDefaultSDKPath(), kComponentsFileName);
}

Result<std::string> ConfigManager::ComponentsConfigPath() {
  return ComponentsConfigPath(ConfigRecord());
}

// The record is shared and const: callers look things up in it while they hold the pointer. Code
// that wants to change records takes the copy from LoadComponentsConfig or goes through
// UpdateComponentsLocked.
Result<std::shared_ptr<const ComponentsConfig>> ConfigManager::ReadRegistryShared() {
  auto path = ComponentsConfigPath();
  if (!path) return errors::Fail(path.error());
  return ReadComponentsShared(*path);
}

// Reading has a side effect: a missing registry is first created with no components in it. The new
// file is then read the same way as one that was there before, so callers see an empty registry
// and not an error.
Result<std::shared_ptr<const ComponentsConfig>> ConfigManager::ReadComponentsShared(
    const std::string& path) {
  if (Err e = CheckStateFilePath(path)) return errors::Fail(e);
  if (IsMissing(path)) {
    auto bytes = EncodeComponents(ComponentsConfig{});
    if (!bytes) return errors::Fail(bytes.error());
    if (Err e = CreateIfMissing(path, *bytes)) {
      return errors::Fail(
          ConfigError("components config", "failed to create default components config", e));
    }
  }
  return ReadComponentsRecord(path);
}

Result<ComponentsConfig> ConfigManager::ReadComponents(const std::string& path) {
  auto record = ReadComponentsShared(path);
  if (!record) return errors::Fail(record.error());
  // Copies the whole registry out of the shared record, so the caller may alter the result without
  // touching what other readers hold.
  return **record;
}

Result<ComponentsConfig> ConfigManager::LoadComponentsConfig() {
  auto path = ComponentsConfigPath();
  if (!path) return errors::Fail(path.error());
  return ReadComponents(*path);
}

// An empty path means the configured registry. The given records replace the file's whole content
// and nothing is read first, so a change to a few records belongs in UpdateComponentsLocked, which
// reads and writes under one lock.
Err ConfigManager::SaveComponentsConfig(const ComponentsConfig& components,
                                        const std::string& path) {
  std::string target = path;
  if (target.empty()) {
    auto registry = ComponentsConfigPath();
    if (!registry) return registry.error();
    target = *registry;
  }
  if (Err e = CheckStateFilePath(target)) return e;
  if (Err e = EnsureParentDir(target)) return e;
  auto bytes = EncodeComponents(components);
  if (!bytes) return bytes.error();
  // This write takes the lock file itself, with a time limit. UpdateComponentsLocked uses the
  // plain AtomicWriteFile instead because it already holds the lock at that point.
  if (Err e = fileops::DefaultFileOps().AtomicWriteFileWithLock(
          fileops::Context::WithTimeout(LockTimeout()), target, *bytes, kStateFileMode)) {
    return ConfigError("components config file", "failed to write components config file", e);
  }
  return nullptr;
}

// The read, change and write behind the registry updates in this class. The change callback
// decides the outcome: an error or false leaves the file as it was, and true writes the altered
// records back. The path comes as a result so that callers can hand over ComponentsConfigPath()
// directly and have its error returned from here.
Err ConfigManager::UpdateComponentsLocked(
    const Result<std::string>& registry,
    const std::function<Result<bool>(ComponentsConfig&)>& change,
    const std::function<void()>& on_write_failure) {
  if (!registry) return registry.error();
  const std::string& path = *registry;
  if (Err e = CheckStateFilePath(path)) return e;
  if (Err e = EnsureParentDir(path)) return e;
  ComponentsConfig cc;
  {
    // The inner block bounds the lock's lifetime: reading, changing, writing and the failure
    // callback all happen before it ends.
    LockedFile lock(path);
    if (Err e = lock.Lock()) {
      return ConfigError("components config file", "failed to write components config file", e);
    }
    // The records are read after the lock is taken, so the change starts from what the last writer
    // left. When the file is missing, the change starts from an empty registry, and the file
    // appears only if the change asks for a write.
    if (!IsMissing(path)) {
      auto read = ReadComponentsFile(path);
      if (!read) return read.error();
      cc = std::move(*read);
    }
    auto changed = change(cc);
    if (!changed) return changed.error();
    if (*changed) {
      auto bytes = EncodeComponents(cc);
      // A failed encoding and a failed write both land in the same branch, so the callback runs
      // for either. It does not run when the change itself fails, because that returned earlier.
      Err failed = bytes ? fileops::DefaultFileOps().AtomicWriteFile(path, *bytes, kStateFileMode)
                         : bytes.error();
      if (failed) {
        if (on_write_failure) on_write_failure();
        // The encoding error was wrapped by EncodeComponents, so it goes out as it is; only the
        // write error still needs its ConfigError.
        if (!bytes) return failed;
        return ConfigError("components config file", "failed to write components config file",
                           failed);
      }
    }
  }
  return nullptr;
}

// Works out the path and checks it but creates nothing on disk.
// GetComponentInstallPathWithCustomPath is the one that also makes the directories.
Result<std::string> ConfigManager::GetComponentInstallPath(const models::Component& component,
                                                           const std::string& version) {
  auto cfg = GetConfig();
  if (!cfg) return errors::Fail(cfg.error());
  auto path = BuildInstallPath(cfg->sdk_path, component.GetPublicDirectoryName(), version);
  if (!path) return path;
  if (Err e = CheckStateFilePath(*path)) return errors::Fail(e);
  return path;
}

Result<std::string> ConfigManager::GetComponentInstallPathWithCustomPath(
    const models::Component& component, const std::string& version, const std::string& base_dir) {
  // An empty base_dir stands for the configured SDK path, and the configuration is read only in
  // that case. With an explicit base the call works even when the configuration cannot be read.
  std::string base = base_dir;
  if (base.empty()) {
    auto cfg = GetConfig();
    if (!cfg) return errors::Fail(cfg.error());
    base = cfg->sdk_path;
  }
  auto path = BuildInstallPath(base, component.GetPublicDirectoryName(), version);
  if (!path) return path;
  if (Err e = CheckStateFilePath(*path)) return errors::Fail(e);
  // Inside the installation by handle from its root, as every write there
  // goes: a link on the way is followed only when the layout admits it.
  if (auto made = fileops::InstallLayout(base).Walk(*path, /*create=*/true, kDirMode); !made) {
    const Err& e = made.error();
    return errors::Fail(errors::WithCause(
        fmt::format("failed to create directory {}: {}", *path, errors::Text(e)), e));
  }
  return path;
}

std::optional<std::vector<std::string>> ConfigManager::SkimNames() {
  auto cfg = ConfigRecord();
  auto registry = ComponentsConfigPath(cfg);
  // A registry that is missing or may not be read, or a configuration that
  // names none, is the full reader's to create or report.
  if (!registry) return std::nullopt;
  const std::string& path = *registry;
  // CheckStateFilePath returns an error object, so a true value here means the path was refused.
  // No error is lost by giving no answer: the caller falls back to the full reader, which makes
  // the same check and reports it.
  if (CheckStateFilePath(path) || IsMissing(path)) return std::nullopt;
  // Forwarding asks for the names, then for the configured SDK version.
  std::optional<SkimQuery> likely;
  if (cfg && !(*cfg)->default_version.empty()) {
    // A default version that does not parse leaves the likely query empty and the names are still
    // asked for.
    if (auto parsed = ParseQualified((*cfg)->default_version)) {
      likely = SkimQuery{kSDKDirectoryName, parsed->channel, parsed->version};
    }
  }
  return SkimRegistryNames(path, likely);
}

// An empty result means that the quick read has no answer, not that the version is absent; absence
// comes back as a SkimAnswer with one of the not-found values. Callers must go on to the full
// reader when they get nothing.
std::optional<SkimAnswer> ConfigManager::SkimLookup(const SkimQuery& query) {
  auto path = ComponentsConfigPath();
  if (!path || CheckStateFilePath(*path) || IsMissing(*path)) return std::nullopt;
  return SkimRegistryLookup(*path, query);
}

Result<std::vector<std::string>> ConfigManagerInterface::GetInstalledComponentNames() {
  auto cc = LoadComponentsConfig();
  if (!cc) return errors::Fail(cc.error());
  std::vector<std::string> names;
  for (const auto& [name, record] : cc->installed_components) names.push_back(name);
  return names;
}

// Both roads list components recorded as null too: the quick read keeps them in its names, and the
// loop below does not look at the record's value.
Result<std::vector<std::string>> ConfigManager::GetInstalledComponentNames() {
  if (auto names = SkimNames()) return std::move(*names);
  auto cc = ReadRegistryShared();
  if (!cc) return errors::Fail(cc.error());
  std::vector<std::string> names;
  for (const auto& [name, record] : (*cc)->installed_components) names.push_back(name);
  return names;
}

Result<std::string> ConfigManager::GetInstalledComponentPath(const models::Component& component,
                                                             const std::string& version) {
  auto parsed = ParseQualified(version);
  if (!parsed) return errors::Fail(errors::New("failed to parse version"));
  SkimQuery query{component.GetPublicDirectoryName(), parsed->channel, parsed->version};
  if (auto skim = SkimLookup(query)) {
    // Each enumerator returns, so the code after the switch is reached only when the quick read
    // gave no answer. The messages must stay the same as those of the full road below, or the
    // error text would depend on which road happened to answer.
    switch (skim->found) {
      case SkimFound::kNoComponent:
        return errors::Fail(
            errors::New(fmt::format("component does not exist {}", component.public_display_name)));
      case SkimFound::kNoChannel:
        return errors::Fail(errors::New(fmt::format("channel does not exist {}", parsed->channel)));
      case SkimFound::kNoVersion:
        return errors::Fail(errors::New(fmt::format("version does not exist {}", parsed->version)));
      case SkimFound::kVersion:
        return std::move(skim->path);
    }
  }
  auto record = ReadRegistryShared();
  if (!record) return errors::Fail(errors::New("failed to get components config"));
  const ComponentsConfig* cc = record->get();
  const std::string dir_name = component.GetPublicDirectoryName();
  // Looks up component, channel and version in that order so that the error names the outermost
  // level that is absent, as SkimFound does. With the component there but channel dev absent, the
  // message is about dev and not about the version.
  if (!cc->FindComponent(dir_name)) {
    return errors::Fail(
        errors::New(fmt::format("component does not exist {}", component.public_display_name)));
  }
  if (!cc->FindChannel(dir_name, parsed->channel)) {
    return errors::Fail(errors::New(fmt::format("channel does not exist {}", parsed->channel)));
  }
  const InstalledVersion* rec = cc->Find(dir_name, parsed->channel, parsed->version);
  if (!rec) {
    return errors::Fail(errors::New(fmt::format("version does not exist {}", parsed->version)));
  }
  return rec->path;
}

Err ConfigManager::MarkComponentVersionInstalled(const models::Component& component,
                                                 const std::string& version,
                                                 const std::string& install_path) {
  return MarkComponentVersionInstalledWithDependencies(component, version, install_path, {}, "");
}

Err ConfigManager::MarkComponentVersionInstalledWithDependencies(
    const models::Component& component, const std::string& version, const std::string& install_path,
    const std::vector<models::Dependency>& dependencies, const std::string& source) {
  // Parsing and key checks come before the update, so a bad version or directory name fails
  // without taking the lock or touching the registry.
  auto parsed = ParseQualified(version);
  if (!parsed) return parsed.error();
  if (Err e = CheckRegistryKeys(component, version)) return e;
  std::string dir_name = component.GetPublicDirectoryName();
  return UpdateComponentsLocked(ComponentsConfigPath(), [&](ComponentsConfig& cc) -> Result<bool> {
    // The subscript creates the entry when it is new, and one that is new or recorded as null is
    // then given an empty value. The channel gets the same treatment, so that the versions map can
    // be reached.
    auto& comp = cc.installed_components[dir_name];
    if (!comp) comp = InstalledComponent{};
    auto& ch = comp->channels[parsed->channel];
    if (!ch) ch = Channel{};
    // The record is built afresh and replaces any earlier one for this version. Installing again
    // therefore resets last_used and drops old dependencies unless new ones are given.
    InstalledVersion rec;
    rec.version = parsed->version;
    rec.path = install_path;
    rec.install_time = base::Time::Now();
    // The source is stored only together with dependencies; with an empty list the source argument
    // has no effect.
    if (!dependencies.empty()) {
      rec.dependencies = dependencies;
      rec.deps_source = source;
    }
    ch->versions[parsed->version] = std::move(rec);
    return true;
  });
}

namespace {

// Deletes one version's record, the channel when it has no version left and
// the component when none of its channels has one; false when there was no
// such record.
bool EraseVersionRecord(ComponentsConfig& cc, const std::string& dir_name,
                        const std::string& channel, const std::string& version) {
  Channel* ch = cc.FindChannel(dir_name, channel);
  // Erasing goes by key, so a version recorded as null is removed and counted as well. When
  // nothing was erased the function leaves before tidying up, and the registry stays exactly as it
  // was.
  if (!ch || ch->versions.erase(version) == 0) return false;
  auto& channels = cc.FindComponent(dir_name)->channels;
  // Once its channel is erased, ch points at nothing and must not be used again. The sweep also
  // removes other channels that are null or empty, but it runs only when this removal emptied a
  // channel. With main holding just 1.2.3 and dev null, removing 1.2.3 takes out both.
  if (ch->versions.empty()) {
    channels.erase(channel);
    std::erase_if(channels,
                  [](const auto& kv) { return !kv.second || kv.second->versions.empty(); });
  }
  bool any_left = std::any_of(channels.begin(), channels.end(), [](const auto& kv) {
    return kv.second && !kv.second->versions.empty();
  });
  // The channels reference lies inside the component, so this has to be the last step that touches
  // either.
  if (!any_left) cc.installed_components.erase(dir_name);
  return true;
}

}  // namespace

Err ConfigManager::MarkComponentVersionUninstalled(const models::Component& component,
                                                   const std::string& version) {
  return MarkComponentVersionsUninstalled({{component, version}});
}

Err ConfigManager::MarkComponentVersionsUninstalled(
    const std::vector<std::pair<models::Component, std::string>>& versions) {
  struct Target {
    std::string dir_name;
    std::string qualified;
    std::string channel;
    std::string version;
  };
  std::vector<Target> targets;
  // Every version is parsed before the registry is opened, so one that does not parse stops the
  // whole call with no record removed.
  for (const auto& [component, qualified] : versions) {
    auto parsed = ParseQualified(qualified);
    if (!parsed) return parsed.error();
    targets.push_back(
        {component.GetPublicDirectoryName(), qualified, parsed->channel, parsed->version});
  }
  // An empty list ends here, without taking a lock or creating a registry directory.
  if (targets.empty()) return nullptr;
  Err err =
      UpdateComponentsLocked(ComponentsConfigPath(), [&](ComponentsConfig& cc) -> Result<bool> {
        bool changed = false;
        for (const Target& t : targets) {
          // The erase stands on the left of the || on purpose: with the operands swapped, the
          // first success would skip the erase for all later targets.
          changed = EraseVersionRecord(cc, t.dir_name, t.channel, t.version) || changed;
        }
        return changed;
      });
  // The registry is updated first and the configuration after it. If the registry cannot be
  // written, the default version stays set and still matches the records.
  if (err) return err;
  // Only the SDK's versions can be the default version; another component's
  // version with the same text must not unset it.
  bool sdk = std::any_of(targets.begin(), targets.end(),
                         [](const Target& t) { return t.dir_name == kSDKDirectoryName; });
  if (!sdk) return nullptr;
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    for (const Target& t : targets) {
      // Compares the version text as the caller passed it, not the parsed channel and version. The
      // default is cleared on a match even when the registry held no record to erase.
      if (t.dir_name == kSDKDirectoryName && c.default_version == t.qualified) {
        c.default_version.clear();
        return true;
      }
    }
    return false;
  });
}

// Drops records in one locked update, with a caller's step in between. The prepare callback runs
// while the lock is held and may clear flags to keep records; its error ends the update with
// nothing written. The undo callback runs when encoding or writing fails, not when prepare does.
// The configured default version is left alone here, unlike in MarkComponentVersionsUninstalled.
Err ConfigManager::DropVersionRecordsLocked(
    const std::vector<std::pair<models::Component, std::string>>& versions,
    const RecordDropStep& prepare, const std::function<void()>& undo) {
  struct Target {
    std::string dir_name;
    std::string channel;
    std::string version;
  };
  std::vector<Target> targets;
  for (const auto& [component, qualified] : versions) {
    auto parsed = ParseQualified(qualified);
    if (!parsed) return parsed.error();
    targets.push_back({component.GetPublicDirectoryName(), parsed->channel, parsed->version});
  }
  return UpdateComponentsLocked(
      ComponentsConfigPath(),
      [&](ComponentsConfig& cc) -> Result<bool> {
        // Flag i belongs to targets[i], which follows the order of the versions passed in. All
        // start as true, so a prepare that changes nothing drops every target.
        std::vector<bool> drop(targets.size(), true);
        if (Err e = prepare(cc, drop)) return errors::Fail(e);
        bool changed = false;
        for (size_t i = 0; i < targets.size(); ++i) {
          const Target& t = targets[i];
          if (drop[i])
            changed = EraseVersionRecord(cc, t.dir_name, t.channel, t.version) || changed;
        }
        return changed;
      },
      undo);
}

bool ConfigManager::IsComponentVersionInstalled(const models::Component& component,
                                                const std::string& version) {
  auto parsed = ParseQualified(version);
  if (!parsed) return false;
  auto cc = ReadRegistryShared();
  if (!cc) return false;
  const Channel* ch = (*cc)->FindChannel(component.GetPublicDirectoryName(), parsed->channel);
  // Tests for the key alone, so a version recorded as null counts as installed here, while
  // GetInstalledComponentPath reports it as not existing. A registry that cannot be read gives
  // false.
  return ch && ch->versions.contains(parsed->version);
}

Result<std::vector<std::string>> ConfigManager::GetInstalledComponentVersions(
    const models::Component& component) {
  auto cc = ReadRegistryShared();
  if (!cc) return errors::Fail(cc.error());
  struct Item {
    std::string text;
    base::Time installed;
  };
  std::vector<Item> items;
  (*cc)->ForEachVersion(component.GetPublicDirectoryName(), [&](const std::string&,
                                                                const std::string& channel,
                                                                const std::string& ver,
                                                                const InstalledVersion* rec) {
    // A version recorded as null has no install time and gets a default one in its place, so it is
    // still listed.
    items.push_back({version::FormatVersion(channel, ver), rec ? rec->install_time : base::Time()});
  });
  // Newest install first. The sort is stable, so versions with equal times keep the order in which
  // ForEachVersion gave them.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.installed > b.installed; });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.text));
  return out;
}

// Latest means most recently installed, not the highest number: if 2.0.0 was installed on Monday
// and 1.9.0 on Tuesday, this returns 1.9.0. A component with no versions gives an empty string and
// no error, so callers must check for it.
Result<std::string> ConfigManager::GetLatestInstalledComponentVersion(
    const models::Component& component) {
  auto versions = GetInstalledComponentVersions(component);
  if (!versions) return errors::Fail(versions.error());
  if (versions->empty()) return std::string();
  return versions->front();
}

Err ConfigManager::UpdateComponentLastUsed(const models::Component& component,
                                           const std::string& version) {
  auto parsed = ParseQualified(version);
  if (!parsed) return errors::Wrap(parsed.error(), "failed to parse version");
  std::string dir_name = component.GetPublicDirectoryName();
  auto path = ComponentsConfigPath();
  if (!path) return errors::Wrap(path.error(), "failed to get components config");
  // Read once to report a missing registry the way a plain read does.
  if (auto cc = ReadComponentsShared(*path); !cc) {
    return errors::Wrap(cc.error(), "failed to get components config");
  }
  // Under the lock file, so that a concurrent install is never lost.
  return UpdateComponentsLocked(path, [&](ComponentsConfig& cc) -> Result<bool> {
    // The levels are checked against the records read under the lock, since the earlier read may
    // be out of date by now. An error from this callback leaves the file unwritten.
    if (!cc.FindComponent(dir_name)) {
      return errors::Fail(errors::New(fmt::format("component {} not found", dir_name)));
    }
    if (!cc.FindChannel(dir_name, parsed->channel)) {
      return errors::Fail(errors::New(
          fmt::format("channel {} not found for component {}", parsed->channel, dir_name)));
    }
    InstalledVersion* rec = cc.Find(dir_name, parsed->channel, parsed->version);
    if (!rec) {
      return errors::Fail(
          errors::New(fmt::format("version {} not found in channel {} for component {}",
                                  parsed->version, parsed->channel, dir_name)));
    }
    rec->last_used = base::Time::Now();
    return true;
  });
}

Err ConfigManagerInterface::MarkComponentVersionsUninstalled(
    const std::vector<std::pair<models::Component, std::string>>& versions) {
  // Removes one version at a time and stops at the first failure, so versions handled before it
  // stay removed. ConfigManager overrides this with a single update for the whole list.
  for (const auto& [component, version] : versions) {
    if (Err e = MarkComponentVersionUninstalled(component, version)) return e;
  }
  return nullptr;
}

Err ConfigManagerInterface::DropVersionRecordsLocked(
    const std::vector<std::pair<models::Component, std::string>>& versions,
    const RecordDropStep& prepare, const std::function<void()>& undo) {
  // Works on a loaded copy and takes no lock itself. Changes that prepare makes to this copy are
  // not saved; what counts afterwards is the set of flags it leaves.
  auto registry = LoadComponentsConfig();
  if (!registry) return registry.error();
  std::vector<bool> drop(versions.size(), true);
  if (Err e = prepare(*registry, drop)) return e;
  std::vector<std::pair<models::Component, std::string>> dropped;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (drop[i]) dropped.push_back(versions[i]);
  }
  Err err = MarkComponentVersionsUninstalled(dropped);
  if (!err) {
    // A substitute may report success and keep a record, as a failed write
    // of components.json would.
    auto after = LoadComponentsConfig();
    if (!after) err = after.error();
    // The test of err comes first because after holds no registry when the reload failed. A
    // version that does not parse is passed over, as it has no keys to look up.
    for (size_t i = 0; !err && i < dropped.size(); ++i) {
      auto parsed = ParseQualified(dropped[i].second);
      if (parsed && after->Find(dropped[i].first.GetPublicDirectoryName(), parsed->channel,
                                parsed->version)) {
        err = errors::New(fmt::format("{} is still recorded in {}",
                                      logging::Outside{dropped[i].second}, kComponentsFileName));
      }
    }
  }
  // Here undo answers any failure after prepare: a failed removal, a failed reload or a record
  // that is still there. Some records may already be gone by then.
  if (err && undo) undo();
  return err;
}

Err ConfigManagerInterface::SetComponentVersionDependencies(const models::Component&,
                                                            const std::string&,
                                                            const std::vector<models::Dependency>&,
                                                            const std::string&) {
  return errors::New("recording dependencies is not supported here");
}

Err ConfigManagerInterface::MarkComponentVersionInstalledWithDependencies(
    const models::Component& component, const std::string& version, const std::string& install_path,
    const std::vector<models::Dependency>& dependencies, const std::string& source) {
  if (Err e = MarkComponentVersionInstalled(component, version, install_path)) return e;
  // The result is dropped on purpose: the default SetComponentVersionDependencies always refuses,
  // and the version itself is already recorded, so the install still counts as a success.
  if (!dependencies.empty())
    (void)SetComponentVersionDependencies(component, version, dependencies, source);
  return nullptr;
}

Err ConfigManager::SetComponentVersionDependencies(
    const models::Component& component, const std::string& version,
    const std::vector<models::Dependency>& dependencies, const std::string& source) {
  auto parsed = ParseQualified(version);
  if (!parsed) return parsed.error();
  std::string dir_name = component.GetPublicDirectoryName();
  return UpdateComponentsLocked(ComponentsConfigPath(), [&](ComponentsConfig& cc) -> Result<bool> {
    InstalledVersion* rec = cc.Find(dir_name, parsed->channel, parsed->version);
    // A version without a record is not an error: returning false skips the write and the caller
    // gets success. When the record exists, its dependencies and source are replaced outright, so
    // an empty list clears them.
    if (!rec) return false;
    rec->dependencies = dependencies;
    rec->deps_source = source;
    return true;
  });
}

}  // namespace orvo::config
