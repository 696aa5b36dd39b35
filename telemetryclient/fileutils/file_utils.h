// The client-side files of a telemetry directory: the "metrics" folder, the
// hourly metrics files and the configuration file config.json.
#pragma once

#include <functional>
#include <string>

#include "base/scoped_override.h"
#include "base/time.h"
#include "telemetryclient/common/file_utils.h"
#include "telemetryclient/common/logger.h"

namespace telemetryclient::fileutils {

using common::FileType;
using common::LoggerPtr;

// The current time; replaceable for tests (ScopedNow restores it).
extern std::function<orvo::base::Time()> Now;

class ScopedNow : public orvo::base::ScopedOverride<std::function<orvo::base::Time()>> {
 public:
  explicit ScopedNow(std::function<orvo::base::Time()> now) : ScopedOverride(Now, std::move(now)) {}
};

// "<component>_YYYY-MM-DD_HH.<type>" for the UTC hour of `t`, checked
// against the file-name pattern ("generated invalid filename: %s").
orvo::Result<std::string> MetricsFileName(const std::string& component_name,
                                          const orvo::base::Time& t, const FileType& file_type);

// Validates a configuration document's bytes against the embedded schema
// and decodes it; the errors of GetValidConfig steps 4 to 7.
orvo::Result<common::generated::TelemetryConfiguration> ValidateConfig(const std::string& bytes,
                                                                       const LoggerPtr& logger);

class FileUtilsImpl : public common::FileUtils {
 public:
  FileUtilsImpl(LoggerPtr logger, std::string telemetry_directory, std::string component_name);

  void CreateSubdirectories() override;
  orvo::Result<std::string> GetFilePath(const FileType& file_type) override;
  orvo::Result<common::generated::TelemetryConfiguration> GetValidConfig() override;
  orvo::Err WriteRecordToFile(const std::string& file_path,
                              const google::protobuf::MessageLite& record,
                              const FileType& file_type) override;

 private:
  LoggerPtr logger_;
  std::string telemetry_directory_;
  std::string component_name_;
};

std::shared_ptr<FileUtilsImpl> NewFileUtils(LoggerPtr logger, std::string telemetry_directory,
                                            std::string component_name);

}  // namespace telemetryclient::fileutils
