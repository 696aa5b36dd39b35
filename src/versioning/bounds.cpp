#include "versioning/bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strfmt.h"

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

// One alternative: what the grammar reads, else a short form.
std::optional<VersionRange> ReadAlternative(std::string_view part) {
  if (auto range = ParseVersionSpec(part)) return *range;
  if (auto full = FullForm(part)) {
    if (auto range = ParseVersionSpec(*full)) return *range;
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
  if (!plain_less) upper.prerelease = "0";
  return upper;
}

std::optional<version::Semver> LowestUpperBound(const VersionRange& range) {
  const std::string& written = range.original;
  if (written.find(' ') == std::string::npos) return UpperBound(range, written);
  std::optional<version::Semver> lowest;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < written.size();) {
    while (i < written.size() && blank(written[i])) ++i;
    const size_t start = i;
    while (i < written.size() && !blank(written[i])) ++i;
    if (start == i) break;
    const std::string_view text = std::string_view(written).substr(start, i - start);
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
