/*
 * Captures the standard line logger's output in a vector and checks the tag and line ending that
 * DefaultLogger's messages end up with.
 */
#include "telemetryclient/logger/default_logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "telemetryclient/common/std_log.h"

namespace telemetryclient::logger {
namespace {

TEST(DefaultLoggerTest, LinesGoToTheStandardLineLoggerWithLevelPrefix) {
  std::vector<std::string> lines;
  common::SetStdLogWriter(
      [&](std::string_view m) { lines.push_back(common::FormatStdLogLine(m)); });
  DefaultLogger log;
  // The percent sign must come through unchanged, so the message may not be used as a format
  // string.
  log.Warn("disk 5% full");
  log.Debug("d");
  log.Info("i\n");
  log.Error("e");
  // The writer refers to the local vector, so it is removed before that goes away; the next line
  // must not be captured.
  common::SetStdLogWriter(nullptr);
  log.Info("discarded");

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[WARN\] disk 5% full\n)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" [DEBUG] d\n"));
  EXPECT_TRUE(lines[2].ends_with(" [INFO] i\n"));  // no second line feed
  EXPECT_TRUE(lines[3].ends_with(" [ERROR] e\n"));
}

}  // namespace
}  // namespace telemetryclient::logger
