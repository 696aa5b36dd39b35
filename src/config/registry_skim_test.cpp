/*
 * Checks that the quick pass over components.json gives the answers the full reader gives, and
 * that it gives none for text outside its strict form. Most documents are built by pasting one
 * version record into a fixed registry, then read through SkimComponents. Positive answers go on
 * to ExpectSameAsFullReader, which parses the same text with the JSON parser and ComponentsConfig.
 * The component index is held against the one-version pass, so its agreement with the full reader
 * follows from that pass.
 */
#include "config/registry_skim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "config/components.h"

namespace orvo::config {
namespace {

using ::testing::ElementsAre;
using Found = SkimResult::Found;

// Names the slot that Registry fills: its argument becomes the value of version 1.2.3 in channel
// main of orvo-sdk. A change to one of these keys must be made in both places.
const SkimQuery kQuery{"orvo-sdk", "main", "1.2.3"};

// The record is pasted in as raw text, not as a checked value, so a test can close its object and
// go on with further keys. Passing {"path": "/p"}, "1.2.3": {"path": "/q"} gives a channel that
// holds 1.2.3 twice. Of the closing braces, four end versions, main, channels and orvo-sdk, and
// the last two end the component map and the document.
std::string Registry(std::string_view record) {
  return std::string(
             R"({"installedComponents": {"orvo-sdk": {"channels": {"main": {"versions": {)") +
         std::string(R"("1.0.0": {"version": "1.0.0", "path": "/p/1.0.0", "installTime": )") +
         R"("2024-01-01T00:00:00Z", "lastUsed": "0001-01-01T00:00:00Z"}, "1.2.3": )" +
         std::string(record) + "}}}}, \"other\": null}}";
}

// Whenever the quick read answers, the full reader must read the same.
void ExpectSameAsFullReader(const std::string& text, const SkimResult& skim,
                            const SkimQuery& query = kQuery) {
  // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on to
  // its next case.
  auto json = base::ParseJson(text);
  ASSERT_TRUE(json.has_value()) << text;
  auto full = ComponentsConfig::FromJson(*json);
  ASSERT_TRUE(full.has_value()) << text;
  std::vector<std::string> names;
  for (const auto& [name, record] : full->installed_components) names.push_back(name);
  EXPECT_EQ(skim.names, names) << text;
  // The three not-found values of SkimFound all have to match a null pointer here. Which level was
  // missing is checked by the tests themselves, through their expected values.
  const InstalledVersion* rec = full->Find(query.dir_name, query.channel, query.version);
  EXPECT_EQ(skim.found == Found::kVersion, rec != nullptr) << text;
  if (rec) {
    EXPECT_EQ(skim.path, rec->path) << text;
  }
}

TEST(RegistrySkimTest, AnswersForCanonicalRegistries) {
  struct Case {
    std::string what;
    std::string text;
    Found found;
    std::string path;
  };
  // Carries a fraction of a second, a zone offset and an unknown field with nested values, all of
  // which the pass has to accept without giving up its answer.
  const std::string plain =
      R"({"version": "1.2.3", "path": "/p/1.2.3", "installTime": "2024-02-03T04:05:06.5+01:00",
          "lastUsed": "2025-01-01T00:00:00Z", "dependencies": [{"name": "a", "version_spec": "^1"}],
          "depsSource": "server", "extra": {"ignored": [true, false, null, "x"]}})";
  for (const Case& c : {
           Case{"a plain record", Registry(plain), Found::kVersion, "/p/1.2.3"},
           Case{"escapes in the path", Registry(R"({"path": "/p/\u003c\u00e9\ud83d\ude00\/x"})"),
                Found::kVersion, "/p/<\xc3\xa9\xf0\x9f\x98\x80/x"},
           // Paths longer than the sixteen bytes scanned at a time, with the
           // first byte that is not plain ASCII at either side of a block.
           Case{"a long path",
                Registry(R"({"path": "/home/developer/orvo/sdk/orvo-sdk/main/1.2.3"})"),
                Found::kVersion, "/home/developer/orvo/sdk/orvo-sdk/main/1.2.3"},
           Case{"a long path with an escape", Registry(R"({"path": "/home/developer/orv\/sdk/x"})"),
                Found::kVersion, "/home/developer/orv/sdk/x"},
           Case{"a long path with UTF-8", Registry("{\"path\": \"/home/developer/\xc3\xa9/sdk\"}"),
                Found::kVersion, "/home/developer/\xc3\xa9/sdk"},
           Case{"a null path", Registry(R"({"path": null})"), Found::kVersion, ""},
           Case{"a null record", Registry("null"), Found::kNoVersion, ""},
           Case{"no such version", R"({"installedComponents": {"orvo-sdk": {"channels":
                {"main": {"versions": {}}}}}})",
                Found::kNoVersion, ""},
           Case{"no such channel", R"({"installedComponents": {"orvo-sdk": {"channels": {}}}})",
                Found::kNoChannel, ""},
           Case{"a null component", R"({"installedComponents": {"orvo-sdk": null, "b": {}}})",
                Found::kNoComponent, ""},
           Case{"an empty registry", "{}", Found::kNoComponent, ""},
           Case{"no components", R"( {"installedComponents": null} )", Found::kNoComponent, ""},
       }) {
    SCOPED_TRACE(c.what);
    auto skim = SkimComponents(c.text, &kQuery);
    ASSERT_TRUE(skim.has_value()) << c.text;
    EXPECT_EQ(skim->found, c.found);
    EXPECT_EQ(skim->path, c.path);
    ExpectSameAsFullReader(c.text, *skim);
  }
  // Without a query the result keeps its initial kNoComponent although orvo-sdk is recorded, so
  // found means nothing in that case. The null entry "other" is still listed.
  auto names = SkimComponents(Registry(plain), nullptr);
  ASSERT_TRUE(names.has_value());
  EXPECT_THAT(names->names, ElementsAre("orvo-sdk", "other"));
  EXPECT_EQ(names->found, Found::kNoComponent);
}

TEST(RegistrySkimTest, AComponentIndexAnswersEveryLookupAsAPassDoes) {
  // The pass for one version is checked against the full reader above; the
  // index of a component must give the same answer for every version asked.
  const std::string rec = R"({"version": "v", "path": "/p/)";
  // Builds one member such as "1.0.0": {"version": "v", "path": "/p/1.0.0"}. The inner version is
  // "v" throughout, so a look-up has to go by the key, and the path shows which record was picked.
  auto version = [&](const std::string& v, const std::string& extra = "") {
    return "\"" + v + "\": " + rec + v + "\"" + extra + "}";
  };
  const std::vector<std::string> texts = {
      Registry(R"({"path": "/p/1.2.3"})"),
      Registry("null"),
      R"({"installedComponents": {"a": null, "orvo-sdk": {"channels": {"main": {"versions": {)" +
          version("1.0.0") + ", " + version("1.2.3", R"(, "lastUsed": "2025-01-01T00:00:00Z")") +
          ", \"2.0.0\": null}}, \"beta\": null, \"dev\": {\"versions\": null}, \"x\": {}}}, "
          "\"z\": {\"channels\": null}, \"y\": {}}, \"other\": [true]}",
      // The same version key twice in one channel: only its look-up is left
      // to the full reader, the other versions are answered.
      Registry(R"({"path": "/p"}, "1.2.3": {"path": "/q"}, "9.9.9": {"path": "/r"})"),
  };
  // Five names at each level give 125 queries for each text, covering null, empty and absent
  // entries at the component, channel and version level.
  std::vector<SkimQuery> queries;
  for (const char* dir : {"orvo-sdk", "a", "z", "y", "nope"}) {
    for (const char* channel : {"main", "beta", "dev", "x", "nope"}) {
      for (const char* v : {"1.0.0", "1.2.3", "2.0.0", "9.9.9", "nope"}) {
        queries.push_back({dir, channel, v});
      }
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto pass = SkimComponents(text, nullptr);
    ASSERT_TRUE(pass.has_value());
    ASSERT_EQ(pass->spans.size(), pass->names.size());
    for (const SkimQuery& q : queries) {
      SCOPED_TRACE(q.dir_name + " " + q.channel + " " + q.version);
      auto one = SkimComponents(text, &q);
      auto at = std::find(pass->names.begin(), pass->names.end(), q.dir_name);
      // A component that is absent or null has no value to index, since IndexComponent takes a
      // value that is not null. The pass must then answer kNoComponent, even in the text that
      // repeats a version key under orvo-sdk.
      if (at == pass->names.end() || pass->spans[at - pass->names.begin()].null) {
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->found, Found::kNoComponent);
        continue;
      }
      const auto& span = pass->spans[at - pass->names.begin()];
      // The span's end is exclusive, so the length is end minus begin.
      auto index = IndexComponent(std::string_view(text).substr(span.begin, span.end - span.begin));
      ASSERT_TRUE(index.has_value());
      auto answer = index->Find(q.channel, q.version);
      // Both roads must also decline together. In the last text main 1.2.3 gets no answer from
      // either, while 1.0.0 and 9.9.9 are answered by both.
      ASSERT_EQ(answer.has_value(), one.has_value());
      if (!answer) continue;
      EXPECT_EQ(answer->found, one->found);
      EXPECT_EQ(answer->path, one->path);
      ExpectSameAsFullReader(text, *one, q);
    }
  }
}

TEST(RegistrySkimTest, LeavesEverythingElseToTheFullReader) {
  // Each text departs from the accepted form in one respect, so a failure points at one rule. A
  // component name that occurs twice refuses the whole document even though the query asks for
  // another component.
  for (const std::string& text : std::vector<std::string>{
           Registry(R"({"Path": "/p"})"),                // another spelling of a field
           Registry(R"({"path": 7})"),                   // a number
           Registry(R"({"path": true})"),                // a wrong type
           Registry(R"({"installTime": "yesterday"})"),  // not a time
           Registry(R"({"lastUsed": "2025-13-01T00:00:00Z"})"),
           Registry(R"({"path": "/a", "path": "/b"})"),     // a repeated field
           Registry(R"({"dependencies": {"name": "a"}})"),  // not a list
           Registry(R"({"p\u0061th": "/p"})"),              // an escaped key
           Registry(R"({"path": "/p\ud800"})"),             // a lone surrogate
           Registry("{\"path\": \"/p\xc0\xaf\"}"),          // an overlong UTF-8 form
           Registry("{\"path\": \"/p\x01\"}"),              // a control character
           // the same in the middle and at the end of long paths
           Registry("{\"path\": \"/a/long/path/of/the/sdk/\x01/main/1.2.3\"}"),
           Registry("{\"path\": \"/a/long/path/of/the/sdk/main/1.2.3/bin\x1f\"}"),
           Registry("{\"path\": \"/a/long/path/of/the/sdk/\xc0\xaf/main\"}"),
           Registry(R"({"path": "/p"}, "1.2.3": {"path": "/q"})"),  // the version twice
           Registry(R"({"path": "/p"})") + " x",                    // trailing text
           "\xef\xbb\xbf" + Registry("{}"),                         // a byte-order mark
           R"({"InstalledComponents": {}})",
           R"({"installedComponents": {"a": {}, "a": {}}})",
           R"({"installedComponents": []})",
           R"([])",
           "",
       }) {
    EXPECT_FALSE(SkimComponents(text, &kQuery).has_value()) << text;
  }
}

}  // namespace
}  // namespace orvo::config
