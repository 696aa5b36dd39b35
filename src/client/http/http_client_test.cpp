/*
 * Checks the HTTP backend through its public calls: how settings become a config, which requests
 * the client sends, and the exact texts of its errors. The config tests need no server. The others
 * script a test server with releases, faults or health answers, call the client, then compare both
 * the result and the requests the server recorded. Uninstall and installed-version tests work on
 * real directories instead. An Err is true when it holds a failure, so EXPECT_FALSE on a call that
 * returns one means the call succeeded.
 */
#include "client/http/http_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fileops/filesystem.h"
#include "models/package_interface.h"
#include "tests/support/capture.h"
#include "tests/support/http_test.h"

namespace orvo::client::http {
namespace {

using fixtures::Fault;
using fixtures::PackageSpec;
using test_support::HttpTestBase;

// Settings are read by type: a number is cut to a whole one, and a known key holding the wrong
// type leaves the default in place instead of failing.
TEST(HTTPClientConfigTest, FactoryReadsKnownKeysWithTheirTypes) {
  // GetConfig returns a reference into the client, but the lambda's deduced return type makes a
  // copy, so the record outlives the client built here.
  auto build = [](const char* json) {
    auto c = NewHTTPClientFromConfig(base::Json::parse(json));
    EXPECT_TRUE(c) << (c ? "" : errors::Text(c.error()));
    return std::dynamic_pointer_cast<HTTPClient>(*c)->GetConfig();
  };
  auto defaults = build("{}");
  EXPECT_EQ(defaults.timeout, 300);
  EXPECT_EQ(defaults.retry_count, 3);
  EXPECT_EQ(defaults.retry_delay, 1000);
  EXPECT_EQ(defaults.repository, "tpx-default-prod-local");
  EXPECT_EQ(defaults.platform, "linux-x86_64");

  // Two keys have the wrong type on purpose: retryCount is text, so it stays at 3, and platform is
  // a number, so it stays linux-x86_64. 12.9 becomes 12.
  auto c = build(R"({"baseUrl":"http://h.example/x/","timeout":12.9,"retryCount":"5",
                     "retryDelay":-0.5,"auth":{"bearerToken":"t0k"},"platform":7,
                     "channelRepoMap":{"beta":"repo-b"},"unknown":1})");
  EXPECT_EQ(c.base_url, "http://h.example/x/");
  EXPECT_EQ(c.timeout, 12);
  EXPECT_EQ(c.retry_count, 3);  // a text is ignored
  EXPECT_EQ(c.retry_delay, 0);  // fraction dropped toward zero
  EXPECT_EQ(c.auth.bearer_token, "t0k");
  EXPECT_EQ(c.platform, "linux-x86_64");
  EXPECT_EQ(c.channel_repo_map.at("beta"), "repo-b");
  EXPECT_EQ(c.ChannelToRepo("beta"), "repo-b");
}

// Each row breaks one setting and leaves the rest at their defaults, so the first problem found is
// the one under test. A wrong type inside channelRepoMap is an error, unlike a wrong type at the
// top level, which is ignored.
TEST(HTTPClientConfigTest, InvalidSettingsGiveTheirErrors) {
  struct Case {
    const char* settings;
    const char* want;
  } cases[] = {
      {R"({"channelRepoMap":{"beta":5}})",
       "validation failed for channelRepoMap='5': repository value for channel 'beta' must be a "
       "string"},
      {R"({"baseUrl":"  "})", "validation failed for baseUrl='  ': cannot be empty"},
      {R"({"baseUrl":"not a url"})",
       "validation failed for baseUrl='not a url': URL must have a scheme and host"},
      {R"({"baseUrl":"http://h/%zz"})",
       "validation failed for baseUrl='http://h/%zz': invalid URL format: invalid URL escape "
       "\"%zz\""},
      {R"({"platform":" "})", "validation failed for platform=' ': cannot be empty"},
      {R"({"repository":""})", "validation failed for repository='': cannot be empty"},
      {R"({"timeout":-1})", "validation failed for timeout='-1': cannot be negative"},
      {R"({"retryCount":-2})", "validation failed for retryCount='-2': cannot be negative"},
      {R"({"retryDelay":-3})", "validation failed for retryDelay='-3': cannot be negative"},
      {R"({"channelRepoMap":{" ":"r"}})",
       "validation failed for channelRepoMap=' ': channel name cannot be empty"},
      {R"({"channelRepoMap":{"beta":""}})",
       "validation failed for channelRepoMap='': repository for channel 'beta' cannot be empty"},
  };
  // Both the text and the type are checked, because callers can pick out a ValidationError with
  // errors::As.
  for (const auto& c : cases) {
    auto r = NewHTTPClientFromConfig(base::Json::parse(c.settings));
    ASSERT_FALSE(r) << c.settings;
    EXPECT_EQ(errors::Text(r.error()), c.want);
    EXPECT_TRUE(errors::As<errors::ValidationError>(r.error()));
  }
  // A null config is reported as a configuration error, not as a validation error of a field.
  EXPECT_EQ(errors::Text(ValidateConfig(nullptr)),
            "configuration error in HTTPClient: config cannot be nil");
  // The defaults are valid, so an expiry one hour in the past is the only thing left to refuse.
  // Just the field name is compared, as the time differs on each run.
  models::TPXClientConfig expired = models::DefaultTPXClientConfig();
  expired.auth.expires_at = base::Time::Now().Add(-std::chrono::hours(1));
  Err e = ValidateConfig(&expired);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::As<errors::ValidationError>(e)->field, "auth.expiresAt");
}

class HTTPClientTest : public HttpTestBase {};

// Three releases with a page size of 2 give a page of two and a page of one, joined by the token
// of the first reply.
TEST_F(HTTPClientTest, ListRemoteVersionsSendsTheQueryAndPages) {
  // Added in rising order, 1.0.1 to 1.0.3, while the listing is expected to start with 1.0.3.
  for (int i = 1; i <= 3; ++i)
    server_.AddRelease("TavrinSDK", "main", fmt::format("1.0.{}", i),
                       {.bytes = "x", .release_notes = "n"});
  auto client = MakeClient();
  models::ListVersionsRequest req;
  req.page_size = 2;
  auto first = client->ListRemoteVersions(ctx_, req, "TavrinSDK");
  ASSERT_TRUE(first) << errors::Text(first.error());
  ASSERT_EQ(first->versions.size(), 2u);
  EXPECT_EQ(first->channel, "main");
  EXPECT_EQ(first->versions[0].version, "1.0.3");
  EXPECT_TRUE(first->versions[0].is_latest);
  EXPECT_FALSE(first->versions[1].is_latest);
  EXPECT_EQ(first->versions[0].release_notes, "n");
  // The count is that of this page: 2, although three releases exist.
  EXPECT_EQ(first->total_count, 2);
  ASSERT_FALSE(first->next_token.empty());

  // The token goes back unchanged, and the rest of the request must stay the same for the second
  // page to continue the first.
  req.next_token = first->next_token;
  auto second = client->ListRemoteVersions(ctx_, req, "TavrinSDK");
  ASSERT_TRUE(second) << errors::Text(second.error());
  ASSERT_EQ(second->versions.size(), 1u);
  EXPECT_FALSE(second->versions[0].is_latest) << "only the first page marks a latest";
  EXPECT_TRUE(second->next_token.empty());

  // The filter keeps only listing requests, in the order sent, so index 0 is the first page and
  // index 1 the second.
  auto reqs = server_.RequestsMatching("/metadata/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/artifactory/api/tpx/tpx-default-prod-local/metadata/TavrinSDK");
  EXPECT_EQ(reqs[0].Query("tag"), "stable");
  EXPECT_EQ(reqs[0].Query("platform"), "linux-x86_64");
  EXPECT_EQ(reqs[0].Query("n"), "2");
  // The first page must omit the parameter altogether, not send it empty.
  EXPECT_FALSE(reqs[0].HasQuery("next_token"));
  EXPECT_EQ(reqs[1].Query("next_token"), first->next_token);

  // With no page size set, n is left out of the query and the page length is the server's choice.
  models::ListVersionsRequest no_size;
  ASSERT_TRUE(client->ListRemoteVersions(ctx_, no_size, "TavrinSDK"));
  EXPECT_FALSE(server_.Requests().back().HasQuery("n"));
}

// Goes through the ways a listing can fail, from a missing argument to a dead port. The client may
// retry once, so the number of recorded requests shows which failures are tried again.
TEST_F(HTTPClientTest, FailedListingsCarryTheServersWords) {
  auto client = MakeClient(1);
  models::ListVersionsRequest req;
  req.channel = "beta";

  // The package name is checked by the client itself, before the channel or the server matters.
  auto missing = client->ListRemoteVersions(ctx_, req, "");
  EXPECT_EQ(errors::Text(missing.error()), "package name is required");

  // The message and the details of the error body are joined with a colon, giving "no such: repo
  // gone".
  server_.AddFault(
      Fault::Status("/metadata/", 404, 1, R"({"message":"no such","details":"repo gone"})"));
  auto r = client->ListRemoteVersions(ctx_, req, "TavrinSDK");
  EXPECT_EQ(errors::Text(r.error()),
            "failed to retrieve versions (HTTP 404 Not Found): no such: repo gone");
  EXPECT_EQ(server_.RequestsMatching("/tpx-beta-local/metadata/").size(), 1u)
      << "a 404 is not retried";

  // When the error body is not JSON there are no words to quote, so the text falls back to
  // "unknown error" after the status.
  server_.AddFault(Fault::NonJson("/metadata/", 404, 1));
  r = client->ListRemoteVersions(ctx_, req, "TavrinSDK");
  EXPECT_EQ(errors::Text(r.error()),
            "failed to retrieve versions (HTTP 404 Not Found): unknown error");

  // Earlier requests are dropped so that the count below covers this call alone. The fault must
  // hold for both attempts, or the retry would succeed.
  server_.ClearRequests();
  server_.AddFault(Fault::Status("/metadata/", 503, -1, R"({"error":"down"})"));
  r = client->ListRemoteVersions(ctx_, req, "TavrinSDK");
  EXPECT_EQ(errors::Text(r.error()),
            "failed to retrieve versions (HTTP 503 Service Unavailable): down");
  EXPECT_EQ(server_.Requests().size(), 2u) << "one retry";
  server_.ClearFaults();

  // The reply cannot be parsed, so the error has the general prefix instead of an HTTP status.
  // rfind with position 0 matches only at the start of the text, which leaves the parser's own
  // wording open.
  server_.AddFault(Fault::BrokenJson("/metadata/"));
  r = client->ListRemoteVersions(ctx_, req, "TavrinSDK");
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::Text(r.error()).rfind("failed to list remote versions: ", 0), 0u)
      << errors::Text(r.error());
  server_.ClearFaults();

  // Nothing answers on this port, so the failure comes from the transport and names the method and
  // URL. Retries are set to 0 to avoid the waits between attempts.
  fixtures::RefusingPort down;
  auto dead = MakeClient([&] {
    auto s = Settings(0);
    s["baseUrl"] = down.Origin() + "/api";
    return s;
  }());
  r = dead->ListRemoteVersions(ctx_, req, "TavrinSDK");
  EXPECT_EQ(errors::Text(r.error()).rfind(
                "failed to list remote versions: Get \"" + down.Origin() + "/api/", 0),
            0u)
      << errors::Text(r.error());
}

// A channel from the command line maps to itself when unlisted: it must not
// be able to rewrite the request path.
TEST_F(HTTPClientTest, ChannelsThatWouldRewriteThePathAreRefused) {
  auto client = MakeClient();
  // Each value holds something that changes the meaning of a URL path: a separator, a parent step,
  // the start of a query or fragment, an escape or a space.
  for (const std::string channel : {"../../x", "a/b", "..", "a?b", "a#b", "a%2e", "a b"}) {
    // Cleared for each channel, so the check at the end of the loop proves that neither of the two
    // calls sent anything.
    server_.ClearRequests();
    models::ListVersionsRequest req;
    req.channel = channel;
    auto list = client->ListRemoteVersions(ctx_, req, "TavrinSDK");
    ASSERT_FALSE(list) << channel;
    EXPECT_NE(errors::Text(list.error()).find("invalid repository"), std::string::npos)
        << errors::Text(list.error());
    // The channel also arrives as the part before the @ of a qualified version, so this route
    // needs the same refusal as the listing.
    auto md = client->GetVersionMetadata(ctx_, channel + "@1.0.0", "TavrinSDK");
    ASSERT_FALSE(md) << channel;
    EXPECT_NE(errors::Text(md.error()).find("invalid repository"), std::string::npos);
    EXPECT_TRUE(server_.Requests().empty()) << channel;
  }
}

// Covers a release that is found, a version without a channel, an incompatible release and one
// that does not exist.
TEST_F(HTTPClientTest, VersionMetadata) {
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = "pkg", .release_notes = "notes", .created_at = 1700000000});
  server_.AddRelease("TavrinSDK", "main", "3.0.0", {.bytes = "pkg", .incompatible = true});
  auto client = MakeClient();

  auto md = client->GetVersionMetadata(ctx_, "main@2.0.0", "TavrinSDK");
  ASSERT_TRUE(md) << errors::Text(md.error());
  EXPECT_EQ(md->version, "2.0.0");
  EXPECT_EQ(md->release_notes, "notes");
  // Size and checksum follow from the content: "pkg" is 3 bytes long, and the expected digest is
  // computed from the same text.
  EXPECT_EQ(md->checksums.at("sha256"), fixtures::Sha256Hex("pkg"));
  EXPECT_EQ(md->size, 3);
  EXPECT_EQ(md->release_date.Unix(), 1700000000);
  auto req = server_.Requests().back();
  EXPECT_EQ(req.path, "/artifactory/api/tpx/distribution/release/tpx-default-prod-local/TavrinSDK");
  EXPECT_EQ(req.Query("version"), "2.0.0");
  EXPECT_EQ(req.Query("platform"), "linux-x86_64");

  // A version must be written channel@version. The request count is taken first to show that a
  // bare 2.0.0 fails without reaching the server.
  size_t before = server_.Requests().size();
  auto bare = client->GetVersionMetadata(ctx_, "2.0.0", "TavrinSDK");
  ASSERT_FALSE(bare);
  EXPECT_EQ(errors::Text(bare.error())
                .rfind("invalid version format: validation failed for version='2.0.0'", 0),
            0u);
  EXPECT_EQ(server_.Requests().size(), before) << "refused before any request";

  // The release exists, but the user gets advice to update the CLI in place of a plain HTTP
  // failure.
  auto incompatible = client->GetVersionMetadata(ctx_, "main@3.0.0", "TavrinSDK");
  EXPECT_EQ(
      errors::Text(incompatible.error()),
      "this package version (3.0.0) is incompatible with your CLI version. Please update your "
      "CLI using: orvo update");

  auto absent = client->GetVersionMetadata(ctx_, "main@9.9.9", "TavrinSDK");
  EXPECT_EQ(errors::Text(absent.error())
                .rfind("failed to retrieve version metadata (HTTP 404 Not Found): not found", 0),
            0u);
}

TEST_F(HTTPClientTest, PingAndChannels) {
  auto client = MakeClient(0);
  EXPECT_FALSE(client->Ping(ctx_));
  // The health word is compared with case: "OK" is refused even though the request itself
  // succeeds.
  server_.SetHealth("OK");
  EXPECT_EQ(errors::Text(client->Ping(ctx_)), "TPX service is not healthy: OK");
  // The status counts too: the right word with a 404 is still a failure, reported by status and
  // not by body.
  server_.SetHealth("ok", 404);
  EXPECT_EQ(errors::Text(client->Ping(ctx_)), "TPX service health check failed: 404 Not Found");

  // The health answer is still a 404 at this point, and listing the channels does not depend on
  // it.
  auto ch = client->ListChannels(ctx_);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->status, "success");
  EXPECT_EQ(ch->default_channel, "main");
  ASSERT_EQ(ch->channels.size(), 2u);  // main, then the map's other key
  EXPECT_EQ(ch->channels[0].name, "main");
  EXPECT_TRUE(ch->channels[0].is_default);
  EXPECT_EQ(ch->channels[1].name, "beta");
  EXPECT_EQ(ch->channels[1].description, "Custom repository channel");
}

// The token lives in two places, the config record and the layer that sends it, and an empty
// update changes only the first.
TEST_F(HTTPClientTest, UpdateAuthReplacesTheTokenOnlyWhenGiven) {
  auto client = MakeClient(0);
  models::AuthConfig a;
  a.bearer_token = "new-token";
  client->UpdateAuth(a);
  ASSERT_FALSE(client->Ping(ctx_));
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer new-token");
  // The empty record replaces the config's token, but requests go on carrying new-token. Code that
  // needs the token in use must therefore not read it from GetConfig.
  client->UpdateAuth(models::AuthConfig{});
  ASSERT_FALSE(client->Ping(ctx_));
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer new-token");
  EXPECT_EQ(client->GetConfig().auth.bearer_token, "");
}

TEST_F(HTTPClientTest, UninstallRemovesTheTreeAndEmptyParents) {
  auto client = MakeClient(0);
  // An empty version is refused before the place is looked at.
  EXPECT_EQ(
      errors::Text(client->UninstallVersion(ctx_, "", fileops::Place::InDirectoryOf("x"), "c")),
      "version, installPath, and componentName are required");
  std::string root = Path("tree");
  // This sibling directory must survive, which shows that the clean-up of parents takes only empty
  // ones.
  std::filesystem::create_directories(root + "/keep");
  std::string dir = root + "/sdk/main/1.0.0";
  std::filesystem::create_directories(dir + "/bin");
  // The installation directory bounds the removal of emptied parents.
  const fileops::InstallLayout layout(root);
  // A missing directory is an error, not a silent success, and the text names the version and the
  // path.
  EXPECT_EQ(
      errors::Text(client->UninstallVersion(ctx_, "main@1.0.0", layout.At(root + "/nope"), "sdk")),
      fmt::format("version main@1.0.0 is not installed at {}/nope", root));
  // Removing 1.0.0 leaves main empty, and removing main leaves sdk empty, so both go as well. The
  // climb ends at root.
  ASSERT_FALSE(client->UninstallVersion(ctx_, "main@1.0.0", layout.At(dir), "sdk"));
  EXPECT_FALSE(std::filesystem::exists(root + "/sdk"));
  EXPECT_TRUE(std::filesystem::exists(root + "/keep"));
}

// A removal that fails part-way: the version is still (partly) there, so the
// failure names the cause and gives no reinstall hint.
TEST_F(HTTPClientTest, FailedUninstallGivesNoReinstallHint) {
  // Fails each tree removal without touching the disk, while the other operations stay those of
  // the real file system.
  class FailingRemoval : public fileops::RealFileSystem {
   public:
    Err RemoveAllIn(const fileops::Tree&, const std::string& path) override {
      return errors::New("remove " + path + "/bin: device or resource busy");
    }
  } failing;
  auto client = MakeClient(0);
  std::string dir = Path("sdk/main/1.0.0");
  std::filesystem::create_directories(dir + "/bin");
  {
    // The replacement lasts only for this block; the call after it needs the real file system
    // again.
    fileops::ScopedDefaultFS use(&failing);
    EXPECT_EQ(
        errors::Text(client->UninstallVersion(ctx_, "main@1.0.0",
                                              fileops::Place::InDirectoryOf(dir), "sdk")),
        "failed to uninstall version main@1.0.0: remove " + dir + "/bin: device or resource busy");
  }
  // The failed call must leave the tree in place, and the second uninstall below relies on it
  // being there.
  EXPECT_TRUE(std::filesystem::exists(dir + "/bin"));
  // The hint goes with the finished removal.
  test_support::CaptureFD err(2);
  ASSERT_FALSE(
      client->UninstallVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dir), "sdk"));
  // The success line and the reinstall hint go to standard error, the descriptor captured above.
  EXPECT_THAT(err.Finish(), ::testing::HasSubstr("Successfully uninstalled version main@1.0.0\n"
                                                 "To reinstall this version, use: orvo sdk "
                                                 "install main@1.0.0\n"));
}

// The installed version is what the program in bin prints, while the channel is read from the
// directory path.
TEST_F(HTTPClientTest, IsVersionInstalledAsksTheProgram) {
  auto client = MakeClient(0);
  std::string dir = Path("sdk/main/1.2.3");
  const fileops::Place place = fileops::Place::InDirectoryOf(dir);
  EXPECT_EQ(client->IsVersionInstalled(ctx_, "main@1.2.3", place, "sdk").value(), false)
      << "no program: not installed, no error";
  std::filesystem::create_directories(dir + "/bin");
  // The spaces around 1.2.3 are deliberate: the output has to be trimmed before it is compared.
  test_support::WriteText(dir + "/bin/orvo", "#!/bin/sh\necho ' 1.2.3 '\n");
  // The script is run, not just read, so it needs its execute permission.
  std::filesystem::permissions(dir + "/bin/orvo", std::filesystem::perms(0755));
  auto yes = client->IsVersionInstalled(ctx_, "main@1.2.3", place, "sdk");
  ASSERT_TRUE(yes) << errors::Text(yes.error());
  EXPECT_TRUE(*yes);
  // A different version is an error and not a plain false, so callers can tell a mismatch from a
  // missing program.
  EXPECT_EQ(errors::Text(client->IsVersionInstalled(ctx_, "main@1.2.4", place, "sdk").error()),
            "version mismatch - expected: 1.2.4, got: 1.2.3");
  // The channel is the name of the directory above the version: main in sdk/main/1.2.3.
  EXPECT_EQ(errors::Text(client->IsVersionInstalled(ctx_, "beta@1.2.3", place, "sdk").error()),
            "channel mismatch - expected: beta, got: main");
  // The path is split as given. With a trailing slash the last part is empty, so 1.2.3 moves into
  // the channel's position.
  EXPECT_EQ(errors::Text(client
                             ->IsVersionInstalled(ctx_, "main@1.2.3",
                                                  fileops::Place{place.tree, dir + "/"}, "sdk")
                             .error()),
            "channel mismatch - expected: main, got: 1.2.3");
}

}  // namespace
}  // namespace orvo::client::http
