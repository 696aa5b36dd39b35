// The JSON value types, for headers that only pass JSON through; the
// encoder and the reader are in base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace orvo::base {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::json;

}  // namespace orvo::base
