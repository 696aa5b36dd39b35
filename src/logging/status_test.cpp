/*
 * Checks where progress records go: to the status descriptor in both output modes, to standard
 * error in JSON mode without one, and otherwise nowhere. The tests swap in temporary files and
 * captured descriptors, send records through ReportProgress and compare the bytes that arrive.
 * Because the reporter and the logger are process-wide, the fixture resets them around each test.
 * Failed encoding, closed descriptor numbers and parallel writers are covered too.
 */
#include "logging/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strfmt.h"
#include "logging/logger.h"
#include "tests/support/capture.h"

namespace orvo::logging {
namespace {

using test_support::CaptureFD;
using test_support::TempFile;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DEBUG");
    SetGlobalLogger(nullptr);
    ResetStatusFD();
  }
  // Resetting afterwards as well keeps a reporter for this test's descriptor from leaking into the
  // next one.
  void TearDown() override { SetUp(); }

  static models::ProgressUpdate Update() {
    models::ProgressUpdate u;
    u.phase = "download";
    u.progress_percent = 50;
    u.bytes_transferred = 512;
    u.bytes_total = 1024;
    u.message = "Downloading";
    return u;
  }
};

TEST_F(StatusTest, StatusDescriptorGetsRecordsInEitherMode) {
  for (bool json : {false, true}) {
    TempFile status;
    ASSERT_EQ(InitializeStatusFD(status.fd()), nullptr);
    Initialize(json, false);
    CaptureFD err(2);
    ReportProgress(Update());
    std::string e = err.Finish();
    // Update() sets neither type nor timestamp: the type is filled in as "progress", while the
    // year 1 time is the unset value, which passes through unchanged when a descriptor is set.
    EXPECT_EQ(status.Contents(),
              "{\"type\":\"progress\",\"phase\":\"download\",\"progressPercent\":50,"
              "\"bytesTransferred\":512,\"bytesTotal\":1024,\"message\":\"Downloading\","
              "\"timestamp\":\"0001-01-01T00:00:00Z\",\"context\":{}}\n")
        << "json=" << json;
    EXPECT_EQ(e, "") << "json=" << json;  // never both
  }
}

TEST_F(StatusTest, WithoutDescriptorJsonModeUsesStderrWithCurrentTime) {
  Initialize(true, false);
  CaptureFD err(2);
  auto u = Update();
  u.type = "custom";
  ReportProgress(u);
  std::string e = err.Finish();
  auto rec = models::ProgressUpdate::FromJson(base::ParseJson(e).value());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type, "custom");
  EXPECT_FALSE(rec->timestamp.IsZero());
  EXPECT_TRUE(base::HasSuffix(e, "}\n"));
  // Exactly one line feed shows that the record is a single compact line.
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1);
}

TEST_F(StatusTest, HumanModeWithoutDescriptorWritesNothing) {
  Initialize(false, false);
  CaptureFD out(1);
  CaptureFD err(2);
  ReportProgress(Update());
  std::string o = out.Finish();
  std::string e = err.Finish();
  EXPECT_EQ(o + e, "");
}

TEST_F(StatusTest, EncodingFailures) {
  // JSON has no NaN, so encoding this record fails and both fallback paths can be exercised.
  auto bad = Update();
  bad.progress_percent = std::nan("");

  TempFile status;
  ASSERT_EQ(InitializeStatusFD(status.fd()), nullptr);
  ReportProgress(bad);
  auto line = base::ParseJson(status.Contents());
  ASSERT_TRUE(line) << status.Contents();
  EXPECT_EQ((*line)["type"], "error");
  EXPECT_EQ((*line)["message"], "Failed to marshal status update: json: unsupported value: NaN");
  EXPECT_TRUE(base::HasSuffix((*line)["timestamp"].get<std::string>(), "Z"));

  // Without a reporter the same failure takes the other path: it becomes an error record of the
  // logger, not a line built by StatusReporter::Write.
  ResetStatusFD();
  Initialize(true, false);
  CaptureFD err(2);
  ReportProgress(bad);
  std::string e = err.Finish();
  auto log = base::ParseJson(e);
  ASSERT_TRUE(log) << e;
  EXPECT_EQ((*log)["level"], "error");
  EXPECT_EQ((*log)["message"], "Failed to marshal progress update: json: unsupported value: NaN");
}

TEST_F(StatusTest, NegativeDescriptorIsRefused) {
  Err e = InitializeStatusFD(-1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errors::Text(e), "invalid file descriptor: -1");
}

TEST_F(StatusTest, ClosedDescriptorIsReservedWithDevNull) {
  // Opening and closing yields a number that is free and the lowest available. ReserveIfClosed's
  // own open then gets the same number back, so this runs the branch that clears the close-on-exec
  // flag and keeps the descriptor, not the one that calls dup2.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(InitializeStatusFD(fd), nullptr);

  // The number is now held by /dev/null ...
  ASSERT_NE(::fcntl(fd, F_GETFD), -1);
  struct stat held, devnull;
  ASSERT_EQ(::fstat(fd, &held), 0);
  ASSERT_EQ(::stat("/dev/null", &devnull), 0);
  EXPECT_EQ(held.st_rdev, devnull.st_rdev);
  // ... so a file opened afterwards does not receive progress lines.
  TempFile later;
  // Had the number stayed free, this open would have been given it, and the record below would
  // have landed in the file.
  EXPECT_NE(later.fd(), fd);
  ReportProgress(Update());
  EXPECT_EQ(later.Contents(), "");
  // The reporter goes before its number is closed, so no later record can reach a file that reuses
  // the number.
  ResetStatusFD();
  ::close(fd);
}

TEST_F(StatusTest, ConcurrentRecordsStayWhole) {
  TempFile status;
  ASSERT_EQ(InitializeStatusFD(status.fd()), nullptr);
  constexpr int kThreads = 4, kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRecords; ++i) {
        auto u = Update();
        // Long messages make it likelier that interleaved writes would show up as broken lines.
        u.message = std::string(500, 'm');
        ReportProgress(u);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = base::Split(status.Contents(), "\n");
  // 4 threads times 150 records give 600 lines; the final newline adds one empty piece, hence 601.
  // The loop below stops before that piece, as it is not JSON.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords + 1));
  for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_TRUE(base::ParseJson(lines[i])) << i;
}

}  // namespace
}  // namespace orvo::logging
