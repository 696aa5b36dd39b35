/*
 * Checks that ordinary errors pass through the guards unchanged, that thrown values of several
 * types become the recovery error, and that a failing background task ends alone. RecordingLogger
 * stores lines under a mutex, and its condition variable lets a test wait for lines from detached
 * threads. Tests with two tasks sort the lines before comparing, since the threads may log in
 * either order.
 */
#include "telemetryclient/errorhandler/errorhandler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace telemetryclient::errorhandler {
namespace {

class RecordingLogger : public common::Logger {
 public:
  void Debug(std::string_view m) override { Add("D", m); }
  void Error(std::string_view m) override { Add("E", m); }
  void Info(std::string_view m) override { Add("I", m); }
  void Warn(std::string_view m) override { Add("W", m); }

  // Returns a copy, so the caller can read it without the lock while tasks go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The predicate is tested before the first sleep, so lines already recorded count. After 20
  // seconds it gives up and returns whether there are enough by then, so a lost line fails the
  // test instead of hanging it.
  bool WaitForLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }

 private:
  // Stores the level letter, a space and the message, so an Error call with "x" is kept as "E x".
  void Add(const char* level, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + std::string(m));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(ErrorHandlerTest, OrdinaryErrorPassesThroughUnlogged) {
  auto logger = std::make_shared<RecordingLogger>();
  Err want = orvo::errors::New("plain failure");
  EXPECT_EQ(SafeExecute(logger, [&] { return want; }), want);
  EXPECT_EQ(SafeExecute(logger, [] { return Err(); }), nullptr);
  EXPECT_TRUE(logger->Lines().empty());
}

TEST(ErrorHandlerTest, PanicBecomesErrorAndOneErrorLine) {
  auto logger = std::make_shared<RecordingLogger>();
  // The percent sign would come out changed if the text were used as a printf-style format on its
  // way to the error or the logger.
  Err err = SafeExecute(logger, []() -> Err { throw std::runtime_error("100% broken"); });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message(), "Recovered from panic: 100% broken");
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"E Recovered from panic: 100% broken"});

  // Without a logger: the same error, nothing logged anywhere.
  err = SafeExecute(nullptr, []() -> Err { throw std::string("text value"); });
  EXPECT_EQ(orvo::errors::Text(err), "Recovered from panic: text value");
}

TEST(ErrorHandlerTest, WithResultGivesEmptyValueOnPanic) {
  // The template argument is spelled out because T cannot be deduced from a lambda passed for a
  // std::function parameter.
  auto r = SafeExecuteWithResult<bool>(nullptr, []() -> orvo::Result<bool> {
    bool value = true;
    if (value) throw std::logic_error("failed early");
    return value;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Message(), "Recovered from panic: failed early");
  EXPECT_EQ(SafeExecuteWithResult<int>(nullptr, [] { return orvo::Result<int>(7); }).value(), 7);
}

TEST(ErrorHandlerTest, SafeGoPanicEndsOnlyTheTask) {
  auto logger = std::make_shared<RecordingLogger>();
  SafeGo(logger, [] { throw std::runtime_error("background"); });
  // Covers the orvo::Err handler in CurrentPanicText, while the task above covers std::exception.
  SafeGo(logger, [] { throw orvo::errors::New("an error value"); });
  ASSERT_TRUE(logger->WaitForLines(2));
  auto lines = logger->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"E Recovered from panic: an error value",
                                             "E Recovered from panic: background"}));
}

TEST(ErrorHandlerTest, JoinedTasksHaveAllEndedWhenTheScopeEnds) {
  auto logger = std::make_shared<RecordingLogger>();
  {
    // The inner braces matter: the destructor joins the threads, so both lines are present when
    // the log is read and no WaitForLines is needed.
    ScopedJoinedTasksForTesting joined;
    SafeGo(logger, [logger] {
      // A task started by a task is waited for as well.
      SafeGo(logger, [] { throw std::runtime_error("second"); });
      throw std::runtime_error("first");
    });
  }
  auto lines = logger->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"E Recovered from panic: first",
                                             "E Recovered from panic: second"}));
}

}  // namespace
}  // namespace telemetryclient::errorhandler
