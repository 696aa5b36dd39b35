/*
 * Checks log records from level names up to the process-wide logger. Tests of an exact line call
 * Format on a record with a fixed time; tests of filtering, tagging and threading send records
 * through a Logger into a temporary file and read it back. Tests of the process's own wiring
 * install a global logger, and capture descriptors 1 and 2 where the stream matters. That logger,
 * the result descriptor, the standard line logger's descriptor and DEBUG outlive a test, so the
 * fixture resets them before and after each one.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/strfmt.h"
#include "logging/op_logger.h"
#include "logging/output.h"
#include "logging/result_value.h"
#include "logging/stdlog.h"
#include "tests/support/capture.h"

namespace orvo::logging {
namespace {

using test_support::CaptureFD;
using test_support::TempFile;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DEBUG");
    SetGlobalLogger(nullptr);
    ResetOutputFD();
    SetStandardLogFD(-1);
  }
  // A test may leave a global logger or descriptor that refers to its own local file, so the same
  // reset runs afterwards and nothing of it reaches the next test.
  void TearDown() override { SetUp(); }

  // A record at a fixed time with an offset and fractional seconds, to show
  // that the JSON timestamp is UTC in whole seconds.
  static Record At(Level level, std::string msg, Attrs attrs = {}) {
    Record r;
    // 05:04:05 at +02:00 is 03:04:05 in UTC and the fraction is dropped, hence the
    // "2024-01-02T03:04:05Z" in the expected lines. The result is dereferenced unchecked because
    // the literal is valid.
    r.time = *base::Time::Parse("2024-01-02T05:04:05.123456789+02:00");
    r.level = level;
    r.message = std::move(msg);
    r.attrs = std::move(attrs);
    return r;
  }
};

TEST_F(LoggingTest, LevelNames) {
  // The name comes from the nearest standard level at or below the number: 2 is Info (0) plus 2,
  // and -1 is Debug (-4) plus 3. Below Debug there is no lower level, so -6 is still named from
  // it, with a negative difference.
  struct Case {
    Level level;
    const char* name;
  } cases[] = {{kLevelDebug, "DEBUG"}, {kLevelInfo, "INFO"}, {kLevelWarn, "WARN"},
               {kLevelError, "ERROR"}, {2, "INFO+2"},        {-6, "DEBUG-2"},
               {-1, "DEBUG+3"},        {12, "ERROR+4"},      {5, "WARN+1"}};
  for (const auto& c : cases) EXPECT_EQ(LevelName(c.level), c.name) << c.level;
}

TEST_F(LoggingTest, HumanLinesShowOnlyTheMessageWithItsLevelPrefix) {
  // The handler carries k and the record carries a; neither may show in the human line. Level 2
  // has no prefix word of its own and gets its name in brackets.
  auto h = NewTavrinLogHandler(kLevelDebug, kModeHuman)->WithAttrs({{"k", "v"}});
  struct Case {
    Level level;
    const char* line;
  } cases[] = {{kLevelInfo, "hello\n"},
               {kLevelWarn, "Warning: hello\n"},
               {kLevelError, "Error: hello\n"},
               {kLevelDebug, "Debug: hello\n"},
               {2, "[INFO+2] hello\n"}};
  for (const auto& c : cases) {
    EXPECT_EQ(*h->Format(At(c.level, "hello", {{"a", 1}})), c.line);
  }
}

TEST_F(LoggingTest, JsonLineKeyOrderUtcSecondsAndSortedContext) {
  // The handler's pairs come first and zeta precedes alpha, so the expected line shows that
  // handler and record pairs are merged before sorting, and that operation_type is lifted out of
  // the context.
  auto h = NewTavrinLogHandler(kLevelInfo, kModeJSON)
               ->WithAttrs({{kOperationTypeKey, "command"}, {"zeta", "z"}});
  auto line = h->Format(At(kLevelWarn, "disk <full>", {{"alpha", 1}, Bool("beta", true)}));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "{\"level\":\"warn\",\"message\":\"disk \\u003cfull\\u003e\","
            "\"timestamp\":\"2024-01-02T03:04:05Z\",\"operation_type\":\"command\","
            "\"context\":{\"alpha\":1,\"beta\":true,\"zeta\":\"z\"}}\n");

  // Neither operation_type nor context when there is nothing to put there.
  auto plain = NewTavrinLogHandler(kLevelInfo, kModeJSON)->Format(At(kLevelInfo, "m"));
  EXPECT_EQ(*plain,
            "{\"level\":\"info\",\"message\":\"m\",\"timestamp\":\"2024-01-02T03:04:05Z\"}\n");
}

TEST_F(LoggingTest, OperationTypeRules) {
  TempFile out;
  auto base_logger = New(NewTavrinLogHandler(kLevelInfo, kModeJSON, out.fd()), kModeJSON);
  // The innermost operation wins.
  base_logger->WithOperation("command")->WithOperation("install")->Info("a");
  // A non-text operation_type is an ordinary context value.
  base_logger->Info("b", {Int(kOperationTypeKey, 7)});
  // WithContext pairs land in the context; a later value replaces an earlier one.
  base_logger->WithContext({{"k", "old"}})->Info("c", {{"k", "new"}});

  auto lines = base::Split(out.Contents(), "\n");
  // Three records each end in a newline, so the split gives three lines and an empty last piece.
  // It is an ASSERT because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u);
  auto a = base::ParseJson(lines[0]).value();
  EXPECT_EQ(a["operation_type"], "install");
  EXPECT_FALSE(a.contains("context"));
  auto b = base::ParseJson(lines[1]).value();
  EXPECT_FALSE(b.contains("operation_type"));
  EXPECT_EQ(b["context"]["operation_type"], 7);
  auto c = base::ParseJson(lines[2]).value();
  EXPECT_EQ(c["context"]["k"], "new");
}

TEST_F(LoggingTest, GroupsPrefixKeys) {
  // Names join from the outermost group inwards with dots: http, then req, then the key url.
  auto h = NewTavrinLogHandler(kLevelInfo, kModeJSON)->WithGroup("http")->WithGroup("req");
  auto line = base::ParseJson(*h->Format(At(kLevelInfo, "m", {{"url", "u"}}))).value();
  EXPECT_EQ(line["context"]["http.req.url"], "u");
}

TEST_F(LoggingTest, ThresholdDropsLowerRecords) {
  TempFile out;
  // Info equals the threshold and is written; Debug (-4) lies below it and is dropped.
  auto logger = New(NewTavrinLogHandler(kLevelInfo, kModeHuman, out.fd()), kModeHuman);
  logger->Debug("hidden");
  logger->Info("shown");
  EXPECT_FALSE(logger->Enabled(kLevelDebug));
  EXPECT_TRUE(logger->Enabled(kLevelWarn));
  EXPECT_EQ(out.Contents(), "shown\n");
}

TEST_F(LoggingTest, UnencodableRecordIsDroppedNotFatal) {
  TempFile out;
  auto logger = New(NewTavrinLogHandler(kLevelInfo, kModeJSON, out.fd()), kModeJSON);
  // JSON has no form for NaN, so encoding fails. Info returns nothing, so the record just
  // disappears; the search for its message shows that no partial line was written, and the next
  // record that the logger still works.
  logger->Info("nan", {Float64("x", std::nan(""))});
  logger->Info("ok");
  auto contents = out.Contents();
  EXPECT_EQ(contents.find("nan"), std::string::npos);
  EXPECT_NE(contents.find("\"ok\""), std::string::npos);
}

TEST_F(LoggingTest, InitializeLevelFromVerboseAndDebug) {
  // Only emptiness of DEBUG counts, not its meaning: "no" turns debugging on, while an empty value
  // acts as if unset.
  struct Case {
    const char* debug;  // null: unset
    bool verbose;
    bool want_debug;
  } cases[] = {{nullptr, false, false},
               {"", false, false},
               {"1", false, true},
               {"no", false, true},
               {nullptr, true, true}};
  for (const auto& c : cases) {
    if (c.debug) {
      ::setenv("DEBUG", c.debug, 1);
    } else {
      ::unsetenv("DEBUG");
    }
    // Each call replaces the global logger, so the cases need no reset between them.
    Initialize(false, c.verbose);
    EXPECT_EQ(GlobalLogger()->Enabled(kLevelDebug), c.want_debug)
        << (c.debug ? c.debug : "<unset>") << " verbose=" << c.verbose;
    // The standard line logger follows the same decision: standard error at Debug level, otherwise
    // -1, which discards.
    EXPECT_EQ(StandardLogFD(), c.want_debug ? 2 : -1);
  }
  Initialize(true, false);
  EXPECT_TRUE(IsJSONMode());
  EXPECT_EQ(GlobalLogger()->GetOutputMode(), "json");
}

TEST_F(LoggingTest, InitializedLoggerWritesToStderrOnly) {
  Initialize(false, false);
  // The logger was made before the captures and still writes into them, because it holds the
  // descriptor number 2 and not an open stream.
  CaptureFD out(1);
  CaptureFD err(2);
  Warn("careful", {{"k", "v"}});
  Debug("below the threshold");
  Info("plain");
  // Both captures are finished before the first check, since gtest reports failures on standard
  // output.
  std::string e = err.Finish();
  std::string o = out.Finish();
  EXPECT_EQ(e, "Warning: careful\nplain\n");
  EXPECT_EQ(o, "");
}

TEST_F(LoggingTest, LogCommandErrorIsInfoAndCarriesTheCode) {
  TempFile out;
  auto logger = New(NewTavrinLogHandler(kLevelInfo, kModeHuman, out.fd()), kModeHuman);
  // The code is not part of the logged text; it travels only in the returned error, where
  // FindCommandError finds it.
  Err carrier = logger->LogCommandError(errors::New("it broke"), 13);
  EXPECT_EQ(out.Contents(), "it broke\n");  // no "Error: " prefix
  const errors::CommandError* ce = errors::FindCommandError(carrier);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->ErrorCode(), 13);

  Err e = errors::New("bad");
  EXPECT_EQ(logger->LogAndReturn(e), e);
  EXPECT_EQ(out.Contents(), "it broke\nError: bad\n");
}

// The operation logger passes its questions and errors to the process's
// logger, tagged with its operation, and keeps quiet without one.
TEST_F(LoggingTest, OperationLoggerAsksAndLogsThroughTheGlobalLogger) {
  Err e = errors::New("bad");
  {
    // An OpLogger takes its logger when it is constructed, so this one is made while the global
    // logger is null and the second one only after SetGlobalLogger.
    const OpLogger none("config");
    EXPECT_FALSE(none.Enabled(kLevelError));
    EXPECT_EQ(none.LogAndReturn(e), e);
  }
  TempFile out;
  SetGlobalLogger(New(NewTavrinLogHandler(kLevelInfo, kModeJSON, out.fd()), kModeJSON));
  const OpLogger log("config");
  EXPECT_FALSE(log.Enabled(kLevelDebug));
  EXPECT_TRUE(log.Enabled(kLevelInfo));
  EXPECT_EQ(log.LogAndReturn(e), e);
  auto record = base::ParseJson(out.Contents());
  ASSERT_TRUE(record) << out.Contents();
  EXPECT_EQ((*record)["level"], "error");
  EXPECT_EQ((*record)["message"], "bad");
  EXPECT_EQ((*record)["operation_type"], "config");
}

TEST_F(LoggingTest, ForwardersWithoutGlobalLogger) {
  EXPECT_FALSE(IsJSONMode());
  // Callers of the free WithOperation must be ready for null; OpLogger is the wrapper that checks
  // for it.
  EXPECT_EQ(WithOperation("x"), nullptr);
  CaptureFD out(1);
  CaptureFD err(2);
  Info("nobody hears this");
  // Log records vanish without a logger but a result must not: it is still printed, in its text
  // form, which shows an object's values without their keys.
  Err e = OutputResult(base::OJson{{"a", 1}});
  std::string o = out.Finish();
  std::string r = err.Finish();
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(o, "{1}\n");
  EXPECT_EQ(r, "");
}

TEST_F(LoggingTest, ConcurrentRecordsNeverInterleave) {
  TempFile out;
  auto logger = New(NewTavrinLogHandler(kLevelInfo, kModeJSON, out.fd()), kModeJSON);
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. Each thread
    // derives its own logger, and all of these share one handler family's mutex, which is what
    // keeps the lines whole.
    threads.emplace_back([&, t] {
      auto l = logger->WithOperation("worker-" + std::to_string(t));
      for (int i = 0; i < kRecords; ++i) l->Info(std::string(300, 'x'), {Int("i", i)});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = base::Split(out.Contents(), "\n");
  // 4 threads times 200 records give 800 lines, plus the empty piece after the last newline: 801.
  // The loop below stops before that piece, which is not JSON.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords + 1));
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(base::ParseJson(lines[i])) << lines[i];
  }
}

TEST_F(LoggingTest, StandardLineLoggerPrefixAndDiscard) {
  TempFile out;
  // SetUp left the descriptor at -1, so this line goes nowhere and must not be counted below.
  StandardLog("dropped");
  SetStandardLogFD(out.fd());
  StandardLog("probe said hi");
  StandardLog("already ended\n");
  auto lines = base::Split(out.Contents(), "\n");
  // A newline is added only where the text lacks one. Two lines and the empty last piece make
  // three; a doubled newline would make four.
  ASSERT_EQ(lines.size(), 3u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(lines[0], prefix)) << lines[0];
  EXPECT_TRUE(base::HasSuffix(lines[0], " probe said hi"));
  EXPECT_TRUE(base::HasSuffix(lines[1], " already ended"));
}

}  // namespace
}  // namespace orvo::logging
