/*
 * Tests the version-2 client against an in-process fake repository server, judging it by the
 * requests the server recorded and by the values or error texts the calls return. The fixture
 * first clears outside settings and fills the server with a small set of releases; a test then
 * adds faults, redirects or canned replies, builds a client with NewClient and calls it. Waits
 * between attempts go through a hook that notes them without sleeping, so retry timing is compared
 * as a list of numbers. Server records, faults and noted waits pile up within a test, so loops
 * over cases clear them before the next call.
 */
#include "client/tpx/tpx_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "logging/logger.h"
#include "tests/fixtures/fake_repo_server.h"
#include "tests/support/capture.h"
#include "tests/support/temp_home.h"
#include "transport/transport.h"
#include "version/version.h"

namespace orvo::client::tpx {
namespace {

using fixtures::FakeRepoServer;
using fixtures::PackageSpec;
using fixtures::RecordedRequest;
using std::chrono::milliseconds;
using test_support::EnvGuard;
using test_support::WriteText;

// Equal to kDefaultRepository, so a call that names no repository still finds the packages added
// under this name.
constexpr const char* kRepo = "tpx-default-prod-local";
// The path as the server records it: the path part of its base URL, "/artifactory/api/tpx",
// followed by the "/api/v2" that the client adds.
constexpr const char* kApi = "/artifactory/api/tpx/api/v2";

// Shared ground of the tests. Members are built before SetUp and destroyed in reverse order, so
// the sleep hook, which writes to waits_ through `this`, is gone before waits_ is.
class TpxClientTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // These variables win over the build-time settings or could send requests through a proxy, so
    // values from the surrounding shell must not reach a test.
    for (const char* name : {kApiURLEnv, kApiTokenEnv, kApiHostOverrideEnv, "HTTP_PROXY",
                             "HTTPS_PROXY", "http_proxy", "https_proxy"})
      env_.Set(name, std::nullopt);
    // Known logger state at the start; a test that turns Debug output on returns to this same
    // state itself.
    logging::InitializeDefaults();
    // Releases served by both interfaces: core declares a range of lib.
    server_.AddPackage(kRepo, "core", "1.0.0", {.bytes = "core-1.0.0"});
    // The one release with a dependency. Its text has 10 bytes while 4096 is announced as the
    // unpacked size, so the two size fields of a reply cannot be mixed up unnoticed.
    server_.AddPackage(kRepo, "core", "1.1.0",
                       {.bytes = "core-1.1.0",
                        .announced_unpacked_size = 4096,
                        .dependencies = {{"lib", "^1.0.0"}}});
    // A pre-release newer than 1.1.0: it shows up in an unfiltered list and makes three versions
    // of core.
    server_.AddPackage(kRepo, "core", "2.0.0-beta.1", {.bytes = "core-2.0.0-beta.1"});
    // "^1.0.0" admits 1.0.0 and 1.2.0 but not 2.0.0, which gives the compatibility calls both a
    // choice and a refusal.
    for (const char* v : {"1.0.0", "1.2.0", "2.0.0"})
      server_.AddPackage(kRepo, "lib", v, {.bytes = std::string("lib-") + v});
    // The catalog is filled apart from the packages; its last field is what comes back as
    // "latest_version".
    server_.AddCatalogComponent({"core", "Core", "The core", {"lib"}, "1.1.0"});
    server_.AddCatalogComponent({"lib", "Lib", "A library", {}, "2.0.0"});
  }

  // Points the build-time settings at a document with this backend map.
  void UseSettings(const base::Json& map) {
    // The map given by the test becomes "backend"."config"; the fields around it complete the
    // document.
    base::Json doc = {{"environment", "test"},
                      {"version", "1"},
                      {"backend", {{"type", "http"}, {"config", map}}}};
    // A second call in the same test overwrites this file, so the latest map is the one in force.
    WriteText(root_ + "/backend.json", doc.dump());
    // Set on the fixture's own guard, so the setting outlasts this function and stays for the rest
    // of the test.
    env_.Set("ORVO_BACKEND_CONFIG_OVERRIDE_PATH", root_ + "/backend.json");
  }

  // A client of the fake server with a token and quick, recorded retries.
  std::shared_ptr<Client> MakeClient(int64_t retries = 2) {
    // The base URL ends in a slash here, and error texts that quote it show that slash. A
    // `retries` of 0 counts as unset for NewClient and does not switch retries off.
    return NewClient({.base_url = server_.BaseURL() + "/",
                      .timeout = milliseconds(30000),
                      .retry_count = retries,
                      .retry_delay = milliseconds(10),
                      .auth_token = "tok-123"});
  }

  // The waits the client asked for, in order. One request with n attempts leaves n - 1 entries.
  std::vector<milliseconds> waits_;
  // Stands in for the real sleep: it notes the length and returns at once with the context's own
  // state, so a wait of an hour costs nothing.
  transport::ScopedRetrySleepForTesting sleep_{[this](const fileops::Context& ctx, milliseconds w) {
    waits_.push_back(w);
    return ctx.Done();
  }};
  // Fixes the version that clients built in a test report, so the version header can be compared
  // with a constant.
  version::ScopedBinaryVersion version_{[] { return Result<std::string>("9.8.7"); }};
  fileops::Context ctx_ = fileops::Context::Background();
  FakeRepoServer server_;
};

// Reduces results of different value types to a plain error, null on success, so that they fit in
// one list.
template <class T>
Err ErrOf(const Result<T>& r) {
  return r ? nullptr : r.error();
}

// Reply as compact JSON text, or the error's text.
template <class T>
std::string Text(const Result<T>& r) {
  // A failed call becomes text too, so a table row shows the error in its mismatch message instead
  // of reading a value that is not there.
  if (!r) return "error: " + r.error()->Message();
  return r->ToJson().dump();
}

// Checks method, path, query, headers and body of one request per operation, and that the reply
// survives decoding and writing back as JSON.
TEST_F(TpxClientTest, EveryOperationSendsItsRequestAndDecodesTheReply) {
  auto c = MakeClient();
  // Replies set by hand for the two routes whose rows expect these exact texts; the other rows are
  // answered from the releases and the catalog of SetUp.
  server_.SetV2Reply("/features/matrix", 200,
                     R"({"features":[{"slug":"hdr","name":"HDR","status":"deprecated",)"
                     R"("deprecation_message":"use hdr2"}]})");
  // "installed_version" is empty on purpose: the batch row expects the field to come back as empty
  // text and not to disappear.
  server_.SetV2Reply(
      "/compatibility/batch", 200,
      R"({"installable":[{"package":"lib","compatible_range":{"min":"1.0.0",)"
      R"("max":"2.0.0"},"compatible_versions":["1.2.0"],"requires":[{"package_name":)"
      R"("core","installed_version":""}]}]})");
  // `call` is a closure so that the request goes out inside the loop, after the server's records
  // were cleared, and not while the table is built.
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string method, path, raw_query, reply;  // reply: a text the result holds
  };
  // The calls below mostly pass an empty repository and platform; this prefix shows what the
  // client puts in their place.
  const std::string pkgs = std::string(kApi) + "/packages/" + kRepo + "/linux-x86_64";
  // Query parameters are expected sorted by name. A catalog call without a filter sends no query,
  // while an empty filter gets the default platform and repository. Unset optional values are left
  // out, except in the feature matrix, which sends its four parameters even when they are empty.
  const std::vector<Case> cases = {
      {"catalog without filter", [&] { return Text(c->ListComponents(ctx_, std::nullopt)); }, "GET",
       std::string(kApi) + "/components", "",
       R"({"components":[{"package":"core","display_name":"Core","description":"The core",)"
       R"("requires":["lib"],"latest_version":"1.1.0"},{"package":"lib","display_name":"Lib",)"
       R"("description":"A library","requires":[],"latest_version":"2.0.0"}]})"},
      {"catalog with an empty filter",
       [&] { return Text(c->ListComponents(ctx_, models::V2ComponentFilter{})); }, "GET",
       std::string(kApi) + "/components", "platform=linux-x86_64&repo=tpx-default-prod-local",
       R"("package":"lib")"},
      {"catalog of one package",
       [&] {
         // The values are package, repository and platform in that order; "other" and "p" must
         // replace the client's defaults.
         return Text(c->ListComponents(ctx_, models::V2ComponentFilter{"lib", "other", "p"}));
       },
       "GET", std::string(kApi) + "/components", "package=lib&platform=p&repo=other",
       R"({"components":[{"package":"lib",)"},
      {"all versions", [&] { return Text(c->ListVersions(ctx_, {.package = "core"})); }, "GET",
       pkgs + "/core/versions", "", R"("version":"2.0.0-beta.1","sha256":")"},
      {"a page of a range",
       [&] {
         // The range is form-encoded: ">=" becomes "%3E%3D" and the space becomes "+". It shuts
         // out 2.0.0-beta.1, and with a limit of 1 the newest remaining release, 1.1.0, is the one
         // returned.
         return Text(c->ListVersions(
             ctx_,
             {.package = "core", .version_spec = ">=1.0.0 <2.0.0", .tag = "stable", .limit = 1}));
       },
       "GET", pkgs + "/core/versions", "limit=1&tag=stable&version_spec=%3E%3D1.0.0+%3C2.0.0",
       R"("version":"1.1.0",)"},
      {"next page",
       [&] {
         // Naming the default repository and platform outright gives the same path as leaving them
         // empty. The cursor goes out as given, and the page after the first entry begins with
         // 1.1.0, the second newest of three.
         return Text(c->ListVersions(ctx_, {.repo = kRepo,
                                            .platform = "linux-x86_64",
                                            .package = "core",
                                            .cursor = "cur-1",
                                            .limit = 1}));
       },
       "GET", pkgs + "/core/versions", "cursor=cur-1&limit=1", R"("version":"1.1.0",)"},
      {"details", [&] { return Text(c->GetVersionDetails(ctx_, "", "", "core", "1.1.0")); }, "GET",
       pkgs + "/core/versions/1.1.0", "",
       R"({"repo":"tpx-default-prod-local","platform":"linux-x86_64","package_name":"core",)"
       R"("version":"1.1.0","sha256":")" +
           fixtures::Sha256Hex("core-1.1.0") +
           R"(","file_size_bytes":10,"decompressed_size_bytes":4096,"created_at":"2023-11-14T22:13:21Z"})"},
      {"dependencies",
       [&] {
         // This operation returns a list and not a single model, so Text does not fit and the
         // array is put together here.
         auto deps = c->GetComponentDependencies(ctx_, "", "", "core", "1.1.0");
         if (!deps) return "error: " + deps.error()->Message();
         base::OJson a = base::OJson::array();
         for (const auto& d : *deps) a.push_back(d.ToJson());
         return a.dump();
       },
       "GET", pkgs + "/core/versions/1.1.0/dependencies", "",
       R"([{"package_name":"lib","version_spec":"^1.0.0"}])"},
      {"download information",
       [&] { return Text(c->GetDownloadInfo(ctx_, "", "", "lib", "1.2.0")); }, "GET",
       pkgs + "/lib/versions/1.2.0/download", "", R"(/dl/tpx-default-prod-local/lib/1.2.0?X-Sig=)"},
      {"compatibility check",
       [&] {
         // 2.0.0 lies outside "^1.0.0". A negative answer is still a successful call: the result
         // holds false and the reason, not an error.
         return Text(c->CheckCompatibility(ctx_, {.source_package = "core",
                                                  .source_version = "1.1.0",
                                                  .dep_package = "lib",
                                                  .dep_version = "2.0.0"}));
       },
       "GET", std::string(kApi) + "/compatibility/check",
       "dep_package=lib&dep_version=2.0.0&source_package=core&source_platform=linux-x86_64&"
       "source_repo=tpx-default-prod-local&source_version=1.1.0",
       R"({"compatible":false,"reason":"2.0.0 does not satisfy ^1.0.0"})"},
      {"compatible versions",
       [&] {
         // Of the three lib releases two lie in the range, listed newest first, and the lower one
         // is also the minimum.
         return Text(c->GetCompatibleVersions(
             ctx_, {.source_package = "core", .source_version = "1.1.0", .dep_package = "lib"}));
       },
       "GET", std::string(kApi) + "/compatibility/versions",
       "dep_package=lib&source_package=core&source_platform=linux-x86_64&"
       "source_repo=tpx-default-prod-local&source_version=1.1.0",
       R"("compatible_versions":["1.2.0","1.0.0"],"min_compatible":"1.0.0")"},
      {"resolve",
       [&] {
         // Without a preference the highest release in the range is chosen: 1.2.0, whose text
         // "lib-1.2.0" has 9 bytes. No "prefer" parameter is sent.
         return Text(c->ResolveCompatibleVersion(
             ctx_, {.source_package = "core", .source_version = "1.1.0", .dep_package = "lib"}));
       },
       "GET", std::string(kApi) + "/compatibility/resolve",
       "dep_package=lib&source_package=core&source_platform=linux-x86_64&"
       "source_repo=tpx-default-prod-local&source_version=1.1.0",
       R"({"resolved_version":"1.2.0","file_size_bytes":9})"},
      {"resolve preferring",
       [&] {
         // The same question with "oldest" turns the choice round to 1.0.0, which proves that the
         // preference reaches the server.
         return Text(c->ResolveCompatibleVersion(ctx_, {.source_repo = kRepo,
                                                        .source_platform = "linux-x86_64",
                                                        .source_package = "core",
                                                        .source_version = "1.1.0",
                                                        .dep_package = "lib",
                                                        .prefer = "oldest"}));
       },
       "GET", std::string(kApi) + "/compatibility/resolve",
       "dep_package=lib&prefer=oldest&source_package=core&source_platform=linux-x86_64&"
       "source_repo=tpx-default-prod-local&source_version=1.1.0",
       R"({"resolved_version":"1.0.0","file_size_bytes":9})"},
      {"feature matrix with empty values", [&] { return Text(c->GetFeatureMatrix(ctx_, {})); },
       "GET", std::string(kApi) + "/features/matrix",
       "dep_package=&dep_version=&source_package=&source_version=",
       R"({"features":[{"slug":"hdr","name":"HDR","status":"deprecated",)"
       R"("deprecation_message":"use hdr2"}]})"},
      {"batch",
       [&] {
         // The reference leaves out repository and platform; the body check in the loop below
         // shows them filled in.
         return Text(
             c->BatchCompatibility(ctx_, {.installed = {{.package = "core", .version = "1.1.0"}}}));
       },
       "POST", std::string(kApi) + "/compatibility/batch", "",
       R"("requires":[{"package_name":"core","installed_version":""}])"},
      {"health",
       [&]() -> std::string {
         // Ping has no value to print, so success is turned into a word the table can look for.
         Err e = c->Ping(ctx_);
         return e ? "error: " + e->Message() : "healthy";
       },
       "GET", std::string(kApi) + "/health", "", "healthy"},
  };
  for (const auto& tc : cases) {
    server_.ClearRequests();
    std::string reply = tc.call();
    // A search for a part and not a comparison of the whole, because a row may give just the
    // telling piece of a long reply, such as a download address without its signature.
    EXPECT_NE(reply.find(tc.reply), std::string::npos)
        << tc.name << ": " << reply << "\nwant: " << tc.reply;
    auto reqs = server_.Requests();
    // One request and no more: nothing was retried or asked twice. It must hold before the first
    // record is read.
    ASSERT_EQ(reqs.size(), 1u) << tc.name;
    const RecordedRequest& r = reqs[0];
    EXPECT_EQ(r.method, tc.method) << tc.name;
    EXPECT_EQ(r.path, tc.path) << tc.name;
    EXPECT_EQ(r.raw_query, tc.raw_query) << tc.name;
    // Sent on GET requests as well, although these have no body.
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << tc.name;
    EXPECT_EQ(r.Header("Accept"), "application/json") << tc.name;
    // The value comes from version_, not from the build.
    EXPECT_EQ(r.Header("X-NORV-OVM-VERSION"), "9.8.7") << tc.name;
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123") << tc.name;
    EXPECT_EQ(r.Header("User-Agent"), "tavrin-sdk-manager/1.0") << tc.name;
    if (tc.method == "POST") {
      // Empty repository and platform of each reference become the client's.
      EXPECT_EQ(r.body, R"({"installed":[{"package":"core","version":"1.1.0",)"
                        R"("repo":"tpx-default-prod-local","platform":"linux-x86_64"}]})");
    } else {
      EXPECT_EQ(r.body, "") << tc.name;
    }
  }
}

// Walks the order of precedence field by field. Rows are compared by the resolved configuration
// alone; no request is sent.
TEST_F(TpxClientTest, SettingsComeFromArgumentThenEnvironmentThenBuildSettings) {
  // The fractions show where rounding happens: 12.9 seconds become 12000 ms and not 12900, 5.7
  // retries become 5, and 250.9 ms become 250.
  const base::Json file = {{"baseUrl", "http://from-file/"},
                           {"repository", "repo-file"},
                           {"timeout", 12.9},
                           {"retryCount", 5.7},
                           {"retryDelay", 250.9},
                           {"auth", {{"bearerToken", "tok-file"}}}};
  // `arg` is what the caller passes to NewClient and `want` is the outcome after all sources were
  // consulted.
  struct Case {
    std::string name;
    std::optional<base::Json> settings;  // nullopt: a document that does not parse
    std::map<std::string, std::string> env;
    ClientConfig arg;
    ClientConfig want;
  };
  // Filled by position, as are the rows below, so the values must follow the order in which
  // ClientConfig declares its fields.
  const ClientConfig last_resort{DefaultBaseURL(),
                                 kDefaultRepository,
                                 "linux-x86_64",
                                 kDefaultTimeout,
                                 kDefaultRetryCount,
                                 kDefaultRetryDelay,
                                 "",
                                 ""};
  // A retry count of -1 in the argument is kept, since zero alone means unset there. In the
  // settings map zero is a real value: it gives no time limit, no retries and no delay. A value of
  // another type counts as absent, so the text "9" is not read as a number.
  const std::vector<Case> cases = {
      {"build settings",
       file,
       {},
       {},
       {"http://from-file/", "repo-file", "linux-x86_64", milliseconds(12000), 5, milliseconds(250),
        "tok-file", ""}},
      {"environment over build settings",
       file,
       {{kApiURLEnv, "http://from-env"},
        {kApiTokenEnv, "tok-env"},
        {kApiHostOverrideEnv, "h.example"}},
       {},
       {"http://from-env", "repo-file", "linux-x86_64", milliseconds(12000), 5, milliseconds(250),
        "tok-env", "h.example"}},
      {"empty environment values are unset",
       file,
       {{kApiURLEnv, ""}, {kApiTokenEnv, ""}},
       {},
       {"http://from-file/", "repo-file", "linux-x86_64", milliseconds(12000), 5, milliseconds(250),
        "tok-file", ""}},
      {"arguments over both",
       file,
       {{kApiURLEnv, "http://from-env"}, {kApiTokenEnv, "tok-env"}, {kApiHostOverrideEnv, "h"}},
       {"http://arg", "repo-arg", "plat-arg", milliseconds(1), -1, milliseconds(2), "tok-arg",
        "host-arg"},
       {"http://arg", "repo-arg", "plat-arg", milliseconds(1), -1, milliseconds(2), "tok-arg",
        "host-arg"}},
      {"zeros in the build settings",
       base::Json{{"timeout", 0}, {"retryCount", 0}, {"retryDelay", 0}},
       {},
       {},
       {DefaultBaseURL(), kDefaultRepository, "linux-x86_64", milliseconds(0), 0, milliseconds(0),
        "", ""}},
      {"values of another type",
       base::Json{{"baseUrl", 3},
                  {"repository", ""},
                  {"timeout", "9"},
                  {"retryCount", true},
                  {"auth", {{"bearerToken", 7}}}},
       {},
       {},
       last_resort},
      {"an empty token in the build settings",
       base::Json{{"auth", {{"bearerToken", ""}}}},
       {},
       {},
       last_resort},
      {"no settings map", base::Json(nullptr), {}, {}, last_resort},
      {"unreadable settings", std::nullopt, {}, {}, last_resort},
  };
  for (const auto& tc : cases) {
    // A fresh guard for each row, so the variables of one row are undone before the next row is
    // resolved.
    EnvGuard env;
    for (const auto& [k, v] : tc.env) env.Set(k, v);
    if (tc.settings) {
      UseSettings(*tc.settings);
    } else {
      // The document exists but cannot be parsed. NewClient must still return a client, with the
      // last resorts in place.
      WriteText(root_ + "/backend.json", "{not json");
      env_.Set("ORVO_BACKEND_CONFIG_OVERRIDE_PATH", root_ + "/backend.json");
    }
    // A copy, because Config() returns a reference into a client that is gone at the end of this
    // statement.
    const ClientConfig got = NewClient(tc.arg)->Config();
    const ClientConfig& w = tc.want;
    EXPECT_EQ(got.base_url, w.base_url) << tc.name;
    EXPECT_EQ(got.repository, w.repository) << tc.name;
    EXPECT_EQ(got.platform, w.platform) << tc.name;
    EXPECT_EQ(got.timeout, w.timeout) << tc.name;
    EXPECT_EQ(got.retry_count, w.retry_count) << tc.name;
    EXPECT_EQ(got.retry_delay, w.retry_delay) << tc.name;
    EXPECT_EQ(got.auth_token, w.auth_token) << tc.name;
    EXPECT_EQ(got.host_override, w.host_override) << tc.name;
  }
  // The host is a matter of the build, so just the scheme, 8 characters long, and the fixed path
  // are checked.
  EXPECT_EQ(DefaultBaseURL().substr(0, 8), "https://");
  EXPECT_TRUE(DefaultBaseURL().ends_with("/artifactory/api/tpx/"));
}

TEST_F(TpxClientTest, ChannelToRepoTakesTheSettingsMapThenTheBuiltInTable) {
  // Three kinds of entry: "beta" has usable text, "main" is empty and falls to the built-in table,
  // and "odd" is a number and, being in no table, ends as the channel's own name. "zandor" and
  // "nightly" are not in the map at all.
  UseSettings({{"channelRepoMap", {{"beta", "tpx-beta-local"}, {"main", ""}, {"odd", 5}}}});
  for (auto [channel, repo] :
       std::vector<std::pair<std::string, std::string>>{{"beta", "tpx-beta-local"},
                                                        {"main", "tpx-default-prod-local"},
                                                        {"zandor", "tpx-zandor-prod-local"},
                                                        {"odd", "odd"},
                                                        {"nightly", "nightly"}})
    EXPECT_EQ(ChannelToRepo(channel), repo) << channel;
}

TEST_F(TpxClientTest, BaseURLJoinsWithExactlyOneSlash) {
  // With and without a trailing slash the recorded path must be the same, with neither a doubled
  // nor a missing slash.
  for (const std::string& base : {server_.BaseURL(), server_.BaseURL() + "/"}) {
    server_.ClearRequests();
    auto c = NewClient({.base_url = base});
    ASSERT_EQ(c->Ping(ctx_), nullptr) << base;
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].path, std::string(kApi) + "/health") << base;
  }
}

// Runs one health check per row and compares three things: the attempts the server saw, the waits
// between them, and the start of the final error.
TEST_F(TpxClientTest, RetriesServerErrorsAndDroppedConnectionsButNotClientErrors) {
  using fixtures::Fault;
  // Shortens the time a silent connection is borne to half a second. The slow fault below holds
  // its reply for 10 seconds, so it runs into this limit.
  transport::ScopedStallTimeoutForTesting stall(milliseconds(500));
  const std::string health = std::string(kApi) + "/health";
  const std::string url = server_.BaseURL() + "/api/v2/health";
  // An `attempts` of n goes with n - 1 waits: three retries give four attempts with waits of 10,
  // 20 and 40 ms between them.
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    int64_t retries;
    size_t attempts;
    std::vector<milliseconds> waits;
    std::string error;  // "" = success; else the error text begins so
  };
  // A fault with a count of 1 hits the first attempt and lets the second through; without a count,
  // or with -1, it hits them all. 404 and 429 end after one attempt although three retries are
  // allowed. Attempts number retry_count + 1, so -1 gives 0 and -4 gives -3: the request is not
  // sent and the error quotes that sum.
  const std::vector<Case> cases = {
      {"503 every time",
       {Fault::Status("/health", 503)},
       3,
       4,
       {milliseconds(10), milliseconds(20), milliseconds(40)},
       "tpx: GET " + url + R"(: HTTP 503: {"message":"injected failure"})"},
      {"503 once", {Fault::Status("/health", 503, 1)}, 3, 2, {milliseconds(10)}, ""},
      {"dropped connection once", {Fault::Drop("/health", 1)}, 1, 2, {milliseconds(10)}, ""},
      {"dropped every time",
       {Fault::Drop("/health")},
       1,
       2,
       {milliseconds(10)},
       "tpx: GET " + url + ": Get \""},
      {"404 with a body",
       {Fault::Status("/health", 404, -1, "no such thing")},
       3,
       1,
       {},
       "tpx: GET " + url + ": HTTP 404: no such thing"},
      {"429",
       {Fault::Status("/health", 429, -1, "slow down")},
       3,
       1,
       {},
       "tpx: GET " + url + ": HTTP 429: slow down"},
      // An argument of 0 cannot ask for no retries: the last resort applies.
      {"zero in the argument",
       {Fault::Status("/health", 500)},
       0,
       4,
       {milliseconds(10), milliseconds(20), milliseconds(40)},
       "tpx: GET " + url + R"(: HTTP 500: )"},
      {"stalled before the reply",
       {Fault::Slow("/health", 10000)},
       1,
       2,
       {milliseconds(10)},
       "tpx: GET " + url + ": Get \"" + url + "\": transfer stalled: no data received from " +
           "127.0.0.1:" + std::to_string(server_.Port()) + " for 500ms"},
      {"negative retry count", {}, -1, 0, {}, "tpx: request failed after 0 attempts"},
      {"very negative retry count", {}, -4, 0, {}, "tpx: request failed after -3 attempts"},
  };
  for (const auto& tc : cases) {
    // Faults, records and waits from the row before would otherwise be counted into this one.
    server_.ClearFaults();
    server_.ClearRequests();
    waits_.clear();
    for (const auto& f : tc.faults) server_.AddFault(f);
    // A new client for each row, since the retry count is fixed when the client is built.
    auto c = NewClient({.base_url = server_.BaseURL(),
                        .retry_count = tc.retries,
                        .retry_delay = milliseconds(10)});
    Err e = c->Ping(ctx_);
    if (tc.error.empty()) {
      EXPECT_EQ(e, nullptr) << tc.name << ": " << errors::Text(e);
    } else {
      ASSERT_NE(e, nullptr) << tc.name;
      // Compares the beginning alone, because what the transport says after a dropped connection
      // is not fixed by the table.
      EXPECT_EQ(e->Message().substr(0, tc.error.size()), tc.error) << tc.name;
    }
    // Counted at the server, so an attempt whose connection was dropped is included.
    EXPECT_EQ(server_.RequestsMatching("/health").size(), tc.attempts) << tc.name;
    EXPECT_EQ(waits_, tc.waits) << tc.name;
  }
  // Failures are Debug records of the process log, not lines of the HTTP log file.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/orvo/logs"));

  // A server that has answered nothing and gave no answer to the last
  // attempt of a request is not asked again in this run, and nothing is
  // retried.
  fixtures::SilentPort silent;
  const std::string silent_url = silent.Origin() + "/api/v2/health";
  // Kept as one text because it is expected twice: as the error of the first request and, in
  // brackets, inside the error of the later one.
  const std::string stalled =
      "Get \"" + silent_url +
      "\": transfer stalled: no data received from 127.0.0.1:" + std::to_string(silent.Port()) +
      " for 500ms";
  waits_.clear();
  // One retry is allowed and used: the port had not yet been given up, hence one wait of 10 ms and
  // the plain stall error.
  Err first =
      NewClient({.base_url = silent.Origin(), .retry_count = 1, .retry_delay = milliseconds(10)})
          ->Ping(ctx_);
  EXPECT_EQ(errors::Text(first), "tpx: GET " + silent_url + ": " + stalled);
  EXPECT_EQ(waits_, std::vector<milliseconds>{milliseconds(10)});
  waits_.clear();
  // A different client with three retries to spend. That it is refused shows the memory of the
  // silent server is not kept in the client object.
  Err later =
      NewClient({.base_url = silent.Origin(), .retry_count = 3, .retry_delay = milliseconds(10)})
          ->Ping(ctx_);
  // The error names the request that was not sent and repeats the earlier stall as the reason.
  EXPECT_EQ(errors::Text(later), "tpx: GET " + silent_url + ": Get \"" + silent_url +
                                     "\": not sent: 127.0.0.1:" + std::to_string(silent.Port()) +
                                     " gave no answer to an earlier request of this run (" +
                                     stalled + ")");
  // A refusal of this kind is final: no wait was asked for, despite the three retries allowed.
  EXPECT_TRUE(waits_.empty());
}

// Doubling must stop at the largest duration; a signed overflow would be undefined behaviour and
// could turn the wait negative.
TEST_F(TpxClientTest, TheDoublingWaitSaturates) {
  server_.AddFault(fixtures::Fault::Status("/health", 503));
  // The smallest value whose double no longer fits: twice (max / 2 + 1) is max + 1, as max is odd.
  const auto huge = milliseconds(milliseconds::max().count() / 2 + 1);
  auto c = NewClient({.base_url = server_.BaseURL(), .retry_count = 3, .retry_delay = huge});
  ASSERT_NE(c->Ping(ctx_), nullptr);
  // The first wait is used as given, the second is capped, and the third shows that doubling the
  // cap leaves it at the cap.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{huge, milliseconds::max(), milliseconds::max()}));
}

// Replies with a good status but an unusable body must become a decode error, not an empty result.
TEST_F(TpxClientTest, RepliesThatDoNotDecodeFail) {
  auto c = MakeClient();
  // Routes set on the fake server are given without the "/api/v2" prefix.
  const std::string details = "/packages/tpx-default-prod-local/linux-x86_64/core/versions/1.0.0";
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  // The four ways to fail: no text at all, text that is not JSON, an object with a number where
  // text belongs, and valid JSON that is not an object.
  for (const Case& tc : std::vector<Case>{{"204 without body", 204, ""},
                                          {"text body", 200, "<html>hi</html>"},
                                          {"a field of the wrong type", 200, R"({"version": 7})"},
                                          {"a list", 200, "[]"}}) {
    server_.SetV2Reply(details, tc.status, tc.body);
    server_.ClearRequests();
    auto r = c->GetVersionDetails(ctx_, "", "", "core", "1.0.0");
    ASSERT_FALSE(r.has_value()) << tc.name;
    // Looking for the prefix from position 0 finds it at the very start or not at all, so this is
    // a "starts with" check.
    EXPECT_EQ(r.error()->Message().rfind("tpx: decode response: ", 0), 0u)
        << tc.name << ": " << r.error()->Message();
    // MakeClient allows two retries, but a reply that does not decode is not worth asking for
    // again.
    EXPECT_EQ(server_.Requests().size(), 1u) << tc.name;
  }
  // Health reads no body: a 204 is healthy.
  server_.SetV2Reply("/health", 204, "");
  EXPECT_EQ(c->Ping(ctx_), nullptr);
}

// A version text that is empty or that the version grammar refuses makes a
// reply about one version malformed, on every road such a reply comes from;
// the error names the server and the component.
TEST_F(TpxClientTest, RepliesWhoseVersionIsNoVersionAreRefused) {
  auto c = MakeClient();
  const std::string pkgs = "/packages/tpx-default-prod-local/linux-x86_64/core/versions";
  // One way of learning a version from the server: the route to fake, a body with a placeholder,
  // and the call that reads it.
  struct Road {
    const char* name;
    std::string route;
    std::string body;  // {0}: the version text, as JSON
    std::function<Err()> ask;
  } roads[] = {
      {"resolution", "/compatibility/resolve", R"({"resolved_version": {0}})",
       [&] {
         // The source is "app" and the dependency "core". The error expected below names core, the
         // component the answered version belongs to.
         models::V2ResolveVersionRequest req;
         req.source_package = "app";
         req.source_version = "1.0.0";
         req.dep_package = "core";
         auto r = c->ResolveCompatibleVersion(ctx_, req);
         return r ? Err{} : r.error();
       }},
      {"version details", pkgs + "/1.0.0", R"({"version": {0}})",
       [&] {
         // The path asks for 1.0.0 whatever the reply says. An answer such as "v1.2.3" is still
         // accepted, so the check concerns the form of the version and not whether it matches the
         // question.
         auto r = c->GetVersionDetails(ctx_, "", "", "core", "1.0.0");
         return r ? Err{} : r.error();
       }},
  };
  // Inside this test the name hides the function Text above.
  struct Text {
    const char* json;
    const char* reason;  // null: accepted
  } texts[] = {
      {R"("")", "version string cannot be empty"},
      {R"("@1.0.0")", "invalid version format (expected channel@version)"},
      {R"("1.0.0@")", "invalid version format (expected channel@version)"},
      {R"("beta@@1.0.0")", "invalid version format (expected channel@version)"},
      {R"("1.0.0")", nullptr},
      {R"("v1.2.3")", nullptr},
      {R"("beta@2.0.0-beta.1")", nullptr},
  };
  for (const auto& road : roads) {
    for (const auto& t : texts) {
      SCOPED_TRACE(std::string(road.name) + " " + t.json);
      std::string body = road.body;
      // Works on a copy, so the template keeps its placeholder for the next text. 3 is the length
      // of "{0}".
      body.replace(body.find("{0}"), 3, t.json);
      server_.SetV2Reply(road.route, 200, body);
      Err e = road.ask();
      if (!t.reason) {
        EXPECT_EQ(e, nullptr) << errors::Text(e);
        continue;
      }
      // The error shows the decoded text, so the JSON quotes are taken off before the expected
      // message is built.
      const std::string quoted = base::ParseJson(t.json).value().get<std::string>();
      // The slash after the base URL is the one MakeClient put there: the server is named as it
      // was configured.
      EXPECT_EQ(errors::Text(e), "tpx: " + server_.BaseURL() + "/ answered version \"" + quoted +
                                     "\" for core: " + t.reason);
    }
  }
}

// A list is read entry by entry: an entry whose version is no version, or
// holds ":" (no install directory may), is left out with a Debug line that
// names it and why, and every other entry stands, sizes that are no size
// included (as not announced).
TEST_F(TpxClientTest, ListsLeaveOutEntriesTheToolCannotOffer) {
  auto c = MakeClient();
  server_.SetV2Reply("/packages/tpx-default-prod-local/linux-x86_64/core/versions", 200,
                     R"({"versions": [
                       {"version": "3:0.0", "file_size_bytes": 3},
                       {"version": "2.0.0", "file_size_bytes": -1},
                       {"version": ""},
                       {"version": "@1.0.0"},
                       {"version": "beta@2.0.0-beta.1"},
                       {"file_size_bytes": 9},
                       {"version": "v1.2.3", "file_size_bytes": 12},
                       {"version": "1.0.0\u001b[2J:1"},
                       {"version": "1.0.0", "file_size_bytes": 10}],
                     "next_cursor": "c2"})");
  models::V2ListVersionsRequest req;
  req.package = "core";
  // Debug records must reach file descriptor 2 for the capture that starts on the next line.
  logging::Initialize(false, true);
  test_support::CaptureFD err(2);
  auto page = c->ListVersions(ctx_, req);
  // The capture ends and the logger is set back before the first assertion, because a failing
  // ASSERT leaves the function and would skip both.
  const std::string debug = err.Finish();
  logging::InitializeDefaults();
  ASSERT_TRUE(page.has_value()) << errors::Text(page.error());
  std::vector<std::pair<std::string, int64_t>> kept;
  for (const auto& v : page->versions) kept.emplace_back(v.version, v.file_size_bytes);
  // The order of the reply is kept. A size of -1 and a missing size both read as 0, while 12 and
  // 10 pass through.
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, int64_t>>{
                      {"2.0.0", 0}, {"beta@2.0.0-beta.1", 0}, {"v1.2.3", 12}, {"1.0.0", 10}}));
  // Leaving entries out must not lose the cursor, or the pages after this one could not be
  // reached.
  EXPECT_EQ(page->next_cursor, "c2");
  const std::string listed = "tpx: " + server_.BaseURL() + "/ listed version ";
  // In these raw strings "\x1b" is four visible characters, the escaped form in which the log must
  // show the control character of the reply.
  for (const char* line : {
           R"("3:0.0" for core: must not contain ":"; the entry is left out)",
           R"("" for core: version string cannot be empty; the entry is left out)",
           R"("@1.0.0" for core: invalid version format (expected channel@version); the entry)",
           R"("1.0.0\x1b[2J:1" for core: must not contain ":"; the entry is left out)",
       }) {
    EXPECT_THAT(debug, ::testing::HasSubstr(listed + line));
  }
  // Two entries without a version: one line each.
  size_t empty_lines = 0;
  // Moves on by one character after each hit. Two lines are due: one for the entry with empty text
  // and one for the entry without a version, which reads as empty.
  for (size_t at = debug.find("listed version \"\""); at != std::string::npos;
       at = debug.find("listed version \"\"", at + 1))
    ++empty_lines;
  EXPECT_EQ(empty_lines, 2u) << debug;
  // Here "\x1b" is the real escape character, which could act on the terminal if it were printed
  // unchanged.
  EXPECT_EQ(debug.find("\x1b[2J:1\" for"), std::string::npos) << "raw control character";
}

TEST_F(TpxClientTest, ACancelledContextEndsTheWaitWithItsOwnError) {
  server_.AddFault(fixtures::Fault::Status("/health", 503));
  // Takes the place of the fixture's hook until the end of this test. It cancels the context
  // during the first wait and then waits for real, so a cancellation that went unnoticed would
  // hold the test for an hour.
  transport::ScopedRetrySleepForTesting cancel_during_wait(
      [](const fileops::Context& ctx, milliseconds wait) {
        ctx.Cancel();
        return ctx.WaitUntil(fileops::Context::Clock::now() + wait);
      });
  auto c = NewClient(
      {.base_url = server_.BaseURL(), .retry_count = 3, .retry_delay = milliseconds(3600 * 1000)});
  // The deadline is far off, so the cancellation and not the time limit is what ends the wait.
  auto ctx = fileops::Context::WithTimeout(std::chrono::hours(1));
  Err e = c->Ping(ctx);
  // The error is the context's own and not the 503 that caused the wait; a caller can tell a
  // user's stop from a server fault.
  EXPECT_TRUE(errors::Is(e, fileops::ErrCanceled)) << errors::Text(e);
  // The single request is the one that got the 503; no second attempt follows a cancelled wait.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// A deadline spent before the first attempt (by the command's earlier
// requests) still names the request it stopped.
TEST_F(TpxClientTest, ADeadlineSpentBeforeTheFirstAttemptNamesTheRequest) {
  auto c = NewClient({.base_url = server_.BaseURL(), .retry_count = 3});
  // A limit of zero has run out by the time Ping looks at the context.
  auto ctx = fileops::Context::WithTimeout(milliseconds(0));
  Err e = c->Ping(ctx);
  EXPECT_TRUE(errors::Is(e, fileops::ErrDeadlineExceeded)) << errors::Text(e);
  EXPECT_EQ(errors::Text(e), "tpx: GET " + server_.BaseURL() +
                                 "/api/v2/health (the time limit ran out before attempt 1)");
  // The deadline is checked ahead of sending, so the server has seen nothing.
  EXPECT_TRUE(server_.Requests().empty());
}

// Follows one redirect within the origin and one out of it, and compares the headers of the second
// request in both cases.
TEST_F(TpxClientTest, SecretsAndHostOverrideGoOnlyToTheBaseURLsOrigin) {
  auto c = NewClient({.base_url = server_.BaseURL(),
                      .retry_count = 0,
                      .auth_token = "tok-123",
                      .host_override = "api.example.test"});
  // Same origin: the redirect keeps everything.
  server_.SetV2Redirect("/health", 302, server_.BaseURL() + "/api/v2/components");
  // Ping ignores the body, so being sent on to the catalog still counts as healthy.
  ASSERT_EQ(c->Ping(ctx_), nullptr);
  auto reqs = server_.Requests();
  // The request and its redirected successor are recorded separately, which lets the loop check
  // the headers of both.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123") << r.path;
    // The override changes the Host header alone; the connection still goes to the address in the
    // base URL.
    EXPECT_EQ(r.Header("Host"), "api.example.test") << r.path;
    EXPECT_EQ(r.Header("X-NORV-OVM-VERSION"), "9.8.7") << r.path;
  }
  // Another port is another origin: no token, no version, no Host override.
  server_.ClearRequests();
  // The other origin belongs to the same fake server, so its records show what the client sent
  // there.
  server_.SetV2Redirect("/components", 307, server_.OtherOrigin() + "/elsewhere");
  auto r = c->ListComponents(ctx_, std::nullopt);
  ASSERT_FALSE(r.has_value());
  // The 404 comes from the redirect's target: the redirect was followed and not refused, so the
  // missing headers below mean something.
  EXPECT_NE(r.error()->Message().find("HTTP 404"), std::string::npos) << r.error()->Message();
  reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].on_other_host);
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("X-NORV-OVM-VERSION"));
  EXPECT_NE(reqs[1].Header("Host"), "api.example.test");
}

TEST_F(TpxClientTest, RedirectedBatchKeepsItsBodyOnlyFor307And308) {
  auto c = MakeClient(0);
  // The target gives the same reply to either method, so the call succeeds in all four rounds and
  // just the second request differs.
  server_.SetV2Reply("/compatibility/again", 200, R"({"installable":[]})");
  for (int status : {302, 303, 307, 308}) {
    server_.ClearRequests();
    server_.SetV2Redirect("/compatibility/batch", status,
                          server_.BaseURL() + "/api/v2/compatibility/again");
    auto r = c->BatchCompatibility(ctx_, {.tag = "beta"});
    ASSERT_TRUE(r.has_value()) << status << ": " << r.error()->Message();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // 307 and 308 require the method and body to be repeated; after 302 and 303 the client goes on
    // with a GET without a body.
    const bool keep = status == 307 || status == 308;
    EXPECT_EQ(reqs[1].method, keep ? "POST" : "GET") << status;
    // With just a tag set, the absent list of installed packages is written as null and not as an
    // empty array.
    EXPECT_EQ(reqs[1].body, keep ? R"({"installed":null,"tag":"beta"})" : "") << status;
  }
}

// A line break in a header value would begin a new header, so such a value must stop the request
// before a connection is used.
TEST_F(TpxClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeAnyRequest) {
  struct Case {
    ClientConfig cfg;
    std::string header;
  };
  // The length 5 is needed in the second row: without it the string would end at the zero byte and
  // the token would be a harmless "tok".
  for (const Case& tc : std::vector<Case>{
           {{.auth_token = "tok\r\nX-Evil: 1"}, "Authorization"},
           {{.auth_token = std::string("tok\0x", 5)}, "Authorization"},
           {{.host_override = "a.example\nX-Evil: 1"}, "Host"},
       }) {
    server_.ClearRequests();
    ClientConfig cfg = tc.cfg;
    cfg.base_url = server_.BaseURL();
    auto c = NewClient(cfg);
    Err e = c->Ping(ctx_);
    ASSERT_NE(e, nullptr) << tc.header;
    // The message names the header in quotes so the user knows which setting to mend, but leaves
    // out the value, which may be a token.
    EXPECT_NE(e->Message().find("\"" + tc.header + "\""), std::string::npos) << e->Message();
    EXPECT_EQ(e->Message().find("Evil"), std::string::npos) << "the value must not be shown";
    EXPECT_EQ(e->Message().rfind("tpx: build request: ", 0), 0u) << e->Message();
    EXPECT_TRUE(server_.Requests().empty()) << tc.header;
  }
  // The environment's values take the same check.
  EnvGuard env;
  // No argument is given for the host, so NewClient takes this one and the check runs on the
  // resolved value.
  env.Set(kApiHostOverrideEnv, "x\r\ny");
  EXPECT_NE(NewClient({.base_url = server_.BaseURL()})->Ping(ctx_), nullptr);
  EXPECT_TRUE(server_.Requests().empty());
}

// Names and versions become parts of the path, so a text that could add, drop or end a segment is
// refused before anything is sent.
TEST_F(TpxClientTest, PathSegmentsThatWouldRewriteThePathAreRefused) {
  auto c = MakeClient();
  struct Case {
    std::string repo, platform, package, version, segment;
  };
  // `segment` is the part the error must name. An empty repository or platform means the default
  // and passes, whereas an empty package or version has no default and is refused. "%2F" is among
  // the rows because a server may decode it to a slash.
  const std::vector<Case> cases = {
      {"..", "", "core", "1.0.0", "repository"}, {"a/b", "", "core", "1.0.0", "repository"},
      {"", ".", "core", "1.0.0", "platform"},    {"", "", "", "1.0.0", "package"},
      {"", "", "co?re", "1.0.0", "package"},     {"", "", "core#x", "1.0.0", "package"},
      {"", "", "core", "1.0.0%2F..", "version"}, {"", "", "core", "1.0 .0", "version"},
      {"", "", "core", "1.0.0\n", "version"},    {"", "", "core", "", "version"},
  };
  for (const auto& tc : cases) {
    server_.ClearRequests();
    std::vector<Err> errs = {
        ErrOf(c->GetVersionDetails(ctx_, tc.repo, tc.platform, tc.package, tc.version)),
        ErrOf(c->GetDownloadInfo(ctx_, tc.repo, tc.platform, tc.package, tc.version)),
        ErrOf(c->GetComponentDependencies(ctx_, tc.repo, tc.platform, tc.package, tc.version))};
    // A version list has no version in its path, so the rows with a bad version would not fail
    // here.
    if (tc.segment != "version")
      errs.push_back(ErrOf(c->ListVersions(
          ctx_, {.repo = tc.repo, .platform = tc.platform, .package = tc.package})));
    for (const Err& e : errs) {
      ASSERT_NE(e, nullptr) << tc.segment;
      EXPECT_EQ(e->Message().rfind("tpx: invalid " + tc.segment + " ", 0), 0u) << e->Message();
    }
    EXPECT_TRUE(server_.Requests().empty()) << tc.segment;
  }
  // Ordinary names and versions are sent exactly as given.
  server_.AddPackage(kRepo, "core", "1.2.3-rc.1+b7", {.bytes = "x"});
  // AddPackage above is a local call, but records of the loop's last round must not stand before
  // the request read below.
  server_.ClearRequests();
  ASSERT_TRUE(c->GetVersionDetails(ctx_, "", "", "core", "1.2.3-rc.1+b7").has_value());
  // The "+" of the build suffix stays a plus sign: in a path it does not mean a space, unlike in a
  // query.
  EXPECT_EQ(server_.Requests()[0].path,
            std::string(kApi) +
                "/packages/tpx-default-prod-local/linux-x86_64/core/versions/"
                "1.2.3-rc.1+b7");
}

// One client serves 12 threads at once; its members are const, so the requests share no changing
// state of the client itself.
TEST_F(TpxClientTest, ConcurrentRequestsShareOneClient) {
  auto c = MakeClient();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    // The loop counter is captured by value, since it changes while the threads run; the client
    // and the counter of successes are shared by reference.
    threads.emplace_back([&, i] {
      auto r = c->ListVersions(ctx_, {.package = i % 2 ? "core" : "lib"});
      // Both packages have three versions, so one check fits the even and the odd threads.
      if (r && r->versions.size() == 3) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

TEST_F(TpxClientTest, SpeaksHTTPSWithTheSystemsTrustReplacedByTheFixtureCA) {
  std::string cert, key;
  ASSERT_TRUE(fixtures::WriteSelfSignedCert(root_, &cert, &key));
  // A second server with TLS; the plain one of the fixture takes no part in this test.
  FakeRepoServer tls({.https = true, .cert_file = cert, .key_file = key});
  tls.AddCatalogComponent({"core", "Core", "", {}, "1.0.0"});
  auto c = NewClient({.base_url = tls.BaseURL(), .retry_count = 0, .auth_token = "tok-tls"});
  {
    // Without the fixture's certificate the peer is not trusted.
    auto r = c->ListComponents(ctx_, std::nullopt);
    EXPECT_FALSE(r.has_value());
  }
  // Applies to the client built before it: the same `c` that failed now succeeds, so the trusted
  // certificates are not fixed when a client is built.
  transport::ScopedCABundleForTesting ca(cert);
  auto r = c->ListComponents(ctx_, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error()->Message();
  ASSERT_EQ(r->components.size(), 1u);
  // The last record is the successful request; it shows that the token travels over TLS as it does
  // over plain HTTP.
  EXPECT_EQ(tls.Requests().back().Header("Authorization"), "Bearer tok-tls");
}

}  // namespace
}  // namespace orvo::client::tpx
