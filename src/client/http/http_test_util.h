// Shared set-up of the HTTP client tests: a temporary HOME, a fresh process
// logger, a fake repository server on 127.0.0.1 and a client pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/http/http_client.h"
#include "client/http/http_log.h"
#include "fileops/context.h"
#include "logging/logger.h"
#include "tests/fixtures/fake_repo_server.h"
#include "version/version.h"

namespace orvo::client::http::testing {

// A path that cannot be opened gives "", the same as an empty file, so a test that must tell them
// apart has to check existence itself.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The parent directory must already exist, and a failed open or write
// is not reported.
inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class HttpTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvo-http-test-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/home");
    const char* h = std::getenv("HOME");
    // Unset and empty are kept apart: HOME="" is set back to "", a missing HOME is unset again.
    saved_home_ = h ? std::optional<std::string>(h) : std::nullopt;
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    // Only after HOME has changed: a logger resolves its folder at its first line and then keeps
    // that file open, so an earlier test's logger would go on writing there.
    ResetProcessLoggerForTesting();
    logging::InitializeDefaults();
  }

  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    ::unsetenv("TMPDIR");
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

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

  // Null when creation fails or yields another client type; only the first is recorded as a test
  // failure, so callers check the pointer.
  std::shared_ptr<HTTPClient> MakeClient(const base::Json& settings) {
    auto c = NewHTTPClientFromConfig(settings);
    EXPECT_TRUE(c.has_value()) << (c ? "" : errors::Text(c.error()));
    if (!c) return nullptr;
    return std::dynamic_pointer_cast<HTTPClient>(*c);
  }
  std::shared_ptr<HTTPClient> MakeClient(int retries = 2) { return MakeClient(Settings(retries)); }

  std::string Home() const { return dir_ + "/home"; }
  std::string Path(const std::string& rel) const {
    // An empty dir_ would turn "a" into "/a", at the file system's root.
    EXPECT_FALSE(dir_.empty()) << "Path() before SetUp";
    return dir_ + "/" + rel;
  }

  fileops::Context ctx_ = fileops::Context::Background();
  version::ScopedBinaryVersion version_{[] { return Result<std::string>("9.8.7"); }};
  // Constructed before SetUp changes HOME and TMPDIR, and destroyed after TearDown has removed
  // dir_.
  fixtures::FakeRepoServer server_;
  std::string dir_;
  std::optional<std::string> saved_home_;
};

// Collects the progress records a transfer reports.
struct Recorder {
  std::vector<models::ProgressUpdate> records;
  // The callback holds a pointer to this recorder, which must stay in place while the callback is
  // in use; appends take no lock.
  models::ProgressCallback Callback() {
    return [this](models::ProgressUpdate u) { records.push_back(std::move(u)); };
  }
};

}  // namespace orvo::client::http::testing
