#include "transport/transport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/strfmt.h"
#include "transport/curl_api.h"
#include "transport/url.h"

namespace orvo::transport {
namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr long kBlockSize = 32 * 1024;
constexpr int kMaxRedirects = 10;
constexpr size_t kMaxKeptBody = 64u << 20;

std::mutex& SeamMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& CABundle() {
  static auto* s = new std::string;
  return *s;
}

std::atomic<int64_t>& StallLimitMs() {
  static std::atomic<int64_t> ms{std::chrono::milliseconds(kStallTimeout).count()};
  return ms;
}

bool DefaultRetrySleep(const fileops::Context& ctx, std::chrono::milliseconds wait) {
  return ctx.WaitUntil(fileops::Context::Clock::now() + wait);
}
RetrySleepFunc& RetrySleep() {
  static auto* fn = new RetrySleepFunc(DefaultRetrySleep);
  return *fn;
}

std::string GetEnv(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  if (v && *v) return v;
  return "";
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]" ||
      base::HasSuffix(host, ".localhost"))
    return true;
  // 127/8 only as an address: "127.example.com" is a name like any other.
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

namespace {

std::string ReasonPhrase(int code) {
  static const std::map<int, std::string> kReasons = {{200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {204, "No Content"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {304, "Not Modified"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {408, "Request Timeout"},
                                                      {409, "Conflict"},
                                                      {410, "Gone"},
                                                      {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"},
                                                      {501, "Not Implemented"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? "" : it->second;
}

using Clock = std::chrono::steady_clock;

struct TransferState {
  const fileops::Context* ctx = nullptr;
  StreamTarget* stream = nullptr;
  HttpResponse* response = nullptr;
  Err write_error;  // the stream's own failure: not retried
  bool too_large = false;
  bool head_done = false;  // the final reply's status and headers have arrived
  // Stall watch: when a byte last moved, and the counts libcurl last saw.
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  st->last_activity = Clock::now();
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The blank line after the headers; an interim (1xx) reply is followed
    // by the real one.
    st->head_done = st->response->status >= 200;
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 1xx or a redirect): start over.
    st->head_done = false;
    st->response->content_type.clear();
    st->response->status_text.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = std::atoi(std::string(rest.substr(0, 3)).c_str());
      st->response->status = code;
      std::string reason;
      if (rest.size() > 4) reason = base::TrimSpace(rest.substr(4));
      if (reason.empty()) reason = ReasonPhrase(code);
      st->response->status_text =
          reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
    }
  } else {
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        base::EqualFold(base::TrimSpace(line.substr(0, colon)), "content-type")) {
      st->response->content_type = base::TrimSpace(line.substr(colon + 1));
    }
  }
  return size * n;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  st->last_activity = Clock::now();
  size_t len = size * n;
  if (st->stream && st->response->IsSuccess()) {
    if (Err e = st->stream->write(std::string_view(data, len))) {
      st->write_error = e;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (st->response->body.size() + len > kMaxKeptBody) {
    st->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  st->response->body.append(data, len);
  return len;
}

// Called by libcurl often while bytes move and about once a second while
// nothing does: the place to end a transfer that was cancelled or stalled.
int ProgressCallback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* st = static_cast<TransferState*>(user);
  if (st->ctx->Done()) return 1;
  const auto now = Clock::now();
  if (down != st->last_down || up != st->last_up) {
    st->last_down = down;
    st->last_up = up;
    st->last_activity = now;
  }
  if (st->stall_limit.count() > 0 && now - st->last_activity >= st->stall_limit) {
    st->stalled = true;
    return 1;
  }
  return 0;
}

// "60s", "1.5s", "200ms": the stall limit as the error shows it.
std::string ShownDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{:.1f}s", static_cast<double>(d.count()) / 1000.0);
  return fmt::format("{}ms", d.count());
}

// The host (and port when the URL names one) of a URL, for error texts.
std::string ShownHost(const std::string& url) {
  auto p = ParseURL(url);
  if (!p || p->host.empty()) return "the server";
  std::string host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
  return p->port.empty() ? host : host + ":" + p->port;
}

}  // namespace

// ---- responses ----

bool HttpResponse::IsJSON() const {
  if (status == 204) return false;
  std::string media =
      base::ToLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string type = media.substr(0, slash);
  std::string subtype = media.substr(slash + 1);
  return (type == "application" || type == "text") && subtype.find("json") != std::string::npos;
}

Err CheckHeaderValue(std::string_view name, std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0')
      return errors::New(
          fmt::format("invalid value for header {}: it holds CR, LF or NUL", base::Quote(name)));
  }
  return nullptr;
}

Err CheckPathSegment(std::string_view what, std::string_view value) {
  bool bad = value.empty() || value == "." || value == "..";
  for (unsigned char c : value) {
    if (c == '/' || c == '?' || c == '#' || c == '%' || c == ' ' || c < 0x20 || c == 0x7f)
      bad = true;
  }
  if (!bad) return nullptr;
  return errors::New(fmt::format(
      "invalid {} {}: not a single path segment (empty, \".\", \"..\", or holding \"/\", "
      "\"?\", \"#\", \"%\", a blank or a control character)",
      what, base::Quote(value)));
}

std::chrono::milliseconds StallTimeout() {
  return std::chrono::milliseconds(StallLimitMs().load());
}

Err SizeExceededError(int64_t announced_size) {
  return errors::New(fmt::format("received more than the announced {} bytes", announced_size));
}

bool SleepForRetry(const fileops::Context& ctx, std::chrono::milliseconds wait) {
  RetrySleepFunc sleep;
  {
    std::lock_guard lock(SeamMu());
    sleep = RetrySleep();
  }
  return sleep(ctx, wait) || ctx.Done();
}

namespace {

// The request headers of one hop to `url`: the package interface's own, or
// the request's content type; the secret ones only to the configured server.
curl_slist* HopHeaders(const TransportRequest& request, const std::string& url, bool has_body) {
  curl_slist* headers = nullptr;
  if (request.package_headers) {
    headers = curl::SlistAppend(headers, "Content-Type: application/json");
    headers = curl::SlistAppend(headers, "Accept: application/json");
  } else if (!request.default_accept) {
    headers = curl::SlistAppend(headers, "Accept:");
  }
  if (!request.package_headers && has_body) {
    // libcurl's own form Content-Type gives way to the request's (or none).
    headers = curl::SlistAppend(headers, request.content_type.empty()
                                             ? "Content-Type:"
                                             : ("Content-Type: " + request.content_type).c_str());
  }
  // Secrets go only to the server the client was configured for.
  if (SameOrigin(url, request.secret_origin)) {
    if (!request.bearer_token.empty())
      headers =
          curl::SlistAppend(headers, ("Authorization: Bearer " + request.bearer_token).c_str());
    if (request.package_headers)
      headers =
          curl::SlistAppend(headers, request.tool_version.empty()
                                         ? "X-NORV-OVM-VERSION;"
                                         : ("X-NORV-OVM-VERSION: " + request.tool_version).c_str());
    for (const auto& [name, value] : request.headers)
      headers = curl::SlistAppend(headers, (name + ": " + value).c_str());
    if (!request.host_override.empty())
      headers = curl::SlistAppend(headers, ("Host: " + request.host_override).c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  if (has_body) headers = curl::SlistAppend(headers, "Expect:");
  return headers;
}

// One hop of an exchange: where it goes and how.
struct Hop {
  std::string url;
  std::string method;
  bool has_body = false;
};

// Every option of one hop's handle: the request itself, TLS, time limits,
// proxies, and the callbacks that fill `st`.
void SetHopOptions(CURL* h, const fileops::Context& ctx, const TransportRequest& request,
                   const Hop& hop, curl_slist* headers, TransferState& st, char* errbuf) {
  curl::SetOpt(h, CURLOPT_URL, hop.url.c_str());
  if (hop.has_body) {
    curl::SetOpt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl::SetOptOffset(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
  }
  curl::SetOpt(h, CURLOPT_CUSTOMREQUEST,
               hop.method == (hop.has_body ? "POST" : "GET") ? nullptr : hop.method.c_str());
  curl::SetOpt(h, CURLOPT_HTTPHEADER, headers);
  curl::SetOpt(h, CURLOPT_USERAGENT,
               request.user_agent.empty() ? nullptr : request.user_agent.c_str());
  curl::SetOpt(h, CURLOPT_NOSIGNAL, 1L);
  curl::SetOpt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::SetOpt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl::SetOpt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl::SetOpt(h, CURLOPT_BUFFERSIZE, kBlockSize);
  curl::SetOpt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::SetOpt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::SetOpt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  {
    std::lock_guard lock(SeamMu());
    if (!CABundle().empty()) curl::SetOpt(h, CURLOPT_CAINFO, CABundle().c_str());
  }
  // Time limits: the whole exchange, within it the connection (TLS
  // handshake included), and the caller's deadline.
  long total_ms = request.timeout_ms > 0
                      ? static_cast<long>(std::min<int64_t>(request.timeout_ms, LONG_MAX))
                      : 0;
  if (ctx.HasDeadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    ctx.Deadline() - fileops::Context::Clock::now())
                    .count();
    left = std::max<long>(1, static_cast<long>(left));
    total_ms = total_ms == 0 ? left : std::min<long>(total_ms, left);
  }
  curl::SetOpt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl::SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Proxies from the environment, read here so the rules are ours:
  // loopback is never proxied, NO_PROXY is handed to libcurl.
  std::string proxy;
  if (auto p = ParseURL(hop.url); p && !IsLoopbackHost(p->host)) {
    proxy = p->scheme == "https" ? GetEnv("HTTPS_PROXY", "https_proxy")
                                 : GetEnv("HTTP_PROXY", "http_proxy");
  }
  std::string no_proxy = GetEnv("NO_PROXY", "no_proxy");
  curl::SetOpt(h, CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own lookup
  if (!no_proxy.empty()) curl::SetOpt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl::SetOpt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl::SetOpt(h, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl::SetOpt(h, CURLOPT_HEADERDATA, &st);
  curl::SetOpt(h, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl::SetOpt(h, CURLOPT_WRITEDATA, &st);
  curl::SetOpt(h, CURLOPT_NOPROGRESS, 0L);
  curl::SetOpt(h, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
  curl::SetOpt(h, CURLOPT_XFERINFODATA, &st);
}

// "Get", "Post": the method as error texts name it.
std::string ShownMethod(const std::string& method) {
  return method.substr(0, 1) + base::ToLower(method.substr(1));
}

// The outcome of a hop whose transfer failed (`rc`): the stream's own
// failure, the context's end, or libcurl's reason (a stall named as such);
// with the reply's status kept when only its body was cut short.
HttpResult FailedHop(const fileops::Context& ctx, const Hop& hop, CURLcode rc,
                     const TransferState& st, const char* errbuf, HttpResult result) {
  if (st.write_error) {
    result.transport_error = st.write_error;
    result.response.status = -1;  // marks a failure that is not retried
    return result;
  }
  if (Err e = ctx.Error()) return HttpResult{e, {}};
  std::string detail = errbuf[0] ? std::string(errbuf) : curl::EasyStrerror(rc);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (st.too_large) detail = "reply body too large";
  if (st.stalled) {
    detail = fmt::format("transfer stalled: no data received from {} for {}", ShownHost(hop.url),
                         ShownDuration(st.stall_limit));
  }
  // Error texts never carry the query string (pre-signed signatures).
  result.transport_error = errors::New(
      fmt::format("{} {}: {}", ShownMethod(hop.method), base::Quote(RedactURL(hop.url)), detail));
  if (st.head_done) {
    // The reply came; reading its body failed. Its status stays known.
    HttpResult cut{result.transport_error, {}, true};
    cut.response.status = result.response.status;
    cut.response.status_text = result.response.status_text;
    cut.response.content_type = result.response.content_type;
    return cut;
  }
  return HttpResult{result.transport_error, {}};
}

// The exchange of one hop on a handle of its own: the reply, or the
// transport failure. `redirect` receives the Location of a reply that
// names one.
HttpResult Exchange(const fileops::Context& ctx, const TransportRequest& request, const Hop& hop,
                    std::string* redirect) {
  CURL* h = curl::EasyInit();
  if (!h) return HttpResult{errors::New("failed to create an HTTP handle"), {}};
  HttpResult result;
  TransferState st;
  st.ctx = &ctx;
  st.stream = request.stream;
  st.response = &result.response;
  st.stall_limit = StallTimeout();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = HopHeaders(request, hop.url, hop.has_body);
  SetHopOptions(h, ctx, request, hop, headers, st, errbuf);

  CURLcode rc = curl::EasyPerform(h);
  long code = 0;
  curl::GetInfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc == CURLE_OK) {
    char* loc = nullptr;
    curl::GetInfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) *redirect = loc;
  }
  curl::SlistFreeAll(headers);
  curl::EasyCleanup(h);

  if (rc != CURLE_OK) return FailedHop(ctx, hop, rc, st, errbuf, std::move(result));
  result.response.status = static_cast<int>(code);
  if (result.response.status_text.empty())
    result.response.status_text = fmt::format("{} {}", code, ReasonPhrase(static_cast<int>(code)));
  return result;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

HttpResult Send(const fileops::Context& ctx, const TransportRequest& request) {
  if (Err e = curl::Load()) return HttpResult{e, {}};
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"Authorization", request.bearer_token},
        {"X-NORV-OVM-VERSION", request.tool_version},
        {"Host", request.host_override}}) {
    if (Err e = CheckHeaderValue(name, value)) return HttpResult{e, {}};
  }
  for (const auto& [name, value] : request.headers) {
    if (Err e = CheckHeaderValue(name, value)) return HttpResult{e, {}};
  }
  Hop hop{request.url, request.method.empty() ? "GET" : request.method, request.has_body};
  for (int n = 0;; ++n) {
    std::string redirect;
    HttpResult result = Exchange(ctx, request, hop, &redirect);
    if (result.transport_error) return result;
    const int code = result.response.status;
    if (!IsRedirect(code) || redirect.empty() || !request.follow_redirects) return result;
    if (n + 1 >= kMaxRedirects) {
      return HttpResult{
          errors::New(fmt::format("{} {}: stopped after {} redirects", ShownMethod(hop.method),
                                  base::Quote(RedactURL(hop.url)), kMaxRedirects)),
          {}};
    }
    // 301, 302 and 303 repeat a request with a body as a GET without it;
    // 307 and 308 repeat it as it was.
    if (code != 307 && code != 308 && (hop.has_body || hop.method == "POST")) {
      hop.method = "GET";
      hop.has_body = false;
    }
    hop.url = std::move(redirect);
  }
}

// ---- seams ----

ScopedCABundleForTesting::ScopedCABundleForTesting(std::string pem_file) {
  std::lock_guard lock(SeamMu());
  previous_ = CABundle();
  CABundle() = std::move(pem_file);
}
ScopedCABundleForTesting::~ScopedCABundleForTesting() {
  std::lock_guard lock(SeamMu());
  CABundle() = previous_;
}

ScopedStallTimeoutForTesting::ScopedStallTimeoutForTesting(std::chrono::milliseconds limit)
    : previous_(StallLimitMs().exchange(limit.count())) {}
ScopedStallTimeoutForTesting::~ScopedStallTimeoutForTesting() {
  StallLimitMs().store(previous_.count());
}

ScopedRetrySleepForTesting::ScopedRetrySleepForTesting(RetrySleepFunc fn) {
  std::lock_guard lock(SeamMu());
  previous_ = RetrySleep();
  RetrySleep() = std::move(fn);
}
ScopedRetrySleepForTesting::~ScopedRetrySleepForTesting() {
  std::lock_guard lock(SeamMu());
  RetrySleep() = previous_;
}

}  // namespace orvo::transport
