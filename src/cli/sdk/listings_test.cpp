// list-installed, list-remote, list-channels, use and set-channel.
#include <algorithm>
#include <random>

#include "cli/sdk/handlers.h"
#include "cli/sdk/list_installed_internal.h"
#include "cli/sdk/list_remote_internal.h"
#include "components/registry.h"
#include "tests/support/sdk_handler_test.h"

namespace orvo::cli::sdk {
namespace {

namespace fs = std::filesystem;

using test_support::SdkHandlerTest;

using ::testing::HasSubstr;

class ListInstalledTest : public SdkHandlerTest {
 protected:
  // The provider stands in for reading the requirements file, so a test can pin a version by
  // returning its text.
  Err List(sdkversion::RequirementsProvider provider = [] { return Result<std::string>(""); }) {
    return RunListInstalledWithProvider(*cm_, *backends_, provider);
  }
};

TEST_F(ListInstalledTest, NothingInstalled) {
  ASSERT_EQ(List(), nullptr);
  EXPECT_EQ(Output(), "No SDK versions installed.\n");
  // Clears the first run's output, so the next comparison sees the JSON result alone.
  Reset();
  SetMode(true);
  ASSERT_EQ(List(), nullptr);
  // With nothing installed, the corruptedVersions and doctorCommand keys are absent, while the
  // active fields stay present as empty texts.
  EXPECT_EQ(Output(),
            "{\n  \"activeChannel\": \"\",\n  \"activeSemver\": \"\",\n  \"activeVersion\": "
            "\"\",\n  \"status\": \"success\",\n  \"totalCount\": 0,\n  \"versions\": []\n}\n");
}

TEST_F(ListInstalledTest, HumanListingWithChannelsActiveAndCorruption) {
  // Recorded with 1.10.0 first so that sorting has work to do. A byte comparison would also put
  // 1.10.0 ahead of 1.9.0, because '1' is less than '9'.
  RecordSdk("main@1.10.0");
  RecordSdk("main@1.9.0");
  // Recorded without its program, which is what makes the listing call it corrupt.
  RecordSdk("beta@2.0.0", /*with_program=*/false);
  ASSERT_EQ(cm_->SetDefaultVersion("main@1.9.0"), nullptr);
  ASSERT_EQ(List(), nullptr);
  EXPECT_EQ(Output(),
            "Installed SDK Versions:\n\nChannel: beta\n! 2.0.0 - Corrupt binary detected, run "
            "`orvo sdk config doctor` to fix\n\nChannel: main\n\u2192 1.9.0 - Active SDK "
            "Version\n  1.10.0\n\nTotal: 3 versions across 2 channels\nNote: To switch between "
            "channels, run: orvo sdk set-channel <channel-name>\n\nNote: Some versions are "
            "corrupted. Run 'orvo sdk config doctor' to fix them.\n");
  auto m = bridge_->Named("command_result");
  // Exactly one command_result event is expected for the whole run.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].payload.at("command"), "list-installed");
}

TEST_F(ListInstalledTest, JsonWithPinnedBareVersionActive) {
  SetMode(true);
  fs::path dir = RecordSdk("main@1.2.0", /*with_program=*/false);
  ASSERT_EQ(List([] { return Result<std::string>("1.2.0"); }), nullptr);
  auto json = ResultJson();
  EXPECT_EQ(json["activeVersion"], "main@1.2.0");
  EXPECT_EQ(json["activeChannel"], "main");
  EXPECT_EQ(json["activeSemver"], "1.2.0");
  EXPECT_EQ(json["totalCount"], 1);
  ASSERT_EQ(json["versions"].size(), 1u);
  const auto& v = json["versions"][0];
  EXPECT_EQ(v["isActive"], true);
  EXPECT_EQ(v["isCorrupted"], true);
  EXPECT_EQ(v["sdkPath"], dir.string());
  EXPECT_EQ(json["corruptedVersions"], base::Json::array({"main@1.2.0"}));
  EXPECT_EQ(json["doctorCommand"], "orvo sdk config doctor");
}

TEST_F(ListInstalledTest, ActiveMarkWithCorruption) {
  RecordSdk("main@1.0.0", /*with_program=*/false);
  auto sdk = *components::GetComponent("orvo-sdk");
  auto marks = ProcessVersionMetadata("main@1.0.0", "main@1.0.0", *cm_, sdk);
  // Both marks combine into one prefix, with the corruption sign ahead of the arrow.
  EXPECT_EQ(marks.prefix, "!\u2192 ");
  EXPECT_THAT(marks.suffix, HasSubstr("Active SDK Version (Corrupt binary detected"));
  // This version was never recorded, so the path lookup fails. The entry then counts as corrupted
  // and has no sdk_path.
  auto unknown = ProcessVersionMetadata("main@9.9.9", "", *cm_, sdk);
  EXPECT_TRUE(unknown.corrupted);
  EXPECT_FALSE(unknown.sdk_path.has_value());
}

TEST(ListInstalledOrder, SemanticAndTotal) {
  // "1.9" lacks a patch number and isn't a semantic version, so it sorts ahead of both real ones.
  std::vector<std::string> v = {"main@1.10.0", "main@1.9.0", "main@1.9"};
  SortInstalledVersions(v);
  EXPECT_EQ(v, (std::vector<std::string>{"main@1.9", "main@1.9.0", "main@1.10.0"}));
  // Odd entries mixed in: the order must stay a strict weak ordering, so any
  // shuffle sorts to the same result.
  std::vector<std::string> odd = {"main@2.0.0", "weird",      "a@b@c", "main@x.y",
                                  "beta@2.0.0", "main@0.1.0", "zz@",   "main@v1.0.0"};
  std::vector<std::string> first = odd;
  SortInstalledVersions(first);
  // The fixed seed gives the same shuffles on every run with a given standard library, which keeps
  // a failure repeatable.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::shuffle(odd.begin(), odd.end(), rng);
    // A copy is sorted, so the next shuffle starts from the previous shuffled order and not from a
    // sorted one.
    std::vector<std::string> again = odd;
    SortInstalledVersions(again);
    EXPECT_EQ(again, first);
  }
  // Holds only if "v1.0.0" is accepted as a semantic version. Were it treated as odd text, it
  // would sort before 0.1.0 and the result would be false.
  EXPECT_TRUE(LessInstalledVersion("main@0.1.0", "main@v1.0.0"));
}

class ListRemoteTest : public SdkHandlerTest {
 protected:
  // Adds an entry to the page the fake remote will return, in call order, so tests can supply
  // versions out of date order.
  void AddVersion(const std::string& v, int64_t unix_time, bool latest = false,
                  bool incompatible = false, std::string reason = "") {
    models::Version item;
    item.version = v;
    item.release_date = base::Time::FromUnix(unix_time);
    item.is_latest = latest;
    item.incompatible = incompatible;
    item.incompatibility_reason = std::move(reason);
    remote_->versions.push_back(item);
  }
  Err List(ListRemoteOptions o = {}) { return RunListRemoteVersionsWithDeps(o, *cm_, *backends_); }
};

TEST_F(ListRemoteTest, PageSizeClamp) {
  // The pairs cover zero, a negative, a value over the limit, the limit itself and ordinary values
  // that must pass through unchanged.
  for (auto [in, out] : std::vector<std::pair<int64_t, int64_t>>{
           {0, 10}, {-5, 10}, {500, 100}, {100, 100}, {10, 10}, {7, 7}}) {
    EXPECT_EQ(ClampPageSize(in), out) << in;
  }
}

TEST_F(ListRemoteTest, TagsSortingAndHints) {
  // 1741132800 = 2025-03-05 00:00:00 UTC.
  AddVersion("1.0.0", 1741132800 - 86400 * 30, /*latest=*/true);
  // Added second but released 30 days after the other version, so it must move to the top. It has
  // no reason text, which brings out the default update hint.
  AddVersion("1.1.0", 1741132800, false, /*incompatible=*/true);
  RecordSdk("main@1.0.0");
  // Same version number in another channel: the listing is for main, so 1.1.0 must not be tagged
  // as installed.
  RecordSdk("beta@1.1.0");
  ASSERT_EQ(cm_->SetDefaultVersion("main@1.0.0"), nullptr);
  // The empty channel must become the configured "main" and the page size 0 must become 10, while
  // the token passes through unchanged.
  ASSERT_EQ(List({.channel = "", .page_size = 0, .next_token = "tok"}), nullptr);
  auto lists = remote_->CallsOf("list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].request.channel, "main");
  EXPECT_EQ(lists[0].request.page_size, 10);
  EXPECT_EQ(lists[0].request.next_token, "tok");
  EXPECT_EQ(lists[0].name, "TavrinSDK");
  // Three newlines end the text: one closes the date line, one is the blank line after each
  // version, and printing adds the last.
  EXPECT_EQ(Output(),
            "Available remote versions (channel: main):\n\n"
            "  \u26a0\ufe0f  Requires newer CLI version. Update with: orvo update\n\n"
            "  1.1.0 \u26a0\ufe0f\n    Released: March 5, 2025\n\n"
            "  1.0.0 [LATEST] [INSTALLED] [DEFAULT]\n    Released: February 3, 2025\n\n\n");
}

TEST_F(ListRemoteTest, NextTokenHintAndEmptyPage) {
  // The formatter is called directly on a reply built in place, so this check needs neither a
  // backend nor the output capture.
  EXPECT_THAT(FormatRemoteVersions([] {
                models::VersionListResponse r;
                r.channel = "main";
                r.versions.resize(1);
                r.versions[0].version = "1.0.0";
                r.next_token = "abc";
                return r;
              }()),
              HasSubstr("Use --next-token=abc to get more results\n"));
  SetMode(true);
  ASSERT_EQ(List(), nullptr);
  auto json = ResultJson();
  EXPECT_EQ(json["status"], "success");
  // An empty page still succeeds, and its JSON leaves the versions key out entirely.
  EXPECT_FALSE(json.contains("versions"));
}

TEST_F(ListRemoteTest, ListingFailure) {
  SetMode(true);
  remote_->list_error = errors::New("timeout");
  EXPECT_EQ(ExitCode(List({.channel = "nightly", .page_size = 10, .next_token = ""})), 1);
  // The request is recorded even though the call fails, which shows that the explicit channel
  // reached the client.
  EXPECT_EQ(remote_->CallsOf("list").at(0).request.channel, "nightly");
  EXPECT_EQ(ResultJson()["errorMessage"], "failed to list remote versions: timeout");
  // The event carries the short label, while the JSON result carries the full message with the
  // cause.
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "list_versions_failed");
}

class ListChannelsTest : public SdkHandlerTest {};

TEST_F(ListChannelsTest, HumanAndError) {
  models::Channel main{"main", true, "Main channel with latest stable builds"};
  // Not the default and without a description, so its line has neither the star nor the dash that
  // main's line shows.
  models::Channel beta{"beta", false, ""};
  remote_->channels.status = "success";
  remote_->channels.channels = {main, beta};
  ASSERT_EQ(RunListChannelsWithDeps(*cm_, *backends_), nullptr);
  EXPECT_EQ(Output(),
            "Available SDK Channels:\n* main (default) - Main channel with latest stable "
            "builds\n  beta\n\nTotal: 2 channels\n");
  Reset();
  remote_->channels_error = errors::New("down");
  EXPECT_EQ(ExitCode(RunListChannelsWithDeps(*cm_, *backends_)), 1);
  EXPECT_EQ(Output(), "Error: Failed to list channels: down\n");
}

class DefaultsTest : public SdkHandlerTest {};

TEST_F(DefaultsTest, UseBareVersionPicksTheDefaultChannel) {
  RecordSdk("main@1.2.3");
  // The same number exists in two channels, so the bare "1.2.3" is ambiguous until a channel is
  // chosen for it.
  RecordSdk("beta@1.2.3");
  ASSERT_EQ(RunSetDefaultVersionWithManager("1.2.3", *cm_), nullptr);
  EXPECT_EQ(Output(), "Successfully set default SDK version to: 1.2.3\n\n");
  // A new manager reads the stored configuration, which proves the choice was saved and not merely
  // held by cm_.
  config::ConfigManager fresh;
  EXPECT_EQ(fresh.GetConfig()->default_version, "main@1.2.3");

  Reset();
  SetMode(true);
  RecordSdk("main@1.2.3");
  ASSERT_EQ(cm_->SetDefaultVersion("main@1.2.3"), nullptr);
  // Choosing the version that is already the default succeeds too, and reports it as the previous
  // one as well.
  ASSERT_EQ(RunSetDefaultVersionWithManager("main@1.2.3", *cm_), nullptr);
  EXPECT_EQ(Output(),
            "{\n  \"status\": \"success\",\n  \"version\": \"main@1.2.3\",\n  "
            "\"previousDefaultVersion\": \"main@1.2.3\",\n  \"message\": \"Default SDK version "
            "set to main@1.2.3\"\n}\n");
}

TEST_F(DefaultsTest, UseFailures) {
  struct Case {
    std::string arg;
    std::string message;
    std::string label;
  };
  // The first argument fails on its form, as it has no patch number. The second is well formed but
  // names a channel that isn't installed, even though main has the same number.
  for (const auto& c : std::vector<Case>{
           {"1.2", "invalid semver format: 1.2", "invalid_version_format"},
           {"other@1.2.3",
            "version other@1.2.3 is not installed. Please run 'orvo sdk install other@1.2.3' "
            "first",
            "version_not_installed"}}) {
    SCOPED_TRACE(c.arg);
    // Each round starts afresh, so at(0) below is the event of this case and not of the one
    // before.
    Reset();
    RecordSdk("main@1.2.3");
    EXPECT_EQ(ExitCode(RunSetDefaultVersionWithManager(c.arg, *cm_)), 1);
    EXPECT_EQ(Output(), "Error: " + c.message + "\n");
    EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), c.label);
  }
}

TEST_F(DefaultsTest, SetChannelMessages) {
  ASSERT_EQ(cm_->SetDefaultChannel("main"), nullptr);
  ASSERT_EQ(RunSetDefaultChannelWithManager({"main"}, *cm_), nullptr);
  EXPECT_EQ(Output(), "Default channel unchanged (remains 'main').\n");
  Reset();
  ASSERT_EQ(cm_->SetDefaultChannel("main"), nullptr);
  ASSERT_EQ(RunSetDefaultChannelWithManager({"nightly"}, *cm_), nullptr);
  EXPECT_EQ(Output(), "Default channel changed from 'main' to 'nightly'.\n");
  config::ConfigManager fresh;
  EXPECT_EQ(fresh.GetConfig()->default_channel, "nightly");
  Reset();
  SetMode(true);
  // With no previous channel, the JSON result holds just the status and the new channel.
  ASSERT_EQ(cm_->SetDefaultChannel(""), nullptr);
  ASSERT_EQ(RunSetDefaultChannelWithManager({"beta"}, *cm_), nullptr);
  EXPECT_EQ(Output(), "{\n  \"status\": \"success\",\n  \"channel\": \"beta\"\n}\n");
}

}  // namespace
}  // namespace orvo::cli::sdk
