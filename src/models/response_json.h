// The JSON fields of BaseResponse, for the .cpp files of the records that
// embed it: their field lists start with these.
#pragma once

#include "base/json_record.h"
#include "models/base_response.h"

namespace orvo::models {

inline constexpr auto kBaseResponseJson =
    base::JsonRecord<BaseResponse>("BaseResponse")
        .Field("status", &BaseResponse::status)
        .OmitEmpty("errorCode", &BaseResponse::error_code)  // written whenever set, 0 too
        .OmitEmpty("errorMessage", &BaseResponse::error_message);

}  // namespace orvo::models
