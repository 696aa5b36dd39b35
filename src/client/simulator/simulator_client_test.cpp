/*
 * Runs the simulator client with its sleep replaced by a recorder, so that long waits pass at once
 * and can be checked by number and length. The fixture collects each requested wait and can call a
 * hook during it, which one test uses to cancel in the middle of a download. Progress records are
 * captured through a pipe that serves as the status descriptor.
 */
#include "client/simulator/simulator_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "logging/logger.h"
#include "logging/status.h"

namespace orvo::client::simulator {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::InitializeDefaults(); }
  std::vector<nanoseconds> sleeps_;
  std::function<void()> on_sleep_;
  // Declared after the two members its lambda uses, so it is destroyed first and the previous
  // sleep is back before they go away.
  ScopedSleepForTesting sleep_{[this](nanoseconds d) {
    // The wait is recorded before the hook runs, so a wait during which the hook cancels is still
    // counted.
    sleeps_.push_back(d);
    if (on_sleep_) on_sleep_();
  }};
};

// Only the first case holds a usable text; the number 2000 without quotes must fall back to the
// default like the others.
TEST_F(SimulatorTest, PhaseDelayIsReadOnlyFromAPositiveDecimalText) {
  struct Case {
    const char* settings;
    int64_t want;
  } cases[] = {{R"({"phase_delay_milliseconds":"2000"})", 2000},
               {R"({"phase_delay_milliseconds":2000})", 10000},
               {R"({"phase_delay_milliseconds":"0"})", 10000},
               {R"({"phase_delay_milliseconds":"-5"})", 10000},
               {R"({"phase_delay_milliseconds":"soon"})", 10000},
               {R"({})", 10000}};
  for (const auto& c : cases) {
    auto made = NewSimulatorClient(SettingsMap::parse(c.settings));
    ASSERT_TRUE(made);
    EXPECT_EQ(std::dynamic_pointer_cast<SimulatorClient>(*made)->PhaseDelayMilliseconds(), c.want)
        << c.settings;
  }
}

TEST_F(SimulatorTest, CannedListsAndFixedWaits) {
  SimulatorClient c(SettingsMap::object(), 10000);
  auto ctx = fileops::Context::Background();
  auto ch = c.ListChannels(ctx);
  ASSERT_EQ(ch->channels.size(), 3u);
  EXPECT_EQ(ch->channels[1].description, "Beta releases with new features");
  models::ListVersionsRequest beta;
  beta.channel = "beta";
  auto v = c.ListRemoteVersions(ctx, beta, "x");
  ASSERT_EQ(v->versions.size(), 2u);
  EXPECT_EQ(v->versions[0].version, "2.0.0");
  EXPECT_TRUE(v->versions[0].is_latest);
  // The simulator has no "stable" channel: the call succeeds with an empty list and still takes
  // its 800 ms, hence the second 800 in the expected waits.
  beta.channel = "stable";
  EXPECT_TRUE(c.ListRemoteVersions(ctx, beta, "x")->versions.empty());
  EXPECT_EQ(c.GetVersionMetadata(ctx, "main@1.0.0", "x")->size, 256901120);
  EXPECT_FALSE(c.IsVersionInstalled(ctx, "v", fileops::Place::InDirectoryOf("/p"), "c").value());
  EXPECT_FALSE(c.Ping(ctx));
  std::vector<nanoseconds> want = {milliseconds(500), milliseconds(800), milliseconds(800),
                                   milliseconds(300), milliseconds(200), milliseconds(100)};
  // Compares order as well as length, so the expected list must follow the order of the calls
  // above.
  EXPECT_EQ(sleeps_, want);
}

TEST_F(SimulatorTest, DownloadReportsTwentyRecordsAndStopsOnCancel) {
  SimulatorClient c(SettingsMap::object(), 2000);
  int fds[2];
  // Nothing reads the pipe until both operations are over, so the records of the whole test have
  // to fit in its buffer.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_FALSE(logging::InitializeStatusFD(fds[1]));
  auto ctx = fileops::Context::Background();
  ASSERT_FALSE(c.DownloadVersion(ctx, "main@1.0.0", fileops::Place::InDirectoryOf("/tmp/none"), "p",
                                 nullptr));
  EXPECT_EQ(sleeps_.size(), 20u);
  // 2000 ms over 20 steps.
  EXPECT_EQ(sleeps_[0], milliseconds(100));

  int steps = 0;
  on_sleep_ = [&] {
    // Cancels during the third wait. The check at the start of step 4 then ends the download,
    // leaving three more waits and three more records.
    if (++steps == 3) ctx.Cancel();
  };
  sleeps_.clear();
  auto installed = c.InstallVersion(ctx, "main@1.0.0", fileops::InstallDir::InDirectoryOf("/opt/x"),
                                    "TavrinSDK", nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(errors::Text(installed.error()), "download failed: context canceled");
  EXPECT_EQ(sleeps_.size(), 3u);
  // The write end must be closed before reading, or read() would wait for more data instead of
  // reporting the end.
  logging::ResetStatusFD();
  ::close(fds[1]);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // One line per record: 20 from the full download and 3 from the cancelled install.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 23);
  EXPECT_NE(
      all.find("\"message\":\"Downloading SDK package: 100% complete (245MB/245MB) at 2.5MB/s\""),
      std::string::npos);
  // The time left after the first step: 244056064 bytes at 2621440 per second, rounded down.
  EXPECT_NE(all.find("\"eta\":\"93s\""), std::string::npos);
}

TEST_F(SimulatorTest, InstallWalksFourPhasesWithoutTouchingDisk) {
  SimulatorClient c(SettingsMap::object(), 1200);
  auto ctx = fileops::Context::Background();
  auto md =
      c.InstallVersion(ctx, "main@1.0.0", fileops::InstallDir::InDirectoryOf("/nonexistent/x"),
                       "TavrinSDK", nullptr);
  ASSERT_TRUE(md);
  EXPECT_EQ((*md)->release_notes, "Simulated release notes for TavrinSDK version main@1.0.0");
  // Waits of the download, extract, configure and verify phases, in that order. The phases
  // therefore begin at indexes 0, 20, 30 and 36, and 1200 ms splits into steps of 60, 120, 200 and
  // 300 ms.
  EXPECT_EQ(sleeps_.size(), 20u + 10u + 6u + 4u);
  EXPECT_EQ(sleeps_[20], milliseconds(120));
  EXPECT_EQ(sleeps_[30], milliseconds(200));
  EXPECT_EQ(sleeps_[36], milliseconds(300));
  sleeps_.clear();
  EXPECT_FALSE(
      c.UninstallVersion(ctx, "v", fileops::Place::InDirectoryOf("/nonexistent/x"), "sdk"));
  EXPECT_EQ(sleeps_.size(), 6u);
}

}  // namespace
}  // namespace orvo::client::simulator
