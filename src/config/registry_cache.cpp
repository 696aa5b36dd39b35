#include "config/registry_cache.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/state_files.h"
#include "fileops/atomic.h"

namespace orvo::config {
namespace {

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
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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
  FileStamp stamp;
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const ComponentsConfig> config;  // null until parsed
  // Quick reads done on these bytes, each with the version it looked for.
  std::vector<std::pair<std::optional<SkimQuery>, SkimResult>> skims;
};

std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, RegistryEntry>& RegistryCache() {
  static auto* cache = new std::map<std::string, RegistryEntry>;
  return *cache;
}

struct RegistrySnapshot {
  std::optional<FileStamp> stamp;  // set when the bytes are remembered
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const ComponentsConfig> config;
};

Result<RegistrySnapshot> ReadRegistryBytes(const std::string& path) {
  auto before = StampOf(path);
  if (before) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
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
  if (before && StampOf(path) == before) {
    std::lock_guard lock(RegistryMutex());
    RegistryCache()[path] = RegistryEntry{*before, bytes, nullptr, {}};
    return RegistrySnapshot{before, bytes, nullptr};
  }
  return RegistrySnapshot{std::nullopt, bytes, nullptr};
}

bool SameQuery(const SkimQuery& a, const SkimQuery& b) {
  return a.dir_name == b.dir_name && a.channel == b.channel && a.version == b.version;
}

}  // namespace

Result<ComponentsConfig> ReadComponentsFile(const std::string& path) {
  auto snap = ReadRegistryBytes(path);
  if (!snap) return errors::Fail(snap.error());
  if (snap->config) return *snap->config;
  auto cc = DecodeComponentsFile(*snap->bytes);
  if (!cc) return cc;
  if (snap->stamp) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
    if (it != RegistryCache().end() && it->second.stamp == *snap->stamp) {
      it->second.config = std::make_shared<const ComponentsConfig>(*cc);
    }
  }
  return cc;
}

std::optional<SkimResult> SkimRegistryFile(const std::string& path, const SkimQuery* query,
                                           const std::optional<SkimQuery>& likely) {
  auto snap = ReadRegistryBytes(path);
  if (!snap) return std::nullopt;
  if (snap->stamp) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
    if (it != RegistryCache().end() && it->second.stamp == *snap->stamp) {
      for (const auto& [asked, result] : it->second.skims) {
        if (!query || (asked && SameQuery(*asked, *query))) return result;
      }
    }
  }
  std::optional<SkimQuery> asked = query ? std::optional<SkimQuery>(*query) : likely;
  auto result = SkimComponents(*snap->bytes, asked ? &*asked : nullptr);
  if (result && snap->stamp) {
    std::lock_guard lock(RegistryMutex());
    auto it = RegistryCache().find(path);
    if (it != RegistryCache().end() && it->second.stamp == *snap->stamp) {
      it->second.skims.emplace_back(asked, *result);
    }
  }
  return result;
}

}  // namespace orvo::config
