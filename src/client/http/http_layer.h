// The request layer every package-interface request goes through: each
// request over the shared transport (transport/transport.h) with the
// client's base URL, bearer token, version header and time limit, retried
// with jittered exponential back-off, and every failed attempt recorded in
// the HTTP log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "fileops/context.h"
#include "transport/transport.h"

namespace orvo::client::http {

class LazyFileLogger;

struct HttpRequest {
  std::string method = "GET";
  // A path appended to the base URL, or, with `absolute`, a complete URL used
  // unchanged (pre-signed links).
  std::string url;
  bool absolute = false;
  std::vector<std::pair<std::string, std::string>> query;
  // When set, the 2xx body streams into it instead of being kept.
  transport::StreamTarget* stream = nullptr;
  // Called for a 2xx reply with a kept body; an error marks the attempt as
  // failed like a transport error (so it is retried).
  std::function<Err(const transport::HttpResponse&)> check_success;
};

struct HttpLayerOptions {
  std::string base_url;           // trailing "/" removed
  int64_t timeout_seconds = 300;  // whole exchange; 0 = no limit
  int64_t retry_count = 3;
  int64_t retry_delay_ms = 1000;
  std::string bearer_token;
  std::string tool_version;  // X-NORV-OVM-VERSION
  LazyFileLogger* logger = nullptr;
};

class HttpLayer {
 public:
  explicit HttpLayer(HttpLayerOptions options);

  // Runs the request with the retry policy: at most retry_count + 1 attempts;
  // an attempt is retried after a transport error, a failed check_success, or
  // a status of 500 or above. The context's end stops everything at once,
  // during a wait too, with the context's error as the transport error. A
  // server that gave no answer to an earlier request of this run is not
  // asked again (transport::Send): such a failure is not retried.
  transport::HttpResult Do(const fileops::Context& ctx, const HttpRequest& request) const;

  // The wait before retry n (1, 2, ...): random in [c/2, c) with
  // c = min(30 s, delay * 2^(n-1)), raised to the delay when shorter.
  static std::chrono::milliseconds RetryWait(int64_t retry_delay_ms, int n);

  void SetBearerToken(std::string token);
  std::string BearerToken() const;
  const std::string& BaseURL() const { return options_.base_url; }
  const HttpLayerOptions& Options() const { return options_; }

 private:
  // One attempt; `last` when no retry follows it.
  transport::HttpResult Attempt(const fileops::Context& ctx, const HttpRequest& request,
                                const std::string& url, bool last) const;
  void LogWarn(const std::string& message) const;
  void LogError(const std::string& message) const;

  HttpLayerOptions options_;
  mutable std::mutex token_mu_;
};

}  // namespace orvo::client::http
