// Small text helpers for the message forms the tool prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::base {

// Double-quoted with backslash escapes, as %q writes a text.
std::string Quote(std::string_view s);
// Outside text (server replies, manifests, archive names, hand-edited state)
// made safe for human output: control characters are shown escaped as
// "\x1b" (C1 controls, U+0080..U+009F, as "\u009b"), so the text can neither
// drive the terminal nor forge lines. EscapeControl is for one-line fields
// (versions, channels, tags, names, descriptions) and escapes every control
// character, line feeds included; EscapeControlMultiline is for multi-line
// text (release notes) and keeps line feed and tab. Other bytes pass as they
// are. JSON output needs neither: its encoder escapes on its own.
std::string EscapeControl(std::string_view s);
std::string EscapeControlMultiline(std::string_view s);
// "[a b c]", as %v writes a list of texts.
std::string ListV(const std::vector<std::string>& items);
// Pads with blanks on the right to `width` characters (not bytes), as %-30s.
std::string PadRight(std::string_view s, size_t width);
// One word for a POSIX shell (and fish): single-quoted, each ' written as
// '\''. ShellWord leaves a word bare when it holds only characters no shell
// treats specially (letters, digits, _./+:@%,=-), the empty word included.
std::string ShellQuote(std::string_view s);
std::string ShellWord(std::string_view s);
// Number of UTF-8 characters.
size_t CharCount(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace orvo::base
