#include "components/telemetry_component/telemetry_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "telemetry/telemetry.h"
#include "telemetryclient/common/testing/fake_service.h"

namespace orvo::components::telemetry_component {
namespace {

namespace tc = telemetryclient;
using tc::testing::Exists;
using tc::testing::ReadText;

class FakeBridge : public telemetry::TelemetryClientBridge {
 public:
  explicit FakeBridge(Result<bool> answer) : answer_(std::move(answer)) {}
  void EmitMetric(const std::string&, telemetry::MetricType, double,
                  const std::vector<const telemetry::StringMap*>&) override {}
  Result<bool> GetOptIn() override { return answer_; }

 private:
  Result<bool> answer_;
};

// A package source that lists one latest version and "downloads" a fake
// service executable of that version.
class FakeRemote : public client::RemoteClient {
 public:
  Err DownloadVersion(const client::Context&, const std::string& version, const std::string& dest,
                      const std::string& package, const models::ProgressCallback&) override {
    std::lock_guard lock(mu);
    downloads.push_back(version + " " + package);
    download_dirs.push_back(std::filesystem::path(dest).parent_path());
    if (download_error) return download_error;
    tc::testing::WriteFakeService(dest, {.version = latest});
    ::chmod(dest.c_str(), 0600);  // the installer must make it executable
    return nullptr;
  }
  Result<models::VersionMetadata> GetVersionMetadata(const client::Context&, const std::string&,
                                                     const std::string&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<std::optional<models::VersionMetadata>> InstallVersion(
      const client::Context&, const std::string&, const std::string&, const std::string&,
      const models::ProgressCallback&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<bool> IsVersionInstalled(const client::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return false;
  }
  Result<models::ChannelListResponse> ListChannels(const client::Context&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<models::VersionListResponse> ListRemoteVersions(const client::Context&,
                                                         const models::ListVersionsRequest& req,
                                                         const std::string& package) override {
    std::lock_guard lock(mu);
    listings.push_back(req.channel + "|" + package);
    if (list_error) return errors::Fail(list_error);
    models::VersionListResponse r;
    models::Version older;
    older.version = "9.9.9";  // first entry, not flagged: must not be taken
    models::Version v;
    v.version = latest;
    v.is_latest = true;
    r.versions = {older, v};
    return r;
  }
  Err Ping(const client::Context&) override { return nullptr; }
  Err UninstallVersion(const client::Context&, const std::string&, const std::string&,
                       const std::string&) override {
    return nullptr;
  }

  std::mutex mu;
  std::string latest = "2.0.0";
  Err list_error, download_error;
  std::vector<std::string> listings, downloads, download_dirs;
};

class TelemetryUpdateTest : public tc::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    remote_ = std::make_shared<FakeRemote>();
    update_ = DefaultTelemetryUpdate();
  }
  void OptIn(Result<bool> answer) {
    override_.emplace(std::make_shared<FakeBridge>(std::move(answer)));
  }
  std::string Installed() const { return TelemetryDir() + "/telemetry"; }
  bool TempDirsLeft() const { return !std::filesystem::is_empty(root_ + "/tmp"); }

  std::shared_ptr<FakeRemote> remote_;
  std::shared_ptr<TelemetryUpdate> update_;
  std::optional<telemetry::ScopedClientOverride> override_;
};

TEST_F(TelemetryUpdateTest, NoUpdateWithoutOptIn) {
  OptIn(false);
  EXPECT_EQ(update_->HasUpdate(remote_).value(), false);
  EXPECT_EQ(update_->Update(remote_).value(), "");
  EXPECT_TRUE(remote_->listings.empty());
  EXPECT_TRUE(remote_->downloads.empty());

  auto other = DefaultTelemetryUpdate();
  override_.reset();
  OptIn(errors::Fail(errors::New("telemetry client failed to initialize")));
  EXPECT_EQ(other->HasUpdate(remote_).value(), false);  // no error either
}

TEST_F(TelemetryUpdateTest, UpdateReplacesOlderServiceWithBackup) {
  OptIn(true);
  tc::testing::WriteFakeService(Installed(), {.version = "1.0.0"});
  auto version = update_->Update(remote_);
  ASSERT_TRUE(version.has_value()) << version.error()->Message();
  EXPECT_EQ(*version, "2.0.0");
  EXPECT_EQ(remote_->listings, std::vector<std::string>{"|Telemetry"});
  EXPECT_EQ(remote_->downloads, std::vector<std::string>{"main@2.0.0 Telemetry"});
  EXPECT_NE(ReadText(Installed()).find("'2.0.0'"), std::string::npos);
  EXPECT_FALSE(TempDirsLeft());
  EXPECT_TRUE(remote_->download_dirs[0].starts_with(root_ + "/tmp/telemetry-update-"));
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(TelemetryDir())) {
    backups += e.path().filename().string().starts_with("telemetry.");
  }
  EXPECT_EQ(backups, 1);

  // The check ran once; a later call, even with another client, reuses it.
  auto other = std::make_shared<FakeRemote>();
  EXPECT_EQ(update_->HasUpdate(other).value(), true);
  EXPECT_TRUE(other->listings.empty());
}

TEST_F(TelemetryUpdateTest, UpToDateServiceIsLeftAlone) {
  OptIn(true);
  tc::testing::WriteFakeService(Installed(), {.version = "2.0.0"});
  EXPECT_EQ(update_->Update(remote_).value(), "");
  EXPECT_TRUE(remote_->downloads.empty());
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
  EXPECT_EQ(remote_->downloads, std::vector<std::string>{"main@2.0.0 Telemetry"});
  EXPECT_TRUE(Exists(TelemetryDir() + "/config.json"));

  // Present: nothing asked of the server, whatever version is installed.
  auto quiet = std::make_shared<FakeRemote>();
  args.remote_client = quiet.get();
  ASSERT_EQ(install(args), nullptr);
  EXPECT_TRUE(quiet->listings.empty());
}

}  // namespace
}  // namespace orvo::components::telemetry_component
