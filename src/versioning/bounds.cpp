#include "versioning/bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/strfmt.h"
#include "version/version.h"

namespace orvo::versioning {
namespace {

// The form of the grammar with the same bounds as a short form ^X, ^X.Y, ~X
// or ~X.Y; nothing for any other text. A caret keeps the leftmost non-zero
// part, so ^0.0 ends below 0.1.0-0 where ^0.0.0 would end below 0.0.1-0:
// the short forms are not the full ones with zeros added.
std::optional<std::string> FullForm(std::string_view part) {
  if (part.size() < 2 || (part[0] != '^' && part[0] != '~')) return std::nullopt;
  const bool caret = part[0] == '^';
  const std::string_view rest = part.substr(1);
  const size_t dot = rest.find('.');
  const std::string_view x = rest.substr(0, dot);
  if (!base::AllDigits(x)) return std::nullopt;
  // ^X and ~X: >=X.0.0 <(X+1).0.0-0.
  if (dot == std::string_view::npos) return fmt::format("{}.x", x);
  const std::string_view y = rest.substr(dot + 1);
  if (!base::AllDigits(y)) return std::nullopt;
  // ~X.Y, and ^0.Y: >=X.Y.0 <X.(Y+1).0-0.
  const bool zero_major = x.find_first_not_of('0') == std::string_view::npos;
  if (!caret || zero_major) return fmt::format("{}.{}.x", x, y);
  // ^X.Y above 0: >=X.Y.0 <(X+1).0.0-0.
  return fmt::format("^{}.{}.0", x, y);
}

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The words of a text, split at blanks.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && Blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !Blank(text[i])) ++i;
    if (start < i) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The text with the build metadata of each word dropped ("1.0.0+build.5"
// is 1.0.0: semantic versioning ignores the build in comparing), its words
// one blank apart; nothing when a "+" is followed by no build metadata.
std::optional<std::string> WithoutBuilds(std::string_view text) {
  std::string out;
  for (std::string_view word : Words(text)) {
    if (const size_t plus = word.find('+'); plus != std::string_view::npos) {
      if (plus == 0 || !version::IsIdentifierList(word.substr(plus + 1))) return std::nullopt;
      word = word.substr(0, plus);
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// One side of a hyphen range: X, X.Y or X.Y.Z (a "v" before it allowed; x,
// X or * for a part, and every part after it, that is left open), or
// X.Y.Z-prerelease. `parts` counts the parts given, 0 for "*" alone.
struct HyphenSide {
  std::string triple[3] = {"0", "0", "0"};
  size_t parts = 0;
  std::string prerelease;
};

std::optional<HyphenSide> ReadHyphenSide(std::string_view word) {
  if (word.starts_with('v')) word.remove_prefix(1);
  HyphenSide side;
  const size_t dash = word.find('-');
  if (dash != std::string_view::npos) {
    side.prerelease = std::string(word.substr(dash + 1));
    if (!version::IsIdentifierList(side.prerelease)) return std::nullopt;
    word = word.substr(0, dash);
  }
  size_t start = 0;
  bool open = false;
  for (size_t n = 0; n < 3; ++n) {
    const size_t dot = word.find('.', start);
    const std::string_view part = word.substr(start, dot - start);
    if (part == "x" || part == "X" || part == "*") {
      open = true;
    } else if (open || !base::AllDigits(part)) {
      return std::nullopt;
    } else {
      side.triple[n] = std::string(part);
      side.parts = n + 1;
    }
    if (dot == std::string_view::npos) break;
    if (n == 2) return std::nullopt;  // a fourth part
    start = dot + 1;
  }
  // A prerelease belongs to a whole X.Y.Z.
  if (!side.prerelease.empty() && side.parts < 3) return std::nullopt;
  return side;
}

// The comparisons with the same bounds as a hyphen range "A - B": >=A with
// A's open parts 0, and <=B for a whole B, else below the first prerelease
// past B's open parts (1.2 - 2.3 as >=1.2.0 <2.4.0-0, 1 - 2 as >=1.0.0
// <3.0.0-0); "*" leaves its side open. Nothing for any other text, or a
// bound past the largest numbers.
std::optional<std::string> HyphenComparisons(std::string_view part) {
  const auto words = Words(part);
  if (words.size() != 3 || words[1] != "-") return std::nullopt;
  auto low = ReadHyphenSide(words[0]);
  auto high = ReadHyphenSide(words[2]);
  if (!low || !high) return std::nullopt;
  std::vector<std::string> comparisons;
  if (low->parts > 0) {
    std::string floor = fmt::format(">={}.{}.{}", low->triple[0], low->triple[1], low->triple[2]);
    if (!low->prerelease.empty()) floor += "-" + low->prerelease;
    comparisons.push_back(std::move(floor));
  }
  if (high->parts == 3) {
    std::string top = fmt::format("<={}.{}.{}", high->triple[0], high->triple[1], high->triple[2]);
    if (!high->prerelease.empty()) top += "-" + high->prerelease;
    comparisons.push_back(std::move(top));
  } else if (high->parts > 0) {
    // The last part given, plus one; the parts after it 0.
    const size_t last = high->parts - 1;
    uint64_t next = 0;
    const std::string& digits = high->triple[last];
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), next);
    if (ec != std::errc() || next >= static_cast<uint64_t>(kUnbounded)) return std::nullopt;
    std::string top[3] = {high->triple[0], "0", "0"};
    if (last == 1) top[1] = high->triple[1];
    top[last] = std::to_string(next + 1);
    comparisons.push_back(fmt::format("<{}.{}.{}-0", top[0], top[1], top[2]));
  }
  if (comparisons.empty()) return "*";
  std::string text;
  for (const auto& c : comparisons) text += (text.empty() ? "" : " ") + c;
  return text;
}

// One alternative: what the grammar reads; else, its versions' build
// metadata dropped, what the grammar reads, a hyphen range or a short form.
std::optional<VersionRange> ReadAlternative(std::string_view part) {
  if (auto range = ParseVersionSpec(part)) return *range;
  const auto bare = WithoutBuilds(part);
  if (!bare) return std::nullopt;
  if (*bare != part) {
    if (auto range = ParseVersionSpec(*bare)) return *range;
  }
  for (const auto& form : {HyphenComparisons(*bare), FullForm(*bare)}) {
    if (!form) continue;
    if (auto range = ParseVersionSpec(*form)) return *range;
  }
  return std::nullopt;
}

}  // namespace

std::optional<version::Semver> UpperBound(const VersionRange& part, std::string_view written) {
  if (part.max_major == kUnbounded && part.max_minor == kUnbounded &&
      part.max_patch == kUnbounded) {
    return std::nullopt;
  }
  version::Semver upper;
  upper.major = static_cast<uint64_t>(part.max_major);
  upper.minor = static_cast<uint64_t>(part.max_minor);
  upper.patch = static_cast<uint64_t>(part.max_patch);
  const bool plain_less = written.starts_with('<') && !written.starts_with("<=");
  if (!plain_less) {
    upper.prerelease = "0";
  } else if (const size_t dash = written.find('-'); dash != std::string_view::npos) {
    // "<X.Y.Z-pre" ends at that prerelease.
    upper.prerelease = std::string(written.substr(dash + 1));
  }
  return upper;
}

std::optional<version::Semver> LowestUpperBound(const VersionRange& range) {
  const std::string& written = range.original;
  if (written.find(' ') == std::string::npos) return UpperBound(range, written);
  std::optional<version::Semver> lowest;
  for (std::string_view text : Words(written)) {
    auto part = ParseVersionSpec(text);
    if (!part) continue;  // the whole parsed, so every part does
    auto upper = UpperBound(*part, text);
    if (upper && (!lowest || version::CompareSemverValues(*upper, *lowest) < 0)) lowest = upper;
  }
  return lowest;
}

bool OutsideBounds(const VersionRange& range, const std::string& version) {
  auto v = version::ParseSemver(version);
  if (!v) return false;
  if (auto floor = version::ParseSemver(range.floor)) {
    const int order = version::CompareSemverValues(*v, *floor);
    if (order < 0 || (order == 0 && range.floor_exclusive)) return true;
  }
  auto upper = LowestUpperBound(range);
  return upper && version::CompareSemverValues(*v, *upper) >= 0;
}

std::optional<std::vector<VersionRange>> ReadPickBounds(std::string_view expression) {
  // What the grammar reads whole is read as it always was.
  if (auto whole = ParseVersionSpec(expression)) return std::vector<VersionRange>{*whole};
  std::vector<VersionRange> alternatives;
  for (size_t start = 0;;) {
    const size_t bar = expression.find("||", start);
    const std::string part = base::TrimSpace(expression.substr(start, bar - start));
    auto range = ReadAlternative(part);
    if (!range) return std::nullopt;
    alternatives.push_back(std::move(*range));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return alternatives;
}

bool PickOutsideBounds(std::string_view expression, const std::string& version) {
  auto alternatives = ReadPickBounds(expression);
  return alternatives &&
         std::all_of(alternatives->begin(), alternatives->end(),
                     [&](const VersionRange& range) { return OutsideBounds(range, version); });
}

}  // namespace orvo::versioning
