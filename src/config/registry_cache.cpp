#include "config/registry_cache.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "config/file_fault.h"
#include "config/state_files.h"
#include "fileops/atomic.h"

namespace orvo::config {
namespace {

// Decodes components.json, read from `path`, from its bytes.
Result<ComponentsConfig> DecodeComponentsFile(const std::string& path, std::string_view data) {
  auto json = base::ParseJson(data);
  if (!json) {
    return errors::Fail(ConfigError("components config file",
                                    "failed to parse components config file",
                                    DecodeFault(kComponentsFileWhat, path, data, json.error())));
  }
  auto cc = ComponentsConfig::FromJson(*json);
  if (!cc) {
    return errors::Fail(ConfigError("components config file",
                                    "failed to parse components config file",
                                    DecodeFault(kComponentsFileWhat, path, data, cc.error())));
  }
  return cc;
}

// components.json is consulted several times by one command (plugin
// discovery, the install-path look-up, the last-used record under the lock
// file), and a listing asks for every version it lists, so its bytes and,
// once built, its parsed record and its quick reads are kept per path and
// used again while the file's stamp is unchanged: the file is read once,
// parsed at most once, and passed over by the quick reader once (plus one
// pass over the value of each component asked about in more than the first
// look-up). Only a file that did not change while it was read is
// remembered.
struct RegistryEntry {
  FileStamp stamp;
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const ComponentsConfig> config;  // null until parsed
  // The pass over the whole text, once done: its result (nothing when the
  // quick reader does not answer for this text) and the version it looked
  // for.
  bool skimmed = false;
  std::shared_ptr<const SkimResult> skim;
  std::optional<SkimQuery> skim_query;
  // Components indexed for look-ups, by directory name.
  std::map<std::string, std::shared_ptr<const ComponentIndex>, std::less<>> indexes;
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
                                    "failed to read components config file",
                                    ReadFault(kComponentsFileWhat, path, data.error())));
  }
  auto bytes = std::make_shared<const std::string>(std::move(*data));
  if (before && StampOf(path) == before) {
    std::lock_guard lock(RegistryMutex());
    RegistryCache()[path] = RegistryEntry{*before, bytes, nullptr, false, nullptr, {}, {}};
    return RegistrySnapshot{before, bytes, nullptr};
  }
  return RegistrySnapshot{std::nullopt, bytes, nullptr};
}

// The remembered entry of `path` while it still holds `stamp`; call with
// RegistryMutex held.
RegistryEntry* EntryFor(const std::string& path, const FileStamp& stamp) {
  auto it = RegistryCache().find(path);
  if (it == RegistryCache().end() || !(it->second.stamp == stamp)) return nullptr;
  return &it->second;
}

bool SameQuery(const SkimQuery& a, const SkimQuery& b) {
  return a.dir_name == b.dir_name && a.channel == b.channel && a.version == b.version;
}

// The pass over the whole text of a remembered file (done on first need);
// null when the quick reader does not answer for it. `asked` is the version
// the pass looks for when it is done now.
std::shared_ptr<const SkimResult> DocumentPass(const std::string& path,
                                               const RegistrySnapshot& snap,
                                               const std::optional<SkimQuery>& asked,
                                               std::optional<SkimQuery>* looked_for) {
  {
    std::lock_guard lock(RegistryMutex());
    if (RegistryEntry* e = EntryFor(path, *snap.stamp); e && e->skimmed) {
      *looked_for = e->skim_query;
      return e->skim;
    }
  }
  auto result = SkimComponents(*snap.bytes, asked ? &*asked : nullptr);
  auto shared = result ? std::make_shared<const SkimResult>(std::move(*result)) : nullptr;
  std::lock_guard lock(RegistryMutex());
  if (RegistryEntry* e = EntryFor(path, *snap.stamp)) {
    if (e->skimmed) {  // another thread was first
      *looked_for = e->skim_query;
      return e->skim;
    }
    e->skimmed = true;
    e->skim = shared;
    e->skim_query = asked;
  }
  *looked_for = asked;
  return shared;
}

// The index of one component of a remembered file (built on first need).
std::shared_ptr<const ComponentIndex> IndexOf(const std::string& path, const RegistrySnapshot& snap,
                                              const std::string& dir_name,
                                              const SkimResult::Span& span) {
  {
    std::lock_guard lock(RegistryMutex());
    if (RegistryEntry* e = EntryFor(path, *snap.stamp)) {
      if (auto it = e->indexes.find(dir_name); it != e->indexes.end()) return it->second;
    }
  }
  auto index =
      IndexComponent(std::string_view(*snap.bytes).substr(span.begin, span.end - span.begin));
  if (!index) return nullptr;
  auto shared = std::make_shared<const ComponentIndex>(std::move(*index));
  std::lock_guard lock(RegistryMutex());
  if (RegistryEntry* e = EntryFor(path, *snap.stamp)) {
    auto [it, fresh] = e->indexes.try_emplace(dir_name, shared);
    return it->second;
  }
  return shared;
}

}  // namespace

Result<std::shared_ptr<const ComponentsConfig>> ReadComponentsRecord(const std::string& path) {
  auto snap = ReadRegistryBytes(path);
  if (!snap) return errors::Fail(snap.error());
  if (snap->config) return snap->config;
  auto cc = DecodeComponentsFile(path, *snap->bytes);
  if (!cc) return errors::Fail(cc.error());
  auto shared = std::make_shared<const ComponentsConfig>(std::move(*cc));
  if (snap->stamp) {
    std::lock_guard lock(RegistryMutex());
    if (RegistryEntry* e = EntryFor(path, *snap->stamp)) e->config = shared;
  }
  return shared;
}

Result<ComponentsConfig> ReadComponentsFile(const std::string& path) {
  auto record = ReadComponentsRecord(path);
  if (!record) return errors::Fail(record.error());
  return **record;
}

std::optional<std::vector<std::string>> SkimRegistryNames(const std::string& path,
                                                          const std::optional<SkimQuery>& likely) {
  auto snap = ReadRegistryBytes(path);
  if (!snap) return std::nullopt;
  if (!snap->stamp) {
    auto result = SkimComponents(*snap->bytes, nullptr);
    if (!result) return std::nullopt;
    return std::move(result->names);
  }
  std::optional<SkimQuery> looked_for;
  auto pass = DocumentPass(path, *snap, likely, &looked_for);
  if (!pass) return std::nullopt;
  return pass->names;
}

std::optional<SkimAnswer> SkimRegistryLookup(const std::string& path, const SkimQuery& query) {
  auto snap = ReadRegistryBytes(path);
  if (!snap) return std::nullopt;
  if (!snap->stamp) {
    auto result = SkimComponents(*snap->bytes, &query);
    if (!result) return std::nullopt;
    return SkimAnswer{result->found, std::move(result->path)};
  }
  std::optional<SkimQuery> looked_for;
  auto pass = DocumentPass(path, *snap, query, &looked_for);
  if (!pass) return std::nullopt;
  if (looked_for && SameQuery(*looked_for, query)) return SkimAnswer{pass->found, pass->path};
  auto at = std::lower_bound(pass->names.begin(), pass->names.end(), query.dir_name);
  if (at == pass->names.end() || *at != query.dir_name) return SkimAnswer{};
  const SkimResult::Span& span = pass->spans[static_cast<size_t>(at - pass->names.begin())];
  if (span.null) return SkimAnswer{};
  auto index = IndexOf(path, *snap, query.dir_name, span);
  if (!index) return std::nullopt;
  return index->Find(query.channel, query.version);
}

}  // namespace orvo::config
