#include "components/telemetry_component/telemetry_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "telemetry/telemetry.h"
#include "tests/support/fake_remote_client.h"
#include "tests/support/fake_telemetry_service.h"
#include "tests/support/recording_bridge.h"

namespace orvo::components::telemetry_component {
namespace {

namespace tc = telemetryclient;
using orvo::test_support::Exists;
using orvo::test_support::ReadText;

using test_support::FakeRemoteClient;

// A package source that lists one latest version (after an older entry that
// is not flagged) and "downloads" a fake service executable of that version.
std::shared_ptr<FakeRemoteClient> ServiceSource(const std::string& latest = "2.0.0") {
  auto remote = std::make_shared<FakeRemoteClient>();
  remote->SetLatest(latest, "9.9.9");
  remote->on_download = [latest](const std::string&, const std::string& dest, const std::string&) {
    test_support::WriteFakeService(dest, {.version = latest});
    ::chmod(dest.c_str(), 0600);  // the installer must make it executable
    return Err();
  };
  return remote;
}

// "<channel>|<package>" of each listing.
std::vector<std::string> Listings(const FakeRemoteClient& remote) {
  std::vector<std::string> out;
  for (const auto& c : remote.CallsOf("list")) out.push_back(c.request.channel + "|" + c.name);
  return out;
}

// "<version> <package>" of each download.
std::vector<std::string> Downloads(const FakeRemoteClient& remote) {
  std::vector<std::string> out;
  for (const auto& c : remote.CallsOf("download")) out.push_back(c.version + " " + c.name);
  return out;
}

class TelemetryUpdateTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  void SetUp() override {
    TelemetryHomeTest::SetUp();
    remote_ = ServiceSource();
    update_ = DefaultTelemetryUpdate();
  }
  void OptIn(Result<bool> answer) {
    override_.emplace(std::make_shared<test_support::RecordingBridge>(std::move(answer)));
  }
  std::string Installed() const { return TelemetryDir() + "/telemetry"; }
  bool TempDirsLeft() const { return !std::filesystem::is_empty(root_ + "/tmp"); }

  std::shared_ptr<FakeRemoteClient> remote_;
  std::shared_ptr<TelemetryUpdate> update_;
  std::optional<telemetry::ScopedClientOverride> override_;
};

TEST_F(TelemetryUpdateTest, NoUpdateWithoutOptIn) {
  OptIn(false);
  EXPECT_EQ(update_->HasUpdate(remote_).value(), false);
  EXPECT_EQ(update_->Update(remote_).value(), "");
  EXPECT_TRUE(Listings(*remote_).empty());
  EXPECT_TRUE(Downloads(*remote_).empty());

  auto other = DefaultTelemetryUpdate();
  override_.reset();
  OptIn(errors::Fail(errors::New("telemetry client failed to initialize")));
  EXPECT_EQ(other->HasUpdate(remote_).value(), false);  // no error either
}

TEST_F(TelemetryUpdateTest, UpdateReplacesOlderServiceWithBackup) {
  OptIn(true);
  orvo::test_support::WriteFakeService(Installed(), {.version = "1.0.0"});
  auto version = update_->Update(remote_);
  ASSERT_TRUE(version.has_value()) << version.error()->Message();
  EXPECT_EQ(*version, "2.0.0");
  EXPECT_EQ(Listings(*remote_), std::vector<std::string>{"|Telemetry"});
  EXPECT_EQ(Downloads(*remote_), std::vector<std::string>{"main@2.0.0 Telemetry"});
  EXPECT_NE(ReadText(Installed()).find("'2.0.0'"), std::string::npos);
  EXPECT_FALSE(TempDirsLeft());
  ASSERT_EQ(remote_->CallsOf("download").size(), 1u);
  EXPECT_TRUE(std::filesystem::path(remote_->CallsOf("download")[0].path)
                  .parent_path()
                  .string()
                  .starts_with(root_ + "/tmp/telemetry-update-"));
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(TelemetryDir())) {
    backups += e.path().filename().string().starts_with("telemetry.");
  }
  EXPECT_EQ(backups, 1);

  // The check ran once; a later call, even with another client, reuses it.
  auto other = ServiceSource();
  EXPECT_EQ(update_->HasUpdate(other).value(), true);
  EXPECT_TRUE(Listings(*other).empty());
}

TEST_F(TelemetryUpdateTest, UpToDateServiceIsLeftAlone) {
  OptIn(true);
  orvo::test_support::WriteFakeService(Installed(), {.version = "2.0.0"});
  EXPECT_EQ(update_->Update(remote_).value(), "");
  EXPECT_TRUE(Downloads(*remote_).empty());
}

TEST_F(TelemetryUpdateTest, ServerAndDownloadFailures) {
  OptIn(true);
  remote_->list_error = errors::New("server down");
  auto r = update_->HasUpdate(remote_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Message(), "server down");

  auto fresh = DefaultTelemetryUpdate();
  remote_->list_error = nullptr;
  remote_->download_error = errors::New("checksum mismatch");
  auto v = fresh->Update(remote_);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error()->Message(), "failed to download version 2.0.0: checksum mismatch");
  EXPECT_FALSE(TempDirsLeft());
  EXPECT_FALSE(Exists(Installed()));
}

TEST_F(TelemetryUpdateTest, CustomInstall) {
  auto install = CustomInstall();
  models::CustomInstallArgs args;
  args.remote_client = remote_.get();
  EXPECT_EQ(errors::Text(install(args)),
            "required arguments for installing telemetry were not parsed properly");

  ScopedInstallTelemetryUpdate scoped(DefaultTelemetryUpdate());
  models::Component component;
  component.name = "telemetry";
  component.public_display_name = "Telemetry";
  args.component = component;
  ASSERT_EQ(install(args), nullptr);
  EXPECT_NE(ReadText(Installed()).find("'2.0.0'"), std::string::npos);
  EXPECT_EQ(Downloads(*remote_), std::vector<std::string>{"main@2.0.0 Telemetry"});
  EXPECT_TRUE(Exists(TelemetryDir() + "/config.json"));

  // Present: nothing asked of the server, whatever version is installed.
  auto quiet = ServiceSource();
  args.remote_client = quiet.get();
  ASSERT_EQ(install(args), nullptr);
  EXPECT_TRUE(Listings(*quiet).empty());
}

}  // namespace
}  // namespace orvo::components::telemetry_component
