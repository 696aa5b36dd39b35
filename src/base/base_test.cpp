#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "base/time.h"

namespace orvo::base {
namespace {

TEST(EncodeJson, EscapesHtmlAndLineSeparatorsAndKeepsKeyOrder) {
  OJson v;
  v["zeta"] = "<a & b>";
  v["alpha"] = "line\xE2\x80\xA8sep";
  v["bad"] = std::string("x\xFFy");
  auto out = EncodeJson(v, JsonStyle::kCompact);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            R"({"zeta":"\u003ca \u0026 b\u003e","alpha":"line\u2028sep","bad":"x)"
            "\xEF\xBF\xBD"
            R"(y"})");
}

TEST(EncodeJson, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {{100.0, "100"}, {0.5, "0.5"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {12.25, "12.25"}};
  for (const auto& c : cases) {
    auto out = EncodeJson(OJson(c.in), JsonStyle::kCompact);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want) << c.in;
  }
  EXPECT_FALSE(EncodeJson(OJson(std::nan("")), JsonStyle::kCompact));
  EXPECT_FALSE(EncodeJson(OJson(INFINITY), JsonStyle::kResult));
}

TEST(EncodeJson, ResultAndStateStyles) {
  OJson v;
  v["a"] = 1;
  v["b"] = OJson::array({"x"});
  v["c"] = OJson::object();
  EXPECT_EQ(*EncodeJson(v, JsonStyle::kResult), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}\n");
  EXPECT_EQ(*EncodeJson(v, JsonStyle::kState), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

TEST(JsonReader, MatchesCaseInsensitivelyKeepsDefaultsOnNullFailsOnWrongType) {
  auto doc = ParseJson(R"({"DefaultChannel":"beta","exact":"e","EXACT":"x","n":null,"count":"3"})");
  ASSERT_TRUE(doc);
  JsonReader r(*doc);
  std::string channel, exact, n = "keep";
  r.Read("defaultChannel", channel);
  r.Read("exact", exact);
  r.Read("n", n);
  EXPECT_EQ(channel, "beta");
  EXPECT_EQ(exact, "e");
  EXPECT_EQ(n, "keep");
  EXPECT_FALSE(r.Error());
  int count = 0;
  r.Read("count", count);
  EXPECT_TRUE(r.Error());
}

TEST(Time, RoundTripsRfc3339AndKeepsOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30Z"},
      {"2024-03-01T10:20:30.123456789+02:00", "2024-03-01T10:20:30.123456789+02:00"},
      {"2024-03-01T10:20:30.500000000-05:30", "2024-03-01T10:20:30.5-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->Format(), c.out);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::Parse("2024-03-01T10:20:30+02:00")->Unix(), Time::Parse("2024-03-01T08:20:30Z")->Unix());
  for (const char* bad : {"", "2024-03-01", "2024-13-01T00:00:00Z", "2024-03-01T10:20:30", "2024-03-01T10:20:30Zx"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST(StrFmt, QuoteListPad) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(ListV({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(ListV({}), "[]");
  EXPECT_EQ(PadRight("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

TEST(Paths, JoinCleanAndContainment) {
  EXPECT_EQ(JoinPath("/base", "a/../b"), "/base/b");
  EXPECT_EQ(JoinPath("/base", "/etc"), "/base/etc");
  EXPECT_EQ(CleanPath("a//b/./c/.."), "a/b");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_TRUE(IsWithin("/base", "/base/x"));
  EXPECT_TRUE(IsWithin("/base", "/base"));
  EXPECT_FALSE(IsWithin("/base", "/basement"));
  EXPECT_FALSE(IsWithin("/base", "/base/../etc"));
  EXPECT_TRUE(SafeJoin("/base", "bin/tool"));
  EXPECT_FALSE(SafeJoin("/base", "../etc/passwd"));
  EXPECT_FALSE(SafeJoin("/base", "/bin/sh"));
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_TRUE(CheckPathElement("version", bad)) << bad;
  EXPECT_FALSE(CheckPathElement("version", "1.2.3"));
}

}  // namespace
}  // namespace orvo::base
