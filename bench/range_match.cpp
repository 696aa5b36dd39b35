// Micro-benchmark: matching 100,000 (version, range expression) pairs.
//
//   satisfies     VersionSatisfiesSpec per pair: parse the expression, read
//                 the version, match (what the component commands do)
//   parsed once   each distinct expression parsed once, ContainsVersion per pair
//   baseline      the same pairs through two CompareSemver calls against the
//                 range's lower and upper bound texts (the plain semantic
//                 version comparison the tool already has)
// Each figure is the median of 7 runs; ratios are against the baseline of
// the same run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "version/version.h"
#include "versioning/versioning.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPairs = 100000;

struct Pair {
  std::string version;
  std::string expression;
  // The baseline treats `lower` as inclusive and `upper` as exclusive.
  std::string lower, upper;  // the bounds as version texts, for the baseline
};

// The fixed seed makes repeated runs of one binary time the same pairs, so their figures can be
// compared.
std::vector<Pair> MakePairs() {
  std::mt19937_64 rng(42);
  auto num = [&](int hi) { return static_cast<int>(rng() % hi); };
  std::vector<Pair> pairs;
  pairs.reserve(kPairs);
  for (size_t i = 0; i < kPairs; ++i) {
    int x = num(5), y = num(20), z = num(30);
    std::string v =
        std::to_string(num(5)) + "." + std::to_string(num(20)) + "." + std::to_string(num(30));
    // About one version in ten carries a prerelease part, such as 1.4.7-beta.3, so that path is
    // exercised too.
    if (num(10) == 0) v += "-beta." + std::to_string(num(5));
    std::string xyz = std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
    std::string expr;
    // The draw is 0 to 6, so the six cases and the default each get about a seventh of the pairs.
    switch (num(7)) {
      case 0:
        expr = "^" + xyz;
        break;
      case 1:
        expr = "~" + xyz;
        break;
      case 2:
        expr = std::to_string(x) + ".x";
        break;
      case 3:
        // With x=2, y=5, z=7 this gives ">=2.5.7 <3.0.0".
        expr = ">=" + xyz + " <" + std::to_string(x + 1) + ".0.0";
        break;
      case 4:
        expr = xyz;
        break;
      case 5:
        expr = ">" + xyz;
        break;
      default:
        expr = "*-beta";
        break;
    }
    // The result is dereferenced below without a check, so every form built in the switch must be
    // one that ParseVersionSpec accepts.
    auto r = orvo::versioning::ParseVersionSpec(expr);
    auto text = [](int64_t a, int64_t b, int64_t c) {
      return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
    };
    // The bound texts hold three numbers only, so a prerelease part in the expression does not
    // reach the baseline, and its hit count may differ from the other two. A range without an
    // upper end gets 999999.0.0, far above the drawn versions, whose major is at most 4.
    pairs.push_back({v, expr, text(r->min_major, r->min_minor, r->min_patch),
                     r->max_major == orvo::versioning::kUnbounded
                         ? "999999.0.0"
                         : text(r->max_major, r->max_minor, r->max_patch)});
  }
  return pairs;
}

// Times whole passes over the pairs, not single matches. `hits` keeps the count of the last pass;
// printing it later also keeps the matching from being optimised away.
double MedianNs(const std::function<size_t()>& run, size_t* hits) {
  std::vector<double> ns;
  for (int i = 0; i < 7; ++i) {
    auto t0 = Clock::now();
    *hits = run();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  // With 7 samples this is index 3 of the sorted times, so a few slow passes do not shift the
  // figure.
  return ns[ns.size() / 2];
}

}  // namespace

int main() {
  const std::vector<Pair> pairs = MakePairs();
  size_t hits_satisfies = 0, hits_parsed = 0, hits_base = 0;

  double satisfies = MedianNs(
      [&] {
        size_t n = 0;
        for (const auto& p : pairs)
          n += orvo::versioning::VersionSatisfiesSpec(p.version, p.expression);
        return n;
      },
      &hits_satisfies);

  std::map<std::string, orvo::versioning::VersionRange> parsed;
  // For a repeated expression emplace keeps the first entry. Parsing here stays outside the timed
  // passes.
  for (const auto& p : pairs)
    parsed.emplace(p.expression, *orvo::versioning::ParseVersionSpec(p.expression));
  std::vector<const orvo::versioning::VersionRange*> ranges;
  // Map elements keep their addresses, so these pointers stay valid while `parsed` lives, and the
  // timed loop needs no lookup.
  for (const auto& p : pairs) ranges.push_back(&parsed.at(p.expression));
  double parsed_once = MedianNs(
      [&] {
        size_t n = 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
          auto in = ranges[i]->ContainsVersion(pairs[i].version);
          // A result without a value counts as not inside.
          n += in && *in;
        }
        return n;
      },
      &hits_parsed);

  double baseline = MedianNs(
      [&] {
        size_t n = 0;
        for (const auto& p : pairs) {
          auto lo = orvo::version::CompareSemver(p.version, p.lower);
          auto hi = orvo::version::CompareSemver(p.version, p.upper);
          n += lo && hi && *lo >= 0 && *hi < 0;
        }
        return n;
      },
      &hits_base);

  // `ns` is the time of one pass: 50,000,000 ns prints as 50.00 ms and 500.0 ns/pair.
  auto row = [&](const char* name, double ns, size_t hits) {
    std::printf("%-12s %8.2f ms  %7.1f ns/pair  %5.2fx baseline  (%zu of %zu inside)\n", name,
                ns / 1e6, ns / kPairs, ns / baseline, hits, kPairs);
  };
  std::printf("%zu (version, range) pairs, %zu distinct expressions\n", kPairs, parsed.size());
  row("satisfies", satisfies, hits_satisfies);
  row("parsed once", parsed_once, hits_parsed);
  row("baseline", baseline, hits_base);
  return 0;
}
