#include "logging/outside.h"

#include "base/strfmt.h"
#include "logging/logger.h"

namespace orvo::logging {

std::string Shown(Outside text) {
  return IsJSONMode() ? std::string(text.text) : base::EscapeControl(text.text);
}

std::string Shown(OutsideLines text) {
  return IsJSONMode() ? std::string(text.text) : base::EscapeControlMultiline(text.text);
}

}  // namespace orvo::logging
