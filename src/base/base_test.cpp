#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "base/json_box.h"
#include "base/json_record.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "base/time.h"

namespace orvo::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EncodeJson, EscapesHtmlAndLineSeparatorsAndKeepsKeyOrder) {
  OJson v;
  v["zeta"] = "<a & b>";
  v["alpha"] = "line\xE2\x80\xA8sep";
  v["bad"] = std::string("x\xFFy");
  auto out = EncodeJson(v, JsonStyle::kCompact);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"zeta":"\u003ca \u0026 b\u003e","alpha":"line\u2028sep","bad":"x)"
                  "\xEF\xBF\xBD"
                  R"(y"})");
}

TEST(EncodeJson, EveryEscapeAndRunsOfPlainText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text, long enough to be one run: 0123456789",
       R"("plain text, long enough to be one run: 0123456789")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"n\nr\rt\t", R"("n\nr\rt\t")"},
      {std::string("nul\0\x01\x1f\x7f", 7), R"("nul\u0000\u0001\u001f)"
                                            "\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x80\xA9 \xF0\x9F\x98\x80",
       "\"\xC3\xA9t\xC3\xA9 \\u2029 \xF0\x9F\x98\x80\""},
      {"cut \xE2\x80", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto out = EncodeJson(OJson(c.in), JsonStyle::kCompact);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.want) << c.in;
  }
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
  EXPECT_EQ(*EncodeJson(v, JsonStyle::kResult),
            "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}\n");
  EXPECT_EQ(*EncodeJson(v, JsonStyle::kState),
            "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {}\n}");
}

TEST(EncodeJson, AnyDepthWithoutRecursion) {
  constexpr int kDepth = 200000;
  OJson v = OJson::array();
  for (int i = 1; i < kDepth; ++i) {
    OJson outer = OJson::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  auto out = EncodeJson(v, JsonStyle::kCompact);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::string(kDepth - 1, '[') + "[]" + std::string(kDepth - 1, ']'));
}

TEST(EncodeJson, PiecesMakeUpTheWholeTextAndFailuresSendNothing) {
  OJson big = OJson::array();
  for (int i = 0; i < 3000; ++i) big.push_back({{"k", std::string(1000, 'x')}});
  OJson small = {{"a", 1}};
  OJson broken = big;
  broken.push_back(std::nan(""));
  struct Case {
    const char* what;
    const OJson* value;
    bool ok;
    size_t want_pieces;  // 0: more than one
  } cases[] = {
      {"small", &small, true, 1},
      {"big", &big, true, 0},
      {"unencodable at the end", &broken, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    Err e = EncodeJson(*c.value, JsonStyle::kResult, [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    });
    EXPECT_EQ(e == nullptr, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(pieces.empty()) << c.what;
      continue;
    }
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, *EncodeJson(*c.value, JsonStyle::kResult)) << c.what;
    if (c.want_pieces) {
      EXPECT_EQ(pieces.size(), c.want_pieces) << c.what;
    } else {
      EXPECT_GT(pieces.size(), 1u) << c.what;
    }
  }
  // A sink that wants no more ends the encoding.
  int calls = 0;
  EXPECT_EQ(EncodeJson(big, JsonStyle::kResult, [&](std::string_view) { return ++calls, false; }),
            nullptr);
  EXPECT_EQ(calls, 1);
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

TEST(JsonReader, NumbersOutsideTheTargetRangeAreAWrongType) {
  struct Case {
    const char* value;
    bool int64_ok;
    bool int_ok;
  } cases[] = {
      {"5", true, true},
      {"5.0", true, true},
      {"-9223372036854775808", true, false},
      {"9223372036854775807", true, false},
      {"9223372036854775808", false, false},
      {"18446744073709551615", false, false},
      {"1e18", true, false},
      {"1e19", false, false},
      {"1e30", false, false},
      {"1e300", false, false},
      {"-1e300", false, false},
      {"2147483648", true, false},
      {"-2147483648", true, true},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(std::string(R"({"n":)") + c.value + "}");
    ASSERT_TRUE(doc) << c.value;
    JsonReader r64(*doc);
    int64_t n64 = 0;
    r64.Read("n", n64);
    EXPECT_EQ(r64.Error() == nullptr, c.int64_ok) << c.value;
    JsonReader r32(*doc);
    int n32 = 0;
    r32.Read("n", n32);
    EXPECT_EQ(r32.Error() == nullptr, c.int_ok) << c.value;
    if (r32.Error()) {
      EXPECT_EQ(n32, 0) << c.value;  // never a narrowed value
    }
  }
}

// A record with a member of every kind the declared fields know.
struct SampleInner {
  std::string id;
  OJson ToJson() const;
  static Result<SampleInner> FromJson(const Json& j);
};
struct SampleHead {
  std::string status;
  std::optional<int64_t> code;
};
struct SampleRecord : SampleHead {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  double ratio = 0;
  Time when;
  std::vector<std::string> tags;
  std::vector<SampleInner> items;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::optional<SampleInner>> slots;
  std::optional<SampleInner> extra;
  Json blob;
  SampleInner inner;
};

constexpr auto kSampleInnerJson = JsonRecord<SampleInner>("Inner").Field("id", &SampleInner::id);
OJson SampleInner::ToJson() const { return kSampleInnerJson.Write(*this); }
Result<SampleInner> SampleInner::FromJson(const Json& j) { return kSampleInnerJson.Read(j); }

bool NotNegative(const int64_t& n) { return n >= 0; }

constexpr auto kSampleHeadJson = JsonRecord<SampleHead>("Head")
                                     .Field("status", &SampleHead::status)
                                     .OmitEmpty("code", &SampleHead::code);
constexpr auto kSampleRecordJson = JsonRecord<SampleRecord>("Sample", kSampleHeadJson)
                                       .OmitEmpty("text", &SampleRecord::text)
                                       .OmitEmpty("flag", &SampleRecord::flag)
                                       .OmitEmpty("count", &SampleRecord::count)
                                       .Valid(NotNegative, "count")
                                       .Field("ratio", &SampleRecord::ratio)
                                       .Field("when", &SampleRecord::when)
                                       .OmitEmpty("tags", &SampleRecord::tags)
                                       .NullWhenEmpty("items", &SampleRecord::items)
                                       .Named("item list")
                                       .OmitEmpty("labels", &SampleRecord::labels)
                                       .Field("slots", &SampleRecord::slots)
                                       .Named("slot table")
                                       .OmitEmpty("extra", &SampleRecord::extra)
                                       .OmitEmpty("blob", &SampleRecord::blob)
                                       .Field("inner", &SampleRecord::inner);

std::string SampleText(const SampleRecord& r) {
  return EncodeJson(kSampleRecordJson.Write(r), JsonStyle::kCompact).value();
}

TEST(JsonRecord, WritesTheEmbeddedFieldsFirstThenTheListInOrder) {
  struct Case {
    const char* name;
    std::function<void(SampleRecord&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty: times and nested records are written, an empty list as null", [](SampleRecord&) {},
       R"({"status":"","ratio":0,"when":"0001-01-01T00:00:00Z","items":null,"slots":{},)"
       R"("inner":{"id":""}})"},
      {"everything set; a set optional is written even when zero, tables in key order",
       [](SampleRecord& r) {
         r.status = "ok";
         r.code = 0;
         r.text = "t";
         r.flag = true;
         r.count = 2;
         r.ratio = 0.5;
         r.when = Time::Parse("2024-05-01T10:00:00.5+02:00").value();
         r.tags = {"b", "a"};
         r.items = {{"i"}};
         r.labels = {{"z", "1"}, {"a", ""}};
         r.slots = {{"t", SampleInner{"x"}}, {"s", std::nullopt}};
         r.extra = SampleInner{};
         r.blob = Json::parse(R"({"z":1,"a":[true]})");
         r.inner.id = "n";
       },
       R"({"status":"ok","code":0,"text":"t","flag":true,"count":2,"ratio":0.5,)"
       R"("when":"2024-05-01T10:00:00.5+02:00","tags":["b","a"],"items":[{"id":"i"}],)"
       R"("labels":{"a":"","z":"1"},"slots":{"s":null,"t":{"id":"x"}},"extra":{"id":""},)"
       R"("blob":{"a":[true],"z":1},"inner":{"id":"n"}})"},
      {"a free-form value that is not an object with keys is left out",
       [](SampleRecord& r) { r.blob = Json::array({1}); },
       R"({"status":"","ratio":0,"when":"0001-01-01T00:00:00Z","items":null,"slots":{},)"
       R"("inner":{"id":""}})"},
  };
  for (const auto& c : cases) {
    SampleRecord r;
    c.set(r);
    EXPECT_EQ(SampleText(r), c.want) << c.name;
  }
}

TEST(JsonRecord, ReadsLenientlyAndAWrongTypeFailsTheWholeDocument) {
  const std::string empty = SampleText(SampleRecord{});
  struct Case {
    const char* doc;
    std::string want;  // the record written back, or "error: " and the message
  };
  const std::vector<Case> cases = {
      {R"({"STATUS":"s","Code":0,"text":"exact","TEXT":"folded","unknown":[1]})",
       R"({"status":"s","code":0,"text":"exact","ratio":0,"when":"0001-01-01T00:00:00Z",)"
       R"("items":null,"slots":{},"inner":{"id":""}})"},
      {R"({"code":null,"text":null,"items":null,"extra":null,"inner":null,"blob":null})", empty},
      {R"({"tags":[null,"t"],"labels":{"a":null},"slots":{"s":null,"t":{"id":"x"}},)"
       R"("extra":{},"items":[{"ID":"i"}],"blob":{"k":[1]}})",
       R"({"status":"","ratio":0,"when":"0001-01-01T00:00:00Z","tags":["","t"],)"
       R"("items":[{"id":"i"}],"labels":{"a":""},"slots":{"s":null,"t":{"id":"x"}},)"
       R"("extra":{"id":""},"blob":{"k":[1]},"inner":{"id":""}})"},
      {"null", "error: json: cannot read null as Sample"},
      {"[]", "error: json: cannot read array as Sample"},
      {R"({"text":5})", "error: json: cannot read number as field Sample.text of type text"},
      {R"({"code":"1"})", "error: json: cannot read string as field Sample.code of type integer"},
      {R"({"count":-1})", "error: json: cannot read number as field Sample.count of type count"},
      {R"({"when":7})", "error: json: cannot read when as a time: not a string"},
      {R"({"items":{}})", "error: json: cannot read object as item list"},
      {R"({"items":[null]})", "error: json: cannot read null as Inner"},
      {R"({"slots":[]})", "error: json: cannot read array as slot table"},
      {R"({"slots":{"s":{"id":1}}})",
       "error: json: cannot read number as field Inner.id of type text"},
      {R"({"extra":"x"})", "error: json: cannot read string as Inner"},
      {R"({"blob":[]})", "error: json: cannot read array as blob"},
      {R"({"tags":[1]})",
       "error: json: cannot read array as field Sample.tags of type list of text"},
  };
  for (const auto& c : cases) {
    auto r = kSampleRecordJson.Read(ParseJson(c.doc).value());
    EXPECT_EQ(r ? SampleText(*r) : "error: " + r.error()->Message(), c.want) << c.doc;
  }
}

TEST(JsonRecord, NullAsEmptyAndFieldErrorsWithoutPrefix) {
  constexpr auto loose = kSampleInnerJson.NullReadsEmpty();
  EXPECT_EQ(loose.Read(Json(nullptr)).value().id, "");
  EXPECT_EQ(loose.Read(Json::array()).error()->Message(), "json: cannot read array as Inner");
  EXPECT_EQ(
      kSampleInnerJson.FieldContext("").Read(ParseJson(R"({"id":1})").value()).error()->Message(),
      "json: cannot read number as field id of type text");
}

// A number that fails an OrAbsent check reads as if the key were absent,
// keeping the member's own default; a value of another type still fails the
// document, and the fields beside it keep their own rules.
struct LimitsRecord {
  int64_t limit = 10;
  int64_t size = 0;
};
constexpr auto kLimitsRecordJson = JsonRecord<LimitsRecord>("Limits")
                                       .Field("limit", &LimitsRecord::limit)
                                       .OrAbsent(NotNegative)
                                       .Field("size", &LimitsRecord::size)
                                       .Valid(NotNegative, "count");

TEST(JsonRecord, ANumberThatFailsItsCheckCanCountAsAbsent) {
  struct Case {
    const char* doc;
    std::string want;  // limit and size, or "error: " and the message
  } cases[] = {
      {"{}", "10 0"},
      {R"({"limit":4,"size":2})", "4 2"},
      {R"({"limit":0})", "0 0"},
      {R"({"limit":-3,"size":2})", "10 2"},
      {R"({"LIMIT":-3})", "10 0"},
      {R"({"limit":"4"})", "error: json: cannot read string as field Limits.limit of type integer"},
      {R"({"limit":1.5})", "error: json: cannot read number as field Limits.limit of type integer"},
      {R"({"limit":-3,"size":-1})",
       "error: json: cannot read number as field Limits.size of type count"},
  };
  for (const auto& c : cases) {
    auto r = kLimitsRecordJson.Read(ParseJson(c.doc).value());
    EXPECT_EQ(r ? fmt::format("{} {}", r->limit, r->size) : "error: " + r.error()->Message(),
              c.want)
        << c.doc;
  }
}

// A free-form value behind a pointer reads and writes as the value itself; a
// field marked Seen tells a key given (an empty table too) from one missing.
struct BoxedRecord {
  JsonBox meta;
  std::map<std::string, std::string> table;
  bool had_table = false;
};
constexpr auto kBoxedRecordJson = JsonRecord<BoxedRecord>("Boxed")
                                      .OmitEmpty("meta", &BoxedRecord::meta)
                                      .OmitEmpty("table", &BoxedRecord::table)
                                      .Seen(&BoxedRecord::had_table);

TEST(JsonRecord, BoxedValuesAndKeysSeen) {
  struct Case {
    const char* doc;
    std::string want;  // the record written back and whether the table was seen
  };
  const std::vector<Case> cases = {
      {"{}", "{} unseen"},
      {R"({"table":null,"meta":null})", "{} unseen"},
      {R"({"TABLE":{},"meta":{}})", "{} seen"},
      {R"({"Meta":{"z":null,"a":[1]},"table":{"k":"v"}})",
       R"({"meta":{"a":[1],"z":null},"table":{"k":"v"}} seen)"},
      {R"({"meta":[1]})", "error: json: cannot read array as meta"},
      {R"({"table":[]})",
       "error: json: cannot read array as field Boxed.table of type table of text"},
  };
  for (const auto& c : cases) {
    auto r = kBoxedRecordJson.Read(ParseJson(c.doc).value());
    std::string got = r ? EncodeJson(kBoxedRecordJson.Write(*r), JsonStyle::kCompact).value() +
                              (r->had_table ? " seen" : " unseen")
                        : "error: " + r.error()->Message();
    EXPECT_EQ(got, c.want) << c.doc;
  }
}

// Nested records written under other keys than their own: the field list
// given with the field writes and reads them, in a list, an optional or alone.
struct ElsewhereRecord {
  std::vector<SampleInner> list;
  std::optional<SampleInner> maybe;
  SampleInner one;
};
constexpr auto kInnerAsKeyJson = JsonRecord<SampleInner>("Keyed").Field("key", &SampleInner::id);
constexpr auto kElsewhereRecordJson =
    JsonRecord<ElsewhereRecord>("Elsewhere")
        .NullWhenEmpty("list", &ElsewhereRecord::list, kInnerAsKeyJson)
        .Named("keyed list")
        .OmitEmpty("maybe", &ElsewhereRecord::maybe, kInnerAsKeyJson)
        .Field("one", &ElsewhereRecord::one, kInnerAsKeyJson);

TEST(JsonRecord, NestedRecordsUnderAnotherFieldList) {
  struct Case {
    const char* doc;
    std::string want;  // the record written back, or "error: " and the message
  };
  const std::vector<Case> cases = {
      {"{}", R"({"list":null,"one":{"key":""}})"},
      {R"({"list":[{"KEY":"a"},{"id":"ignored"}],"maybe":{"key":"m"},"one":{"key":"o"}})",
       R"({"list":[{"key":"a"},{"key":""}],"maybe":{"key":"m"},"one":{"key":"o"}})"},
      {R"({"list":null,"maybe":null,"one":null})", R"({"list":null,"one":{"key":""}})"},
      {R"({"list":{}})", "error: json: cannot read object as keyed list"},
      {R"({"list":[1]})", "error: json: cannot read number as Keyed"},
      {R"({"maybe":{"key":2}})", "error: json: cannot read number as field Keyed.key of type text"},
      {R"({"one":[]})", "error: json: cannot read array as Keyed"},
  };
  for (const auto& c : cases) {
    auto r = kElsewhereRecordJson.Read(ParseJson(c.doc).value());
    std::string got = r ? EncodeJson(kElsewhereRecordJson.Write(*r), JsonStyle::kCompact).value()
                        : "error: " + r.error()->Message();
    EXPECT_EQ(got, c.want) << c.doc;
  }
  // The record's own JSON is untouched.
  EXPECT_EQ(EncodeJson(SampleInner{"x"}.ToJson(), JsonStyle::kCompact).value(), R"({"id":"x"})");
}

// A record's text put together field by field is the encoder's text of its
// tree, byte for byte, and fails where the encoder fails.
TEST(JsonRecord, CompactTextIsTheTextOfTheTree) {
  std::vector<SampleRecord> samples(4);
  samples[1].status = "<ok> & \"done\"\n\x01\xE2\x80\xA8\xFF";
  samples[1].code = -3;
  samples[1].text = "t\\";
  samples[1].flag = true;
  samples[1].count = -9;
  samples[1].ratio = 1e-7;
  samples[1].when = Time::Parse("2024-05-01T10:00:00.5+02:00").value();
  samples[1].tags = {"b", "<a>"};
  samples[1].items = {{"i"}, {""}};
  samples[1].labels = {{"z", "1"}, {"a", ""}};
  samples[1].slots = {{"t", SampleInner{"x"}}, {"s", std::nullopt}};
  samples[1].extra = SampleInner{"e"};
  samples[1].blob = Json::parse(R"({"z":1.5,"a":[true,null]})");
  samples[1].inner.id = "n";
  samples[2].ratio = 1e21;
  samples[3].ratio = -12.25;
  for (const auto& r : samples) {
    std::string direct;
    ASSERT_FALSE(kSampleRecordJson.WriteCompact(r, direct));
    EXPECT_EQ(direct, SampleText(r));
  }
  ElsewhereRecord elsewhere;
  elsewhere.list = {{"a"}, {"b"}};
  elsewhere.maybe = SampleInner{"m"};
  elsewhere.one.id = "o&";
  for (const ElsewhereRecord& r : {ElsewhereRecord{}, elsewhere}) {
    std::string direct;
    ASSERT_FALSE(kElsewhereRecordJson.WriteCompact(r, direct));
    EXPECT_EQ(direct, EncodeJson(kElsewhereRecordJson.Write(r), JsonStyle::kCompact).value());
  }
  SampleRecord bad;
  bad.ratio = std::nan("");
  std::string direct;
  Err e = kSampleRecordJson.WriteCompact(bad, direct);
  auto tree = EncodeJson(kSampleRecordJson.Write(bad), JsonStyle::kCompact);
  ASSERT_TRUE(e);
  ASSERT_FALSE(tree);
  EXPECT_EQ(e->Message(), tree.error()->Message());
}

TEST(JsonBox, CopiesKeepTheirOwnValueAndAnEmptyBoxHoldsNull) {
  JsonBox a(Json{{"k", 1}});
  JsonBox b = a;
  a = Json::array({2});
  EXPECT_EQ(b.Get(), Json({{"k", 1}}));
  EXPECT_EQ(a.Get(), Json::array({2}));
  b = a;
  a = JsonBox();
  EXPECT_EQ(b.Get(), Json::array({2}));
  EXPECT_TRUE(a.Get().is_null());
  JsonBox c = std::move(b);
  EXPECT_EQ(c.Get(), Json::array({2}));
}

TEST(ParseJson, DeepNestingIsRefusedWithoutRecursion) {
  const size_t kMillion = 1000000;
  for (std::string open : {"[", "{\"a\":"}) {
    std::string text;
    for (size_t i = 0; i < kMillion; ++i) text += open;
    auto r = ParseJson(text);
    ASSERT_FALSE(r);
    auto* syntax = errors::As<JsonSyntaxError>(r.error());
    ASSERT_NE(syntax, nullptr);
    EXPECT_EQ(syntax->Offset(), static_cast<size_t>(kMaxJsonDepth) * open.size() + 1);
  }
  // The limit itself parses; brackets inside strings do not count.
  std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ParseJson(at_limit));
  EXPECT_FALSE(ParseJson("[" + at_limit + "]"));
  EXPECT_TRUE(ParseJson("[\"" + std::string(2000, '[') + "\\\"{\"]"));
}

TEST(ParseJson, SyntaxErrorsNameThePlaceNeverTheText) {
  struct Case {
    std::string text;
    size_t offset;
  } cases[] = {
      {R"({"token": "SECRET-TOKEN-1)", 25},       // unterminated: the length
      {"{\"token\": \"SECRET\tTOKEN\"}", 18},     // raw tab
      {R"({"token": "SECRET" SECRETWORD})", 20},  // text after it
      {R"({"token" "SECRET"})", 10},              // a string where ":" belongs
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(errors::Text(r.error()), Not(HasSubstr("SECRET"))) << errors::Text(r.error());
    auto* syntax = errors::As<JsonSyntaxError>(r.error());
    ASSERT_NE(syntax, nullptr);
    EXPECT_EQ(syntax->Offset(), c.offset) << c.text;
  }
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
  EXPECT_EQ(Time::Parse("2024-03-01T10:20:30+02:00")->Unix(),
            Time::Parse("2024-03-01T08:20:30Z")->Unix());
  for (const char* bad :
       {"", "2024-03-01", "2024-13-01T00:00:00Z", "2024-03-01T10:20:30", "2024-03-01T10:20:30Zx"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST(StrFmt, QuoteListPad) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote("\x1b[2J\xc2\x9b"
                  "5m \xc3\xa9"),
            R"("\x1b[2J\u009b5m )"
            "\xc3\xa9\"");
  EXPECT_EQ(ListV({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(ListV({}), "[]");
  EXPECT_EQ(PadRight("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
}

// Every byte class: printable UTF-8 passes; C0 controls, DEL, C1 controls
// and each byte of an invalid sequence are escaped; line feed and tab stay in
// multi-line text. What comes out is printable UTF-8, so a second escape and
// %q (which escapes the same bytes its own way) leave nothing raw either.
TEST(StrFmt, EscapeControlOneLineAndMultiline) {
  struct Case {
    std::string in, one_line, multi_line;
  } cases[] = {
      {"1.2.3", "1.2.3", "1.2.3"},
      // Printable characters of two, three and four bytes, U+00A0 and U+10FFFF
      // the edges next to the escaped ranges.
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xf4\x8f\xbf\xbf",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xf4\x8f\xbf\xbf",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xf4\x8f\xbf\xbf"},
      // C0 controls and DEL.
      {"\x1b]0;title\x07x", "\\x1b]0;title\\x07x", "\\x1b]0;title\\x07x"},
      {"a\nb\tc\r", "a\\x0ab\\x09c\\x0d", "a\nb\tc\\x0d"},
      {std::string("n\0ul\x01\x1f\x7f", 7), "n\\x00ul\\x01\\x1f\\x7f", "n\\x00ul\\x01\\x1f\\x7f"},
      // C1 controls in UTF-8, both ends of the range.
      {"csi\xc2\x9b"
       "2J \xc2\x80\xc2\x9f \xc3\xa9",
       "csi\\u009b2J \\u0080\\u009f \xc3\xa9", "csi\\u009b2J \\u0080\\u009f \xc3\xa9"},
      // A lone C1 byte (CSI on an 8-bit terminal), other lone continuation
      // bytes and bytes that start no sequence.
      {"a\x9b"
       "5m\x80\xbf\xfe\xff",
       "a\\x9b5m\\x80\\xbf\\xfe\\xff", "a\\x9b5m\\x80\\xbf\\xfe\\xff"},
      // Overlong forms of "/" and of NUL, a surrogate, a code point above
      // U+10FFFF: every byte escaped.
      {"\xc0\xaf\xe0\x80\xaf\xc0\x80", "\\xc0\\xaf\\xe0\\x80\\xaf\\xc0\\x80",
       "\\xc0\\xaf\\xe0\\x80\\xaf\\xc0\\x80"},
      {"\xed\xa0\x80\xf4\x90\x80\x80", "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80",
       "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
      // A sequence cut off by an ASCII byte or by the end of the text.
      {"\xc3"
       "A\xe2\x82",
       "\\xc3A\\xe2\\x82", "\\xc3A\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControl(c.in), c.one_line) << c.in;
    EXPECT_EQ(EscapeControlMultiline(c.in), c.multi_line) << c.in;
    EXPECT_EQ(EscapeControl(c.one_line), c.one_line) << c.in;
    EXPECT_EQ(EscapeControlMultiline(c.multi_line), c.multi_line) << c.in;
    EXPECT_TRUE(IsValidUtf8(c.one_line)) << c.in;
    const std::string quoted = Quote(c.in);
    EXPECT_TRUE(IsValidUtf8(quoted)) << quoted;
    for (unsigned char b : quoted) {
      EXPECT_TRUE(b >= 0x20 && b != 0x7f) << quoted;
    }
    EXPECT_EQ(quoted.find("\xc2\x9b"), std::string::npos) << quoted;
  }
  EXPECT_EQ(Quote("a\x9b\xc0\xaf\xc2\x9b"), R"("a\x9b\xc0\xaf\u009b")");
}

TEST(StrFmt, ShellQuoteAndShellWord) {
  struct Case {
    std::string in, quoted, word;
  } cases[] = {
      {"", "''", ""},
      {"/home/u/orvo/sdk-1.2_x+y:z@a%b,c=d", "'/home/u/orvo/sdk-1.2_x+y:z@a%b,c=d'",
       "/home/u/orvo/sdk-1.2_x+y:z@a%b,c=d"},
      {"/path with space", "'/path with space'", "'/path with space'"},
      {"it's", R"('it'\''s')", R"('it'\''s')"},
      {"''", R"(''\'''\''')", R"(''\'''\''')"},
      {R"($HOME`x`\"*?~!;&|<>()[]{}#)", R"('$HOME`x`\"*?~!;&|<>()[]{}#')",
       R"('$HOME`x`\"*?~!;&|<>()[]{}#')"},
      {"a\nb\tc", "'a\nb\tc'", "'a\nb\tc'"},
      {"\xc3\xa9", "'\xc3\xa9'", "'\xc3\xa9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuote(c.in), c.quoted) << c.in;
    EXPECT_EQ(ShellWord(c.in), c.word) << c.in;
  }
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
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_TRUE(CheckPathElement("version", bad)) << bad;
  EXPECT_FALSE(CheckPathElement("version", "1.2.3"));
}

TEST(Strfmt, LevenshteinDistance) {
  EXPECT_EQ(LevenshteinDistance("", ""), 0u);
  EXPECT_EQ(LevenshteinDistance("abc", ""), 3u);
  EXPECT_EQ(LevenshteinDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(LevenshteinDistance("noninteractive", "noninteractiv"), 1u);
  EXPECT_EQ(LevenshteinDistance("flaw", "lawn"), 2u);
}

}  // namespace
}  // namespace orvo::base
