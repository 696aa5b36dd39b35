/*
 * Sends one request to the server and repeats it while a retry may help. Do builds the URL, then
 * loops over Attempt, which hands a single try to the transport; transport errors, 5xx replies and
 * unreadable successes are tried again, other replies are returned at once. The bearer token is
 * the one option that changes after construction, so it has its own lock.
 */
#include "client/http/http_layer.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "client/http/http_log.h"
#include "transport/curl_api.h"
#include "transport/url.h"

namespace orvo::client::http {

HttpLayer::HttpLayer(HttpLayerOptions options) : options_(std::move(options)) {
  while (!options_.base_url.empty() && options_.base_url.back() == '/')
    options_.base_url.pop_back();
}

void HttpLayer::SetBearerToken(std::string token) {
  std::lock_guard lock(token_mu_);
  options_.bearer_token = std::move(token);
}

// Returns a copy, so the text stays valid when another thread sets a new token.
std::string HttpLayer::BearerToken() const {
  std::lock_guard lock(token_mu_);
  return options_.bearer_token;
}

// Wait before retry n: the delay doubles per retry up to 30 s, then a random value from its upper
// half is taken, but never less than the configured delay. With 1000 ms, n = 1 gives exactly 1000
// and n = 3 gives 2000 to 3999.
std::chrono::milliseconds HttpLayer::RetryWait(int64_t retry_delay_ms, int n) {
  using std::chrono::milliseconds;
  const int64_t kCapMs = 30000;
  int64_t c = retry_delay_ms;
  // Stopping at the cap also keeps the doubling from overflowing for a large n.
  for (int i = 1; i < n && c < kCapMs; ++i) c *= 2;
  c = std::min(c, kCapMs);
  int64_t wait = c;
  // For 0 the range would run from 0 to -1, which the distribution does not allow.
  if (c >= 2) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> dist(c / 2, c - 1);
    wait = dist(rng);
  }
  return milliseconds(std::max(wait, retry_delay_ms));
}

void HttpLayer::LogWarn(const std::string& message) const {
  if (options_.logger) options_.logger->Warnf(message);
}
void HttpLayer::LogError(const std::string& message) const {
  if (options_.logger) options_.logger->Errorf(message);
}

transport::HttpResult HttpLayer::Do(const fileops::Context& ctx, const HttpRequest& request) const {
  std::string url = request.absolute ? request.url : options_.base_url + request.url;
  url = transport::WithQuery(url, request.query);
  const std::string shown = fmt::format("{} {}", request.method, transport::RedactURL(url));
  // libcurl is loaded with the first request; without it no attempt can work.
  if (Err e = transport::curl::Load()) {
    LogError(fmt::format("{}: request failed: {}", shown, errors::Text(e)));
    return transport::HttpResult{e, {}};
  }
  // The first try is not a retry: a count of 3 means four attempts, and a negative count still
  // means one.
  const int64_t attempts = std::max<int64_t>(0, options_.retry_count) + 1;
  transport::HttpResult last;
  // The context ended before attempt n + 1: after a deadline the error
  // names the server, with the last failure when there was one.
  auto ended_before = [&](int64_t n) {
    std::string failure = shown;
    if (last.transport_error)
      failure = errors::Text(last.transport_error);
    else if (n > 0)
      failure = fmt::format("{}: {}", shown, last.response.status_text);
    return transport::HttpResult{transport::EndedBeforeRetry(ctx, failure, n + 1), {}};
  };
  for (int64_t n = 0; n < attempts; ++n) {
    if (n > 0) {
      std::chrono::milliseconds wait = RetryWait(options_.retry_delay_ms, static_cast<int>(n));
      if (transport::SleepForRetry(ctx, wait)) return ended_before(n);
    }
    if (ctx.Done()) return ended_before(n);
    // Runs before each attempt, so that output of a failed one does not remain in front of the
    // next.
    if (request.stream && request.stream->reset) {
      if (Err e = request.stream->reset()) return transport::HttpResult{e, {}};
    }
    transport::HttpResult r = Attempt(ctx, request, url, n + 1 == attempts);
    if (r.transport_error) {
      if (ctx.Done())
        return transport::HttpResult{transport::ContextEndError(ctx, r.transport_error), {}};
      LogWarn(
          fmt::format("{}: attempt {} failed: {}", shown, n + 1, errors::Text(r.transport_error)));
      last = std::move(r);
      // Here a reply cut short is a failed attempt like any other.
      if (last.in_body) last = transport::HttpResult{last.transport_error, {}};
      if (last.response.status == -1) {  // no retry helps (transport::Send)
        last.response.status = 0;
        break;
      }
      continue;
    }
    // The reply is kept in last, so when the attempts run out the caller still gets its status and
    // body.
    if (r.response.status >= 500) {
      LogWarn(fmt::format("{}: attempt {} got {}", shown, n + 1, r.response.status_text));
      last = std::move(r);
      continue;
    }
    if (r.response.IsSuccess() && request.check_success && !request.stream) {
      if (Err e = request.check_success(r.response)) {
        LogWarn(fmt::format("{}: attempt {} got an unreadable reply: {}", shown, n + 1,
                            errors::Text(e)));
        // Stored as a transport error, so a reply that stays unreadable reaches the caller as a
        // failure, not as a success.
        last = transport::HttpResult{e, {}};
        continue;
      }
    }
    // A reply such as 404 is logged but returned without a transport error; the caller has to
    // check the status.
    if (!r.response.IsSuccess())
      LogError(fmt::format("{}: request failed with {}", shown, r.response.status_text));
    return r;
  }
  if (last.transport_error)
    LogError(fmt::format("{}: request failed: {}", shown, errors::Text(last.transport_error)));
  else
    LogError(fmt::format("{}: request failed with {}", shown, last.response.status_text));
  return last;
}

transport::HttpResult HttpLayer::Attempt(const fileops::Context& ctx, const HttpRequest& request,
                                         const std::string& start_url, bool last) const {
  transport::TransportRequest t;
  t.last_attempt = last;
  t.method = request.method;
  t.url = start_url;
  t.secret_origin = options_.base_url;
  // Read anew for each attempt, so a retry uses a token set in the meantime.
  t.bearer_token = BearerToken();
  t.tool_version = options_.tool_version;
  t.timeout_ms = options_.timeout_seconds > 0 ? options_.timeout_seconds * 1000 : 0;
  t.stream = request.stream;
  return transport::Send(ctx, t);
}

}  // namespace orvo::client::http
