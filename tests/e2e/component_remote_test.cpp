// The component group's remote views (view, compatible) through the built
// binary, against the fake repository server's version-2 routes, with real
// config.json and components.json files in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "component_e2e.h"

namespace orvo::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built binary's view, compatible and list-remote commands against a fake server and
// checks what is printed as well as what was asked. SetUp seeds releases and catalog entries for
// three components; a test then writes its config, and where needed a registry, canned replies or
// faults, before it starts the binary. The server keeps its requests, replies and faults across
// the runs of one test, so the request checks depend on the order of runs, and two tests clear the
// record before they count.
class ComponentRemoteTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    // The sizes are chosen for the view output: 1536 bytes print as 1.5 KB and 2048 as 2.0 KB, so
    // the size also shows which release was read.
    server_.AddRelease("ovd", "main", "1.2.0", {.bytes = std::string(1536, 'x')});
    // The highest stable release, and the only one here with dependencies. View's Requires lines
    // and its feature matrix rest on them.
    server_.AddRelease("ovd", "main", "1.3.0",
                       {.bytes = std::string(2048, 'x'),
                        .dependencies = {{"sdk", ">=1.0.0"}, {"tools", "^3.0.0"}}});
    // A pre-release numbered above 1.3.0: a stable query that let it through would no longer
    // report 1.3.0 as the latest.
    server_.AddRelease("ovd", "main", "1.4.0-beta.1", {.bytes = "b"});
    server_.AddRelease("sdk", "main", "1.1.0", {.bytes = "s"});
    server_.AddRelease("tools", "main", "3.1.0", {.bytes = "t"});
    // Releases alone do not put a component in the catalog. Without its entry here, compatible
    // would drop ovd from the server's answer, as it drops "stray" below.
    for (const char* p : {"ovd", "sdk", "tools"}) server_.AddCatalogComponent({.package = p});
  }

  // Registry records: channel -> versions of one component.
  void WriteRegistry(const std::string& name,
                     const std::map<std::string, std::vector<std::string>>& by_channel) {
    // Starts as an object so that an empty by_channel is written as {} and not as null.
    json channels = json::object();
    for (const auto& [channel, versions] : by_channel) {
      // Indexing a json value by a missing key creates it, so the channel and its "versions"
      // object come into being with the first version.
      for (const auto& v : versions) channels[channel]["versions"][v] = Rec(name, channel, v);
    }
    // The qualified name is needed: this two-argument method hides the base class's method of the
    // same name, which takes the whole component map.
    ComponentE2ETest::WriteRegistry({{name, {{"channels", channels}}}});
  }
};

// Views ovd four times: the latest version as text and as JSON, then 1.2.0 both ways. The matrix
// reply stays set throughout, so the differences come from the version asked for.
TEST_F(ComponentRemoteTest, ViewShowsLatestOrGivenVersionWithFeatureMatrix) {
  // "sdk" is not active, so the matrix is asked against "tools" alone. An
  // empty track means stable.
  WriteConfig({{"ovd", {{"track", ""}, {"versions", json::object()}}}, {"tools", Active("3.1.0")}});
  WriteRegistry("ovd", {{"main", {"1.3.0"}}, {"other", {"1.2.0"}}});
  server_.SetV2Reply("/features/matrix", 200,
                     R"({"features":[{"slug":"hot","name":"Hot reload","status":"STABLE"},)"
                     R"({"slug":"old","name":"Old bridge","status":"DEPRECATED",)"
                     R"("deprecation_message":"use \u001b[31mnew"}]})");

  RunResult latest = Orvo({"component", "view", "ovd"});
  ASSERT_EQ(latest.exit_code, 0) << latest.out << latest.err;
  const std::string path = (sdk_ / "ovd" / "main" / "1.3.0").string();
  // The text view shortens what the server sent: the release time to its date, and the status to
  // lower case with the deprecation message after it.
  EXPECT_EQ(latest.out,
            "ovd 1.3.0 (latest stable, installed)\n"
            "  Requires: sdk >=1.0.0\n"
            "  Requires: tools ^3.0.0\n"
            "  Size: 2.0 KB\n"
            "  Released: " +
                std::string("2023-11-14") +
                "\n"
                "  Path: " +
                path +
                "\n\n"
                "  Features:\n"
                "    ✓ Hot reload             (stable)\n"
                "    ⚠ Old bridge             (deprecated - use \\x1b[31mnew)\n\n");
  // Only the first package request is checked, the one that finds the latest version: one result
  // is enough, and the configured track reaches the server as the tag "stable".
  auto versions = server_.RequestsMatching("/packages/");
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.front().Query("tag"), "stable");
  EXPECT_EQ(versions.front().Query("limit"), "1");
  auto matrix = server_.RequestsMatching("/features/matrix");
  // Counted before the JSON run below, which shows features too and would add a request of its
  // own.
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].Query("source_package"), "ovd");
  EXPECT_EQ(matrix[0].Query("source_version"), "1.3.0");
  EXPECT_EQ(matrix[0].Query("dep_package"), "tools");
  EXPECT_EQ(matrix[0].Query("dep_version"), "3.1.0");

  // The same as a record, byte for byte: the dependencies under "name", the
  // features as the server sent them.
  RunResult doc = Orvo({"component", "view", "ovd", "--json"});
  ASSERT_EQ(doc.exit_code, 0) << doc.err;
  EXPECT_EQ(doc.out, R"({
  "status": "success",
  "name": "ovd",
  "version": "1.3.0",
  "installed": true,
  "path": ")" + path + R"(",
  "dependencies": [
    {
      "name": "sdk",
      "version_spec": "\u003e=1.0.0"
    },
    {
      "name": "tools",
      "version_spec": "^3.0.0"
    }
  ],
  "file_size_bytes": 2048,
  "released_at": "2023-11-14T22:13:21Z",
  "features": [
    {
      "slug": "hot",
      "name": "Hot reload",
      "status": "STABLE"
    },
    {
      "slug": "old",
      "name": "Old bridge",
      "status": "DEPRECATED",
      "deprecation_message": "use \u001b[31mnew"
    }
  ]
}
)");

  // A version recorded only in another channel is not installed here.
  RunResult given = Orvo({"component", "view", "ovd", "1.2.0", "--json"});
  ASSERT_EQ(given.exit_code, 0) << given.out;
  json j = json::parse(given.out);
  EXPECT_EQ(j["status"], "success");
  EXPECT_EQ(j["version"], "1.2.0");
  EXPECT_EQ(j["installed"], false);
  EXPECT_FALSE(j.contains("path"));
  // A release without dependencies gives an empty array, not null or a missing key.
  EXPECT_EQ(j["dependencies"], json::array());
  EXPECT_EQ(j["file_size_bytes"], 1536);
  // The canned matrix is still there but not used: 1.2.0 has no dependencies, so no active
  // component is left to ask the matrix against.
  EXPECT_TRUE(j["features"].is_null());
  EXPECT_THAT(j["released_at"].get<std::string>(), HasSubstr("2023-11-14T"));

  RunResult human = Orvo({"component", "view", "ovd", "1.2.0"});
  // Size directly follows the heading, which also proves that no Requires line is printed for a
  // version without dependencies.
  EXPECT_THAT(human.out, HasSubstr("ovd 1.2.0 (not installed)\n  Size: 1.5 KB\n"));
  EXPECT_THAT(human.out, Not(HasSubstr("Path:")));
}

// Runs each case as text and with --json. Both report on standard output with exit status 1, and
// the messages stop at the colon because the cause after it is not fixed here.
TEST_F(ComponentRemoteTest, ViewErrors) {
  WriteConfig(json::object());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"component", "view", "ovd", "9.9.9"}, "failed to get version details for ovd 9.9.9: "},
      {{"component", "view", "nothing"}, "failed to resolve latest version of nothing: "},
  };
  for (const auto& c : cases) {
    RunResult r = Orvo(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_THAT(r.out, HasSubstr("Error: " + c.message));
    // The case is const, so --json is added to a copy.
    auto args = c.args;
    args.push_back("--json");
    RunResult j = Orvo(args);
    EXPECT_EQ(j.exit_code, 1);
    json doc = json::parse(j.out);
    EXPECT_EQ(doc["status"], "error");
    // The document repeats the process's exit status.
    EXPECT_EQ(doc["errorCode"], 1);
    EXPECT_THAT(doc["errorMessage"].get<std::string>(), HasSubstr(c.message));
  }
  // ovd exists but has no release on the rc track. That gets a message naming the track, unlike
  // the unknown component above, which fails to resolve.
  WriteConfig({{"ovd", Active("", "rc")}});
  RunResult empty = Orvo({"component", "view", "ovd"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_THAT(empty.out, HasSubstr("Error: no versions found for ovd on track \"rc\""));
}

// The hypothetical versions are laid over the active ones: sdk=0.9.5 replaces the active 1.1.0,
// extra=2.0.0 is added, and tools stays at 3.1.0.
TEST_F(ComponentRemoteTest, CompatibleAsksOneBatchWithHypotheticalVersions) {
  WriteConfig({{"sdk", Active("1.1.0")}, {"tools", Active("3.1.0")}});
  WriteRegistry("ovd", {{"main", {"1.3.0"}}, {"other", {"1.2.0"}}});
  // "stray" is not in the catalog and is left out.
  server_.SetV2Reply("/compatibility/batch", 200, R"({"installable":[
      {"package":"stray","compatible_range":{"min":"1.0.0","max":"1.0.0"},
       "compatible_versions":["1.0.0"],"requires":[]},
      {"package":"ovd","compatible_range":{"min":"1.2.0","max":"1.3.0"},
       "compatible_versions":["1.3.0","1.2.0"],
       "requires":[{"package_name":"sdk","installed_version":"0.9.5","version_spec":">=0.9.0"},
                   {"package_name":"gpu"}]}]})");

  RunResult human = Orvo({"component", "compatible", "ovd", "--with", "sdk=0.9.5", "--with",
                          "extra=2.0.0", "--track", "all"});
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  // The heading names the --with pairs in name order, not as typed. The reply gives gpu neither a
  // version nor a spec, hence "(not installed)". Of the two versions only 1.3.0 is marked, since
  // 1.2.0 is recorded in another channel.
  EXPECT_EQ(human.out,
            "Checking compatibility as if extra 2.0.0, sdk 0.9.5 were active:\n\n"
            "Compatible versions:\n\n"
            "ovd\n"
            "  Requires: sdk >=0.9.0\n"
            "  Requires: gpu (not installed)\n"
            "  Compatible: 1.2.0 - 1.3.0\n"
            "  Compatible versions:\n"
            "       1.3.0                             installed\n"
            "       1.2.0               \n\n");
  auto batch = server_.RequestsMatching("/compatibility/batch");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].method, "POST");
  json body = json::parse(batch[0].body);
  // The track "all" means no filter, so the request carries no tag; the beta run below does send
  // one.
  EXPECT_FALSE(body.contains("tag"));
  // Collected in a map so that the order of the references in the body does not matter.
  std::map<std::string, std::string> sent;
  for (const auto& ref : body["installed"]) {
    sent[ref["package"]] = ref["version"];
    EXPECT_EQ(ref["repo"], server_.RepoOf("main"));
    EXPECT_FALSE(ref["platform"].get<std::string>().empty());
  }
  EXPECT_EQ(sent, (std::map<std::string, std::string>{
                      {"extra", "2.0.0"}, {"sdk", "0.9.5"}, {"tools", "3.1.0"}}));

  RunResult all = Orvo({"component", "compatible", "--json", "--track", "beta"});
  ASSERT_EQ(all.exit_code, 0) << all.out;
  json j = json::parse(all.out);
  EXPECT_EQ(j["active"], json::parse(R"([{"name":"sdk","version":"1.1.0"},
                                         {"name":"tools","version":"3.1.0"}])"));
  // The reply holds two packages; "stray" is dropped in JSON output too.
  ASSERT_EQ(j["compatible"].size(), 1u);
  // satisfied_by is the reply's installed_version passed on: the canned 0.9.5, although this run
  // has sdk 1.1.0 active. gpu came with neither field and keeps only its name.
  EXPECT_EQ(j["compatible"][0], json::parse(R"({"name":"ovd",
      "requires":[{"name":"sdk","satisfied_by":"0.9.5","version_spec":">=0.9.0"},{"name":"gpu"}],
      "versions":[{"version":"1.3.0","installed":true},{"version":"1.2.0","installed":false}],
      "range":{"min":"1.2.0","max":"1.3.0"}})"));
  // The first run's request is still recorded, so the last one is this run's.
  EXPECT_EQ(json::parse(server_.RequestsMatching("/compatibility/batch").back().body)["tag"],
            "beta");

  // The canned reply offers ovd but not tools, so naming tools leaves nothing to show. That is an
  // answer, not an error: the exit status stays 0.
  RunResult none = Orvo({"component", "compatible", "tools"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_THAT(none.out, HasSubstr("No compatible versions found for tools.\n"));
}

// Without --with the text names the active components it asked with: all of
// them, or for one component only its installed parents.
TEST_F(ComponentRemoteTest, CompatibleNamesTheActiveComponentsItAskedWith) {
  // Two components are active but ovd requires only sdk. Asking about ovd therefore names sdk
  // alone, while asking about everything names both.
  WriteConfig({{"sdk", Active("1.1.0")}, {"tools", Active("3.1.0")}});
  const std::string ovd = R"({"package":"ovd","compatible_range":{"min":"1.2.0","max":"1.3.0"},
      "compatible_versions":["1.3.0\u001b"],
      "requires":[{"package_name":"sdk","installed_version":"1.1.0","version_spec":">=1.0.0"}]})";
  const struct {
    std::string installable;
    std::vector<std::string> args;
    // The whole text is compared. A named component lists its versions, with the control character
    // escaped; without a name only the range is printed.
    std::string out;
  } cases[] = {
      {ovd,
       {"ovd"},
       "Active: sdk 1.1.0\n\n"
       "Compatible versions:\n\n"
       "ovd\n"
       "  Requires: sdk >=1.0.0\n"
       "  Compatible: 1.2.0 - 1.3.0\n"
       "  Compatible versions:\n"
       "       1.3.0\\x1b           \n\n"},
      {ovd,
       {},
       "Active: sdk 1.1.0, tools 3.1.0\n\n"
       "Compatible versions:\n\n"
       "ovd\n"
       "  Requires: sdk >=1.0.0\n"
       "  Compatible: 1.2.0 - 1.3.0\n\n"},
      {"", {}, "Active: sdk 1.1.0, tools 3.1.0\n\nNo compatible components found.\n"},
  };
  for (const auto& c : cases) {
    // Sets the route's reply anew for each case, before the binary runs.
    server_.SetV2Reply("/compatibility/batch", 200, R"({"installable":[)" + c.installable + "]}");
    std::vector<std::string> args = {"component", "compatible"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Orvo(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(ComponentRemoteTest, CompatibleWithNothingActiveSendsNullAndTheCatalogNamesItsPlace) {
  WriteConfig(json::object());
  RunResult r = Orvo({"component", "compatible", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto batch = server_.RequestsMatching("/compatibility/batch");
  ASSERT_EQ(batch.size(), 1u);
  // With nothing active the field is null, not an empty array, and with no track given no tag is
  // sent.
  EXPECT_EQ(batch[0].body, R"({"installed":null})");
  // The catalog is asked for the client's own repository and platform.
  auto catalog = server_.RequestsMatching("/api/v2/components");
  ASSERT_EQ(catalog.size(), 1u);
  // Comparing the raw query also fixes the parameter order, platform before repo, and ties this
  // test to a binary built for linux-x86_64.
  EXPECT_EQ(catalog[0].raw_query, "platform=linux-x86_64&repo=" + server_.RepoOf("main"));
}

TEST_F(ComponentRemoteTest, CompatibleErrors) {
  WriteConfig(json::object());
  // A malformed --with pair is an option error like an unknown option: on
  // standard error, with the same exit status, before anything is asked.
  const RunResult unknown = Orvo({"component", "compatible", "--bogus"});
  // The unknown option sets the standard: the malformed pairs below must exit with this same
  // status, whatever its number, as long as it is not 0.
  ASSERT_NE(unknown.exit_code, 0);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } options[] = {
      {{"--with", "sdk"},
       "Error: invalid argument \"sdk\" for \"--with\" flag: sdk must be formatted as "
       "key=value\n"},
      {{"--with", "sdk=1.0.0", "--with", "a=1,b=2,tools", "--json"},
       "Error: invalid argument \"a=1,b=2,tools\" for \"--with\" flag: tools must be "
       "formatted as key=value\n"},
  };
  // One --with value may hold several pairs split at commas, so the message quotes the whole
  // argument and then the part without "=". A valid pair before it does not help, and --json does
  // not turn the error into a document.
  for (const auto& c : options) {
    std::vector<std::string> args = {"component", "compatible"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult bad = Orvo(args);
    EXPECT_EQ(bad.exit_code, unknown.exit_code) << c.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, c.err);
  }
  // Covers all the runs so far, so it has to come before the one below that does reach the server.
  EXPECT_TRUE(server_.Requests().empty());

  server_.AddFault(fixtures::Fault::Status("/compatibility/batch", 500));
  RunResult down = Orvo({"component", "compatible", "--json"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_THAT(json::parse(down.out)["errorMessage"].get<std::string>(),
              HasSubstr("failed to check compatibility: "));
}

TEST_F(ComponentRemoteTest, ListRemoteAllComponentsInNameOrderAndOneNamed) {
  // The catalog's order is not the output's; "tools" fails alone.
  fixtures::FakeRepoServer& s = server_;
  // Added last but expected first in the output. Its requirements come from the catalog entry, not
  // from its release.
  s.AddCatalogComponent({.package = "alpha", .requires_list = {"ovd", "sdk"}});
  s.AddRelease("alpha", "main", "0.1.0", {.bytes = "a"});
  // Only the version query for tools fails. The other components are still listed and the exit
  // status stays 0.
  s.AddFault(fixtures::Fault::Status("/tools/versions", 500));
  WriteConfig({{"ovd", Active("1.3.0", "beta")}});
  // Recorded in another channel only, yet list-remote marks it installed, where view and
  // compatible do not.
  WriteRegistry("ovd", {{"other", {"1.2.0"}}});

  RunResult all = Orvo({"component", "list-remote", "--track", "stable"});
  ASSERT_EQ(all.exit_code, 0) << all.out << all.err;
  // Only the start is compared, because the error text for tools is not fixed here. The stable
  // track given on the command line wins over ovd's configured beta, so 1.4.0-beta.1 is missing.
  EXPECT_THAT(all.out, ::testing::StartsWith("Available Components:\n\n"
                                             "alpha (requires: ovd, sdk)\n"
                                             "     0.1.0              \n\n"
                                             "ovd\n"
                                             "     1.3.0              \n"
                                             "     1.2.0              installed\n\n"
                                             "sdk\n"
                                             "     1.1.0              \n\n"
                                             "tools  (error: "));
  EXPECT_EQ(all.out.back(), '\n');
  // Blank lines stand between components, not after the last one.
  EXPECT_NE(all.out.substr(all.out.size() - 2), "\n\n");

  RunResult as_json = Orvo({"component", "ls-remote", "--json"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.out;
  json j = json::parse(as_json.out);
  ASSERT_EQ(j["components"].size(), 4u);
  // The catalog gives names only, so these dependencies have no version_spec, unlike those in
  // view.
  EXPECT_EQ(j["components"][0]["dependencies"], json::parse(R"([{"name":"ovd"},{"name":"sdk"}])"));
  // ovd's configured track is beta.
  EXPECT_EQ(j["components"][1], json::parse(R"({"name":"ovd",
      "versions":[{"version":"1.4.0-beta.1","installed":false}]})"));
  // No requirements in the catalog means no key at all, not an empty array.
  EXPECT_FALSE(j["components"][1].contains("dependencies"));
  // Index 3 is tools, last in name order: a failed query leaves null versions and an error beside
  // them.
  EXPECT_TRUE(j["components"][3]["versions"].is_null());
  EXPECT_THAT(j["components"][3]["error"].get<std::string>(), HasSubstr("500"));

  // Forgets the queries of the two full listings, so that the count below is of the named run
  // alone.
  server_.ClearRequests();
  RunResult named =
      Orvo({"component", "list-remote", "ovd", "--version-spec", "<1.3.0", "--track", "beta"});
  ASSERT_EQ(named.exit_code, 0) << named.out;
  // A single named component is printed without the heading and the closing blank line.
  EXPECT_EQ(named.out, "ovd\n     1.2.0              installed\n");
  auto sent = server_.RequestsMatching("/ovd/versions");
  ASSERT_EQ(sent.size(), 1u);
  // The version spec takes the place of the track: no tag is sent despite --track beta, which is
  // why the stable 1.2.0 can be listed.
  EXPECT_FALSE(sent[0].HasQuery("tag"));
  EXPECT_EQ(sent[0].Query("version_spec"), "<1.3.0");
}

TEST_F(ComponentRemoteTest, ListRemoteKeepsAtMostThirtyTwoQueriesInFlight) {
  // Every version query waits until thirty-two wait together: the queries
  // are concurrent, and one more would show that the bound leaks.
  for (int i = 39; i >= 0; --i) {
    std::string name = std::to_string(100 + i);
    name.insert(0, "c");
    server_.AddRelease(name, "main", "1.0.0", {.bytes = "x"});
    server_.AddCatalogComponent({.package = name});
  }
  server_.AddFault(fixtures::Fault::Gather("/versions", 32, 5000));
  WriteConfig(json::object());
  server_.ClearRequests();

  RunResult r = Orvo({"component", "list-remote", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(server_.MaxInFlight(), 32);
  // One query per component: the 40 added here and the 3 from SetUp.
  EXPECT_EQ(server_.RequestsMatching("/versions").size(), 43u);
  std::vector<std::string> names;
  // Kept in a named variable because the loop walks a part of it; a parsed temporary could be
  // destroyed before the loop body runs.
  const json listed = json::parse(r.out);
  for (const auto& c : listed["components"]) names.push_back(c["name"]);
  // The answers may arrive in any order, but the listing must not depend on it.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.size(), 43u);
}

TEST_F(ComponentRemoteTest, ListRemoteErrors) {
  WriteConfig(json::object());
  // The option itself is well formed, so this is the command's own error: on standard output with
  // status 1, unlike a malformed --with pair.
  RunResult spec = Orvo({"component", "list-remote", "--version-spec", "^1"});
  EXPECT_EQ(spec.exit_code, 1);
  EXPECT_THAT(spec.out, HasSubstr("Error: --version-spec requires a component name"));

  RunResult unknown = Orvo({"component", "list-remote", "nope", "--json"});
  // An unknown component has its own status here, 13, repeated in the document; view reports one
  // with 1.
  EXPECT_EQ(unknown.exit_code, 13);
  EXPECT_EQ(json::parse(unknown.out)["errorCode"], 13);

  // Added last so that the runs above meet a working catalog. Losing the catalog fails the whole
  // command, whereas one component's failed version query does not.
  server_.AddFault(fixtures::Fault::Status("/api/v2/components", 500));
  RunResult down = Orvo({"component", "list-remote"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_THAT(down.out, HasSubstr("Error: failed to list components: "));
}

}  // namespace
}  // namespace orvo::testing
