/*
 * Keeps a cached copy of a small JSON state file and writes it back when it changed. The first Get
 * or UpdateCache loads the file, UpdateCache notes whether the time moved, and SyncWithStorage
 * later saves it. A shared mutex guards the cache and its two flags, but a sync does its file work
 * without holding it. Failures are logged and swallowed, so callers see an empty record or an
 * unwritten file.
 */
#include "metadata/metadata.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "base/json_record.h"
#include "base/paths.h"
#include "config/home.h"
#include "logging/logger.h"
#include "logging/outside.h"

namespace orvo::metadata {
namespace {

constexpr auto kLockTimeout = std::chrono::seconds(20);
constexpr mode_t kFileMode = 0644;

// Sync messages, failures included, go out at debug level, so a normal run does not show them.
void LogUpdate(std::string_view message) {
  if (auto logger = logging::WithOperation("update")) logger->Debug(message);
}

// A file holding null reads as one that never notified.
constexpr auto kMetadataContentsJson = base::JsonRecord<MetadataContents>("MetadataContents")
                                           .Field("lastNotified", &UpdateInfo::last_notified)
                                           .NullReadsEmpty();

}  // namespace

base::OJson MetadataContents::ToJson() const { return kMetadataContentsJson.Write(*this); }

Result<MetadataContents> MetadataContents::FromJson(const base::Json& j) {
  return kMetadataContentsJson.Read(j);
}

MetadataManager::MetadataManager(std::string file_path, fileops::AtomicFileOps* file_ops,
                                 fileops::FileSystem* file_system)
    : file_path_(std::move(file_path)), file_ops_(file_ops), file_system_(file_system) {}

// Touches neither the cache nor its flags, so it can run with or without the mutex held. Every
// failure yields the empty record, whose time is zero.
MetadataContents MetadataManager::ReadFile() {
  logging::Debug("Reading from metadata file");
  if (Err e = config::CheckStateFilePath(file_path_)) {
    logging::Error(fmt::format("Failed reading metadata in {}", logging::Outside{file_path_}),
                   {logging::ErrorAttr("error", e)});
    return {};
  }
  auto data = file_ops_->SafeReadFile(file_path_);
  if (!data) {
    // A missing file is the normal state before the first save, so it is not reported.
    if (!errors::As<errors::NotFoundError>(data.error())) {
      logging::Error(fmt::format("Failed reading metadata in {}", logging::Outside{file_path_}));
    }
    return {};
  }
  auto json = base::ParseJson(*data);
  if (!json) {
    logging::Error(fmt::format("Failed parsing metadata in {}", logging::Outside{file_path_}));
    return {};
  }
  auto contents = MetadataContents::FromJson(*json);
  if (!contents) {
    logging::Error(fmt::format("Failed parsing metadata in {}", logging::Outside{file_path_}));
    return {};
  }
  return *contents;
}

MetadataContents MetadataManager::Get() {
  logging::Debug("Fetching metadata");
  {
    std::shared_lock lock(mutex_);
    if (loaded_) {
      logging::Debug("Retrieving copy of metadata");
      return cache_;
    }
  }
  std::unique_lock lock(mutex_);
  // Checked again because another thread may have loaded the cache between the two locks; a second
  // read would overwrite an update made since.
  if (!loaded_) {
    cache_ = ReadFile();
    loaded_ = true;
  }
  return cache_;
}

void MetadataManager::UpdateCache(const std::function<void(MetadataContents&)>& fn) {
  std::unique_lock lock(mutex_);
  if (!loaded_) {
    cache_ = ReadFile();
    loaded_ = true;
  }
  logging::Debug("Running cache update");
  const base::Time before = cache_.last_notified;
  fn(cache_);
  // The flag is set but not cleared here, as an earlier change may still be waiting. Storing the
  // same time again leaves it alone.
  if (cache_.last_notified != before) changed_ = true;
}

void MetadataManager::SyncWithStorage() {
  LogUpdate("Syncing metadata file " + file_path_);
  MetadataContents cached;
  bool changed = false;
  {
    std::shared_lock lock(mutex_);
    if (!loaded_) return;
    // Working on a copy lets other threads read and update the cache during the slow file
    // operations below.
    cached = cache_;
    changed = changed_;
  }
  // Unchanged since it was read: no second read of the file to compare.
  if (!changed) {
    LogUpdate("Skipping write due to cache and file contents being equal");
    return;
  }
  auto bytes = base::EncodeJson(cached.ToJson(), base::JsonStyle::kState);
  if (!bytes) {
    LogUpdate(fmt::format("Failed to sync metadata file \"{}\": {}", file_path_,
                          errors::Text(bytes.error())));
    return;
  }
  // The file is read afresh because another process may have saved the same time meanwhile. A
  // missing or corrupt file reads as time zero, so a cached nonzero time replaces it.
  MetadataContents on_disk = ReadFile();
  if (on_disk.last_notified == cached.last_notified) {
    LogUpdate("Skipping write due to cache and file contents being equal");
    return;
  }
  // ReadFile hides a failed path check behind an empty record, so without this second check the
  // write would go ahead.
  if (Err e = config::CheckStateFilePath(file_path_)) {
    LogUpdate(fmt::format("Failed to sync metadata file \"{}\": {}", file_path_, errors::Text(e)));
    return;
  }
  if (Err e = file_ops_->AtomicWriteFileWithLock(fileops::Context::WithTimeout(kLockTimeout),
                                                 file_path_, *bytes, kFileMode)) {
    LogUpdate(fmt::format("Failed to sync metadata file \"{}\": {}", file_path_, errors::Text(e)));
    return;
  }
  std::unique_lock lock(mutex_);
  // If an update arrived during the write, the cache now holds a newer time than the file; the
  // flag then stays set and the next sync saves it.
  if (cache_.last_notified == cached.last_notified) changed_ = false;
}

std::string MetadataFilePath() {
  return base::JoinPath(config::GetDefaultOvmDir(), kMetadataFileName);
}

MetadataManagerI& GetManager() {
  // Initialization of a local static is thread-safe, so simultaneous first calls share one store.
  // Its path is fixed at that point.
  static MetadataManager* manager =
      new MetadataManager(MetadataFilePath(), &fileops::DefaultFileOps(), &fileops::DefaultFS());
  return *manager;
}

}  // namespace orvo::metadata
