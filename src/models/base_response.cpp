/*
 * Writes and reads the response core through one shared field list, keeping keys identical.
 */
#include "models/base_response.h"

#include "models/response_json.h"

namespace orvo::models {

base::OJson BaseResponse::ToJson() const { return kBaseResponseJson.Write(*this); }

Result<BaseResponse> BaseResponse::FromJson(const base::Json& j) {
  return kBaseResponseJson.Read(j);
}

}  // namespace orvo::models
