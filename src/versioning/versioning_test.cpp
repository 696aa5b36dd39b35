/*
 * Checks how expressions are parsed and matched, mainly through tables of cases: the versions a
 * form contains, the bounds, track and floor it is read into, the error malformed text gives, and
 * what counts as exact. Several tests put the same row through the parsed range and through the
 * wrappers that hide errors, so both ways of asking have to agree. The last test feeds generated
 * text to the same calls. The tests share no state, and a failed ASSERT ends its test with the
 * later rows unchecked.
 */
#include "versioning/versioning.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvo::versioning {
namespace {

// Versions in both lists have to be readable: the loop asserts that ContainsVersion gives an
// answer, so an unreadable one fails the test instead of counting as outside. An empty list is
// allowed, as for >=2.0.0 <1.0.0, which contains nothing.
struct MatchCase {
  std::string expression;
  std::vector<std::string> inside;
  std::vector<std::string> outside;
};

// Each expression against versions it must and must not contain.
TEST(VersionRangeTest, FormsContainTheirVersions) {
  // Some rows pin down less obvious rules. ^1.0.0-beta.2 contains 1.0.0-beta.1, because bounds
  // compare release triples and the track compares the word beta. The row ^9223372036854775806.0.0
  // has the largest major that still has a successor to serve as its upper bound.
  const std::vector<MatchCase> cases = {
      {"^1.2.3", {"1.2.3", "1.9.9"}, {"2.0.0", "1.2.2", "1.5.0-beta.1"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.3.0", "0.2.2"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2", "0.1.0"}},
      {"^1.0.0-beta.2", {"1.0.0-beta.1", "1.4.0-beta"}, {"1.0.0", "1.0.0-rc.1", "2.0.0-beta"}},
      {"  ^1.2.3\t", {"1.2.3"}, {"2.0.0"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.3.0", "1.2.2"}},
      {"~0.0.1", {"0.0.1", "0.0.9"}, {"0.1.0"}},
      {"1.x", {"1.0.0", "1.99.99"}, {"2.0.0", "0.9.9"}},
      {"1.*", {"1.0.0", "1.99.99"}, {"2.0.0"}},
      {"1", {"1.0.0", "1.99.99"}, {"2.0.0"}},
      {"1.x.7", {"1.0.0", "1.5.0"}, {"2.0.0"}},
      {"1.2.x", {"1.2.0", "1.2.99"}, {"1.3.0", "1.1.9"}},
      {"1.2", {"1.2.0", "1.2.99"}, {"1.3.0"}},
      {"v1.2", {"1.2.5"}, {"1.3.0"}},
      {">1.2.3", {"1.2.4", "9.0.0"}, {"1.2.3"}},
      {">=1.2.3", {"1.2.3", "2.0.0"}, {"1.2.2"}},
      {"<1.2.3", {"0.0.0", "1.2.2"}, {"1.2.3"}},
      {"<=1.2.3", {"1.2.3", "0.1.0"}, {"1.2.4"}},
      {"=1.2.3", {"1.2.3"}, {"1.2.4", "1.2.2"}},
      {">=v1.0.0", {"1.0.0"}, {"0.9.0"}},
      {">=\t1.0.0", {"1.0.0"}, {"0.9.0"}},
      {">=1.0.0-beta", {"1.0.0", "3.0.0"}, {"1.0.0-beta", "1.1.0-beta.2", "0.9.0"}},
      {">=1.0.0 <2.0.0", {"1.0.0", "1.5.0"}, {"2.0.0", "0.9.9", "1.5.0-rc.1"}},
      {"<2.0.0   >=1.0.0", {"1.0.0", "1.9.9"}, {"2.0.0"}},
      {">=1.0.0 >=1.5.0 <3.0.0 <2.0.0", {"1.5.0"}, {"1.4.9", "2.0.0"}},
      {">=2.0.0 <1.0.0", {}, {"0.5.0", "1.5.0", "2.5.0"}},
      {"1.2.3", {"1.2.3"}, {"1.2.4", "1.2.3-beta.1"}},
      {"v1.2.3", {"1.2.3"}, {"1.2.4"}},
      {"1.2.3-beta.1", {"1.2.3-beta.1", "1.2.3-beta.7", "1.2.3-beta"}, {"1.2.3", "1.2.3-rc.1"}},
      {"*", {"0.0.0", "3.0.0", "1.2.3-"}, {"3.0.0-beta.2"}},
      {"*-beta", {"3.0.0-beta.2", "0.1.0-beta"}, {"3.0.0", "3.0.0-rc.1", "3.0.0-betax"}},
      {"*-beta.1", {"3.0.0-beta.9"}, {"3.0.0"}},
      {"0.0.9223372036854775806", {"0.0.9223372036854775806"}, {"0.0.9223372036854775805"}},
      {"^9223372036854775806.0.0", {"9223372036854775806.5.0"}, {"9223372036854775805.0.0"}},
  };
  for (const auto& c : cases) {
    auto r = ParseVersionSpec(c.expression);
    // Has to be an ASSERT, because r is dereferenced below.
    ASSERT_TRUE(r.has_value()) << c.expression << ": " << r.error()->Message();
    for (const auto& v : c.inside) {
      auto in = r->ContainsVersion(v);
      ASSERT_TRUE(in.has_value()) << c.expression << " / " << v << ": " << in.error()->Message();
      EXPECT_TRUE(*in) << c.expression << " should contain " << v;
      EXPECT_TRUE(VersionSatisfiesSpec(v, c.expression)) << c.expression << " / " << v;
    }
    for (const auto& v : c.outside) {
      auto in = r->ContainsVersion(v);
      ASSERT_TRUE(in.has_value()) << c.expression << " / " << v << ": " << in.error()->Message();
      EXPECT_FALSE(*in) << c.expression << " should not contain " << v;
      // The wrapper also gives false on an error, so this line alone could not tell a refused
      // version from an unreadable one; the ASSERT above rules out the second.
      EXPECT_FALSE(VersionSatisfiesSpec(v, c.expression)) << c.expression << " / " << v;
    }
  }
}

TEST(VersionRangeTest, BoundsTrackAndOriginal) {
  struct Case {
    std::string expression;
    // Filled by position: three minimum parts, three maximum parts, track, original. The six
    // numbers have one type, so reordering those fields in VersionRange would still compile and
    // shift the expected values. The floor fields are left at their defaults and not compared
    // here.
    VersionRange want;
  };
  constexpr int64_t M = kUnbounded;
  // The bounds are half-open, so the expected numbers can differ from the written ones: >1.2.3
  // starts at 1.2.4, <=1.2.3 ends at 1.2.4, and 2.0.0-beta.3 runs from 2.0.0 to 2.0.1 with the
  // track beta.
  const std::vector<Case> cases = {
      {" ^1.2.3-rc.4 ", {1, 2, 3, 2, 0, 0, "rc", "^1.2.3-rc.4"}},
      {"^0.2.3", {0, 2, 3, 0, 3, 0, "", "^0.2.3"}},
      {"^0.0.3", {0, 0, 3, 0, 0, 4, "", "^0.0.3"}},
      {"~1.2.3", {1, 2, 3, 1, 3, 0, "", "~1.2.3"}},
      {"*", {0, 0, 0, M, M, M, "", "*"}},
      {"*-beta.1", {0, 0, 0, M, M, M, "beta", "*-beta.1"}},
      {">=1.0.0 <2.0.0", {1, 0, 0, 2, 0, 0, "", ">=1.0.0 <2.0.0"}},
      {">1.2.3", {1, 2, 4, M, M, M, "", ">1.2.3"}},
      {"<=1.2.3", {0, 0, 0, 1, 2, 4, "", "<=1.2.3"}},
      {"2.0.0-beta.3", {2, 0, 0, 2, 0, 1, "beta", "2.0.0-beta.3"}},
      {"1.x", {1, 0, 0, 2, 0, 0, "", "1.x"}},
      {"1.2.*", {1, 2, 0, 1, 3, 0, "", "1.2.*"}},
  };
  for (const auto& c : cases) {
    auto r = ParseVersionSpec(c.expression);
    ASSERT_TRUE(r.has_value()) << c.expression;
    const auto& w = c.want;
    // Compared as one list, so a mismatch prints all six numbers together.
    EXPECT_EQ(std::vector<int64_t>({r->min_major, r->min_minor, r->min_patch, r->max_major,
                                    r->max_minor, r->max_patch}),
              std::vector<int64_t>(
                  {w.min_major, w.min_minor, w.min_patch, w.max_major, w.max_minor, w.max_patch}))
        << c.expression;
    EXPECT_EQ(r->prerelease, w.prerelease) << c.expression;
    EXPECT_EQ(r->original, w.original) << c.expression;
  }
}

// The floor is the lower bound as a version, with the prerelease the
// expression writes there, so a comparison by precedence can place a
// prerelease against it; a compound takes the floor of its highest part.
TEST(VersionRangeTest, FloorsKeepThePrereleaseWrittenAtTheLowerBound) {
  struct Case {
    std::string expression;
    std::string floor;
    bool exclusive = false;
  } cases[] = {
      {"^2.0.0-0", "2.0.0-0"},
      {"^2.0.0", "2.0.0"},
      {"~v1.2.3-beta.2", "1.2.3-beta.2"},
      {">=2.0.0-beta.1", "2.0.0-beta.1"},
      {">2.0.0-beta.1", "2.0.0-beta.1", true},
      {">1.2.3", "1.2.3", true},
      {"=1.4.0-rc.1", "1.4.0-rc.1"},
      {"2.0.0-beta.3", "2.0.0-beta.3"},
      {"1.x", "1.0.0"},
      {"1.2", "1.2.0"},
      {">=1.0.0-alpha <2.0.0", "1.0.0-alpha"},
      {">=1.0.0 >=1.5.0-rc.1 <2.0.0", "1.5.0-rc.1"},
      {">1.5.0 >=1.0.0", "1.5.0", true},
      {"<2.0.0", ""},
      {"<=2.0.0-beta.1", ""},
      {"*", ""},
      {"*-beta", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseVersionSpec(c.expression);
    ASSERT_TRUE(r.has_value()) << c.expression;
    // Empty where the expression has no lower bound: <=2.0.0-beta.1 writes its prerelease at the
    // upper end, so it sets no floor.
    EXPECT_EQ(r->floor, c.floor) << c.expression;
    // The flag follows the part that supplied the floor: >1.5.0 >=1.0.0 stays exclusive, although
    // its second part is inclusive.
    EXPECT_EQ(r->floor_exclusive, c.exclusive) << c.expression;
  }
}

TEST(VersionRangeTest, MalformedExpressionsGiveParseErrors) {
  struct Case {
    std::string expression;
    // The text the error names, which may be shorter than the expression. A compound names the
    // word that failed, so >= 1.0.0 splits at the space and reports >= alone. A text that starts
    // with a caret or tilde is not split and is reported whole.
    std::string failing_part;
    std::string message;
  };
  const std::string caret = "invalid caret syntax, expected ^X.Y.Z or ^X.Y.Z-prerelease";
  const std::string tilde = "invalid tilde syntax, expected ~X.Y.Z or ~X.Y.Z-prerelease";
  const std::string unrecognized = "unrecognized version expression format";
  // The message for a number out of range depends on the form: caret and tilde give their syntax
  // message, comparisons name the component, and full or partial versions are unrecognized. In
  // <=1.2.9223372036854775807 the patch itself fits 64 bits, but the exclusive upper bound would
  // need the next integer.
  const std::vector<Case> cases = {
      {"", "", "empty expression"},
      {"   ", "", "empty expression"},
      {"*-", "*-", "empty prerelease in wildcard"},
      {"^1.2", "^1.2", caret},
      {"^1.0.0 <2.0.0", "^1.0.0 <2.0.0", caret},
      {"~1.0.0 <2.0.0", "~1.0.0 <2.0.0", tilde},
      {"~x.1.0", "~x.1.0", tilde},
      {">= 1.0.0", ">=", "invalid comparison syntax"},
      {">=1.0.0 1.5.0", "1.5.0", "invalid comparison syntax"},
      {">=1.0.0 <2.0", "<2.0", "invalid comparison syntax"},
      {">1.0", ">1.0", "invalid comparison syntax"},
      {"==1.0.0", "==1.0.0", "unknown operator \"==\""},
      {"=>1.0.0", "=>1.0.0", "unknown operator \"=>\""},
      {"<>1.0.0", "<>1.0.0", "unknown operator \"<>\""},
      {">=1.0.0 >>2.0.0", ">>2.0.0", "unknown operator \">>\""},
      {"1.2.3.4", "1.2.3.4", unrecognized},
      {"latest", "latest", unrecognized},
      {"v", "v", unrecognized},
      {"*beta", "*beta", unrecognized},
      {"1.2.3+build", "1.2.3+build", unrecognized},
      // Numbers beyond 64 bits, and bounds that would need the next integer.
      {"^9223372036854775807.0.0", "^9223372036854775807.0.0", caret},
      {"^99999999999999999999.0.0", "^99999999999999999999.0.0", caret},
      {"^0.9223372036854775807.0", "^0.9223372036854775807.0", caret},
      {"^0.0.9223372036854775807", "^0.0.9223372036854775807", caret},
      {"~1.9223372036854775807.0", "~1.9223372036854775807.0", tilde},
      {"~1.2.99999999999999999999", "~1.2.99999999999999999999", tilde},
      {">=99999999999999999999.0.0", ">=99999999999999999999.0.0",
       "invalid version component \"99999999999999999999\""},
      {"<=1.2.9223372036854775807", "<=1.2.9223372036854775807",
       "invalid version component \"9223372036854775807\""},
      {">0.0.9223372036854775807-rc", ">0.0.9223372036854775807-rc",
       "invalid version component \"9223372036854775807\""},
      {"=1.2.9223372036854775807", "=1.2.9223372036854775807",
       "invalid version component \"9223372036854775807\""},
      {"1.2.9223372036854775807", "1.2.9223372036854775807", unrecognized},
      {"99999999999999999999.1.1", "99999999999999999999.1.1", unrecognized},
      {"9223372036854775807", "9223372036854775807", unrecognized},
      {"1.9223372036854775807", "1.9223372036854775807", unrecognized},
  };
  for (const auto& c : cases) {
    auto r = ParseVersionSpec(c.expression);
    ASSERT_FALSE(r.has_value()) << c.expression;
    // Looks for the concrete type behind the general error, since expression and message are
    // fields of ParseError.
    const auto* pe = errors::As<ParseError>(r.error());
    ASSERT_NE(pe, nullptr) << c.expression;
    EXPECT_EQ(pe->expression, c.failing_part) << c.expression;
    EXPECT_EQ(pe->message, c.message) << c.expression;
    EXPECT_EQ(r.error()->Message(),
              "invalid version expression \"" + c.failing_part + "\": " + c.message);
    EXPECT_FALSE(IsExactVersion(c.expression));
    EXPECT_EQ(TrackForVersion(c.expression), "");
    // The version 1.0.0 is readable, so the false comes from the expression.
    EXPECT_FALSE(VersionSatisfiesSpec("1.0.0", c.expression));
  }
}

TEST(VersionRangeTest, UnreadableVersionsFailContainsAndDoNotSatisfy) {
  struct Case {
    std::string version;
    std::string message;
  };
  // Versions are read more strictly than expressions: a leading v is refused here. The number of
  // parts is checked before their content, so 1.2 gets the format message, while 1..3 has three
  // parts and fails on the empty one. A + does not end the core, so it stays in the third
  // component.
  const std::vector<Case> cases = {
      {"v1.2.3", "invalid version component \"v1\""},
      {"1.2", "expected X.Y.Z format, got \"1.2\""},
      {"1.2.3.4", "expected X.Y.Z format, got \"1.2.3.4\""},
      {"", "expected X.Y.Z format, got \"\""},
      {"1..3", "invalid version component \"\""},
      {"1.2.3+build", "invalid version component \"3+build\""},
      {"+1.2.3", "invalid version component \"+1\""},
      {"1.2.99999999999999999999", "invalid version component \"99999999999999999999\""},
  };
  // This range has neither bounds nor a track, so a failure below can come only from reading the
  // version.
  auto r = ParseVersionSpec("*");
  ASSERT_TRUE(r.has_value());
  for (const auto& c : cases) {
    auto in = r->ContainsVersion(c.version);
    ASSERT_FALSE(in.has_value()) << c.version;
    EXPECT_EQ(in.error()->Message(), c.message);
    EXPECT_FALSE(VersionSatisfiesSpec(c.version, "*")) << c.version;
  }
}

TEST(VersionRangeTest, ExactnessAndTracks) {
  struct Case {
    std::string expression;
    bool exact;
    std::string track;
  };
  // Exactness follows from the bounds and not from the form. ^0.0.4 runs from 0.0.4 to below 0.0.5
  // and is exact; <=0.0.0 is exact because a missing lower bound is 0.0.0 and the upper one is
  // 0.0.1. The last row has the largest patch that still has a successor.
  const std::vector<Case> cases = {
      {"1.2.3", true, "stable"},
      {"=1.2.3", true, "stable"},
      {"1.2.3-rc.1", true, "rc"},
      {"2.0.0-beta.3", true, "beta"},
      {"^0.0.4", true, "stable"},
      {">=1.2.3 <=1.2.3", true, "stable"},
      {"<=0.0.0", true, "stable"},
      {"2.0.0", true, "stable"},
      {"^2.0.0", false, ""},
      {"~1.2.3", false, ""},
      {"1.2", false, ""},
      {"*", false, ""},
      {"*-beta", false, ""},
      {">=1.0.0", false, ""},
      {"0.0.9223372036854775806", true, "stable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsExactVersion(c.expression), c.exact) << c.expression;
    // Empty for a range that is not exact, even when it has a track, as *-beta does.
    EXPECT_EQ(TrackForVersion(c.expression), c.track) << c.expression;
  }
}

// Random texts over the grammar's characters: every one either parses or
// gives a ParseError, and matching never fails on a readable version.
TEST(VersionRangeTest, RandomTextsNeverCrash) {
  // Characters listed twice, such as the dot, the dash and 9, come up more often.
  const std::string alphabet = "0123456789..^~*-xv<>= \t9-beta";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Lengths run from 0 to 23, so empty text is among the inputs.
    for (int n = rng() % 24; n > 0; --n) text += alphabet[rng() % alphabet.size()];
    // About one text in four ends in the largest 64-bit value. After a digit other than a leading
    // zero it becomes a number too large to read; standing alone as a component it fits but has no
    // successor. Both paths have to end in a ParseError or a valid range.
    if (rng() % 4 == 0) text += "9223372036854775807";
    auto r = ParseVersionSpec(text);
    if (!r) {
      ASSERT_NE(errors::As<ParseError>(r.error()), nullptr) << text;
      continue;
    }
    // 1.2.3 is readable, so whatever bounds came out of the text, the answer has to be yes or no
    // and not an error.
    EXPECT_TRUE(r->ContainsVersion("1.2.3").has_value()) << text;
    // Any answer will do: these inputs must only be handled without a crash.
    (void)r->ContainsVersion(text);
    (void)TrackForVersion(text);
  }
}

}  // namespace
}  // namespace orvo::versioning
