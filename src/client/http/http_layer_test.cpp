#include "client/http/http_layer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/support/http_test.h"
#include "transport/curl_api.h"

namespace orvo::client::http {
namespace {

using fixtures::Fault;
using test_support::HttpTestBase;

TEST(RetryWaitTest, BoundsFollowTheBackOff) {
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(HttpLayer::RetryWait(1000, 1).count(), 1000);  // first wait is the delay itself
    auto w2 = HttpLayer::RetryWait(1000, 2).count();
    EXPECT_GE(w2, 1000);
    EXPECT_LT(w2, 2000);
    auto w3 = HttpLayer::RetryWait(1000, 3).count();
    EXPECT_GE(w3, 2000);
    EXPECT_LT(w3, 4000);
    auto w10 = HttpLayer::RetryWait(1000, 10).count();  // capped at 30 s
    EXPECT_GE(w10, 15000);
    EXPECT_LT(w10, 30000);
  }
  EXPECT_EQ(HttpLayer::RetryWait(0, 3).count(), 0);
}

class HttpLayerTest : public HttpTestBase {
 protected:
  HttpLayer Layer(int retries, std::string token = "tok") {
    HttpLayerOptions o;
    o.base_url = server_.BaseURL() + "//";
    o.timeout_seconds = 30;
    o.retry_count = retries;
    o.retry_delay_ms = 1;
    o.bearer_token = std::move(token);
    o.tool_version = "9.8.7";
    o.logger = GetProcessLogger();
    return HttpLayer(o);
  }
  std::vector<std::chrono::milliseconds> waits_;
  transport::ScopedRetrySleepForTesting sleep_{
      [this](const fileops::Context& ctx, std::chrono::milliseconds w) {
        waits_.push_back(w);
        return ctx.Done();
      }};
};

TEST_F(HttpLayerTest, FixedHeadersAndSecretsOnlyForTheBaseOrigin) {
  HttpLayer layer = Layer(0);
  HttpRequest req;
  req.url = "/health";
  auto r = layer.Do(ctx_, req);
  ASSERT_FALSE(r.transport_error) << errors::Text(r.transport_error);
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.status_text, "200 OK");

  HttpRequest other;
  other.url = server_.OtherOrigin() + "/nothing";
  other.absolute = true;
  // Only the request the server saw is checked.
  (void)layer.Do(ctx_, other);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/artifactory/api/tpx/health");  // trailing "/" of the base removed
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "tavrin-sdk-manager/1.0");
  EXPECT_EQ(reqs[0].Header("X-NORV-OVM-VERSION"), "9.8.7");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_TRUE(reqs[1].on_other_host);
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("X-NORV-OVM-VERSION"));
  EXPECT_EQ(reqs[1].Header("User-Agent"), "tavrin-sdk-manager/1.0");
}

TEST_F(HttpLayerTest, RetriesServerErrorsAndTransportFailuresButNotClientErrors) {
  struct Case {
    Fault fault;
    int retries;
    size_t want_requests;
    bool want_transport_error;
    int want_status;
  } cases[] = {
      {Fault::Status("/health", 503, 2), 3, 3, false, 200},  // recovers on the third
      {Fault::Status("/health", 503), 2, 3, false, 503},     // gives up, last reply kept
      {Fault::Status("/health", 404), 3, 1, false, 404},     // 4xx is final
      {Fault::Drop("/health", 1), 1, 2, false, 200},        {Fault::Drop("/health"), 1, 2, true, 0},
  };
  for (const auto& c : cases) {
    server_.ClearFaults();
    server_.ClearRequests();
    waits_.clear();
    server_.AddFault(c.fault);
    HttpLayer layer = Layer(c.retries);
    HttpRequest req;
    req.url = "/health";
    auto r = layer.Do(ctx_, req);
    EXPECT_EQ(server_.Requests().size(), c.want_requests);
    EXPECT_EQ(static_cast<bool>(r.transport_error), c.want_transport_error);
    EXPECT_EQ(r.response.status, c.want_status);
    EXPECT_EQ(waits_.size(), c.want_requests - 1);
  }
}

TEST_F(HttpLayerTest, CancelledContextStopsDuringTheWait) {
  server_.AddFault(Fault::Status("/health", 503));
  auto ctx = fileops::Context::Background();
  transport::ScopedRetrySleepForTesting cancel_in_wait(
      [&](const fileops::Context& c, std::chrono::milliseconds) {
        ctx.Cancel();
        return c.Done();
      });
  HttpLayer layer = Layer(5);
  HttpRequest req;
  req.url = "/health";
  auto r = layer.Do(ctx, req);
  EXPECT_TRUE(errors::Is(r.transport_error, fileops::ErrCanceled));
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// A transfer that receives nothing for the stall limit ends as a failed
// attempt, retried like any transport failure, whose error names the host
// and the stall: before the reply's headers and in the middle of a body.
TEST_F(HttpLayerTest, StalledTransfersAreFailedAttemptsNamingTheHost) {
  transport::ScopedStallTimeoutForTesting stall(std::chrono::milliseconds(500));
  transport::StreamTarget sink;
  sink.write = [](std::string_view) -> Err { return nullptr; };
  struct Case {
    const char* name;
    Fault fault;
    transport::StreamTarget* stream;
  } cases[] = {
      {"body stops after 10 bytes", Fault::StallBody("/health", 10, 10000), &sink},
      {"no reply", Fault::Slow("/health", 10000), nullptr},
  };
  const std::string host = "127.0.0.1:" + std::to_string(server_.Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearFaults();
    server_.ClearRequests();
    server_.AddFault(c.fault);
    HttpLayer layer = Layer(1);
    HttpRequest req;
    req.url = "/health";
    req.stream = c.stream;
    auto r = layer.Do(ctx_, req);
    ASSERT_NE(r.transport_error, nullptr);
    EXPECT_THAT(
        errors::Text(r.transport_error),
        ::testing::HasSubstr("transfer stalled: no data received from " + host + " for 500ms"));
    EXPECT_EQ(server_.Requests().size(), 2u);
  }
  // A server that has answered nothing and gave no answer to the last
  // attempt of a request is not asked again in this run, and nothing is
  // retried.
  fixtures::SilentPort silent;
  const std::string silent_host = "127.0.0.1:" + std::to_string(silent.Port());
  HttpLayerOptions o = Layer(1).Options();
  o.base_url = silent.Origin();
  HttpRequest first;
  first.url = "/health";
  EXPECT_THAT(
      errors::Text(HttpLayer(o).Do(ctx_, first).transport_error),
      ::testing::EndsWith("transfer stalled: no data received from " + silent_host + " for 500ms"));
  waits_.clear();
  o.retry_count = 3;
  HttpRequest later;
  later.url = "/tpx-default-prod-local/metadata/pkg";
  auto r = HttpLayer(o).Do(ctx_, later);
  EXPECT_THAT(
      errors::Text(r.transport_error),
      ::testing::HasSubstr("/metadata/pkg\": not sent: " + silent_host +
                           " gave no answer to an earlier request of this run (Get \"" +
                           silent.Origin() + "/health\": transfer stalled: no data received from " +
                           silent_host + " for 500ms)"));
  EXPECT_TRUE(waits_.empty());
}

// The caller's deadline ends the request at once, during an attempt, in
// the wait before the next one or before the first; each way the error
// names the server and what ran out, and still unwraps to the deadline.
TEST_F(HttpLayerTest, DeadlineEndsTheRequestNamingTheServer) {
  // libcurl is loaded with the first request; loaded here, its loading
  // (slow on a busy machine) spends none of the deadlines below.
  ASSERT_EQ(transport::curl::Load(), nullptr);
  const std::string url = server_.BaseURL() + "/health";
  struct Case {
    const char* name;
    Fault fault;
    std::string want;
    std::chrono::milliseconds deadline{300};
  } cases[] = {
      {"during a slow reply", Fault::Slow("/health", 20000),
       // What was left of the deadline when the attempt began.
       "Get \"" + url + "\": no reply from 127.0.0.1:" + std::to_string(server_.Port()) +
           " within "},
      {"before the next attempt", Fault::Status("/health", 503),
       "GET " + url + ": 503 Service Unavailable (the time limit ran out before attempt 2)"},
      {"before the first attempt", Fault::Status("/health", 503),
       "GET " + url + " (the time limit ran out before attempt 1)", std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearFaults();
    server_.AddFault(c.fault);
    transport::ScopedRetrySleepForTesting wait_it_out(
        [&](const fileops::Context& ctx, std::chrono::milliseconds) {
          return ctx.WaitUntil(fileops::Context::Clock::now() + std::chrono::seconds(20));
        });
    auto ctx = fileops::Context::WithTimeout(c.deadline);
    HttpRequest req;
    req.url = "/health";
    auto r = Layer(3).Do(ctx, req);
    EXPECT_TRUE(errors::Is(r.transport_error, fileops::ErrDeadlineExceeded))
        << errors::Text(r.transport_error);
    EXPECT_THAT(errors::Text(r.transport_error), ::testing::StartsWith(c.want));
  }
}

TEST_F(HttpLayerTest, LogFileIsPrivateAndCarriesNoQueryStrings) {
  HttpLayer ok = Layer(0);
  HttpRequest health;
  health.url = "/health";
  // Only the log lines are checked.
  (void)ok.Do(ctx_, health);
  EXPECT_EQ(GetProcessLogger()->Path(), "") << "a run without failures creates no log file";

  server_.AddFault(Fault::Status("/dl/", 500));
  HttpRequest dl;
  dl.url = server_.Origin() + "/dl/x/y/1?X-Sig=topsecret&X-Expires=1";
  dl.absolute = true;
  // Only the log lines are checked.
  (void)Layer(1).Do(ctx_, dl);
  std::string path = GetProcessLogger()->Path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(std::filesystem::path(path).parent_path(),
            std::filesystem::path(Home()) / "orvo" / "logs");
  EXPECT_TRUE(std::filesystem::path(path).filename().string().rfind("tpx_http_", 0) == 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log = test_support::ReadText(path);
  EXPECT_NE(log.find("[WARN] "), std::string::npos);
  EXPECT_NE(log.find("[ERROR] "), std::string::npos);
  EXPECT_NE(log.find("/dl/x/y/1"), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos);
  EXPECT_EQ(log.find("Bearer"), std::string::npos);
}

// Creating the log file keeps the directory to the newest log files by
// name, its own file always among them (even when a clock set back makes it
// the oldest name); nothing else in the directory is touched.
TEST_F(HttpLayerTest, CreatingTheLogFileRemovesTheOldestBeyondTheNewest) {
  namespace fs = std::filesystem;
  const fs::path logs = fs::path(Home()) / "orvo" / "logs";
  fs::create_directories(logs);
  auto stamp_name = [](int n) { return fmt::format("tpx_http_20990101_{:06d}.log", n); };
  // Names from the future: the file this run opens has the oldest name.
  const int kMade = 24;
  for (int n = 0; n < kMade; ++n) test_support::WriteText((logs / stamp_name(n)).string(), "old");
  const fs::path outside = fs::path(Home()) / "target.log";
  test_support::WriteText(outside.string(), "not a log");
  const std::vector<std::string> untouched = {
      "tpx_http_20000101_000000.log",  // a link with the oldest name
      "tpx_http_20000101_000001.log",  // a directory
      "tpx_http_20000101_00000.log",   // one digit short
      "tpx_http_20000101_000002.log.1", "tpx_http_2000010a_000003.log", "notes.log",
      "tpx_http_20000101_000004.log",  // another user's (when the test may chown)
  };
  fs::create_symlink(outside, logs / untouched[0]);
  fs::create_directory(logs / untouched[1]);
  for (size_t i = 2; i < untouched.size(); ++i) {
    test_support::WriteText((logs / untouched[i]).string(), "other");
  }
  const bool foreign = ::geteuid() == 0;
  if (foreign) {
    ASSERT_EQ(::chown((logs / untouched.back()).c_str(), 4321, 4321), 0);
  }

  LazyFileLogger logger;
  logger.Warnf("first line");
  const std::string own = logger.Path();
  ASSERT_FALSE(own.empty());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(logs)) left.insert(e.path().filename().string());
  std::set<std::string> want(untouched.begin(), untouched.end());
  if (!foreign) want.erase(untouched.back());  // ours then: an old log file like the rest
  want.insert(fs::path(own).filename().string());
  for (int n = kMade - (static_cast<int>(kKeptLogFiles) - 1); n < kMade; ++n) {
    want.insert(stamp_name(n));
  }
  EXPECT_EQ(left, want);
  EXPECT_EQ(test_support::ReadText(outside.string()), "not a log");
  EXPECT_NE(test_support::ReadText(own).find("first line"), std::string::npos);
}

TEST_F(HttpLayerTest, WithoutHomeRequestsWorkAndNoLogIsWritten) {
  ::unsetenv("HOME");
  ResetProcessLoggerForTesting();
  server_.AddFault(Fault::Status("/health", 503, 1));
  HttpRequest req;
  req.url = "/health";
  auto r = Layer(1).Do(ctx_, req);
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(GetProcessLogger()->Path(), "");
}

TEST_F(HttpLayerTest, ProxyVariablesNeverCaptureLoopbackRequests) {
  fixtures::RefusingPort proxy;  // a request through it would fail
  ::setenv("HTTP_PROXY", proxy.Origin().c_str(), 1);
  ::setenv("http_proxy", proxy.Origin().c_str(), 1);
  HttpRequest req;
  req.url = "/health";
  auto r = Layer(0).Do(ctx_, req);
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  EXPECT_FALSE(r.transport_error) << errors::Text(r.transport_error);
  EXPECT_EQ(r.response.status, 200);
}

}  // namespace
}  // namespace orvo::client::http
