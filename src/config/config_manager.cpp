/*
 * Loads, caches and rewrites two JSON state files: config.json with the settings, and
 * components.json with the installed versions by component, channel and version. The setters share
 * one cycle: take the file's lock, read the file again, run a callback on the record, and write it
 * back atomically if the callback returns true. Settings are cached in the manager under mutex_,
 * while the registry is cached for the whole process by path and checked against a stat stamp.
 * Look-ups of installed names and paths try a quick skim first and fall back to the full parse.
 */
#include "config/config_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/io.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/home.h"
#include "config/registry_skim.h"
#include "config/requirements.h"
#include "fileops/atomic.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "version/version.h"

namespace orvo::config {
namespace {

// Each attempt to take a lock file gets its own ten seconds, so a command that updates
// components.json and then config.json can wait longer than this in total.
constexpr auto kLockTimeout = std::chrono::seconds(10);
// Owner read and write only; passed for both state files and for the env file rewrite.
constexpr mode_t kStateFileMode = 0600;
constexpr mode_t kDirMode = 0755;
constexpr const char* kEnvExportPrefix = "export TAVRIN_SDK_PATH=";
// Longest env file line accepted, not counting the newline but counting a trailing carriage
// return, which is stripped only after the check.
constexpr size_t kMaxEnvLine = 65535;

// An Err is null on success, so the `if (Err e = ...)` tests throughout enter their branch only on
// failure.
Err ConfigError(const char* component, const char* issue, Err cause) {
  return errors::NewConfigurationError(component, issue, std::move(cause));
}

// True only when the path is known to be missing; any other outcome of the
// look-up lets the read report what is wrong.
bool IsMissing(const std::string& path) {
  // errno is looked at only after stat has failed, which is when it is meaningful. stat follows
  // symbolic links, so a link whose target is gone counts as missing too.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Shared by the first load and by an update that finds no file, so both start from the same
// values.
Config DefaultConfig() {
  Config c;
  c.default_channel = "main";
  c.sdk_path = GetDefaultSDKPath();
  return c;
}

// Fills only fields that are empty, so a file that omits them still yields a usable record. An
// update encodes the record it read, so the filled values reach the file with the next write.
void ApplyConfigDefaults(Config& c) {
  if (c.sdk_path.empty()) c.sdk_path = GetDefaultSDKPath();
  if (c.default_channel.empty()) c.default_channel = "main";
}

// Reads and decodes config.json (which must exist).
Result<Config> ReadConfigFile(const std::string& path) {
  auto data = fileops::DefaultFileOps().SafeReadFile(path);
  if (!data)
    return errors::Fail(ConfigError("config file", "failed to read config file", data.error()));
  auto json = base::ParseJson(*data);
  if (!json) {
    return errors::Fail(ConfigError("config file", "failed to parse config file", json.error()));
  }
  // Valid JSON of the wrong shape fails here with the same message as a syntax error above; the
  // attached cause tells the two apart.
  auto cfg = Config::FromJson(*json);
  if (!cfg)
    return errors::Fail(ConfigError("config file", "failed to parse config file", cfg.error()));
  ApplyConfigDefaults(*cfg);
  return cfg;
}

Result<std::string> EncodeConfig(const Config& c) {
  auto bytes = base::EncodeJson(c.ToJson(), base::JsonStyle::kState);
  if (!bytes) return errors::Fail(ConfigError("config", "failed to marshal config", bytes.error()));
  return bytes;
}

// Decodes components.json from its bytes.
Result<ComponentsConfig> DecodeComponentsFile(std::string_view data) {
  auto json = base::ParseJson(data);
  if (!json) {
    return errors::Fail(ConfigError("components config file",
                                    "failed to parse components config file", json.error()));
  }
  auto cc = ComponentsConfig::FromJson(*json);
  if (!cc) {
    return errors::Fail(ConfigError("components config file",
                                    "failed to parse components config file", cc.error()));
  }
  return cc;
}

// The identity of a file's content as far as stat can tell: every writer of
// components.json replaces it by rename (a new inode), and a hand edit
// changes its size or times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // Both times are whole nanoseconds in one integer: 2 s and 5 ns become 2000000005. The change
  // time is kept as well because a tool can set the modification time back, but doing so moves the
  // change time.
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  // The defaulted comparison covers every field, so a field added to the struct takes part in
  // cache validation without further code.
  bool operator==(const FileStamp&) const = default;
};

// Gives nothing for a path that cannot be looked up or is not a regular file; the reader then
// still tries to read it but remembers nothing.
std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The values are positional and must follow the order in which FileStamp declares its fields.
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// components.json is consulted several times by one command (plugin
// discovery, the install-path look-up, the last-used record under the lock
// file), so its bytes and, once built, its parsed record are kept per path
// and used again while the file's stamp is unchanged: the file is read once
// and parsed at most once. Only a file that did not change while it was read
// is remembered.
struct RegistryEntry {
  // Taken before the bytes were read and found unchanged afterwards.
  FileStamp stamp;
  // Shared and immutable, so a snapshot handed out earlier stays usable after another thread
  // replaces the entry.
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const ComponentsConfig> config;  // null until parsed
  // Quick reads done on these bytes, each with the version it looked for.
  std::vector<std::pair<std::optional<SkimQuery>, SkimResult>> skims;
};

// Guards RegistryCache(). The mutex is created on first use and never deleted, so it can still be
// locked while static objects are being destroyed.
std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Call and use only with RegistryMutex() held. There is one entry per path; a changed file
// replaces its entry, and entries are not otherwise dropped.
std::map<std::string, RegistryEntry>& RegistryCache() {
  static auto* cache = new std::map<std::string, RegistryEntry>;
  return *cache;
}

// What one read hands to its caller: pointers copied under the mutex and then used without it.
// `config` may be null here even if another thread finishes parsing the same bytes a moment later.
struct RegistrySnapshot {
  std::optional<FileStamp> stamp;  // set when the bytes are remembered
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const ComponentsConfig> config;
};

// Returns the remembered bytes when the file's stamp still matches; otherwise reads the file and
// remembers it if it held still meanwhile. The mutex covers only the map accesses, never the file
// read.
Result<RegistrySnapshot> ReadRegistryBytes(const std::string& path) {
  auto before = StampOf(path);
  if (before) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
    // An entry with an older stamp is not removed here; the code falls through to a fresh read,
    // which overwrites it.
    if (it != RegistryCache().end() && it->second.stamp == *before) {
      return RegistrySnapshot{before, it->second.bytes, it->second.config};
    }
  }
  auto data = fileops::DefaultFileOps().SafeReadFile(path);
  if (!data) {
    return errors::Fail(ConfigError("components config file",
                                    "failed to read components config file", data.error()));
  }
  auto bytes = std::make_shared<const std::string>(std::move(*data));
  // The second look at the file catches a change made during the read, when the bytes might belong
  // to neither stamp.
  if (before && StampOf(path) == before) {
    std::lock_guard lock(RegistryMutex());
    // The entry is replaced as a whole, which also drops the parsed record and the skims that were
    // made from the old bytes.
    RegistryCache()[path] = RegistryEntry{*before, bytes, nullptr, {}};
    return RegistrySnapshot{before, bytes, nullptr};
  }
  // The absent stamp tells the callers not to store anything derived from these bytes in the
  // cache.
  return RegistrySnapshot{std::nullopt, bytes, nullptr};
}

// Returns a copy of the parsed record, so an update can change its copy freely without touching
// the one in the cache.
Result<ComponentsConfig> ReadComponentsFile(const std::string& path) {
  auto snap = ReadRegistryBytes(path);
  if (!snap) return errors::Fail(snap.error());
  if (snap->config) return *snap->config;
  auto cc = DecodeComponentsFile(*snap->bytes);
  if (!cc) return cc;
  if (snap->stamp) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
    // Parsing ran without the mutex, so another thread may have stored a newer file's bytes by
    // now. Comparing the stamp again keeps this record from being attached to bytes it was not
    // parsed from.
    if (it != RegistryCache().end() && it->second.stamp == *snap->stamp) {
      it->second.config = std::make_shared<const ComponentsConfig>(*cc);
    }
  }
  return cc;
}

bool SameQuery(const SkimQuery& a, const SkimQuery& b) {
  return a.dir_name == b.dir_name && a.channel == b.channel && a.version == b.version;
}

// The quick read of the registry for one look-up (or for the names alone
// when `query` is null); nothing when only the full reader can answer (or
// report what is wrong). A pass for the names also looks for `likely`, the
// version the command will most probably ask for next, so that one pass
// serves both.
std::optional<SkimResult> SkimRegistryFile(const std::string& path, const SkimQuery* query,
                                           const std::optional<SkimQuery>& likely) {
  auto snap = ReadRegistryBytes(path);
  if (!snap) return std::nullopt;
  if (snap->stamp) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
    if (it != RegistryCache().end() && it->second.stamp == *snap->stamp) {
      for (const auto& [asked, result] : it->second.skims) {
        // A request for the names accepts any remembered skim, because each result carries the
        // names. A look-up needs one made for exactly the same directory name, channel and
        // version.
        if (!query || (asked && SameQuery(*asked, *query))) return result;
      }
    }
  }
  // A named local, because the next line passes its address. With neither a query nor a likely
  // version the pointer is null and the skim collects names only.
  std::optional<SkimQuery> asked = query ? std::optional<SkimQuery>(*query) : likely;
  auto result = SkimComponents(*snap->bytes, asked ? &*asked : nullptr);
  // A skim that could not answer is not remembered; the caller goes on to the full reader.
  if (result && snap->stamp) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
    if (it != RegistryCache().end() && it->second.stamp == *snap->stamp) {
      // Two threads that both missed can append the same query twice. The search above returns the
      // first match and both were made from the same bytes, so the answer does not depend on which
      // one wins.
      it->second.skims.emplace_back(asked, *result);
    }
  }
  return result;
}

Result<std::string> EncodeComponents(const ComponentsConfig& cc) {
  auto bytes = base::EncodeJson(cc.ToJson(), base::JsonStyle::kState);
  if (!bytes) {
    return errors::Fail(
        ConfigError("components config", "failed to marshal components config", bytes.error()));
  }
  return bytes;
}

Err EnsureParentDir(const std::string& path) {
  if (Err e = fileops::MkdirAll(base::DirName(path), kDirMode)) {
    return ConfigError("SDK directory", "failed to create SDK directory", e);
  }
  return nullptr;
}

// Holds a state file's lock file for one read-change-write cycle.
class LockedFile {
 public:
  explicit LockedFile(const std::string& path) : lock_(fileops::LockPathFor(path)) {}
  // Runs on each way out of the scope, including early error returns and the case where Lock()
  // failed.
  ~LockedFile() { lock_.Unlock(); }
  // The timeout starts counting here, not when the object is constructed.
  Err Lock() { return lock_.Lock(fileops::Context::WithTimeout(kLockTimeout)); }

 private:
  fileops::FileLock lock_;
};

// Writes `data` to a missing state file under its lock file; a file that
// appeared meanwhile is left as it is.
Err CreateIfMissing(const std::string& path, const std::string& data) {
  LockedFile lock(path);
  if (Err e = lock.Lock()) return e;
  // The caller tested this without the lock, so it is tested again now that no other holder of the
  // lock file can be creating the file. Without it a second process would overwrite the first
  // one's content with defaults.
  if (!IsMissing(path)) return nullptr;
  // The variant without a lock, since this scope already holds the lock file.
  return fileops::DefaultFileOps().AtomicWriteFile(path, data, kStateFileMode);
}

// Passes an empty default channel, so the configured default channel never influences which
// registry record a version names.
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
  // Called for its checks alone; the path it builds is dropped.
  auto rel = ConvertToPath(version);
  if (!rel) return rel.error();
  return nullptr;
}

// Works from a list of plain characters: any other byte, including those of a non-ASCII character,
// asks for quotes. An empty value asks for none, as nothing after the equals sign already assigns
// an empty string.
bool EnvValueNeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("_./+:@%,=-").find(c) != std::string_view::npos;
    if (!plain) return true;
  }
  return false;
}

// Returns a plain value unchanged and puts any other in single quotes, where the shell expands
// nothing: /opt/sdk stays as it is, and /opt/my sdk becomes '/opt/my sdk'.
std::string ShellValue(std::string_view s) {
  if (!EnvValueNeedsQuoting(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
      // quote added and a new part opened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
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

// The namespace qualifier is needed in these three methods: a bare name would find the member
// itself and recurse without end.
std::string ConfigManager::GetDefaultSDKPath() const { return config::GetDefaultSDKPath(); }
std::string ConfigManager::GetProfilesBaseDir() const { return config::GetProfilesBaseDir(); }
std::string ConfigManager::GetCredentialsBaseDir() const { return config::GetCredentialsBaseDir(); }

// Forgets a remembered failure as well as the settings, so the next LoadConfig goes to disk again.
// The in-memory backend is part of config_ and goes with it.
void ConfigManager::Reset() {
  std::unique_lock lock(mutex_);
  config_.reset();
  load_error_ = nullptr;
  load_attempted_ = false;
}

// ---- config.json ----

Result<Config> ConfigManager::LoadFromDisk() {
  // Checked before anything is created, so a refused path is never written to.
  if (Err e = CheckStateFilePath(config_path_)) return errors::Fail(e);
  if (IsMissing(config_path_)) {
    Config defaults = DefaultConfig();
    auto bytes = EncodeConfig(defaults);
    if (!bytes) return errors::Fail(bytes.error());
    if (Err e = CreateIfMissing(config_path_, *bytes)) {
      return errors::Fail(ConfigError("config", "failed to create default config", e));
    }
  }
  // Read back even after writing the defaults, because another process may have created the file
  // first with different content, which CreateIfMissing leaves in place.
  return ReadConfigFile(config_path_);
}

Result<Config> ConfigManager::LoadConfig() {
  {
    // The common case, settings or a failure already remembered, needs only the shared lock, so
    // readers do not hold each other up.
    std::shared_lock lock(mutex_);
    if (config_) return *config_;
    if (load_attempted_) return errors::Fail(load_error_);
  }
  std::unique_lock lock(mutex_);
  // A shared lock cannot be turned into an exclusive one, so another thread may have finished the
  // load between the two locks; both tests are repeated.
  if (config_) return *config_;
  if (load_attempted_) return errors::Fail(load_error_);
  // Set before the attempt so that a failure counts too: later calls return the same error without
  // touching the disk, until Reset() or a successful save or update.
  load_attempted_ = true;
  // Runs with mutex_ held exclusively, so concurrent first callers wait for one load. Nothing
  // reached from LoadFromDisk may take mutex_ again.
  auto loaded = LoadFromDisk();
  if (!loaded) {
    load_error_ = loaded.error();
    return errors::Fail(load_error_);
  }
  config_ = std::move(*loaded);
  return *config_;
}

Result<Config> ConfigManager::GetConfig() { return LoadConfig(); }

// Installs settings that have just been written or read. Takes mutex_ itself, so the caller must
// not hold it.
void ConfigManager::CacheConfig(Config config) {
  std::unique_lock lock(mutex_);
  // The in-memory backend is not part of the file; keep this manager's.
  if (config_ && config.InMemoryBackend().type.empty()) {
    config.SetBackendConfig(config_->InMemoryBackend());
  }
  config_ = std::move(config);
  // Good settings replace an earlier load failure, so LoadConfig works again without a Reset().
  load_error_ = nullptr;
  load_attempted_ = true;
}

// Replaces the whole file with the given record. The setters go through UpdateConfigLocked
// instead, which starts from what is on disk.
Err ConfigManager::SaveConfig(const Config& config) {
  std::lock_guard write(write_mu_);
  if (Err e = CheckStateFilePath(config_path_)) return e;
  // Encoded before the write, so a record that cannot be encoded leaves both the file and the
  // cache as they were.
  auto bytes = EncodeConfig(config);
  if (!bytes) return bytes.error();
  if (Err e = fileops::DefaultFileOps().AtomicWriteFileWithLock(
          fileops::Context::WithTimeout(kLockTimeout), config_path_, *bytes, kStateFileMode)) {
    return ConfigError("config file", "failed to write config file", e);
  }
  // Only after the write has succeeded, so the cache does not run ahead of the file.
  CacheConfig(config);
  return nullptr;
}

// The callback edits the record it is given and returns true to have it written, false to leave
// the file alone, or an error to abandon the update with file and cache untouched. It runs with
// write_mu_ and the lock file held, so it must not call methods that load or save state.
Err ConfigManager::UpdateConfigLocked(const std::function<Result<bool>(Config&)>& change) {
  std::lock_guard write(write_mu_);
  if (Err e = CheckStateFilePath(config_path_)) return e;
  // The record below is built from the file, which lacks the in-memory backend, so the backend is
  // saved here and put back before the callback runs.
  BackendConfig in_memory;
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
    if (IsMissing(config_path_)) {
      // A missing file is no error for an update: it starts from the defaults, which reach the
      // disk only if the callback returns true.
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
      if (Err e = fileops::DefaultFileOps().AtomicWriteFile(config_path_, *bytes, kStateFileMode)) {
        return ConfigError("config file", "failed to write config file", e);
      }
    }
  }
  // Also done when nothing was written, since cfg is the newest reading of the file. A callback
  // that returns false must therefore leave the record as it found it. The lock file was released
  // at the end of the block above.
  CacheConfig(std::move(cfg));
  return nullptr;
}

// Changes the default channel only; default_version stays as stored.
Err ConfigManager::SetDefaultChannel(const std::string& channel) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    c.default_channel = channel;
    return true;
  });
}

Err ConfigManager::SetDefaultVersion(const std::string& version) {
  // The flag in the result carries no news here: without the only-if-unset test a successful call
  // always stores the version.
  auto set = SetDefaultVersionWhen(version, false);
  return set ? nullptr : set.error();
}

Result<bool> ConfigManager::SetDefaultVersionIfUnset(const std::string& version) {
  return SetDefaultVersionWhen(version, true);
}

// Returns true when the version was stored, false when a default already existed, and an error
// when nothing was saved. A failure to refresh the env file afterwards is only a warning and still
// returns true.
Result<bool> ConfigManager::SetDefaultVersionWhen(const std::string& version, bool only_if_unset) {
  std::string qualified;
  bool set = false;
  // The test for an existing default reads the file under its lock, in the
  // same cycle as the write.
  Err err = UpdateConfigLocked([&](Config& c) -> Result<bool> {
    if (only_if_unset && !c.default_version.empty()) return false;
    // The default channel comes from the same locked reading that the result is written to, so a
    // concurrent channel change cannot slip in between.
    auto q = version::NormalizeVersion(version, c.default_channel);
    if (!q) return errors::Fail(q.error());
    qualified = *q;
    c.default_version = qualified;
    set = true;
    return true;
  });
  if (err) return errors::Fail(err);
  if (!set) return false;
  // Done after the update has released its locks, because GetSDKPath loads both state files. A
  // version that is not registered yet gives the default SDK path, which then goes into the env
  // file.
  std::string sdk_path = GetSDKPath(qualified);
  if (Err e = UpdateOrvoEnvFile(GetEnvFilePath(), sdk_path)) {
    // Straight to standard error, also in JSON mode: the setting itself was
    // saved and the command succeeds.
    base::WriteAll(STDERR_FILENO,
                   fmt::format("Warning: Failed to update TAVRIN_SDK_PATH in orvo env file: {}\n",
                               errors::Text(e)));
  }
  return true;
}

// Always yields a path: a version that does not parse, an unreadable registry and a missing record
// all give the default SDK path, so a caller cannot tell these cases from a real match.
std::string ConfigManager::GetSDKPath(const std::string& version) {
  auto parsed = ParseQualified(version);
  if (!parsed) return config::GetDefaultSDKPath();
  auto cc = LoadComponentsConfig();
  if (!cc) return config::GetDefaultSDKPath();
  // Points into cc, so the path has to be copied out before cc goes out of scope, as the return
  // below does.
  const InstalledVersion* rec = cc->Find(kSDKDirectoryName, parsed->channel, parsed->version);
  if (!rec) return config::GetDefaultSDKPath();
  return rec->path;
}

Result<client::RemoteClientPtr> ConfigManager::GetDefaultRemoteClient() {
  auto cfg = GetConfig();
  if (!cfg) return errors::Fail(cfg.error());
  BackendConfig backend = cfg->GetBackendConfig();
  return client::DefaultBackendManager().NewRemoteClient(backend.type, backend.config);
}

// ---- environment file ----

Err UpdateOrvoEnvFile(const std::string& env_file, const std::string& sdk_path) {
  // An absent env file counts as success and is not created.
  if (IsMissing(env_file)) return nullptr;
  if (Err e = CheckStateFilePath(env_file)) return e;
  auto data = fileops::ReadFile(env_file);
  if (!data) return errors::Wrap(data.error(), "failed to read env file");
  std::vector<std::string> lines;
  std::string_view text = *data;
  // Splits the text into lines without their ends. For "a\nb\n" the lines are a and b: the last
  // newline leaves no text, so the loop stops without adding an empty line. "a\nb" gives the same
  // lines through the break.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // With no newline left nl is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxEnvLine) {
      return errors::Wrap(errors::New(fmt::format("line longer than {} bytes", kMaxEnvLine)),
                          "failed to scan env file");
    }
    // Lines are joined with a bare newline further down, so a file with CRLF ends comes out with
    // LF ends if it is rewritten.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  bool replaced = false;
  std::string new_line = kEnvExportPrefix + ShellValue(sdk_path);
  for (auto& line : lines) {
    // The trimmed text is compared, so an indented export matches too, while one behind a comment
    // sign does not. Every matching line is replaced as a whole, starting at the first column.
    if (base::HasPrefix(base::TrimSpace(line), kEnvExportPrefix)) {
      line = new_line;
      replaced = true;
    }
  }
  // Without an existing export line the file is left untouched; no line is appended.
  if (!replaced) return nullptr;
  std::string out = base::Join(lines, "\n");
  if (!base::HasSuffix(out, "\n")) out += "\n";
  if (Err e = ReplaceFileKeepingMode(env_file, out, kStateFileMode)) {
    return errors::Wrap(e, "failed to write env file");
  }
  return nullptr;
}

// ---- components.json ----

std::string ConfigManager::ComponentsConfigPath() {
  // The registry lies in the configured SDK directory, so changing sdk_path selects another
  // registry. If the settings cannot be loaded the default directory is used. This may load
  // config.json, so the callers here ask for the path before they take the registry's lock file.
  auto cfg = LoadConfig();
  std::string base = cfg ? cfg->sdk_path : config::GetDefaultSDKPath();
  return base::JoinPath(base, kComponentsFileName);
}

// Creates an empty registry on first use, then reads through the stamped cache.
Result<ComponentsConfig> ConfigManager::ReadComponents(const std::string& path) {
  if (Err e = CheckStateFilePath(path)) return errors::Fail(e);
  if (IsMissing(path)) {
    auto bytes = EncodeComponents(ComponentsConfig{});
    if (!bytes) return errors::Fail(bytes.error());
    if (Err e = CreateIfMissing(path, *bytes)) {
      return errors::Fail(
          ConfigError("components config", "failed to create default components config", e));
    }
  }
  return ReadComponentsFile(path);
}

Result<ComponentsConfig> ConfigManager::LoadComponentsConfig() {
  return ReadComponents(ComponentsConfigPath());
}

Err ConfigManager::SaveComponentsConfig(const ComponentsConfig& components,
                                        const std::string& path) {
  // An empty path selects this manager's own registry.
  std::string target = path.empty() ? ComponentsConfigPath() : path;
  if (Err e = CheckStateFilePath(target)) return e;
  if (Err e = EnsureParentDir(target)) return e;
  auto bytes = EncodeComponents(components);
  if (!bytes) return bytes.error();
  // The cached registry needs no update here: replacing the file changes its stamp, so the next
  // read misses the cache.
  if (Err e = fileops::DefaultFileOps().AtomicWriteFileWithLock(
          fileops::Context::WithTimeout(kLockTimeout), target, *bytes, kStateFileMode)) {
    return ConfigError("components config file", "failed to write components config file", e);
  }
  return nullptr;
}

// Follows the callback rules of UpdateConfigLocked, but relies on the lock file alone to order
// writers and has no manager cache to refresh.
Err ConfigManager::UpdateComponentsLocked(
    const std::string& path, const std::function<Result<bool>(ComponentsConfig&)>& change) {
  if (Err e = CheckStateFilePath(path)) return e;
  if (Err e = EnsureParentDir(path)) return e;
  ComponentsConfig cc;
  {
    LockedFile lock(path);
    if (Err e = lock.Lock()) {
      return ConfigError("components config file", "failed to write components config file", e);
    }
    if (!IsMissing(path)) {
      // This may be answered from the cache, but the stamp is compared while the lock file is
      // held, so a write finished by an earlier holder is seen.
      auto read = ReadComponentsFile(path);
      if (!read) return read.error();
      cc = std::move(*read);
    }
    auto changed = change(cc);
    // The callback worked on a private copy, so a half-made change is discarded here without
    // reaching the file or the cached record.
    if (!changed) return changed.error();
    if (*changed) {
      auto bytes = EncodeComponents(cc);
      if (!bytes) return bytes.error();
      if (Err e = fileops::DefaultFileOps().AtomicWriteFile(path, *bytes, kStateFileMode)) {
        return ConfigError("components config file", "failed to write components config file", e);
      }
    }
  }
  return nullptr;
}

// Only computes and checks the path under the configured SDK directory; it creates nothing and
// does not consult the registry.
Result<std::string> ConfigManager::GetComponentInstallPath(const models::Component& component,
                                                           const std::string& version) {
  auto cfg = GetConfig();
  if (!cfg) return errors::Fail(cfg.error());
  auto path = BuildInstallPath(cfg->sdk_path, component.GetPublicDirectoryName(), version);
  if (!path) return path;
  if (Err e = CheckStateFilePath(*path)) return errors::Fail(e);
  return path;
}

// Unlike GetComponentInstallPath, also creates the directory. An empty base_dir stands for the
// configured SDK directory.
Result<std::string> ConfigManager::GetComponentInstallPathWithCustomPath(
    const models::Component& component, const std::string& version, const std::string& base_dir) {
  std::string base = base_dir;
  // The settings are loaded only when they are needed, so a broken config.json does not stop a
  // call that names its own base directory.
  if (base.empty()) {
    auto cfg = GetConfig();
    if (!cfg) return errors::Fail(cfg.error());
    base = cfg->sdk_path;
  }
  auto path = BuildInstallPath(base, component.GetPublicDirectoryName(), version);
  if (!path) return path;
  if (Err e = CheckStateFilePath(*path)) return errors::Fail(e);
  if (Err e = fileops::MkdirAll(*path, kDirMode)) {
    return errors::Fail(errors::WithCause(
        fmt::format("failed to create directory {}: {}", *path, errors::Text(e)), e));
  }
  return path;
}

// An empty result means that the full reader has to answer, not that the component is absent;
// absence is reported in the result's `found` value.
std::optional<SkimResult> ConfigManager::SkimComponents(const SkimQuery* query) {
  std::string path = ComponentsConfigPath();
  // A registry that is missing or may not be read is the full reader's to
  // create or report.
  if (CheckStateFilePath(path) || IsMissing(path)) return std::nullopt;
  // Forwarding asks for the names, then for the configured SDK version.
  std::optional<SkimQuery> likely;
  // Settings that do not load, or a default version that does not parse, merely leave the hint
  // out; the skim still runs.
  if (auto cfg = LoadConfig(); cfg && !cfg->default_version.empty()) {
    if (auto parsed = ParseQualified(cfg->default_version)) {
      likely = SkimQuery{kSDKDirectoryName, parsed->channel, parsed->version};
    }
  }
  return SkimRegistryFile(path, query, likely);
}

Result<std::vector<std::string>> ConfigManagerInterface::GetInstalledComponentNames() {
  auto cc = LoadComponentsConfig();
  if (!cc) return errors::Fail(cc.error());
  std::vector<std::string> names;
  // A name whose record is null is listed too.
  for (const auto& [name, record] : cc->installed_components) names.push_back(name);
  return names;
}

Result<std::vector<std::string>> ConfigManager::GetInstalledComponentNames() {
  // When the skim cannot answer, the base class method is named explicitly to do the full read.
  if (auto skim = SkimComponents(nullptr)) return std::move(skim->names);
  return ConfigManagerInterface::GetInstalledComponentNames();
}

// Answers from the skim when possible and otherwise walks the parsed record level by level. Both
// ways give the same texts for a missing component, channel or version, so a change to one message
// belongs in both places.
Result<std::string> ConfigManager::GetInstalledComponentPath(const models::Component& component,
                                                             const std::string& version) {
  auto parsed = ParseQualified(version);
  if (!parsed) return errors::Fail(errors::New("failed to parse version"));
  SkimQuery query{component.GetPublicDirectoryName(), parsed->channel, parsed->version};
  if (auto skim = SkimComponents(&query)) {
    switch (skim->found) {
      case SkimResult::Found::kNoComponent:
        return errors::Fail(
            errors::New(fmt::format("component does not exist {}", component.public_display_name)));
      case SkimResult::Found::kNoChannel:
        return errors::Fail(errors::New(fmt::format("channel does not exist {}", parsed->channel)));
      case SkimResult::Found::kNoVersion:
        return errors::Fail(errors::New(fmt::format("version does not exist {}", parsed->version)));
      case SkimResult::Found::kVersion:
        return std::move(skim->path);
    }
  }
  auto cc = LoadComponentsConfig();
  if (!cc) return errors::Fail(errors::New("failed to get components config"));
  // At each level a null entry in the file is treated like a missing one.
  auto comp = cc->installed_components.find(component.GetPublicDirectoryName());
  if (comp == cc->installed_components.end() || !comp->second) {
    return errors::Fail(
        errors::New(fmt::format("component does not exist {}", component.public_display_name)));
  }
  auto ch = comp->second->channels.find(parsed->channel);
  if (ch == comp->second->channels.end() || !ch->second) {
    return errors::Fail(errors::New(fmt::format("channel does not exist {}", parsed->channel)));
  }
  auto ver = ch->second->versions.find(parsed->version);
  if (ver == ch->second->versions.end() || !ver->second) {
    return errors::Fail(errors::New(fmt::format("version does not exist {}", parsed->version)));
  }
  return ver->second->path;
}

Err ConfigManager::MarkComponentVersionInstalled(const models::Component& component,
                                                 const std::string& version,
                                                 const std::string& install_path) {
  auto parsed = ParseQualified(version);
  if (!parsed) return parsed.error();
  // Checked before the lock is taken, so a name that is not a plain path element never becomes a
  // registry key.
  if (Err e = CheckRegistryKeys(component, version)) return e;
  std::string dir_name = component.GetPublicDirectoryName();
  return UpdateComponentsLocked(ComponentsConfigPath(), [&](ComponentsConfig& cc) -> Result<bool> {
    // The subscript creates a missing entry as null, and the test after it fills in a new entry
    // and one that was null in the file alike. The channel below works the same way.
    auto& comp = cc.installed_components[dir_name];
    if (!comp) comp = InstalledComponent{};
    auto& ch = comp->channels[parsed->channel];
    if (!ch) ch = Channel{};
    InstalledVersion rec;
    rec.version = parsed->version;
    rec.path = install_path;
    rec.install_time = base::Time::Now();
    // Replaces any earlier record whole: installing the same version again starts without the old
    // last-used time, dependencies and dependency source.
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
  auto comp = cc.installed_components.find(dir_name);
  if (comp == cc.installed_components.end() || !comp->second) return false;
  auto& channels = comp->second->channels;
  auto ch = channels.find(channel);
  if (ch == channels.end() || !ch->second) return false;
  auto& versions = ch->second->versions;
  // Tests for the key rather than the value, so a version whose record is null can be removed as
  // well.
  if (!versions.contains(version)) return false;
  versions.erase(version);
  if (versions.empty()) {
    // Once this has run, `ch` and `versions` refer to a removed entry; only `channels` and `comp`
    // may be used below.
    channels.erase(ch);
    std::erase_if(channels,
                  [](const auto& kv) { return !kv.second || kv.second->versions.empty(); });
  }
  // With main holding 1.0 and dev holding 2.0, removing 2.0 drops dev but keeps the component;
  // removing 1.0 next leaves no channels, any_of is false for an empty map, and the component goes
  // too.
  bool any_left = std::any_of(channels.begin(), channels.end(), [](const auto& kv) {
    return kv.second && !kv.second->versions.empty();
  });
  if (!any_left) cc.installed_components.erase(comp);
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
  // All versions are parsed before anything changes, so one that does not parse fails the whole
  // call with the registry untouched.
  std::vector<Target> targets;
  for (const auto& [component, qualified] : versions) {
    auto parsed = ParseQualified(qualified);
    if (!parsed) return parsed.error();
    targets.push_back(
        {component.GetPublicDirectoryName(), qualified, parsed->channel, parsed->version});
  }
  // Nothing to remove, so neither state file is opened or locked.
  if (targets.empty()) return nullptr;
  Err err =
      UpdateComponentsLocked(ComponentsConfigPath(), [&](ComponentsConfig& cc) -> Result<bool> {
        bool changed = false;
        for (const Target& t : targets) {
          // The call stands on the left of || so that it runs for each target; the other way
          // round, the first removal would short-circuit the rest.
          changed = EraseVersionRecord(cc, t.dir_name, t.channel, t.version) || changed;
        }
        return changed;
      });
  if (err) return err;
  // Only the SDK's versions can be the default version; another component's
  // version with the same text must not unset it.
  bool sdk = std::any_of(targets.begin(), targets.end(),
                         [](const Target& t) { return t.dir_name == kSDKDirectoryName; });
  if (!sdk) return nullptr;
  // Starts after the registry's lock file has been released, so the two locks are never nested. An
  // error from this step means the registry records are already gone.
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    for (const Target& t : targets) {
      // Compares the text the caller passed, not the parsed parts, so it has to be spelled like
      // the stored default.
      if (t.dir_name == kSDKDirectoryName && c.default_version == t.qualified) {
        c.default_version.clear();
        return true;
      }
    }
    return false;
  });
}

// Every failure on the way, from parsing the version to reading the registry, gives false as well.
bool ConfigManager::IsComponentVersionInstalled(const models::Component& component,
                                                const std::string& version) {
  auto parsed = ParseQualified(version);
  if (!parsed) return false;
  auto cc = LoadComponentsConfig();
  if (!cc) return false;
  auto comp = cc->installed_components.find(component.GetPublicDirectoryName());
  if (comp == cc->installed_components.end() || !comp->second) return false;
  auto ch = comp->second->channels.find(parsed->channel);
  if (ch == comp->second->channels.end() || !ch->second) return false;
  // The key alone is enough; the record under it may be null.
  return ch->second->versions.contains(parsed->version);
}

Result<std::vector<std::string>> ConfigManager::GetInstalledComponentVersions(
    const models::Component& component) {
  auto cc = LoadComponentsConfig();
  if (!cc) return errors::Fail(cc.error());
  std::vector<std::string> out;
  auto comp = cc->installed_components.find(component.GetPublicDirectoryName());
  // An unknown component gives an empty list, not an error.
  if (comp == cc->installed_components.end() || !comp->second) return out;
  struct Item {
    std::string text;
    base::Time installed;
  };
  std::vector<Item> items;
  for (const auto& [channel, ch] : comp->second->channels) {
    if (!ch) continue;
    for (const auto& [ver, rec] : ch->versions) {
      // A null record still lists its version, with a default-constructed time to sort by.
      items.push_back(
          {version::FormatVersion(channel, ver), rec ? rec->install_time : base::Time()});
    }
  }
  // Newest installation first. The stable sort keeps versions with equal times in the order the
  // maps gave them, so the result is repeatable.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.installed > b.installed; });
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.text));
  return out;
}

// Latest means most recently installed, not highest: if 2.0 was installed first and 1.9 after it,
// the answer is 1.9. No installed version gives an empty string, not an error.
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
  // Worked out once, so that the read and the update below use the same registry.
  std::string path = ComponentsConfigPath();
  // Read once to report a missing registry the way a plain read does.
  if (auto cc = ReadComponents(path); !cc) {
    return errors::Wrap(cc.error(), "failed to get components config");
  }
  // Under the lock file, so that a concurrent install is never lost.
  return UpdateComponentsLocked(path, [&](ComponentsConfig& cc) -> Result<bool> {
    // Looks up with find and never creates entries: an unknown component, channel or version is an
    // error, and the registry is not written.
    auto comp = cc.installed_components.find(dir_name);
    if (comp == cc.installed_components.end() || !comp->second) {
      return errors::Fail(errors::New(fmt::format("component {} not found", dir_name)));
    }
    auto ch = comp->second->channels.find(parsed->channel);
    if (ch == comp->second->channels.end() || !ch->second) {
      return errors::Fail(errors::New(
          fmt::format("channel {} not found for component {}", parsed->channel, dir_name)));
    }
    auto ver = ch->second->versions.find(parsed->version);
    if (ver == ch->second->versions.end() || !ver->second) {
      return errors::Fail(
          errors::New(fmt::format("version {} not found in channel {} for component {}",
                                  parsed->version, parsed->channel, dir_name)));
    }
    ver->second->last_used = base::Time::Now();
    return true;
  });
}

// ---- per-channel component state ----

Result<std::string> ConfigManager::GetActiveComponentVersion(const std::string& name) {
  // The answer comes from config.json alone; whether the version is installed is not checked here.
  auto cfg = GetConfig();
  if (!cfg) return errors::Fail(cfg.error());
  if (cfg->channels.empty()) {
    return errors::Fail(
        errors::New(fmt::format("no channel configuration found for component {}", name)));
  }
  // The default channel applies unless the component has its own entry. With default main and an
  // entry dev for the component, channels["dev"] is searched; if its track there is t and
  // versions["t"] is 1.2, the result combines dev and 1.2.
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
// Creates the channel and the component if they are missing. The reference points into `c` and
// lasts only while the callback works on that record.
ComponentConfig& EnsureChannelComponent(Config& c, const std::string& channel,
                                        const std::string& name) {
  return c.channels[channel].components[name];
}
}  // namespace

Err ConfigManager::SetComponentVersion(const std::string& name, const std::string& channel,
                                       const std::string& version) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    ComponentConfig& rec = EnsureChannelComponent(c, channel, name);
    // Must come before the next line, which uses the new track as its key. Versions stored under
    // other tracks are kept.
    rec.track = InferTrack(version);
    rec.versions[rec.track] = version;
    return true;
  });
}

Err ConfigManager::SetComponentTrack(const std::string& name, const std::string& channel,
                                     const std::string& track) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    // Switches the track without touching the versions. If none is stored for the new track,
    // GetActiveComponentVersion returns an error until one is set.
    EnsureChannelComponent(c, channel, name).track = track;
    return true;
  });
}

Err ConfigManager::SetComponentChannel(const std::string& name,
                                       const std::optional<std::string>& channel) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    // No value removes the component's own channel, so it follows the default channel again; an
    // empty string would be stored like any other channel.
    if (channel) {
      c.component_channels[name] = *channel;
    } else {
      c.component_channels.erase(name);
    }
    return true;
  });
}

// Fallback for implementations that do not override it; ConfigManager does.
Err ConfigManagerInterface::RestoreComponentConfig(const std::string&, const std::string&,
                                                   const std::optional<ComponentConfig>&) {
  return errors::New("restoring a component's configuration is not supported here");
}

// Removes the versions one by one and stops at the first error, with the earlier ones already
// removed. ConfigManager overrides it to handle the whole list in one registry write.
Err ConfigManagerInterface::MarkComponentVersionsUninstalled(
    const std::vector<std::pair<models::Component, std::string>>& versions) {
  for (const auto& [component, version] : versions) {
    if (Err e = MarkComponentVersionUninstalled(component, version)) return e;
  }
  return nullptr;
}

Err ConfigManagerInterface::SetComponentVersionDependencies(
    const models::Component&, const std::string&, const std::vector<VersionDependency>&,
    const std::string&) {
  return errors::New("recording dependencies is not supported here");
}

Err ConfigManager::RestoreComponentConfig(const std::string& name, const std::string& channel,
                                          const std::optional<ComponentConfig>& previous) {
  return UpdateConfigLocked([&](Config& c) -> Result<bool> {
    // A previous value is put back whole. No previous value means the component had no entry, so
    // the one made since is taken out.
    if (previous) {
      c.channels[channel].components[name] = *previous;
      return true;
    }
    auto ch = c.channels.find(channel);
    if (ch == c.channels.end() || !ch->second.components.contains(name)) return false;
    ch->second.components.erase(name);
    // Dropping the emptied channel undoes what EnsureChannelComponent created, so a first setting
    // that is rolled back leaves `channels` empty again.
    if (ch->second.components.empty()) c.channels.erase(ch);
    return true;
  });
}

// A version without a record is passed over: the callback returns false, nothing is written and
// the call succeeds, unlike UpdateComponentLastUsed, which reports an error.
Err ConfigManager::SetComponentVersionDependencies(
    const models::Component& component, const std::string& version,
    const std::vector<VersionDependency>& dependencies, const std::string& source) {
  auto parsed = ParseQualified(version);
  if (!parsed) return parsed.error();
  std::string dir_name = component.GetPublicDirectoryName();
  return UpdateComponentsLocked(ComponentsConfigPath(), [&](ComponentsConfig& cc) -> Result<bool> {
    auto comp = cc.installed_components.find(dir_name);
    if (comp == cc.installed_components.end() || !comp->second) return false;
    auto ch = comp->second->channels.find(parsed->channel);
    if (ch == comp->second->channels.end() || !ch->second) return false;
    auto ver = ch->second->versions.find(parsed->version);
    if (ver == ch->second->versions.end() || !ver->second) return false;
    // Replaces the stored list rather than adding to it, so an empty list clears it.
    ver->second->dependencies = dependencies;
    ver->second->deps_source = source;
    return true;
  });
}

}  // namespace orvo::config
