// Text that comes from outside the tool: server replies, manifests, archive
// entry names, state files edited by hand, the project's requirements file.
//
// It travels as one of these types into fmt-formatted messages and human
// result texts, and is shown by the mode of the output: in human mode with
// every byte that is not printable UTF-8 escaped (`\x1b`, `\u009b`, `\xff`),
// so it can neither drive the terminal nor forge lines; in JSON mode
// unchanged, so the encoder of the record it lands in escapes it once.
// Records keep the raw text; code that builds a text marks what is outside
// and never escapes it itself, padded columns included:
//
//   log.Info(fmt::format("Installing {} {}...", Outside(name), Outside(version)));
//   text += fmt::format("  {:<20} {}\n", Outside{name}, Outside{version});
//
// A width pads the shown text with blanks on the right to that many
// characters (not bytes), as base::PadRight does; `<` may precede it.
//
// Both types own a copy of their text, so one made from a temporary
// (`Outside{Name()}`) never outlives what it shows.
//
// The human-only lines that JSON mode sends to standard error as text
// (HumanLine, HumanWrite, ErrorLine) escape their control characters
// themselves there.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::logging {

// A one-line field: every control character is escaped, line feeds included.
struct Outside {
  explicit Outside(std::string_view t) : text(t) {}
  std::string text;
};

// Multi-line text (release notes, a server's message): line feed and tab stay.
struct OutsideLines {
  explicit OutsideLines(std::string_view t) : text(t) {}
  std::string text;
};

// The text as the current output mode shows it (see above). Only the
// formatters below and the printers of this module call these.
std::string Shown(const Outside& text);
std::string Shown(const OutsideLines& text);

namespace internal {

// The shown text padded to `width` characters.
std::string Padded(std::string shown, size_t width);

// "{}" or "{:<N}" / "{:N}": the shown text, padded to N characters.
template <class T>
struct OutsideFormatter {
  size_t width = 0;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '<') ++it;
    while (it != ctx.end() && *it >= '0' && *it <= '9') {
      width = width * 10 + static_cast<size_t>(*it - '0');
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("outside text takes only a width");
    return it;
  }

  template <class Context>
  auto format(const T& value, Context& ctx) const {
    const std::string shown = Padded(Shown(value), width);
    return std::copy(shown.begin(), shown.end(), ctx.out());
  }
};

}  // namespace internal
}  // namespace orvo::logging

template <>
struct fmt::formatter<orvo::logging::Outside>
    : orvo::logging::internal::OutsideFormatter<orvo::logging::Outside> {};

template <>
struct fmt::formatter<orvo::logging::OutsideLines>
    : orvo::logging::internal::OutsideFormatter<orvo::logging::OutsideLines> {};
