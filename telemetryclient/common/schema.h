// The read-only file tree built into the library: the JSON Schema of the
// telemetry configuration file.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace telemetryclient::common {

inline constexpr const char* kConfigSchemaPath = "generated/generated_config_schema.json";

class SchemaFS {
 public:
  // The file's bytes; a name that is not in the tree is a not-exist error.
  static orvo::Result<std::string> ReadFile(std::string_view name);
};

}  // namespace telemetryclient::common
