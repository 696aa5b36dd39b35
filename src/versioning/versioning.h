// Version-range expressions: caret (^1.2.3), tilde (~1.2.3), partial (1.x,
// 1.2), exact (1.2.3, 1.2.3-beta.1), comparisons (>=1.0.0), compounds of
// comparisons (">=1.0.0 <2.0.0") and track wildcards (*, *-beta). An
// expression becomes a half-open range of release triples plus a track: the
// first word of a prerelease ("beta" of 2.0.0-beta.3); a range without a
// track admits release versions only.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::versioning {

// The upper bound of a range without one (all three parts).
inline constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

struct VersionRange {
  // Lower bound, inclusive; 0.0.0 when there is none.
  int64_t min_major = 0, min_minor = 0, min_patch = 0;
  // Upper bound, exclusive; kUnbounded.kUnbounded.kUnbounded when none.
  int64_t max_major = kUnbounded, max_minor = kUnbounded, max_patch = kUnbounded;
  // The track the range admits; empty: release versions only.
  std::string prerelease;
  // The expression as given, trimmed.
  std::string original;
  // The lowest version the expression admits by version precedence, the
  // track aside: "X.Y.Z" or "X.Y.Z-prerelease" with the prerelease the
  // expression writes at that bound ("2.0.0-beta.1" of ">=2.0.0-beta.1",
  // "2.0.0-0" of "^2.0.0-0"); empty when the expression sets none. The
  // version itself is admitted unless `floor_exclusive` (">").
  std::string floor{};
  bool floor_exclusive = false;

  // Whether `version` (X.Y.Z or X.Y.Z-prerelease) lies inside the bounds and
  // on the range's track. Fails with "expected X.Y.Z format, got %q" or
  // "invalid version component %q" when the version cannot be read.
  Result<bool> ContainsVersion(std::string_view version) const;
  // Whether the range holds exactly one release triple (upper bound is the
  // lower bound with the patch plus one).
  bool IsExact() const;
};

// The error of every malformed expression:
// "invalid version expression %q: %s" with expression and message.
class ParseError : public errors::Error {
 public:
  ParseError(std::string expression, std::string message)
      : expression(std::move(expression)), message(std::move(message)) {}
  std::string Message() const override;

  const std::string expression;  // the trimmed expression, or its failing part
  const std::string message;
};

// Parses an expression; every failure is a ParseError. Numbers that do not
// fit a signed 64-bit integer, and bounds that would need the next integer,
// are refused like a malformed number in the same place.
Result<VersionRange> ParseVersionSpec(std::string_view expression);

// True when the expression parses and names exactly one release triple.
bool IsExactVersion(std::string_view expression);

// For an exact expression its track ("stable" without a prerelease); empty
// text when the expression does not parse or is not exact.
std::string TrackForVersion(std::string_view expression);

// True when the expression parses and contains the version; false on any
// error.
bool VersionSatisfiesSpec(std::string_view version, std::string_view expression);

}  // namespace orvo::versioning
