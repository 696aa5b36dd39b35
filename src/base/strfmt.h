// Small text helpers for the message forms the tool prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::base {

// Double-quoted with backslash escapes, as %q writes a text.
std::string Quote(std::string_view s);
// "[a b c]", as %v writes a list of texts.
std::string ListV(const std::vector<std::string>& items);
// Pads with blanks on the right to `width` characters (not bytes), as %-30s.
std::string PadRight(std::string_view s, size_t width);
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
