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

// A failure as a response record of type `T` (BaseResponse or a record that
// embeds it): status "error" with its code and message.
template <class T = BaseResponse>
T ErrorRecord(int64_t code, std::string message) {
  T r;
  r.status = "error";
  r.error_code = code;
  r.error_message = std::move(message);
  return r;
}

}  // namespace orvo::models
