/*
 * Drives the progress bar through a fake terminal and compares the exact text it writes. The
 * fixture's lambdas read `tty_` and `width_` at each call and append to `out_`, so a test changes
 * the terminal simply by assigning a member and clears `out_` between drawings to see one at a
 * time. Some tests call RenderProgressBar directly to check layout; others go through
 * NewProgressBarCallback, which adds the filtering and the forwarding of records. A config carries
 * redraw memory from one drawing to the next, so tests that need a fresh line start from a new
 * one.
 */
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
  // The variables are removed because the suite may itself run on a CI runner, where no bar would
  // be drawn and the callback tests would see no output.
  void SetUp() override {
    for (const char* v : {"CI", "GITHUB_ACTIONS", "NONINTERACTIVE"}) ::unsetenv(v);
    ::setenv("TERM", "xterm", 1);
    logging::InitializeDefaults();
  }
  void TearDown() override {
    for (const char* v : {"CI", "GITHUB_ACTIONS", "NONINTERACTIVE", "TERM"}) ::unsetenv(v);
  }
  std::string out_;
  bool tty_ = true;
  int width_ = 80;
  // Declared after the members its lambdas use, so it is built after them and destroyed before
  // them.
  ScopedTerminalForTesting term_{Terminal{[this] { return tty_; }, [this] { return width_; },
                                          [this](std::string_view s) { out_ += s; }}};
};

TEST_F(ProgressBarTest, RendersTheLine) {
  ProgressBarConfig c = DefaultProgressBarConfig();
  RenderProgressBar(At(50), &c);
  // Half of 31 cells is 15.5, which is drawn as 15 filled and 16 empty.
  EXPECT_EQ(out_,
            "\r[" + std::string(15, '=') + std::string(16, ' ') + "] 50.0% - 1.0 MB/s - ETA: 5s");
  out_.clear();
  c = DefaultProgressBarConfig();
  c.message = "SDK";
  // Empty speed and time left drop their parts together with the " - " before them.
  RenderProgressBar(At(250, "download", "", ""), &c);
  EXPECT_EQ(out_, "\rSDK: [" + std::string(31, '=') + "] 250.0%\n")
      << "past 100 fills all and ends the line";
  EXPECT_EQ(c.last_lines_count, 0);
}

TEST_F(ProgressBarTest, ShorterLinesArePaddedWithinTheWidth) {
  ProgressBarConfig c = DefaultProgressBarConfig();
  RenderProgressBar(At(10, "download", "999.9 KB/s", "1h 0m"), &c);
  size_t first = out_.size() - 1;  // without the "\r"
  out_.clear();
  RenderProgressBar(At(20, "download", "", ""), &c);
  // The same config is used for both drawings, so the second knows the length of the first and
  // covers its remains with blanks.
  EXPECT_EQ(out_.size() - 1, first) << "padded to the previous length";

  // The terminal narrowed: a line, blanks included, still takes one line.
  width_ = 20;
  out_.clear();
  RenderProgressBar(At(30), &c);
  EXPECT_EQ(out_.rfind("\r", 0), 0u) << out_;
  // At 20 columns the limit is 19, even though the line before was longer and would call for more
  // padding.
  EXPECT_LE(out_.size() - 1, 19u) << out_;
  EXPECT_EQ(c.last_lines_count, 1);
}

// However narrow the terminal, the line stays one column short of its
// width: the bar narrows, then the speed goes, then the time left, then the
// label is cut and dropped, then the bar; the percentage stays longest.
TEST_F(ProgressBarTest, TheLineFitsTheTerminal) {
  const std::string label = "Downloading Orvo SDK (main@1.2.3)";
  struct Case {
    int width;
    std::string line;
  } cases[] = {
      {120, label + ": [" + std::string(15, '=') + std::string(16, ' ') +
                "] 50.0% - 999.9 KB/s - ETA: 1m 1s"},
      {80, label + ": [" + std::string(10, '=') + std::string(10, ' ') + "] 50.0% - ETA: 1m 1s"},
      {60, label + ": [" + std::string(7, '=') + std::string(8, ' ') + "] 50.0%"},
      {50, "Downloading Orvo SDK (mai...: [=====     ] 50.0%"},
      {24, "[=======       ] 50.0%"},
      {12, "50.0%"},
      {3, "50"},
  };
  // At 60 columns, for example, the label with ": [" takes 36, the bar 15 and "] 50.0%" 7, which
  // makes 58 against a limit of 59.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    width_ = c.width;
    ProgressBarConfig config = DefaultProgressBarConfig();
    config.message = label;
    out_.clear();
    RenderProgressBar(At(50, "download", "999.9 KB/s", "1m 1s"), &config);
    EXPECT_EQ(out_, "\r" + c.line);
    EXPECT_LT(c.line.size(), static_cast<size_t>(c.width));
  }

  // The bar keeps its length while the speed's text changes.
  width_ = 100;
  ProgressBarConfig config = DefaultProgressBarConfig();
  config.message = label;
  std::vector<size_t> bar_ends;
  for (const char* speed : {"1023 B/s", "1.0 KB/s", "1023.9 KB/s"}) {
    out_.clear();
    RenderProgressBar(At(50, "download", speed, "5s"), &config);
    // The speeds are 8, 8 and 11 characters long, so a bar sized from the current text would move
    // its closing bracket.
    bar_ends.push_back(out_.find(']'));
  }
  EXPECT_EQ(bar_ends[0], bar_ends[1]);
  EXPECT_EQ(bar_ends[1], bar_ends[2]);
}

// A terminal without cursor control gets whole lines: the first drawing,
// then one for each tenth reached, never a carriage return or an escape.
TEST_F(ProgressBarTest, WithoutCursorControlOneLinePerTenth) {
  ::setenv("TERM", "dumb", 1);
  auto config = std::make_shared<ProgressBarConfig>(DefaultProgressBarConfig());
  config->message = "Downloading Orvo SDK (main@1.2.3)";
  auto cb = NewProgressBarCallback(config);
  // 4.0 and 9.9 stay in the tenth of 0.0, 10.5 in that of 10.0 and 38.0 in that of 35.0, so nine
  // records give five lines.
  for (double p : {0.0, 4.0, 9.9, 10.0, 10.5, 35.0, 38.0, 99.0, 100.0}) cb(At(p));
  // The last line is already ended, so this must add nothing; an empty extra line would fail the
  // search for "] " below.
  EndProgressBarLine(config.get());
  ::unsetenv("TERM");
  EXPECT_EQ(out_.find_first_of("\r\x1b"), std::string::npos) << out_;
  std::vector<std::string> percents;
  for (size_t at = 0, end; (end = out_.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = out_.substr(at, end - at);
    EXPECT_LT(line.size(), 80u) << line;
    const size_t close = line.find("] ");
    ASSERT_NE(close, std::string::npos) << line;
    percents.push_back(line.substr(close + 2, line.find('%') - close - 2));
  }
  EXPECT_EQ(percents, (std::vector<std::string>{"0.0", "10.0", "35.0", "99.0", "100.0"})) << out_;
  EXPECT_EQ(out_.back(), '\n');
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
  // The pipe is attached after the first two records, so only the two sent from here on are
  // counted below, and neither of those is drawn.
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
  // The write end is closed by now, so a missing record shows up as a short read and not as a
  // hang.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  std::string records(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2) << records;
  EXPECT_NE(records.find("\"phase\":\"extract\""), std::string::npos);

  // CI must be exactly "true", while NONINTERACTIVE also takes "1" and "True" but not "yes".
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
  // The first argument turns on JSON mode, which must hide the bar even on a terminal.
  logging::Initialize(true, false);
  EXPECT_FALSE(ShouldShowProgressBar());
  logging::InitializeDefaults();
}

}  // namespace
}  // namespace orvo::client::common
