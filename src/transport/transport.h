// The shared HTTP transport of every client of the tool (the package and
// version-2 clients, the package download, the developer login and the
// developer-mode service): libcurl easy handles kept for the life of the
// process, each with its connection, by origin (scheme, host and port; at
// most 4 idle per origin), DNS results and TLS sessions shared, TLS verified
// against the system's roots or those SSL_CERT_FILE (else CURL_CA_BUNDLE)
// and SSL_CERT_DIR name, proxies from HTTPS_PROXY / HTTP_PROXY / NO_PROXY
// (read here, decided here, set on the handle), time limits, a stall limit,
// redirects followed by hand, and the secret headers (bearer token, tool
// version) sent only to the configured server's own scheme, host and port.
// A failure names the host, what it waited for when time ran out, and the
// proxy when the proxy failed. Each client keeps its own retry, status and
// logging rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "fileops/context.h"

namespace orvo::transport {

// ---- replies ----

struct HttpResponse {
  int status = 0;
  std::string status_text;   // "404 Not Found"
  std::string content_type;  // the reply's Content-Type header
  std::string body;          // empty for streamed replies with a 2xx status

  bool IsSuccess() const { return status >= 200 && status <= 299; }
  // Whether the body may be read as JSON: a Content-Type application/... or
  // text/... whose subtype contains "json" (any case), and status not 204.
  bool IsJSON() const;
};

// Receives the body of a 2xx reply of a streamed request block by block.
struct StreamTarget {
  // Called at the start of every attempt (truncate what an earlier attempt
  // wrote). May be empty.
  std::function<Err()> reset;
  // One block of the body; an error ends the transfer with that error, which
  // is not retried.
  std::function<Err(std::string_view block)> write;
};

// The outcome of an exchange: a transport failure (no usable reply; for a
// client that retries, after its retries) or the last reply.
struct HttpResult {
  Err transport_error;
  HttpResponse response;
  // With a transport error: the reply's status line and headers had arrived
  // (`response` holds them, without a body), so the failure came while the
  // body was read.
  bool in_body = false;
};

// The fixed User-Agent of every request.
inline constexpr const char* kUserAgent = "tavrin-sdk-manager/1.0";

// ---- the shared transport ----

// One exchange with the server: each hop on a kept connection to its
// origin when one is idle (a request other than GET or HEAD on a new one;
// a failed transfer closes its connection), every option set anew, TLS
// verified, proxies from the environment, time limits, redirects followed by
// hand (at most 10 hops; 301/302/303 turn into a GET without body). The
// bearer token, the version header and the Host override go only to the
// scheme, host and port of `secret_origin`. No retries: each client keeps
// its own retry, status and logging rules.
struct TransportRequest {
  std::string method = "GET";
  std::string url;  // complete
  std::string body;
  bool has_body = false;
  std::string secret_origin;  // the configured base URL
  std::string bearer_token;   // "Authorization: Bearer ..." when not empty
  std::string tool_version;   // X-NORV-OVM-VERSION (sent empty when empty)
  std::string host_override;  // Host header when not empty
  int64_t timeout_ms = 0;     // whole exchange; 0 = no limit
  // Sent as the User-Agent; empty sends none.
  std::string user_agent = kUserAgent;
  // Without the package headers, whether libcurl's own "Accept: */*" goes
  // along; a request with no headers of its own sends none.
  bool default_accept = true;
  StreamTarget* stream = nullptr;
  // The package interface's own headers (JSON Content-Type and Accept, the
  // tool version). Without them a body goes with `content_type` (or none).
  bool package_headers = true;
  std::string content_type;
  // Further headers, sent only to `secret_origin` (they may carry a token);
  // checked like the others.
  std::vector<std::pair<std::string, std::string>> headers;
  // When not, a 3xx reply is returned as it is.
  bool follow_redirects = true;
  // No attempt of the same request follows this one when it fails: the
  // last of a client's retries, or a request nobody retries. Only such an
  // attempt may mark its server as one that does not answer (see Send).
  bool last_attempt = true;
};

// A transport failure or the reply. A header value that holds CR, LF or NUL
// fails before anything is sent, and so does a TLS hop whose CA bundle
// (SSL_CERT_FILE, else CURL_CA_BUNDLE) cannot be read (with status -1: no
// retry helps). An exchange that receives no byte for StallTimeout()
// (connection, headers and body alike) ends as a transport failure that
// names the host and the stall, so each client's retry rule applies to it.
// One that runs out of time (its own limit, the connection's, or the
// context's deadline) names the host and what it waited for: the
// connection, the reply or the rest of the body; after the deadline it
// unwraps to fileops::ErrDeadlineExceeded. A cancelled or interrupted
// context ends it with the context's own error.
//
// A server that does not answer is asked once per run: when the last
// attempt of a request gets no answer from its server (scheme, host and
// port, reached directly or through the same proxy) within a limit of its
// own (no connection or TLS handshake within the connection's limit, no
// first byte of a reply within the exchange's limit or the stall limit),
// and that server has answered nothing in this process, every later
// exchange with it fails at once naming that request and its cause, and
// those still waiting for its first byte end with it; both with status -1,
// as no retry helps. A server that has answered anything, of any status, is
// never marked (a slow route is no silent server), and a reply clears a
// mark. A request made inside a fileops::OptionalLookupScope (a lookup the
// command can go without) marks nothing, though a mark refuses it too; when
// it gets no answer from a server that has answered nothing, it fails with
// status -1, so that it is not retried and the requests the command needs
// come sooner. The caller's deadline running out says nothing about the
// server and marks nothing.
HttpResult Send(const fileops::Context& ctx, const TransportRequest& request);

// What a client returns once the caller's context has ended around an
// attempt that failed with `attempt_error`: that error when it already
// stands for the end (a deadline, with the host named), else the
// context's own error (a cancellation or an interrupt, which callers look
// for by identity).
Err ContextEndError(const fileops::Context& ctx, const Err& attempt_error);
// The same when the context ended before the next attempt could start (in
// the wait between attempts): after a deadline, the last failure with a
// note that the time ran out before attempt `next_attempt`, unwrapping to
// the deadline; else the context's own error.
Err EndedBeforeRetry(const fileops::Context& ctx, const std::string& last_failure,
                     int64_t next_attempt);

// How long a transfer may receive nothing before it counts as stalled.
inline constexpr std::chrono::seconds kStallTimeout{60};
std::chrono::milliseconds StallTimeout();

// "received more than the announced <n> bytes": a download whose body grew
// past the size its server announced.
Err SizeExceededError(int64_t announced_size);

// Null when `value` may be sent as the value of header `name`; an error
// naming the header (never the value) when it holds CR, LF or NUL.
Err CheckHeaderValue(std::string_view name, std::string_view value);

// Null when `value` can stand as one segment of a request path; otherwise
// an error naming `what` and the value: empty, ".", "..", or holding "/",
// "?", "#", "%", a blank or a control character.
Err CheckPathSegment(std::string_view what, std::string_view value);

// Whether `host` (as ParseURL gives it) is this machine's loopback, which is
// never reached through a proxy: "localhost" and its subdomains, "::1" and
// the IPv4 addresses 127.0.0.0/8.
bool IsLoopbackHost(const std::string& host);

// Whether a NO_PROXY value covers `host` (as ParseURL gives it): "*" covers
// every host; otherwise entries separated by commas or blanks, each a name
// that covers itself and its subdomains (a leading "." changes nothing),
// or, for an address, the same address or a block of them ("10.0.0.0/8",
// "fd00::/8"). Case does not matter; ports are not looked at.
bool NoProxyCovers(std::string_view no_proxy, const std::string& host);

// ---- waits a person is told about ----

// How long an exchange may receive nothing before the person at the
// terminal is told what it waits for.
inline constexpr std::chrono::seconds kWaitNoticeDelay{5};
// Shows one line saying what an exchange waits for ("Waiting for
// 127.0.0.1:8080 to answer..."). `mid_body`: the wait came in the middle of
// a streamed download, whose progress bar may hold the cursor mid-line.
using WaitNoticeFunc = std::function<void(const std::string& text, bool mid_body)>;
// Set once at start-up; until then, or when empty, nothing is shown. It is
// called at most once per exchange, and only for the main thread's
// exchanges: background work (the update checks) is not what the command
// waits for, and must not write into what the command shows.
void SetWaitNotice(WaitNoticeFunc notice);

// The wait between attempts through the test seam below; true when the
// context ended during the wait.
bool SleepForRetry(const fileops::Context& ctx, std::chrono::milliseconds wait);

// ---- test seams ----

// A CA bundle (PEM file) trusted in place of the system's roots and of
// SSL_CERT_FILE / CURL_CA_BUNDLE, without touching the environment.
class ScopedCABundleForTesting {
 public:
  explicit ScopedCABundleForTesting(std::string pem_file);
  ~ScopedCABundleForTesting();
  ScopedCABundleForTesting(const ScopedCABundleForTesting&) = delete;
  ScopedCABundleForTesting& operator=(const ScopedCABundleForTesting&) = delete;

 private:
  std::string previous_;
};

// A shorter stall limit than kStallTimeout, so tests need not wait a minute.
class ScopedStallTimeoutForTesting {
 public:
  explicit ScopedStallTimeoutForTesting(std::chrono::milliseconds limit);
  ~ScopedStallTimeoutForTesting();
  ScopedStallTimeoutForTesting(const ScopedStallTimeoutForTesting&) = delete;
  ScopedStallTimeoutForTesting& operator=(const ScopedStallTimeoutForTesting&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// A wait notice and a shorter delay than kWaitNoticeDelay for it.
class ScopedWaitNoticeForTesting {
 public:
  ScopedWaitNoticeForTesting(WaitNoticeFunc notice, std::chrono::milliseconds delay);
  ~ScopedWaitNoticeForTesting();
  ScopedWaitNoticeForTesting(const ScopedWaitNoticeForTesting&) = delete;
  ScopedWaitNoticeForTesting& operator=(const ScopedWaitNoticeForTesting&) = delete;

 private:
  WaitNoticeFunc previous_notice_;
  std::chrono::milliseconds previous_delay_;
};

// The sleep between attempts, replaceable so tests can record the waits.
// It returns true when the context ended during the wait.
using RetrySleepFunc =
    std::function<bool(const fileops::Context& ctx, std::chrono::milliseconds wait)>;
class ScopedRetrySleepForTesting {
 public:
  explicit ScopedRetrySleepForTesting(RetrySleepFunc fn);
  ~ScopedRetrySleepForTesting();
  ScopedRetrySleepForTesting(const ScopedRetrySleepForTesting&) = delete;
  ScopedRetrySleepForTesting& operator=(const ScopedRetrySleepForTesting&) = delete;

 private:
  RetrySleepFunc previous_;
};

}  // namespace orvo::transport
