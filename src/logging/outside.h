// Text that comes from outside the tool: server replies, manifests, archive
// entry names, state files edited by hand, the project's requirements file.
//
// It travels as one of these types into fmt-formatted messages and human
// result texts, and is shown by the mode of the output: in human mode with
// its control characters escaped (`\x1b`), so it can neither drive the
// terminal nor forge lines; in JSON mode unchanged, so the encoder of the
// record it lands in escapes it once. Code that builds a text marks what is
// outside and never escapes it itself:
//
//   log.Info(fmt::format("Installing {} {}...", Outside(name), Outside(version)));
//
// The human-only lines that JSON mode sends to standard error as text
// (HumanLine, HumanWrite, ErrorLine) escape their control characters
// themselves there.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orvo::logging {

// A one-line field: every control character is escaped, line feeds included.
struct Outside {
  std::string_view text;
};

// Multi-line text (release notes, a server's message): line feed and tab stay.
struct OutsideLines {
  std::string_view text;
};

// The text as the current output mode shows it (see above).
std::string Shown(Outside text);
std::string Shown(OutsideLines text);

}  // namespace orvo::logging

template <>
struct fmt::formatter<orvo::logging::Outside> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const orvo::logging::Outside& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvo::logging::Shown(value), ctx);
  }
};

template <>
struct fmt::formatter<orvo::logging::OutsideLines> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const orvo::logging::OutsideLines& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvo::logging::Shown(value), ctx);
  }
};
