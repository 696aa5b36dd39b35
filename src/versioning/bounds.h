// The bounds of a version-range expression by version precedence, read to
// check a version that someone else picked for it: the repository server
// reads an expression and answers the version it picked, and a pick outside
// the bounds would be installed as if it met the requirement.
//
// The forms of the range grammar end below the first prerelease of their
// upper bound (^1.2.3 below 2.0.0-0, ~1.2.3 below 1.3.0-0, 1.x below
// 2.0.0-0, <=1.2.3 and =1.2.3 below 1.2.4-0), so no prerelease past the
// range lies inside; a "<X.Y.Z" written out ends at X.Y.Z itself, whose
// prereleases lie inside ("<X.Y.Z-pre" at that prerelease). The track plays
// no part: which track to offer is the server's matter.
//
// Only this check reads the forms the grammar refuses: the short forms ^X,
// ^X.Y, ~X and ~X.Y, hyphen ranges "A - B", versions with build metadata
// ("1.0.0+build.5", build ignored in comparing) and alternatives "a || b":
// the server reads them, and the check must not let its pick past them.
// Everything that resolves a range here (ParseVersionSpec and what uses it)
// still refuses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "version/version.h"
#include "versioning/versioning.h"

namespace orvo::versioning {

// The upper bound of one part of an expression as a version: X.Y.Z-0 for
// the grammar's forms, X.Y.Z for a "<X.Y.Z" written out (`written`, the
// part's text, tells which). Nothing when the part sets no upper bound.
std::optional<version::Semver> UpperBound(const VersionRange& part, std::string_view written);

// The lowest upper bound of the expression's parts: a compound of
// comparisons is the intersection of its parts, any other form one part.
std::optional<version::Semver> LowestUpperBound(const VersionRange& range);

// Whether `version` lies outside the bounds of `range` by version
// precedence: below its floor, or at or past its upper bound. A version
// that does not read as one cannot be placed, and is not called outside.
bool OutsideBounds(const VersionRange& range, const std::string& version);

// The ranges of an expression's alternatives, as the check reads them:
// what ParseVersionSpec reads is one alternative; so is what it reads once
// the build metadata of each version is dropped (1.0.0+build.5 as 1.0.0,
// =1.0.0+meta as =1.0.0); a short form ^X, ^X.Y, ~X or ~X.Y is read as its
// full form (^1 as >=1.0.0 <2.0.0-0, ^0.2 as >=0.2.0 <0.3.0-0, ^0.0 as
// >=0.0.0 <0.1.0-0, ~1 as >=1.0.0 <2.0.0-0, ~1.2 as >=1.2.0 <1.3.0-0); a
// hyphen range "A - B" as >=A <=B, a partial side with its parts 0 below
// and the upper bound of its partial form above (1.2 - 2.3 as >=1.2.0
// <2.4.0-0, 1.2.3 - 2 as >=1.2.3 <3.0.0-0, * open); "a || b" gives one
// range for each part. Nothing when some part reads as none of these: then
// nothing is known of where that part ends.
std::optional<std::vector<VersionRange>> ReadPickBounds(std::string_view expression);

// Whether the server's pick `version` for `expression` lies outside its
// bounds: the expression reads (ReadPickBounds) and the pick lies outside
// every alternative. An expression that does not read is the server's
// alone: false.
bool PickOutsideBounds(std::string_view expression, const std::string& version);

}  // namespace orvo::versioning
