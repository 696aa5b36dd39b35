/*
 * Reads a JSON text member as a time, returning an error that names the key.
 */
#include "models/json_fields.h"

#include <fmt/format.h>

namespace orvo::models {

void ReadTime(base::JsonReader& r, std::string_view key, base::Time& out) {
  r.ReadWith(key, [&](const base::Json& v) -> Err {
    if (!v.is_string()) {
      return errors::New(fmt::format("json: cannot read {} as a time: not a string", key));
    }
    auto t = base::Time::Parse(v.get_ref<const std::string&>());
    if (!t) return errors::Wrap(t.error(), fmt::format("json: cannot read {} as a time", key));
    // Assigned only after a successful parse, so a failure leaves `out` untouched.
    out = *t;
    return nullptr;
  });
}

}  // namespace orvo::models
