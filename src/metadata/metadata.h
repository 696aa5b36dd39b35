// The metadata file .metadata.json in the tool home: small facts about the
// tool across runs (when the update notice was last shown). Read lazily
// once per process, written back at the end of a successful command when it
// changed. Best effort throughout: nothing here fails a command.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>

#include "base/json_fwd.h"
#include "base/time.h"
#include "errors/errors.h"
#include "fileops/atomic.h"
#include "fileops/filesystem.h"

namespace orvo::metadata {

inline constexpr const char* kMetadataFileName = ".metadata.json";

struct UpdateInfo {
  base::Time last_notified;  // "lastNotified"
};

// The file's record: the fields of UpdateInfo at its top level.
struct MetadataContents : UpdateInfo {
  base::OJson ToJson() const;
  static Result<MetadataContents> FromJson(const base::Json& j);
};

class MetadataManagerI {
 public:
  virtual ~MetadataManagerI() = default;
  // A copy of the cached contents (loading the file at the first call).
  virtual MetadataContents Get() = 0;
  // Writes the cache back when it was loaded and differs from the file.
  virtual void SyncWithStorage() = 0;
  // Changes the cache in place under the lock; `fn` must not call the store.
  virtual void UpdateCache(const std::function<void(MetadataContents&)>& fn) = 0;
};

class MetadataManager : public MetadataManagerI {
 public:
  MetadataManager(std::string file_path, fileops::AtomicFileOps* file_ops,
                  fileops::FileSystem* file_system);

  MetadataContents Get() override;
  void SyncWithStorage() override;
  void UpdateCache(const std::function<void(MetadataContents&)>& fn) override;

  const std::string& FilePath() const { return file_path_; }

 private:
  MetadataContents ReadFile();

  const std::string file_path_;
  fileops::AtomicFileOps* file_ops_;
  fileops::FileSystem* file_system_;  // held for substitution
  MetadataContents cache_;
  bool loaded_ = false;
  // The cache differs from the file as it was read (or last written): only
  // then can a sync have anything to write.
  bool changed_ = false;
  std::shared_mutex mutex_;
};

// The process-wide store for the tool home's metadata file, created at the
// first call and never destroyed.
MetadataManagerI& GetManager();

// The metadata file's path: .metadata.json in the tool home.
std::string MetadataFilePath();

}  // namespace orvo::metadata
