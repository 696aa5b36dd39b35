/*
 * Ranks the offered names by how close their spellings come to a mistyped word, and joins names
 * into a phrase. Each offer is scored by its best spelling, with 0 for a prefix match.
 */
#include "framework/nearest.h"

#include <algorithm>
#include <utility>

#include "base/strfmt.h"

namespace orvo::framework {

std::vector<std::string> NearestNames(std::string_view word, const std::vector<NameOffer>& offers,
                                      size_t min_prefix) {
  if (word.empty()) return {};
  constexpr size_t kMaxDistance = 2;
  // One character allows distance 0, two allow 1, three or more allow 2; the empty word has
  // returned already, so the subtraction cannot wrap.
  const size_t max_distance = std::min(kMaxDistance, word.size() - 1);
  std::vector<std::pair<size_t, std::string>> near;
  for (const NameOffer& offer : offers) {
    size_t best = SIZE_MAX;
    for (const std::string& spelling : offer.spellings) {
      // A name the word starts is what was meant most likely: it comes
      // first, however much of it is missing.
      if (word.size() >= min_prefix && base::HasPrefix(spelling, word)) {
        best = 0;
        continue;
      }
      const size_t d = base::LevenshteinDistance(word, spelling);
      if (d <= max_distance) best = std::min(best, d);
    }
    if (best != SIZE_MAX) near.emplace_back(best, offer.name);
  }
  // Pairs sort by distance, then name, so the first of several equal names kept below is the
  // nearest.
  std::sort(near.begin(), near.end());
  std::vector<std::string> names;
  for (auto& [distance, name] : near) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::string JoinAlternatives(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace orvo::framework
