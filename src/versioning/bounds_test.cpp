#include "versioning/bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "versioning/versioning.h"

namespace orvo::versioning {
namespace {

// Each form against picks on each side of each of its bounds, prereleases
// at the bounds included: a range of the grammar ends below the first
// prerelease of its upper bound, a "<X.Y.Z" written out ends at X.Y.Z. The
// short forms, hyphen ranges, build metadata and alternatives, which the
// parser refuses, are read for this check alone, with the bounds of their
// full forms.
TEST(PickBoundsTest, PrereleasesAtEachBoundOfEachForm) {
  struct Case {
    std::string expression;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
    bool parser_refuses = false;  // read only by the bounds reader
  } cases[] = {
      {"^1.2.3",
       {"1.2.3", "1.2.4-beta.1", "1.9.9", "1.99.0-rc.1"},
       {"1.2.2", "1.2.3-rc.1", "2.0.0-0", "2.0.0-beta.2", "2.0.0"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.2.3-beta.1", "0.3.0-beta.1", "0.3.0"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.3-rc.1", "0.0.4-0", "0.0.4"}},
      {"^1.2.3-beta.1", {"1.2.3-beta.1", "1.2.3-beta.2", "1.2.3"}, {"1.2.3-alpha", "2.0.0-alpha"}},
      {"^2.0.0-0", {"2.0.0-0", "2.0.0-beta.2", "2.5.0"}, {"1.9.9", "3.0.0-0", "3.0.0-beta.1"}},
      {"~1.2.3", {"1.2.3", "1.2.9", "1.2.10-rc.1"}, {"1.2.3-beta.1", "1.3.0-beta.1", "1.3.0"}},
      {"~1.9.0", {"1.9.0", "1.9.5"}, {"1.10.0-beta.1", "1.10.0"}},
      {"1.x", {"1.0.0", "1.99.0", "1.5.0-rc.1"}, {"1.0.0-rc.1", "2.0.0-beta.2", "2.0.0"}},
      {"1.2.x", {"1.2.0", "1.2.9"}, {"1.2.0-beta", "1.3.0-0", "1.3.0"}},
      {"1", {"1.0.0", "1.9.9"}, {"2.0.0-alpha.1", "2.0.0"}},
      {"<=2.0.0", {"0.1.0", "2.0.0-beta.1", "2.0.0"}, {"2.0.1-0", "2.0.1-beta.1", "2.0.1"}},
      {"=2.0.0", {"2.0.0"}, {"2.0.0-beta.1", "2.0.1-beta.1", "2.0.1"}},
      {"2.0.0", {"2.0.0"}, {"2.0.0-beta.1", "2.0.1-beta.1", "2.0.1"}},
      {"2.0.0-beta.1", {"2.0.0-beta.1", "2.0.0-beta.2", "2.0.0"}, {"2.0.0-alpha", "2.0.1-rc.1"}},
      {">=1.0.0 <=2.0.0", {"1.0.0", "2.0.0"}, {"1.0.0-rc.1", "2.0.1-beta.1"}},
      // Written out, "<" keeps its plain reading: X.Y.Z-pre lies below X.Y.Z.
      {"<2.0.0", {"1.0.0", "2.0.0-beta.2"}, {"2.0.0"}},
      {">1.0.0 <2.0.0", {"1.0.1", "2.0.0-beta.2"}, {"1.0.0", "2.0.0"}},
      // The tighter of two parts at the same bound wins.
      {"<2.0.1 <=2.0.0", {"2.0.0"}, {"2.0.1-beta.1"}},
      {"<=2.0.0 <2.0.1", {"2.0.0"}, {"2.0.1-beta.1"}},
      {">=1.0.0", {"1.0.0", "99.0.0-beta"}, {"1.0.0-beta"}},
      {"*", {"0.0.0", "9.0.0-rc.1"}, {}},
      // Short forms: ^1 as >=1.0.0 <2.0.0-0, ~1.2 as >=1.2.0 <1.3.0-0.
      {"^1",
       {"1.0.0", "1.9.9", "1.5.0-rc.1"},
       {"0.9.9", "1.0.0-rc.1", "2.0.0-beta.1", "2.0.0"},
       true},
      {"^1.2", {"1.2.0", "1.9.9"}, {"1.1.9", "1.2.0-beta", "2.0.0-beta.1", "2.0.0"}, true},
      // A caret keeps the leftmost non-zero part, as in ^0.2.3 and ^0.0.3.
      {"^0", {"0.0.0", "0.9.9"}, {"1.0.0-beta.1", "1.0.0"}, true},
      {"^0.2", {"0.2.0", "0.2.9"}, {"0.1.9", "0.3.0-beta.1", "0.3.0"}, true},
      {"^0.0", {"0.0.0", "0.0.9"}, {"0.1.0-0", "0.1.0"}, true},
      // A tilde without a minor admits every minor; with one, its patches.
      {"~1", {"1.0.0", "1.9.9"}, {"0.9.9", "2.0.0-beta.1", "2.0.0"}, true},
      {"~1.2", {"1.2.0", "1.2.9"}, {"1.1.9", "1.2.0-rc.1", "1.3.0-beta.1", "1.3.0"}, true},
      {"~0.2", {"0.2.0", "0.2.9"}, {"0.3.0-beta.1"}, true},
      // An alternative holds when one of its parts does; the parts may be
      // of any form read here.
      {"^1.0.0 || ^3.0.0",
       {"1.0.0", "1.9.9", "3.0.0", "3.9.9"},
       {"0.9.9", "2.0.0-beta.1", "2.5.0", "4.0.0-beta.1"},
       true},
      {"~1.2||>=2.0.0 <=2.1.0 || 5.x",
       {"1.2.5", "2.0.0", "2.1.0", "5.3.0"},
       {"1.3.0-beta.1", "2.1.1-rc.1", "3.0.0", "6.0.0-0"},
       true},
      {" ^1 || ~3 ", {"1.2.0", "3.4.0"}, {"2.0.0-beta.1", "4.0.0-beta.1"}, true},
      // A "<" with a prerelease written out ends at that prerelease.
      {"<2.0.0-beta.3", {"1.9.9", "2.0.0-beta.2"}, {"2.0.0-beta.3", "2.0.0-rc.1", "2.0.0"}},
      // Hyphen ranges: >=A <=B, a partial side as its partial form bounds it.
      {"1.0.0 - 1.5.0",
       {"1.0.0", "1.2.0-rc.1", "1.5.0"},
       {"0.9.9", "1.0.0-rc.1", "1.5.1-0", "1.6.0", "3.0.0"},
       true},
      {"1.2 - 2.3", {"1.2.0", "2.3.9"}, {"1.1.9", "1.2.0-beta", "2.4.0-0", "2.4.0"}, true},
      {"1.2.3 - 2", {"1.2.3", "2.9.9"}, {"1.2.2", "3.0.0-beta.1", "3.0.0"}, true},
      {"v1.x - 2.x", {"1.0.0", "2.9.9"}, {"0.9.9", "3.0.0-0"}, true},
      {"1.0.0-beta.2 - 1.0.0", {"1.0.0-beta.2", "1.0.0"}, {"1.0.0-beta.1", "1.0.1-0"}, true},
      {"* - 2.0.0", {"0.0.1", "2.0.0"}, {"2.0.1-0", "2.0.1"}, true},
      {"1.0.0 - *", {"1.0.0", "99.0.0"}, {"0.9.9"}, true},
      {"1.0.0 - 1.5.0 || ^3.0.0", {"1.5.0", "3.1.0"}, {"2.0.0", "4.0.0-0"}, true},
      // Build metadata: the version, its build ignored in comparing.
      {"1.0.0+build.5",
       {"1.0.0", "1.0.0+other"},
       {"0.9.9", "1.0.0-rc.1", "1.0.1-0", "3.0.0"},
       true},
      {"=1.0.0+meta", {"1.0.0"}, {"1.0.1", "3.0.0"}, true},
      {">=1.0.0+b.1 <2.0.0", {"1.0.0", "1.9.9"}, {"0.9.9", "2.0.0"}, true},
      {"^1.2.0+b", {"1.2.0", "1.9.9"}, {"1.1.9", "2.0.0-0"}, true},
      {"1.0.0+b - 1.5.0+c", {"1.0.0", "1.5.0"}, {"1.5.1-0"}, true},
      {"~1.2+b || 3.0.0+b", {"1.2.5", "3.0.0"}, {"1.3.0-0", "3.0.1-0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(ParseVersionSpec(c.expression).has_value(), !c.parser_refuses);
    ASSERT_TRUE(ReadPickBounds(c.expression).has_value());
    for (const auto& v : c.inside) EXPECT_FALSE(PickOutsideBounds(c.expression, v)) << v;
    for (const auto& v : c.outside) EXPECT_TRUE(PickOutsideBounds(c.expression, v)) << v;
  }
}

// What the reader does not read is the server's alone: nothing is refused,
// whatever the pick. One part it cannot read makes the whole unread, since
// nothing is known of where that part ends.
TEST(PickBoundsTest, AnExpressionNotReadRefusesNoPick) {
  for (const char* expression : {">= 1.0.0",
                                 "latest",
                                 "^",
                                 "~",
                                 "^1.",
                                 "^1.2.",
                                 "^x",
                                 "^1.x",
                                 "~1.2.x",
                                 "^v1",
                                 "^1 ||",
                                 "|| ^1",
                                 "^1 || latest",
                                 "^1 | ^2",
                                 "^99999999999999999999",
                                 "~9223372036854775807",
                                 "1.0.0 -",
                                 "- 1.0.0",
                                 "1.0.0 -1.5.0",
                                 "1.0.0 - 1.5.0 - 2.0.0",
                                 "1.0.0 - latest",
                                 "1.x.3 - 2.0.0",
                                 "1.2-beta - 2.0.0",
                                 "1.0.0 - 9223372036854775807",
                                 "1.0.0 - 1.18446744073709551616",
                                 "1.0.0+",
                                 "+build",
                                 "1.0.0+b..c",
                                 "1.0.0+b_c",
                                 "1.0.0 - 1.5.0+"}) {
    SCOPED_TRACE(expression);
    EXPECT_FALSE(ReadPickBounds(expression).has_value());
    EXPECT_FALSE(PickOutsideBounds(expression, "2.0.0-beta.1"));
    EXPECT_FALSE(PickOutsideBounds(expression, "0.0.1"));
  }
  // A pick that does not read as a version cannot be placed either.
  EXPECT_FALSE(PickOutsideBounds("^1", "not-a-version"));
}

}  // namespace
}  // namespace orvo::versioning
