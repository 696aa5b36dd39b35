/*
 * Collects a line for each failed rule, in the order the chained calls are made, and turns them
 * into one error at the end.
 */
#include "developerlogin/developerauth/validate.h"

#include <fmt/format.h>

#include "base/strfmt.h"

namespace developerlogin::developerauth {

void FieldRules::Fail(std::string_view field, std::string_view tag) {
  lines_.push_back(
      fmt::format("Key: '{}.{}' Error:Field validation for '{}' failed on the '{}' tag", type_,
                  field, field, tag));
}

FieldRules& FieldRules::Required(std::string_view field, const std::string& value) {
  if (value.empty()) Fail(field, "required");
  return *this;
}

FieldRules& FieldRules::RequiredMin1(std::string_view field, int64_t value) {
  // The branches exclude each other, so a value adds at most one line: 0 fails "required", -5
  // fails "min" and 1 passes.
  if (value == 0)
    Fail(field, "required");
  else if (value < 1)
    Fail(field, "min");
  return *this;
}

orvo::Err FieldRules::Error() const {
  if (lines_.empty()) return nullptr;
  return orvo::errors::New(orvo::base::Join(lines_, "\n"));
}

}  // namespace developerlogin::developerauth
