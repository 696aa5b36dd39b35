/*
 * Turns marked text into what is printed, reading the output mode at each call. Width 0, the
 * default for a plain `{}`, skips the padding.
 */
#include "logging/outside.h"

#include "base/strfmt.h"
#include "logging/logger.h"

namespace orvo::logging {

std::string Shown(const Outside& text) {
  return IsJSONMode() ? text.text : base::EscapeControl(text.text);
}

std::string Shown(const OutsideLines& text) {
  return IsJSONMode() ? text.text : base::EscapeControlMultiline(text.text);
}

namespace internal {

std::string Padded(std::string shown, size_t width) {
  return width == 0 ? shown : base::PadRight(shown, width);
}

}  // namespace internal
}  // namespace orvo::logging
