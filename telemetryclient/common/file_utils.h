// The client's view of the files of the telemetry directory.
#pragma once

#include <string>

#include "errors/errors.h"
#include "telemetryclient/common/generated/telemetry_configuration.h"
#include "telemetryclient/common/types.h"

// Records reach this interface as messages of the protocol library; its
// header stays with the code that encodes them.
namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace telemetryclient::common {

class FileUtils {
 public:
  virtual ~FileUtils() = default;
  // Creates the "metrics" folder; problems are only logged.
  virtual void CreateSubdirectories() = 0;
  // The current UTC hour's record file of that type, under "metrics".
  virtual orvo::Result<std::string> GetFilePath(const FileType& file_type) = 0;
  // config.json read, validated against the schema and decoded.
  virtual orvo::Result<generated::TelemetryConfiguration> GetValidConfig() = 0;
  // Appends one Base64 line holding the record's encoding.
  virtual orvo::Err WriteRecordToFile(const std::string& file_path,
                                      const google::protobuf::MessageLite& record,
                                      const FileType& file_type) = 0;
};

}  // namespace telemetryclient::common
