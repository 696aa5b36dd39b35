#include "client/common/progress_bar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "logging/logger.h"
#include "logging/status.h"

namespace orvo::client::common {
namespace {

models::ProgressUpdate At(double percent, std::string phase = "download",
                          std::string speed = "1.0 MB/s", std::string eta = "5s") {
  models::ProgressUpdate u;
  u.phase = std::move(phase);
  u.progress_percent = percent;
  u.speed = std::move(speed);
  u.eta = std::move(eta);
  return u;
}

class ProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"CI", "GITHUB_ACTIONS", "NONINTERACTIVE"}) ::unsetenv(v);
    logging::InitializeDefaults();
  }
  void TearDown() override {
    for (const char* v : {"CI", "GITHUB_ACTIONS", "NONINTERACTIVE"}) ::unsetenv(v);
  }
  std::string out_;
  bool tty_ = true;
  int width_ = 80;
  ScopedTerminalForTesting term_{Terminal{[this] { return tty_; }, [this] { return width_; },
                                          [this](std::string_view s) { out_ += s; }}};
};

TEST_F(ProgressBarTest, RendersTheLine) {
  ProgressBarConfig c = DefaultProgressBarConfig();
  RenderProgressBar(At(50), &c);
  EXPECT_EQ(out_,
            "\r[" + std::string(15, '=') + std::string(16, ' ') + "] 50.0% - 1.0 MB/s - ETA: 5s");
  out_.clear();
  c = DefaultProgressBarConfig();
  c.message = "SDK";
  RenderProgressBar(At(250, "download", "", ""), &c);
  EXPECT_EQ(out_, "\rSDK: [" + std::string(31, '=') + "] 250.0%\n")
      << "past 100 fills all and ends the line";
  EXPECT_EQ(c.last_lines_count, 0);
}

TEST_F(ProgressBarTest, ShorterLinesArePaddedAndLongLinesErasedLineByLine) {
  ProgressBarConfig c = DefaultProgressBarConfig();
  RenderProgressBar(At(10, "download", "999.9 KB/s", "1h 0m"), &c);
  size_t first = out_.size() - 1;  // without the "\r"
  out_.clear();
  RenderProgressBar(At(20, "download", "", ""), &c);
  EXPECT_EQ(out_.size() - 1, first) << "padded to the previous length";

  width_ = 20;
  out_.clear();
  RenderProgressBar(At(30), &c);  // about 60 bytes: 3 lines of 20
  EXPECT_EQ(c.last_lines_count, 3);
  out_.clear();
  RenderProgressBar(At(40), &c);
  EXPECT_EQ(out_.rfind("\r\x1b[K\x1b[F\r\x1b[K\x1b[F\r\x1b[K", 0), 0u);
}

TEST_F(ProgressBarTest, CallbackAlwaysReportsButDrawsOnlyWhenItMay) {
  auto cb = NewProgressBarCallback();
  cb(At(0));
  EXPECT_FALSE(out_.empty()) << "the first record is drawn even at 0%";
  out_.clear();
  cb(At(0));
  EXPECT_TRUE(out_.empty()) << "same percentage: no redraw";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_FALSE(logging::InitializeStatusFD(fds[1]));
  cb(At(5, "extract"));
  EXPECT_TRUE(out_.empty()) << "filtered phase";
  tty_ = false;
  cb(At(50));
  EXPECT_TRUE(out_.empty()) << "no terminal";
  tty_ = true;
  logging::ResetStatusFD();
  ::close(fds[1]);
  char buf[4096];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  std::string records(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2) << records;
  EXPECT_NE(records.find("\"phase\":\"extract\""), std::string::npos);

  struct Case {
    const char* var;
    const char* value;
    bool shown;
  } cases[] = {{"CI", "true", false},
               {"CI", "TRUE", true},
               {"GITHUB_ACTIONS", "true", false},
               {"NONINTERACTIVE", "1", false},
               {"NONINTERACTIVE", "True", false},
               {"NONINTERACTIVE", "yes", true}};
  for (const auto& c : cases) {
    ::setenv(c.var, c.value, 1);
    EXPECT_EQ(ShouldShowProgressBar(), c.shown) << c.var << "=" << c.value;
    ::unsetenv(c.var);
  }
  tty_ = false;
  EXPECT_FALSE(ShouldShowProgressBar());
  tty_ = true;
  logging::Initialize(true, false);
  EXPECT_FALSE(ShouldShowProgressBar());
  logging::InitializeDefaults();
}

}  // namespace
}  // namespace orvo::client::common
