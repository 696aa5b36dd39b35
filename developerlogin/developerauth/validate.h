// Field rules of the records the login library reads and writes, with the
// messages a failed rule produces: one line per failing field, in field
// order, "Key: '<Type>.<Field>' Error:Field validation for '<Field>' failed
// on the '<rule>' tag".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace developerlogin::developerauth {

class FieldRules {
 public:
  explicit FieldRules(std::string type) : type_(std::move(type)) {}

  // "required": a non-empty text.
  FieldRules& Required(std::string_view field, const std::string& value);
  // "required" (non-zero), then "min=1".
  FieldRules& RequiredMin1(std::string_view field, int64_t value);

  // Null when every rule held.
  orvo::Err Error() const;

 private:
  void Fail(std::string_view field, std::string_view tag);
  std::string type_;
  std::vector<std::string> lines_;
};

}  // namespace developerlogin::developerauth
