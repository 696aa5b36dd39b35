// Shared set-up of the HTTP client tests: a temporary HOME (TMPDIR inside
// it), a fresh process logger, a fake repository server on 127.0.0.1 and a
// client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/http/http_client.h"
#include "client/http/http_log.h"
#include "fileops/context.h"
#include "logging/logger.h"
#include "tests/fixtures/fake_repo_server.h"
#include "tests/support/temp_home.h"
#include "version/version.h"

namespace orvo::test_support {

// Each test gets its own server and a reported version of 9.8.7. Both are members, so they exist
// before SetUp runs and outlive the temporary home that TearDown removes.
class HttpTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempHome>("orvo-http-test");
    dir_ = temp_->Root();
    client::http::ResetProcessLoggerForTesting();
    logging::InitializeDefaults();
  }

  void TearDown() override { temp_.reset(); }

  // The settings are built anew on each call from the running server's address and channel map, so
  // a test can change the returned copy before passing it to MakeClient.
  base::Json Settings(int retries = 2) const {
    base::Json s;
    s["baseUrl"] = server_.BaseURL();
    s["repository"] = "tpx-default-prod-local";
    s["timeout"] = 30;
    s["retryCount"] = retries;
    s["retryDelay"] = 1;
    s["channelRepoMap"] = base::Json::parse(server_.ChannelRepoMapJson());
    return s;
  }

  // Callers must check for null. A failed construction records a test failure and returns null,
  // while a client of another type gives null from the cast without recording one.
  std::shared_ptr<client::http::HTTPClient> MakeClient(const base::Json& settings) {
    auto c = client::http::NewHTTPClientFromConfig(settings);
    EXPECT_TRUE(c.has_value()) << (c ? "" : errors::Text(c.error()));
    if (!c) return nullptr;
    return std::dynamic_pointer_cast<client::http::HTTPClient>(*c);
  }
  std::shared_ptr<client::http::HTTPClient> MakeClient(int retries = 2) {
    return MakeClient(Settings(retries));
  }

  std::string Home() const { return temp_->Home(); }
  std::string Path(const std::string& rel) const {
    // Without a root, "a.txt" would become "/a.txt", at the top of the real file system.
    EXPECT_FALSE(dir_.empty()) << "Path() before SetUp";
    return dir_ + "/" + rel;
  }

  fileops::Context ctx_ = fileops::Context::Background();
  version::ScopedBinaryVersion version_{[] { return Result<std::string>("9.8.7"); }};
  fixtures::FakeRepoServer server_;
  std::unique_ptr<TempHome> temp_;
  std::string dir_;
};

// Collects the progress records a transfer reports.
struct Recorder {
  std::vector<models::ProgressUpdate> records;
  models::ProgressCallback Callback() {
    // The callback keeps a pointer to this recorder, which must stay alive and in place for as
    // long as a transfer may report.
    return [this](models::ProgressUpdate u) { records.push_back(std::move(u)); };
  }
};

}  // namespace orvo::test_support
