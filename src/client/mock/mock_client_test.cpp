/*
 * Pins the mock source's canned answers and the exact lines it prints. Output is checked at the
 * level of file descriptors, because the logging mode decides whether the lines go to standard
 * output or standard error. That mode is shared by the whole process, so each test sets it before
 * relying on it.
 */
#include "client/mock/mock_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "logging/logger.h"
#include "tests/support/capture.h"

namespace orvo::client::mock {
namespace {

// What the process writes to descriptor `fd` while `fn` runs.
template <class F>
std::string Captured(int fd, F fn) {
  test_support::CaptureFD capture(fd);
  fn();
  return capture.Finish();
}

TEST(MockClientTest, CannedAnswers) {
  logging::InitializeDefaults();
  auto made = NewMockClient(SettingsMap::object());
  ASSERT_TRUE(made);
  RemoteClient& c = **made;
  auto ctx = fileops::Context::Background();

  // The empty request names no channel and is answered as main.
  auto main = c.ListRemoteVersions(ctx, {}, "TavrinSDK");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->channel, "main");
  ASSERT_EQ(main->versions.size(), 3u);
  EXPECT_EQ(main->versions[0].version, "1.2.3");
  EXPECT_TRUE(main->versions[0].is_latest);
  EXPECT_FALSE(main->versions[1].is_latest);
  EXPECT_EQ(main->total_count, 3);
  // Both dates move with the clock, so only their order is checked: two months back lies before
  // one month back.
  EXPECT_LT(main->versions[2].release_date, main->versions[1].release_date);
  models::ListVersionsRequest other;
  // An unknown channel is an empty success, not an error; the arrow would have no value to reach
  // otherwise.
  other.channel = "stable";
  EXPECT_TRUE(c.ListRemoteVersions(ctx, other, "x")->versions.empty());

  auto channels = c.ListChannels(ctx);
  ASSERT_EQ(channels->channels.size(), 3u);
  EXPECT_TRUE(channels->channels[0].is_default);
  EXPECT_EQ(channels->channels[2].description, "Nightly builds");

  auto md = c.GetVersionMetadata(ctx, "main@1.0.0", "Pkg");
  EXPECT_EQ(md->release_notes, "Release notes for Pkg version main@1.0.0");
  EXPECT_EQ(md->size, 52428800);
  EXPECT_EQ(md->checksums.at("sha256"), "abc123def456");
  EXPECT_FALSE(
      c.IsVersionInstalled(ctx, "v", fileops::Place::InDirectoryOf("/nowhere"), "c").value());
  EXPECT_FALSE(c.Ping(ctx));
  // The parent directory does not exist, yet the call succeeds because nothing is written.
  EXPECT_FALSE(c.DownloadVersion(ctx, "v", fileops::Place::InDirectoryOf("/nonexistent/dir/file"),
                                 "p", nullptr));
}

TEST(MockClientTest, PrintedLinesAreHumanOnly) {
  MockClient c(SettingsMap::object());
  auto ctx = fileops::Context::Background();
  logging::InitializeDefaults();
  std::string out = Captured(1, [&] {
    auto md = c.InstallVersion(ctx, "main@1.0.0", fileops::InstallDir::InDirectoryOf("/opt/x"),
                               "TavrinSDK", nullptr);
    EXPECT_EQ((*md)->release_notes, "Mock release notes for TavrinSDK version main@1.0.0");
  });
  EXPECT_EQ(
      out,
      "Installing TavrinSDK version main@1.0.0 to /opt/x...\nDownload: [====================] "
      "100%\nExtracting files...\nSetting up TavrinSDK...\n");
  // From here on the human lines go to descriptor 2, leaving descriptor 1 free for
  // machine-readable output.
  logging::Initialize(true, false);
  // The captures are nested so that one call is watched on both descriptors: the inner takes the
  // two lines, the outer must stay empty.
  std::string json_out = Captured(1, [&] {
    std::string err = Captured(2, [&] {
      EXPECT_FALSE(c.UninstallVersion(ctx, "v1", fileops::Place::InDirectoryOf("/opt/x"), "sdk"));
    });
    EXPECT_EQ(err, "Uninstalling sdk version v1 from /opt/x...\nRemoving files...\n");
  });
  EXPECT_EQ(json_out, "");
  // Puts the process-wide logging mode back for tests that run later.
  logging::InitializeDefaults();
}

}  // namespace
}  // namespace orvo::client::mock
