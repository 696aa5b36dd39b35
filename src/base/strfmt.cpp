/*
 * Turns text into forms fit for messages, shells and comparisons, and splits, joins and measures
 * it. Quote and both EscapeControl forms walk the bytes and let Utf8Len decide whether a non-ASCII
 * byte begins a valid character, to be copied whole or escaped by code point, or must be escaped
 * alone. Widths and columns count characters, while splitting, case folding and edit distance work
 * on single bytes. No function keeps state between calls.
 */
#include "base/strfmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace orvo::base {

// The caller must pass i below s.size(), since s[i] is read unchecked. *cp is written only when
// the result is not 0.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9, v starts at 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    v = (v << 6) | (cc & 0x3F);
  }
  // Rejects values that a shorter sequence could hold, such as C0 AF, which decodes to 0x2F, as
  // well as surrogates and values past the Unicode range.
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  *cp = v;
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          // A byte that starts no valid UTF-8 sequence is shown as itself;
          // a C1 control (U+0080-U+009F) is no printable character either.
          uint32_t cp = 0;
          size_t n = Utf8Len(s, i, &cp);
          if (n == 0) {
            out += fmt::format("\\x{:02x}", c);
          } else if (cp <= 0x9f) {
            out += fmt::format("\\u{:04x}", cp);
            // The loop's own ++i steps over one byte, so only the other n - 1 are skipped here.
            i += n - 1;
          } else {
            out.append(s.substr(i, n));
            i += n - 1;
          }
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Unlike Quote, this leaves backslashes alone; that is why a second pass finds nothing to change.
// The loop header does not advance i, so every branch must do it.
std::string EscapeControlKeeping(std::string_view s, bool keep_newline_and_tab) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      if (keep_newline_and_tab && (c == '\n' || c == '\t')) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A byte that starts no valid UTF-8 sequence (a lone continuation byte,
    // an overlong or cut-off sequence, a surrogate) is escaped on its own:
    // an 8-bit terminal reads 0x9b as CSI.
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (cp <= 0x9f) {
      out += fmt::format("\\u{:04x}", cp);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string EscapeControl(std::string_view s) { return EscapeControlKeeping(s, false); }
std::string EscapeControlMultiline(std::string_view s) { return EscapeControlKeeping(s, true); }

std::string ListV(const std::vector<std::string>& items) {
  std::string out = "[";
  out += Join(items, " ");
  out += ']';
  return out;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes without checking validity: "é" has two bytes
  // and counts as 1, and a stray 0xff also counts as 1.
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = CharCount(s);
  // Text already at or over the width is returned whole, never cut; the test also keeps width - n
  // from wrapping around.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f may be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // An empty separator would match at every position without moving start, so the text is cut
    // into single bytes instead, and empty text gives an empty list.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest is added even when empty, so "a," gives "a" and "", and empty text gives one
      // empty element.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' is
      // written and a new quote is opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ShellWord(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("_./+:@%,=-").find(c) != std::string_view::npos;
    if (!plain) return ShellQuote(s);
  }
  return std::string(s);
}

TextPlace PlaceOfOffset(std::string_view text, size_t offset) {
  TextPlace place;
  const size_t end = std::min(offset, text.size());
  // Only what comes before the byte counts; a continuation byte belongs to
  // the character before it.
  for (size_t i = 0; i + 1 < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++place.line;
      place.column = 1;
    } else if ((c & 0xc0) != 0x80) {
      ++place.column;
    }
  }
  return place;
}

bool AllDigits(std::string_view s) {
  // std::all_of is true for an empty range, hence the separate test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// substr shortens its count to what is there, so a text shorter than p compares unequal; HasSuffix
// needs its size test because its subtraction would wrap.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Keeps two rows of the distance table instead of all of it. After row i, prev[j] is the distance
// between the first i bytes of a and the first j bytes of b.
size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The three candidates are deleting a's byte, inserting b's byte, and substituting, which is
      // free when the bytes match. For "ab" and "ac" the last cell takes sub = 0 + 1 = 1.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The swap has left the last finished row in prev; with a empty, this is still the first row and
  // gives b.size().
  return prev[b.size()];
}

}  // namespace orvo::base
