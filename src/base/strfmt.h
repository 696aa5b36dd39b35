// Small text helpers for the message forms the tool prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::base {

// Double-quoted with backslash escapes, as %q writes a text: control
// characters, DEL and C1 controls escaped, and each byte that starts no valid
// UTF-8 sequence as "\xff".
std::string Quote(std::string_view s);
// Outside text (server replies, manifests, archive names, hand-edited state)
// made safe for human output: every byte that is not printable UTF-8 is shown
// escaped, control characters and DEL as "\x1b", C1 controls (U+0080..U+009F)
// as "\u009b", each byte of an invalid, overlong or cut-off sequence as
// "\xff", so the text can neither drive the terminal nor forge lines.
// EscapeControl is for one-line fields (versions, channels, tags, names,
// descriptions) and escapes every control character, line feeds included;
// EscapeControlMultiline is for multi-line text (release notes) and keeps
// line feed and tab. Printable characters pass as they are, so escaping an
// escaped text changes nothing. JSON output needs neither: its encoder
// escapes on its own. Code outside the logging module marks outside text
// with logging::Outside instead of calling these.
std::string EscapeControl(std::string_view s);
std::string EscapeControlMultiline(std::string_view s);
// Where a byte lies in a text as an editor shows it: the line and the
// column (both from 1, the column in characters) of the byte at index
// `offset - 1`, so that an offset that counts "the bytes up to and including
// the offending one" (base::JsonSyntaxError::Offset) names that byte.
struct TextPlace {
  size_t line = 1;
  size_t column = 1;
};
TextPlace PlaceOfOffset(std::string_view text, size_t offset);

// "[a b c]", as %v writes a list of texts.
std::string ListV(const std::vector<std::string>& items);
// Pads with blanks on the right to `width` characters (not bytes), as %-30s.
std::string PadRight(std::string_view s, size_t width);
// One word for a POSIX shell (and fish): single-quoted, each ' written as
// '\''. ShellWord leaves a word bare when it holds only characters no shell
// treats specially (letters, digits, _./+:@%,=-), the empty word included.
std::string ShellQuote(std::string_view s);
std::string ShellWord(std::string_view s);
// The length of the valid UTF-8 sequence at s[i] (its code point in *cp), or
// 0 when none starts there: a continuation byte, a cut-off, overlong or
// surrogate sequence, or a code point above U+10FFFF.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp);
// Number of UTF-8 characters.
size_t CharCount(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// True for a non-empty run of ASCII digits and nothing else.
bool AllDigits(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Edit distance by single-byte insertions, deletions and substitutions.
size_t LevenshteinDistance(std::string_view a, std::string_view b);

}  // namespace orvo::base
