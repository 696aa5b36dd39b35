// The JSON core of every command result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "errors/errors.h"

namespace orvo::models {

// Embedded first in every result record. Records that embed it derive from it
// and start their field list with kBaseResponseJson (models/response_json.h),
// or their ToJson() with BaseResponse::ToJson(), so "status", "errorCode" and
// "errorMessage" come first at the top level.
struct BaseResponse {
  std::string status;                 // "success", "error", "confirmation_required", ...
  std::optional<int64_t> error_code;  // written whenever set, also when 0
  std::string error_message;          // omitted when empty

  base::OJson ToJson() const;
  static Result<BaseResponse> FromJson(const base::Json& j);
};

}  // namespace orvo::models
