// The names nearest a word the user mistyped: what an unknown command's or
// option's error offers instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::framework {

// One name offered, and the spellings that lead to it (its aliases).
struct NameOffer {
  std::string name;
  std::vector<std::string> spellings;  // the name itself included
};

// The offers near `word`, nearest first (then by name): a spelling that
// starts with the word, when the word is at least `min_prefix` characters
// long, then those within edit distance 2 of one of their spellings. A distance
// must stay below the word's length, so a word of one or two characters is
// not near every short name. Nothing for an empty word.
std::vector<std::string> NearestNames(std::string_view word, const std::vector<NameOffer>& offers,
                                      size_t min_prefix);

// "a", "a or b", "a, b or c".
std::string JoinAlternatives(const std::vector<std::string>& names);

}  // namespace orvo::framework
