/*
 * Checks the JSON form of the shared records, the conversion of server metadata into version
 * records, the client settings and the transfer figures. Record cases compare compact JSON text,
 * which pins key order and omitted fields as well as values. The conversion cases run under a
 * fixture that fixes the time zone, because release dates come out in local time. The size cases
 * run one table of JSON values through a table of member readers, so strict and lenient reading
 * are held to the same inputs.
 */
#include "models/models.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "models/version_info.h"
#include "tests/support/json_text.h"

namespace orvo::models {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using test_support::Compact;

TEST(RecordJsonTest, BaseResponseErrorCodeZeroIsWrittenAbsentIsNot) {
  BaseResponse r;
  r.status = "error";
  EXPECT_EQ(Compact(r.ToJson()), R"({"status":"error"})");
  // Zero is a value like any other once the optional holds it, so "errorCode" appears. Testing the
  // number instead of the optional would lose it.
  r.error_code = 0;
  r.error_message = "boom";
  EXPECT_EQ(Compact(r.ToJson()), R"({"status":"error","errorCode":0,"errorMessage":"boom"})");

  // The upper-case key still fills `status`, and the 0 comes back as a set optional, not as an
  // absent one.
  auto back = BaseResponse::FromJson(base::ParseJson(R"({"STATUS":"x","errorCode":0})").value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "x");
  EXPECT_EQ(back->error_code, 0);
  // An explicit null leaves the optional unset, so a reader can still tell "no code" from code 0.
  auto none = BaseResponse::FromJson(base::ParseJson(R"({"errorCode":null})").value());
  EXPECT_FALSE(none->error_code.has_value());
}

TEST(RecordJsonTest, EmbeddedBaseResponseComesFirstAndEmptyFieldsDrop) {
  VersionListResponse empty;
  empty.status = "success";
  // The channel, the version list and the zero total are all dropped, leaving only the embedded
  // core.
  EXPECT_EQ(Compact(empty.ToJson()), R"({"status":"success"})");

  VersionListResponse r;
  r.status = "success";
  r.channel = "main";
  Version v;
  v.version = "1.0.0";
  r.versions.push_back(v);
  r.total_count = 1;
  // Inside an entry the three flags are written even when false, and an unset release date is
  // written as the zero time. The incompatibility fields drop out.
  EXPECT_EQ(Compact(r.ToJson()),
            R"({"status":"success","channel":"main","versions":[{"version":"1.0.0",)"
            R"("isLatest":false,"isInstalled":false,"isDefault":false,)"
            R"("releaseDate":"0001-01-01T00:00:00Z"}],"totalCount":1})");

  ChannelListResponse c;
  c.status = "success";
  c.channels = GetSupportedChannels();
  c.default_channel = "main";
  EXPECT_EQ(Compact(c.ToJson()),
            R"({"status":"success","channels":[{"name":"main","isDefault":true,)"
            R"("description":"Main channel with latest stable builds"}],"defaultChannel":"main"})");
}

TEST(RecordJsonTest, VersionTimesKeepTheirOffsetAndFraction) {
  Version v;
  v.version = "2.0.0";
  // The trailing zero of the fraction goes (.120 becomes .12), but the +01:00 offset stays: the
  // time is not converted to UTC.
  v.release_date = base::Time::Parse("2024-03-04T05:06:07.120+01:00").value();
  v.incompatible = true;
  v.incompatibility_reason = "too old";
  EXPECT_EQ(Compact(v.ToJson()),
            R"({"version":"2.0.0","isLatest":false,"isInstalled":false,"isDefault":false,)"
            R"("releaseDate":"2024-03-04T05:06:07.12+01:00","incompatible":true,)"
            R"("incompatibilityReason":"too old"})");
  // Reading the written text back must give the same formatted time, so neither the offset nor the
  // fraction is lost in either direction.
  auto back = Version::FromJson(base::ParseJson(Compact(v.ToJson())).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->release_date.Format(), "2024-03-04T05:06:07.12+01:00");
  // In this record an unreadable date is an error, unlike in the server's version lists, where it
  // reads as not given.
  EXPECT_FALSE(Version::FromJson(base::ParseJson(R"({"releaseDate":"yesterday"})").value()));
}

TEST(RecordJsonTest, ProgressUpdateAlwaysWritesContextAndTimestamp) {
  ProgressUpdate u;
  u.phase = "extract";
  u.progress_percent = 12.5;
  u.message = "";
  // The empty message, the zero byte counts and the empty context all stay in the output, while
  // the unset type, speed and eta are left out.
  EXPECT_EQ(Compact(u.ToJson()),
            R"({"phase":"extract","progressPercent":12.5,"bytesTransferred":0,"bytesTotal":0,)"
            R"("message":"","timestamp":"0001-01-01T00:00:00Z","context":{}})");
  u.type = "progress";
  u.speed = "1.0 KB/s";
  u.eta = "5s";
  u.context.version = "main@1.0";
  u.context.sdk_path = "/x";
  auto j = u.ToJson();
  EXPECT_EQ(Compact(j["context"]), R"({"version":"main@1.0","sdkPath":"/x"})");
  // Keys keep the order in which they were written. Sorted keys would put "bytesTotal" first
  // instead of "type".
  EXPECT_EQ(j.begin().key(), "type");
  auto back = ProgressUpdate::FromJson(base::ParseJson(Compact(j)).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->context.sdk_path, "/x");
  EXPECT_EQ(back->eta, "5s");
}

TEST(RecordJsonTest, ConfirmationRequired) {
  auto c = NewConfirmationRequired("Proceed?", true, nullptr);
  // A null plan is still written as null, whereas an empty list of alternatives leaves no key at
  // all.
  EXPECT_EQ(Compact(c.ToJson()),
            R"({"status":"confirmation_required","prompt":"Proceed?","default":true,)"
            R"("accept_flag":"-y","plan":null})");
  c.plan = base::OJson{{"action", "uninstall"}};
  c.alternatives.push_back({"Also uninstall orphans", "orvo component uninstall a 1 -r -y"});
  auto j = c.ToJson();
  EXPECT_EQ(j["plan"]["action"], "uninstall");
  EXPECT_EQ(
      Compact(j["alternatives"]),
      R"([{"description":"Also uninstall orphans","command":"orvo component uninstall a 1 -r -y"}])");
}

TEST(RecordJsonTest, ComponentKeysAndDirectoryName) {
  Component c;
  c.name = "orvo-sdk";
  c.config_omit = true;
  // With no public directory name set, the component's own name is used; setting one below takes
  // precedence.
  EXPECT_EQ(c.GetPublicDirectoryName(), "orvo-sdk");
  // config_omit shows up only because it is true. optional_install is false and both public names
  // are empty, so their keys are missing, while the plain fields appear even when empty.
  EXPECT_EQ(Compact(c.ToJson()),
            R"({"name":"orvo-sdk","description":"","defaultChannel":"","packageName":"",)"
            R"("defaultInstall":false,"interactive":false,"executable":false,"ConfigOmit":true})");
  c.public_directory_name = "sdk";
  EXPECT_EQ(c.GetPublicDirectoryName(), "sdk");
}

TEST(RecordJsonTest, LenientReading) {
  // Case-insensitive keys, unknown keys ignored, null keeps the default.
  auto m = TPXMetadataResponse::FromJson(
      base::ParseJson(R"({"VERSION":"1.2.3","sha_checksum":null,"extra":[1],"file_size_bytes":9})")
          .value());
  // "VERSION" fills version despite its case, the null checksum keeps its default, and the unknown
  // "extra" array does not disturb the read.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->file_size_bytes, 9);
  // A wrong type fails the whole document, nested ones too.
  EXPECT_FALSE(TPXMetadataResponse::FromJson(base::ParseJson(R"({"version":5})").value()));
  EXPECT_FALSE(TPXMetadataListResponse::FromJson(
      base::ParseJson(R"({"versions":[{"version":5}]})").value()));
  // A date that is no date fails the release read for its download; in a
  // list it reads as not given.
  EXPECT_FALSE(TPXMetadataResponse::FromJson(base::ParseJson(R"({"created_at":"soon"})").value()));
  // One list holds four entries with different dates: a text, a number too large for any date, the
  // first second of the year 10000 counted in Unix seconds, and an ordinary time. The first three
  // must read as 0 without failing the list, and the last must survive unchanged.
  auto listed = TPXMetadataListResponse::FromJson(
      base::ParseJson(R"({"versions":[{"version":"1.0.0","created_at":"soon"},)"
                      R"({"version":"0.9.0","created_at":1e300},)"
                      R"({"version":"0.8.0","created_at":253402300800},)"
                      R"({"version":"0.7.0","created_at":1700000000}]})")
          .value());
  ASSERT_TRUE(listed) << errors::Text(listed.error());
  ASSERT_EQ(listed->versions.size(), 4u);
  EXPECT_EQ(listed->versions[0].version, "1.0.0");
  EXPECT_EQ(listed->versions[0].created_at, 0);
  EXPECT_EQ(listed->versions[1].created_at, 0);
  EXPECT_EQ(listed->versions[2].created_at, 0);
  EXPECT_EQ(listed->versions[3].created_at, 1700000000);
  // The same number that reads as 0 in a list is refused when the release is read alone.
  EXPECT_FALSE(
      TPXMetadataResponse::FromJson(base::ParseJson(R"({"created_at":253402300800})").value()));
  // Custom metadata must be an object, so even an empty array is refused. The next check applies
  // the same rule to a whole record.
  EXPECT_FALSE(TPXMetadataResponse::FromJson(base::ParseJson(R"({"custom_metadata":[]})").value()));
  EXPECT_FALSE(Channel::FromJson(base::ParseJson("[]").value()));
}

// Records read and written back, for the rules the cases above leave out.
TEST(RecordJsonTest, ReadAndWrittenBack) {
  // The argument serves only to name the record type; its value is never used. The returned
  // function captures nothing, so converters for different record types all fit the one
  // std::function signature in Case.
  auto via = [](auto tag) {
    using T = decltype(tag);
    return [](const std::string& text) -> std::string {
      // A failed read becomes text starting with "error: ", so accepted and refused inputs can
      // share one string comparison. Unparsable JSON in a case is not turned into text: value()
      // throws.
      auto r = T::FromJson(base::ParseJson(text).value());
      return r ? Compact(r->ToJson()) : "error: " + r.error()->Message();
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> roundtrip;
    std::string text;
    std::string want;
  };
  // The braces are left off so that a case can append more keys. It matches a record read from
  // version "1" and created_at 5, with the other fields at their defaults.
  const std::string kEmptyRecord =
      R"("repo":"","package_name":"","platform":"","version":"1","decompressed_size_bytes":0,)"
      R"("file_size_bytes":0,"created_at":5,"sha_checksum":"")";
  // Custom metadata is passed on with its null member intact, but its keys come back sorted: "z"
  // is given first and written last. For the version record the exact error text is fixed,
  // including which wording is used for a wrong field type, a plugin that is null and a document
  // that is an array.
  const std::vector<Case> cases = {
      {"server record passes its custom metadata on", via(TPXMetadataResponse{}),
       R"({"version":"1","created_at":5,"custom_metadata":{"z":null,"release_notes":"n"}})",
       "{" + kEmptyRecord + R"(,"custom_metadata":{"release_notes":"n","z":null}})"},
      {"an empty custom metadata is left out", via(TPXMetadataResponse{}),
       R"({"version":"1","created_at":5,"custom_metadata":{}})", "{" + kEmptyRecord + "}"},
      {"a null checksum reads as an empty text", via(VersionMetadata{}),
       R"({"version":"1","checksums":{"sha256":null}})",
       R"({"version":"1","releaseDate":"0001-01-01T00:00:00Z","checksums":{"sha256":""}})"},
      {"version record with plugins", via(VersionInfo{}),
       R"({"status":"success","orvoCLIVersion":"2","sdkInstalled":true,)"
       R"("plugins":[{"name":"a","version":"1"},{"name":"b","version":"2","channel":"c"}]})",
       R"({"status":"success","orvoCLIVersion":"2","sdkInstalled":true,)"
       R"("plugins":[{"name":"a","version":"1"},{"name":"b","version":"2","channel":"c"}]})"},
      {"version record: field errors carry no record name", via(VersionInfo{}),
       R"({"sdkInstalled":"yes"})",
       "error: json: cannot read string as field sdkInstalled of type boolean"},
      {"version record: nor do the plugins' ones", via(VersionInfo{}),
       R"({"plugins":[{"name":1}]})", "error: json: cannot read number as field name of type text"},
      {"version record: a plugin that is not an object", via(VersionInfo{}),
       R"({"plugins":[null]})", "error: json: cannot read null as plugin"},
      {"version record that is not an object", via(VersionInfo{}), "[]",
       "error: json: cannot read array as version info"},
  };
  // The case name is printed on a mismatch, because the expected text alone does not say which
  // rule broke.
  for (const auto& c : cases) EXPECT_EQ(c.roundtrip(c.text), c.want) << c.name;
}

// ---- server conversions ----

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied into a string before setenv, since the pointer from getenv may not
    // stay valid once the environment changes. had_tz_ keeps an unset TZ apart from one set to an
    // empty text. In the POSIX rule the sign is reversed: "XST-5:30" lies five and a half hours
    // east of UTC, so times print as +05:30. tzset makes the C library take up the new value.
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    ::setenv("TZ", "XST-5:30", 1);  // POSIX rule: no zone files needed
    ::tzset();
  }
  void TearDown() override {
    // TZ is process-wide, so it is put back for later tests. If it was unset before, it is removed
    // again, because an empty TZ does not mean the same as none. The second tzset is needed for
    // the restored zone to take effect.
    if (had_tz_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static TPXMetadataResponse Rec(std::string version) {
    TPXMetadataResponse r;
    r.version = std::move(version);
    // This is 2023-11-14T22:13:20Z. Adding 5:30 crosses midnight, so the converted date is
    // 2023-11-15T03:43:20+05:30, which would expose a conversion that stayed in UTC.
    r.created_at = 1700000000;
    return r;
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(ConversionTest, ToVersion) {
  auto r = Rec("1.0.0");
  r.incompatible = true;
  r.custom_metadata = base::Json{{"release_notes", "Fixes"}};
  Version v = r.ToVersion();
  // The server marked the release incompatible but gave no reason, so a default text is filled in.
  // Further down, a reason from the server replaces it.
  EXPECT_EQ(v.incompatibility_reason, "Requires newer CLI version. Update with: orvo update");
  EXPECT_EQ(v.release_notes, "Fixes");
  EXPECT_EQ(v.release_date.Format(), "2023-11-15T03:43:20+05:30");  // local zone
  // A single conversion knows nothing of the list position or of what is installed, so these flags
  // stay false. ToVersionListResponse sets them.
  EXPECT_FALSE(v.is_latest || v.is_installed || v.is_default);

  r.incompatibility_reason = "needs 2.0";
  EXPECT_EQ(r.ToVersion().incompatibility_reason, "needs 2.0");

  // With the flag off and the reason cleared, the default text must not appear: it depends on the
  // flag, not just on the empty reason.
  r.incompatible = false;
  r.incompatibility_reason.clear();
  // Release notes that are not a text read as empty instead of failing the conversion.
  r.custom_metadata = base::Json{{"release_notes", 42}};
  v = r.ToVersion();
  EXPECT_EQ(v.release_notes, "");
  EXPECT_EQ(v.incompatibility_reason, "");
}

TEST_F(ConversionTest, ToVersionMetadata) {
  auto r = Rec("1.0.0");
  r.file_size_bytes = 2048;
  r.incompatible = true;
  VersionMetadata m = r.ToVersionMetadata();
  // An empty checksum must add no entry, otherwise the output would hold a "sha256" key with
  // nothing behind it.
  EXPECT_TRUE(m.checksums.empty());
  // The incompatible flag set above has no place in this record's output; only the version, the
  // local date and the size are carried over.
  EXPECT_EQ(Compact(m.ToJson()),
            R"({"version":"1.0.0","releaseDate":"2023-11-15T03:43:20+05:30","size":2048})");
  r.sha_checksum = "abc";
  EXPECT_EQ(Compact(r.ToVersionMetadata().ToJson()["checksums"]), R"({"sha256":"abc"})");
}

TEST_F(ConversionTest, ToVersionListResponse) {
  TPXMetadataListResponse page;
  page.versions = {Rec("3.0.0"), Rec("2.0.0"), Rec("1.0.0")};
  page.next_token = "t2";
  // The last argument says whether the page's first entry may be marked latest. Installed and
  // default marks are found by version text: "2.0.0" is entry 1 and "1.0.0" is entry 2. The total
  // of 3 is the number of entries on this page, even though a next token shows that more follow.
  auto first = ToVersionListResponse(page, "beta", {"2.0.0"}, "1.0.0", true);
  EXPECT_EQ(first.status, "success");
  EXPECT_EQ(first.channel, "beta");
  EXPECT_EQ(first.total_count, 3);
  EXPECT_EQ(first.next_token, "t2");
  ASSERT_EQ(first.versions.size(), 3u);
  EXPECT_TRUE(first.versions[0].is_latest);
  EXPECT_FALSE(first.versions[1].is_latest || first.versions[2].is_latest);
  EXPECT_TRUE(first.versions[1].is_installed);
  EXPECT_FALSE(first.versions[0].is_installed);
  EXPECT_TRUE(first.versions[2].is_default);

  // The same page without the flag has no latest version, so entry 0 of a later page is not
  // mistaken for the newest release.
  auto later = ToVersionListResponse(page, "beta", {}, "", false);
  for (const auto& v : later.versions) EXPECT_FALSE(v.is_latest);

  // An empty page with the flag on has no first entry to mark. Its zero total and empty list then
  // drop out of the JSON.
  auto empty = ToVersionListResponse(TPXMetadataListResponse{}, "main", {}, "", true);
  EXPECT_EQ(Compact(empty.ToJson()), R"({"status":"success","channel":"main"})");
}

// ---- client settings ----

TEST(TPXClientConfigTest, ChannelTables) {
  TPXClientConfig c = DefaultTPXClientConfig();
  EXPECT_EQ(c.repository, "tpx-default-prod-local");
  EXPECT_EQ(c.platform, "linux-x86_64");
  EXPECT_EQ(c.timeout, 300);
  EXPECT_EQ(c.retry_count, 3);
  EXPECT_EQ(c.retry_delay, 1000);
  EXPECT_TRUE(c.base_url.starts_with("https://"));
  EXPECT_TRUE(c.base_url.ends_with("/artifactory/api/tpx"));

  // Without a custom map, a known channel goes to its built-in repository and an unknown name
  // passes through unchanged. The reverse lookup follows the same rule.
  EXPECT_EQ(c.ChannelToRepo("beta"), "tavrin-sdk-beta");
  EXPECT_EQ(c.ChannelToRepo("zandor"), "zandor");
  EXPECT_EQ(c.RepoToChannel("tavrin-sdk-latest"), "latest");
  EXPECT_EQ(c.RepoToChannel("elsewhere"), "elsewhere");
  ASSERT_EQ(c.GetAvailableChannels().size(), 1u);

  // Custom entries go before the built-in table: "beta" now gives "custom-beta", while "stable",
  // which is not in the map, still gives its built-in repository. In reverse, "z" is found in the
  // map, and "tavrin-sdk-main" still leads to "main" although the map gives that channel another
  // repository.
  c.channel_repo_map = {{"beta", "custom-beta"}, {"main", "m"}, {"zandor", "z"}};
  EXPECT_EQ(c.ChannelToRepo("beta"), "custom-beta");
  EXPECT_EQ(c.ChannelToRepo("stable"), "tavrin-sdk-stable");
  EXPECT_EQ(c.RepoToChannel("z"), "zandor");
  EXPECT_EQ(c.RepoToChannel("tavrin-sdk-main"), "main");
  auto channels = c.GetAvailableChannels();
  // The map has a "main" entry too, yet it adds no second one: the built-in main channel plus beta
  // and zandor make three.
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[0].name, "main");
  EXPECT_TRUE(channels[0].is_default);
  for (size_t i = 1; i < channels.size(); ++i) {
    EXPECT_FALSE(channels[i].is_default);
    EXPECT_EQ(channels[i].description, "Custom repository channel");
  }
}

TEST(TPXClientConfigTest, JsonAndExpiry) {
  TPXClientConfig c = DefaultTPXClientConfig();
  auto j = c.ToJson();
  // An empty channel map is omitted, but the auth block is written even when it holds no token.
  EXPECT_FALSE(j.contains("channelRepoMap"));
  EXPECT_EQ(Compact(j["auth"]), R"({"bearerToken":"","expiresAt":"0001-01-01T00:00:00Z"})");
  auto back = TPXClientConfig::FromJson(
      base::ParseJson(R"({"baseUrl":"http://127.0.0.1:1","channelRepoMap":{"a":"b"},)"
                      R"("auth":{"bearerToken":"t","expiresAt":"2001-01-01T00:00:00Z"}})")
          .value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ChannelToRepo("a"), "b");
  // A past expiry counts as expired. The default config on the next line has the zero time, which
  // is older still but means that no expiry is set, so it must not count.
  EXPECT_TRUE(back->auth.IsExpired());
  EXPECT_FALSE(AuthConfig{}.IsExpired());
  AuthConfig future;
  future.expires_at = base::Time::Now().Add(std::chrono::hours(1));
  EXPECT_FALSE(future.IsExpired());
}

TEST(TPXRepliesTest, ErrorMessageChoice) {
  // The first field wins, then the third. The second is not used even when it is the only one
  // filled in, and the result is then empty.
  EXPECT_EQ((TPXErrorResponse{"m", "d", "e"}.GetErrorMessage()), "m");
  EXPECT_EQ((TPXErrorResponse{"", "d", "e"}.GetErrorMessage()), "e");
  EXPECT_EQ((TPXErrorResponse{"", "d", ""}.GetErrorMessage()), "");
}

// ---- transfer figures ----

TEST(TransferTest, FormatSpeed) {
  // The unit is chosen before rounding. 1023 stays in bytes and 1024 moves to KB, but 1048575 is
  // still below 1024 * 1024, so it is shown in KB and rounds up to 1024.0. The LL suffix keeps 5
  // << 30 from overflowing an int, and the largest int64_t comes to about 8 * 2^60, which must not
  // run past the last unit.
  struct Case {
    int64_t speed;
    const char* text;
  } cases[] = {{0, "0 B/s"},           {1, "1 B/s"},
               {1023, "1023 B/s"},     {1024, "1.0 KB/s"},
               {1536, "1.5 KB/s"},     {1048575, "1024.0 KB/s"},
               {1048576, "1.0 MB/s"},  {5LL << 30, "5.0 GB/s"},
               {INT64_MAX, "8.0 EB/s"}};
  for (const auto& c : cases) {
    DownloadProgress p;
    p.speed = c.speed;
    EXPECT_EQ(p.FormatSpeed(), c.text) << c.speed;
  }
}

TEST(TransferTest, FormatETA) {
  // Parts are cut off, not rounded: 59.9 seconds give "59s", not a minute. From one hour on the
  // seconds are dropped, and hours are not split into days, so 26 h 2 min 5 s gives "26h 2m".
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{seconds(0), "0s"},           {milliseconds(400), "0s"},
               {milliseconds(59900), "59s"}, {seconds(60), "1m 0s"},
               {seconds(61), "1m 1s"},       {seconds(3599), "59m 59s"},
               {seconds(3600), "1h 0m"},     {seconds(3600 * 26 + 125), "26h 2m"}};
  for (const auto& c : cases) EXPECT_EQ(FormatETA(c.d), c.text) << c.d.count();
}

TEST(TransferTest, CalculateProgress) {
  DownloadProgress p;
  p.bytes_transferred = 10;
  // With an unknown total of 0, the percentage must be 0 instead of the result of a division by
  // zero.
  auto [pct0, eta0] = p.CalculateProgress();
  EXPECT_EQ(pct0, 0);
  EXPECT_EQ(eta0.count(), 0);

  p.bytes_total = 40;
  // 10 of 40 bytes is 25 percent even at speed 0, while the remaining time stays 0 because it
  // cannot be worked out.
  auto [pct1, eta1] = p.CalculateProgress();  // speed 0
  EXPECT_DOUBLE_EQ(pct1, 25);
  EXPECT_EQ(eta1.count(), 0);

  p.speed = 7;  // 30 bytes left: 4 whole seconds
  // 30 / 7 is about 4.3, and the fraction is dropped.
  auto [pct2, eta2] = p.CalculateProgress();
  EXPECT_DOUBLE_EQ(pct2, 25);
  EXPECT_EQ(eta2, seconds(4));
}

// The size of one record's field as read from `doc`.
template <class T, auto kMember>
Result<int64_t> SizeRead(const std::string& doc) {
  // Parse and read errors are both handed back rather than asserted here, so the caller can check
  // the error text. With the member as a template argument, every instance has the same signature
  // and fits in the table of readers.
  auto j = base::ParseJson(doc);
  if (!j) return std::unexpected(j.error());
  auto r = T::FromJson(*j);
  if (!r) return std::unexpected(r.error());
  return (*r).*kMember;
}

// The size of one field of the only entry of a list whose entry is `doc`.
template <class List, auto kEntries, auto kMember>
Result<int64_t> ListedSizeRead(const std::string& doc) {
  // The entry is wrapped in a list because reading a record there follows different rules from
  // reading it alone.
  auto j = base::ParseJson(R"({"versions": [)" + doc + "]}");
  if (!j) return std::unexpected(j.error());
  auto r = List::FromJson(*j);
  if (!r) return std::unexpected(r.error());
  // at() throws if the list came back empty, so a dropped entry cannot pass as a size.
  return ((*r).*kEntries).at(0).*kMember;
}

// Every size a reply announces is a whole number of bytes, 0 or more; 0 and
// an absent size mean "not announced". Where the package being fetched is
// described (the download information, the pre-signed link, the release
// read alone) anything else makes the reply malformed instead of switching
// a bound off; in lists, details and resolution answers any value that is
// no size (a negative number, a fraction, a text) counts as not announced.
TEST(AnnouncedSizesTest, OnlyWholeNumbersFromZeroAreSizes) {
  // The same member can appear twice with different values of `fetched`: TPXMetadataResponse sizes
  // are lenient when read through a list and strict when the record is read alone.
  struct Field {
    const char* key;
    bool fetched;  // describes the package being downloaded
    std::function<Result<int64_t>(const std::string&)> read;
  } fields[] = {
      {"file_size_bytes", false,
       ListedSizeRead<V2VersionListResponse, &V2VersionListResponse::versions,
                      &V2VersionSummary::file_size_bytes>},
      {"decompressed_size_bytes", false,
       ListedSizeRead<V2VersionListResponse, &V2VersionListResponse::versions,
                      &V2VersionSummary::decompressed_size_bytes>},
      {"file_size_bytes", false, SizeRead<V2VersionSummary, &V2VersionSummary::file_size_bytes>},
      {"file_size_bytes", false, SizeRead<V2VersionDetails, &V2VersionDetails::file_size_bytes>},
      {"decompressed_size_bytes", false,
       SizeRead<V2VersionDetails, &V2VersionDetails::decompressed_size_bytes>},
      {"file_size_bytes", false,
       SizeRead<V2ResolveVersionResponse, &V2ResolveVersionResponse::file_size_bytes>},
      {"file_size_bytes", false,
       ListedSizeRead<TPXMetadataListResponse, &TPXMetadataListResponse::versions,
                      &TPXMetadataResponse::file_size_bytes>},
      {"decompressed_size_bytes", false,
       ListedSizeRead<TPXMetadataListResponse, &TPXMetadataListResponse::versions,
                      &TPXMetadataResponse::decompressed_size_bytes>},
      {"file_size_bytes", true, SizeRead<V2DownloadInfo, &V2DownloadInfo::file_size_bytes>},
      {"file_size_bytes", true,
       SizeRead<TPXMetadataResponse, &TPXMetadataResponse::file_size_bytes>},
      {"decompressed_size_bytes", true,
       SizeRead<TPXMetadataResponse, &TPXMetadataResponse::decompressed_size_bytes>},
      {"file_size_bytes", true,
       SizeRead<TPXPresharedLinkResponse, &TPXPresharedLinkResponse::file_size_bytes>},
  };
  // Usable as a marker because no accepted size is negative.
  constexpr int64_t kRefused = -1;
  // "7.0" is accepted since its value is whole. "-0.5" is refused where the package is fetched,
  // although cutting off its fraction would give 0. "1e30" is whole too, but does not fit in
  // int64_t.
  struct Value {
    const char* json;  // the value; null: the key left out
    int64_t fetched;   // what is read where the package is fetched
    int64_t listed;    // what is read elsewhere
  } values[] = {
      {nullptr, 0, 0},
      {"null", 0, 0},
      {"0", 0, 0},
      {"7", 7, 7},
      {"7.0", 7, 7},
      {"-1", kRefused, 0},
      {"-9223372036854775808", kRefused, 0},
      {"-0.5", kRefused, 0},
      {"1.5", kRefused, 0},
      {"\"7\"", kRefused, 0},
      {"\"big\"", kRefused, 0},
      {"true", kRefused, 0},
      {"[7]", kRefused, 0},
      {"1e30", kRefused, 0},
  };
  for (const auto& f : fields) {
    for (const auto& v : values) {
      // Doubled braces stand for literal ones in fmt, so the key "file_size_bytes" with "7" gives
      // {"file_size_bytes": 7}. A null pointer leaves the key out altogether, unlike the text
      // "null".
      std::string doc = v.json ? fmt::format(R"({{"{}": {}}})", f.key, v.json) : "{}";
      SCOPED_TRACE(fmt::format("{} {}", doc, f.fetched ? "fetched" : "listed"));
      const int64_t want = f.fetched ? v.fetched : v.listed;
      auto got = f.read(doc);
      if (want != kRefused) {
        // The streamed error is evaluated only when the assertion fails, which is when there is an
        // error to read.
        ASSERT_TRUE(got.has_value()) << errors::Text(got.error());
        EXPECT_EQ(*got, want);
      } else {
        ASSERT_FALSE(got.has_value()) << *got;
        // The message must name the member, so that a refused reply can be traced to the field
        // that caused it.
        EXPECT_THAT(errors::Text(got.error()), ::testing::HasSubstr(f.key));
      }
    }
  }
  // A negative size names what a size must be.
  EXPECT_THAT(errors::Text(SizeRead<V2DownloadInfo, &V2DownloadInfo::file_size_bytes>(
                               R"({"file_size_bytes": -5})")
                               .error()),
              ::testing::HasSubstr("file_size_bytes of type size in bytes (a whole number, 0 or "
                                   "more)"));
}

// One entry whose size is no size leaves the other entries of its list, and
// its own other fields, as the server gave them.
TEST(AnnouncedSizesTest, AnOddSizeInAListSpoilsNoOtherEntry) {
  // One text serves both list types: each entry carries the checksum under both names, and each
  // record type ignores the key it does not know.
  const char* kList = R"({"versions": [
      {"version": "2.0.0", "file_size_bytes": -1, "decompressed_size_bytes": 30,
       "sha256": "ab", "sha_checksum": "ab"},
      {"version": "1.0.0", "file_size_bytes": 10, "decompressed_size_bytes": -7}]})";
  auto v2 = V2VersionListResponse::FromJson(base::ParseJson(kList).value());
  ASSERT_TRUE(v2.has_value()) << errors::Text(v2.error());
  ASSERT_EQ(v2->versions.size(), 2u);
  EXPECT_EQ(v2->versions[0].version, "2.0.0");
  EXPECT_EQ(v2->versions[0].sha256, "ab");
  // Only the negative sizes change: -1 and -7 become 0, while 30 and 10 beside them are kept.
  EXPECT_EQ(std::vector<int64_t>(
                {v2->versions[0].file_size_bytes, v2->versions[0].decompressed_size_bytes,
                 v2->versions[1].file_size_bytes, v2->versions[1].decompressed_size_bytes}),
            std::vector<int64_t>({0, 30, 10, 0}));

  auto page = TPXMetadataListResponse::FromJson(base::ParseJson(kList).value());
  ASSERT_TRUE(page.has_value()) << errors::Text(page.error());
  ASSERT_EQ(page->versions.size(), 2u);
  EXPECT_EQ(page->versions[0].version, "2.0.0");
  EXPECT_EQ(page->versions[0].sha_checksum, "ab");
  EXPECT_EQ(std::vector<int64_t>(
                {page->versions[0].file_size_bytes, page->versions[0].decompressed_size_bytes,
                 page->versions[1].file_size_bytes, page->versions[1].decompressed_size_bytes}),
            std::vector<int64_t>({0, 30, 10, 0}));
}

}  // namespace
}  // namespace orvo::models

namespace orvo::models {
namespace {

// Written records read back to the same text; optional fields drop when
// empty (an absent installed_version too, while an empty one stays).
TEST(V2RecordsTest, RoundTripsAndOptionalFields) {
  struct Case {
    std::string name;
    std::function<Result<std::string>(const std::string&)> roundtrip;
    std::string text;
  };
  // Takes only the type from its argument, like the helper of the same name above, but returns
  // failures as errors so that the test can stop with the case's name.
  auto via = [](auto tag) {
    using T = decltype(tag);
    return [](const std::string& text) -> Result<std::string> {
      auto j = base::ParseJson(text);
      if (!j) return errors::Fail(j.error());
      auto r = T::FromJson(*j);
      if (!r) return errors::Fail(r.error());
      return r->ToJson().dump();
    };
  };
  // Each text must already be in the writer's key order, since the output is compared with the
  // input as it stands. The size 5000000000 does not fit in 32 bits, the date keeps its half
  // second and offset, and an empty installed list is written as null rather than left out.
  const std::vector<Case> cases = {
      {"requirement without installed version", via(V2CompatibilityRequirement{}),
       R"({"package_name":"a"})"},
      {"requirement with an empty installed version", via(V2CompatibilityRequirement{}),
       R"({"package_name":"a","installed_version":"","version_spec":"^1.0.0"})"},
      {"list request drops empty fields", via(V2ListVersionsRequest{}),
       R"({"package":"core","limit":5})"},
      {"version list without a cursor", via(V2VersionListResponse{}),
       R"({"versions":[{"repo":"r","platform":"p","package_name":"core","version":"1.0.0",)"
       R"("sha256":"ab","file_size_bytes":5000000000,"decompressed_size_bytes":7,)"
       R"("created_at":"2024-05-01T10:00:00.5+02:00"}]})"},
      {"installable", via(V2BatchCompatibilityResponse{}),
       R"({"installable":[{"package":"lib","compatible_range":{"min":"1.0.0","max":"2.0.0"},)"
       R"("compatible_versions":["1.2.0"],"requires":[{"package_name":"core",)"
       R"("installed_version":"1.1.0"}]}]})"},
      {"check without reason", via(V2CompatibilityCheckResponse{}), R"({"compatible":true})"},
      {"batch request without tag", via(V2BatchCompatibilityRequest{}),
       R"({"installed":[{"package":"a","version":"1","repo":"r","platform":"p"}]})"},
      {"batch request with nothing installed", via(V2BatchCompatibilityRequest{}),
       R"({"installed":null,"tag":"beta"})"},
      {"feature without deprecation", via(V2FeatureMatrixResponse{}),
       R"({"features":[{"slug":"s","name":"n","status":"ga"}]})"},
      {"resolve request without prefer", via(V2ResolveVersionRequest{}),
       R"({"source_repo":"r","source_platform":"p","source_package":"a",)"
       R"("source_version":"1","dep_package":"b"})"},
  };
  for (const auto& c : cases) {
    auto out = c.roundtrip(c.text);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error()->Message();
    EXPECT_EQ(*out, c.text) << c.name;
  }
}

TEST(V2RecordsTest, ReadingIsLenientButTypesAreChecked) {
  auto j =
      base::ParseJson(R"({"Resolved_Version":"1.2.0","file_size_bytes":null,"unknown":[1,2]})");
  ASSERT_TRUE(j.has_value());
  auto r = V2ResolveVersionResponse::FromJson(*j);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->resolved_version, "1.2.0");
  EXPECT_EQ(r->file_size_bytes, 0);
  // An object in place of the list, a version that is a number and a top-level array are each
  // refused: leniency does not reach the fields that identify an entry.
  for (const char* bad : {R"({"versions":{}})", R"({"versions":[{"version":1}]})", R"([])"}) {
    auto doc = base::ParseJson(bad);
    ASSERT_TRUE(doc.has_value());
    EXPECT_FALSE(V2VersionListResponse::FromJson(*doc).has_value()) << bad;
  }
  // What an entry only informs about reads as not given when it cannot be
  // read: the entry and the list stand.
  for (const char* odd :
       {R"({"versions":[{"version":"1.0.0","created_at":"yesterday"}]})",
        R"({"versions":[{"version":"1.0.0","created_at":"10000-01-01T00:00:00Z"}]})",
        R"({"versions":[{"version":"1.0.0","created_at":5}]})",
        R"({"versions":[{"version":"1.0.0","file_size_bytes":"5"}]})",
        R"({"versions":[{"version":"1.0.0","decompressed_size_bytes":"big"}]})"}) {
    auto doc = base::ParseJson(odd);
    ASSERT_TRUE(doc.has_value());
    auto list = V2VersionListResponse::FromJson(*doc);
    ASSERT_TRUE(list.has_value()) << odd << ": " << errors::Text(list.error());
    ASSERT_EQ(list->versions.size(), 1u) << odd;
    EXPECT_EQ(list->versions[0].version, "1.0.0") << odd;
    // Each text spoils one field and leaves the others out, so all three must read as not given
    // whichever text is being tried.
    EXPECT_TRUE(list->versions[0].created_at.IsZero()) << odd;
    EXPECT_EQ(list->versions[0].file_size_bytes, 0) << odd;
    EXPECT_EQ(list->versions[0].decompressed_size_bytes, 0) << odd;
  }
  auto answer = base::ParseJson(R"({"resolved_version":"1.2.0","file_size_bytes":"big"})");
  ASSERT_TRUE(answer.has_value());
  auto resolved = V2ResolveVersionResponse::FromJson(*answer);
  ASSERT_TRUE(resolved.has_value()) << errors::Text(resolved.error());
  // A resolution answer is lenient as well, though it is no list: the odd size reads as 0 and the
  // resolved version remains usable.
  EXPECT_EQ(resolved->file_size_bytes, 0);
}

}  // namespace
}  // namespace orvo::models
