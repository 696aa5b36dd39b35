/*
 * Reads a time field through ReadWith, which skips absent or null keys and anything after an
 * earlier error.
 */
#include "base/json_record.h"

#include <fmt/format.h>

namespace orvo::base::json_detail {

void ReadTime(JsonReader& r, std::string_view key, Time& out) {
  r.ReadWith(key, [&](const Json& v) -> Err {
    if (!v.is_string()) {
      return errors::New(fmt::format("json: cannot read {} as a time: not a string", key));
    }
    auto t = Time::Parse(v.get_ref<const std::string&>());
    if (!t) return errors::Wrap(t.error(), fmt::format("json: cannot read {} as a time", key));
    // Reached only after a successful parse, so failures leave `out` unchanged.
    out = *t;
    return nullptr;
  });
}

}  // namespace orvo::base::json_detail
