// A JSON record as the tool's encoder writes it on one line, for comparing
// records with the texts the tests expect.
#pragma once

#include <string>

#include "base/json.h"

namespace orvo::test_support {

inline std::string Compact(const base::OJson& j) {
  return base::EncodeJson(j, base::JsonStyle::kCompact).value();
}

}  // namespace orvo::test_support
