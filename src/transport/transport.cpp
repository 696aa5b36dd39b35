#include "transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strfmt.h"
#include "fileops/file.h"
#include "transport/connection_pool.h"
#include "transport/curl_api.h"
#include "transport/silent_servers.h"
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

WaitNoticeFunc& WaitNotice() {
  static auto* fn = new WaitNoticeFunc;
  return *fn;
}
std::atomic<int64_t>& WaitNoticeDelayMs() {
  static std::atomic<int64_t> ms{std::chrono::milliseconds(kWaitNoticeDelay).count()};
  return ms;
}

bool DefaultRetrySleep(const fileops::Context& ctx, std::chrono::milliseconds wait) {
  return ctx.WaitUntil(fileops::Context::Clock::now() + wait);
}
RetrySleepFunc& RetrySleep() {
  static auto* fn = new RetrySleepFunc(DefaultRetrySleep);
  return *fn;
}

// The first of the variables that is set and not empty: its value and name.
std::pair<std::string, std::string> FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return {v, name};
  }
  return {};
}

// An address as its bytes (4 or 16), or nothing when `text` is no address.
std::string AddressBytes(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(buf, buf + 16);
  return "";
}

// Whether the address `host` lies in the block `entry` ("10.0.0.0/8", an
// address alone being a block of one).
bool AddressInBlock(const std::string& host, std::string_view entry) {
  std::string addr(entry.substr(0, entry.find('/')));
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  const std::string want = AddressBytes(addr);
  if (want.empty() || want.size() != host.size()) return false;
  size_t bits = want.size() * 8;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string len(entry.substr(slash + 1));
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
      return false;
    bits = std::stoul(len);
    if (bits > want.size() * 8) return false;
  }
  for (size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((static_cast<unsigned char>(want[i / 8]) & mask) !=
        (static_cast<unsigned char>(host[i / 8]) & mask))
      return false;
  }
  return true;
}

}  // namespace

bool NoProxyCovers(std::string_view no_proxy, const std::string& host) {
  const std::string list = base::TrimSpace(no_proxy);
  if (list == "*") return true;
  std::string name = base::ToLower(host);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  const std::string address = AddressBytes(name);
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of(", \t", i);
    std::string entry = base::ToLower(list.substr(i, end == std::string::npos ? end : end - i));
    i = end == std::string::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    if (!address.empty()) {
      if (AddressInBlock(address, entry)) return true;
      continue;
    }
    if (entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (name == entry || (name.size() > entry.size() && base::HasSuffix(name, entry) &&
                          name[name.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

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

// ---- what every exchange takes from the environment ----

// The certificates a server (or an HTTPS proxy) is verified against: the
// system's, unless the environment names others, which then stand in their
// place; a bundle and directories named together are both used.
struct TrustedRoots {
  std::string file;       // a PEM bundle; empty when none is named
  std::string file_from;  // what named it ("SSL_CERT_FILE", "CURL_CA_BUNDLE")
  std::string dirs;       // hashed directories joined by ":"; empty when none
  bool Named() const { return !file.empty() || !dirs.empty(); }
};

TrustedRoots TrustedRootsNow() {
  TrustedRoots roots;
  {
    std::lock_guard lock(SeamMu());
    if (!CABundle().empty()) {
      roots.file = CABundle();
      roots.file_from = "the test's CA bundle";
    }
  }
  if (roots.file.empty())
    std::tie(roots.file, roots.file_from) = FirstSet({"SSL_CERT_FILE", "CURL_CA_BUNDLE"});
  // Empty entries ("a::b", a trailing ":") name nothing.
  for (const auto& dir : base::Split(FirstSet({"SSL_CERT_DIR"}).first, ":")) {
    if (dir.empty()) continue;
    if (!roots.dirs.empty()) roots.dirs += ':';
    roots.dirs += dir;
  }
  return roots;
}

// A named bundle that cannot be read would fail every handshake with a
// reason that names neither the variable nor the file.
Err CheckBundleReadable(const TrustedRoots& roots) {
  if (roots.file.empty()) return nullptr;
  Err failed;
  auto file = fileops::File::Open(roots.file, O_RDONLY | O_NONBLOCK);
  if (!file) {
    failed = file.error();
  } else {
    char byte;
    if (auto read = file->Read(&byte, 1); !read) failed = read.error();
  }
  if (!failed) return nullptr;
  return errors::New(fmt::format("cannot read the CA bundle that {} names: {}", roots.file_from,
                                 errors::Text(failed)));
}

// Where the trusted roots came from, for a failed verification: "SSL_CERT_FILE
// \"/etc/corp/ca.pem\"".
std::string TrustedRootsShown(const TrustedRoots& roots) {
  std::vector<std::string> parts;
  if (!roots.file.empty())
    parts.push_back(fmt::format("{} {}", roots.file_from, base::Quote(roots.file)));
  if (!roots.dirs.empty()) parts.push_back(fmt::format("SSL_CERT_DIR {}", base::Quote(roots.dirs)));
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " and ") + part;
  return out;
}

// The proxy of one hop: empty for a direct connection.
struct ProxyChoice {
  std::string url;
  std::string from;  // the variable that named it
};

// Proxies from the environment, decided here so that the rules are ours
// (and an error can tell whether the proxy was in the way): loopback is
// never proxied, NO_PROXY exempts the hosts it covers.
ProxyChoice ProxyFor(const std::string& url) {
  auto parsed = ParseURL(url);
  if (!parsed || IsLoopbackHost(parsed->host)) return {};
  auto [proxy, from] = parsed->scheme == "https" ? FirstSet({"HTTPS_PROXY", "https_proxy"})
                                                 : FirstSet({"HTTP_PROXY", "http_proxy"});
  if (proxy.empty() || NoProxyCovers(FirstSet({"NO_PROXY", "no_proxy"}).first, parsed->host))
    return {};
  return ProxyChoice{proxy, from};
}

// The proxy as errors and notices show it: without its user name and
// password (a proxy without a scheme is an HTTP one).
std::string ShownProxy(const ProxyChoice& proxy) {
  return RedactURL(proxy.url.find("://") == std::string::npos ? "http://" + proxy.url : proxy.url);
}

// Whether a hop speaks TLS: to the server, or to an HTTPS proxy.
bool UsesTLS(const std::string& url, const ProxyChoice& proxy) {
  auto parsed = ParseURL(url);
  return (parsed && parsed->scheme == "https") ||
         base::HasPrefix(base::ToLower(proxy.url), "https:");
}

// The options a hop takes from the environment, all set here: the trusted
// roots and the proxy. A handle used again for another exchange is reset
// first; what is left alone here keeps libcurl's defaults (the system's
// roots).
void SetEnvironmentOptions(CURL* h, const TrustedRoots& roots, const ProxyChoice& proxy) {
  if (roots.Named()) {
    // What is named stands in place of the system's: null drops libcurl's
    // built-in bundle or directory.
    const char* file = roots.file.empty() ? nullptr : roots.file.c_str();
    const char* dirs = roots.dirs.empty() ? nullptr : roots.dirs.c_str();
    curl::SetOpt(h, CURLOPT_CAINFO, file);
    curl::SetOpt(h, CURLOPT_CAPATH, dirs);
    curl::SetOpt(h, CURLOPT_PROXY_CAINFO, file);
    curl::SetOpt(h, CURLOPT_PROXY_CAPATH, dirs);
  }
  // "" for no proxy, and an empty exemption list: libcurl reads neither
  // the proxy variables nor NO_PROXY itself.
  curl::SetOpt(h, CURLOPT_PROXY, proxy.url.c_str());
  curl::SetOpt(h, CURLOPT_NOPROXY, "");
  curl::SetOpt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// What an exchange was waiting for when it was told about or gave up.
enum class Stage { kConnect, kReply, kBody };

struct TransferState {
  const fileops::Context* ctx = nullptr;
  StreamTarget* stream = nullptr;
  HttpResponse* response = nullptr;
  Err write_error;  // the stream's own failure: not retried
  bool too_large = false;
  bool head_done = false;   // the final reply's status and headers have arrived
  bool answered = false;    // a line of a reply has arrived
  std::string key;          // the server's pool key (PoolKey)
  uint64_t marks_seen = 0;  // SilentServers::Marks() when this exchange last looked
  // The failure that marked the server silent, when another request's
  // failure ended this exchange.
  std::string given_up;
  bool last_attempt = true;  // no attempt of the same request follows
  bool optional = false;     // the command can go without it (OptionalLookupScope)
  // Stall watch: when a byte last moved, and the counts libcurl last saw.
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
  // What the notice and the errors name.
  CURL* handle = nullptr;
  std::string host;  // as ShownHost gives it
  ProxyChoice proxy;
  long limit_ms = 0;            // the exchange's time limit; 0 = none
  bool deadline_bound = false;  // that limit is what is left of the caller's deadline
  bool tls = false;             // the hop speaks TLS
  // The wait notice of this exchange, or empty; shown once.
  WaitNoticeFunc notice;
  std::chrono::milliseconds notice_delay{0};
  bool notice_shown = false;
};

// Connecting (the proxy's tunnel and the TLS handshake included), waiting
// for the reply's head, or reading its body.
Stage StageOf(const TransferState& st) {
  if (st.head_done) return Stage::kBody;
  // The long overload of GetInfo reads libcurl's *_T values.
  static_assert(std::is_same_v<curl_off_t, long>);
  curl_off_t ready = 0;
  curl::GetInfo(st.handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
  return ready > 0 ? Stage::kReply : Stage::kConnect;
}

// " through the proxy http://proxy:3128", or nothing for a direct hop; with
// `from`, the variable that named the proxy too.
std::string Through(const TransferState& st, bool from) {
  if (st.proxy.url.empty()) return "";
  return fmt::format(" through the proxy {}{}", ShownProxy(st.proxy),
                     from ? fmt::format(" (from {})", st.proxy.from) : "");
}

std::string WaitText(Stage stage, const TransferState& st) {
  switch (stage) {
    case Stage::kConnect:
      return fmt::format("Waiting for a connection to {}{}...", st.host, Through(st, false));
    case Stage::kReply:
      return fmt::format("Waiting for {} to answer{}...", st.host, Through(st, false));
    case Stage::kBody:
      break;
  }
  return fmt::format("Waiting for more data from {}{}...", st.host, Through(st, false));
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  st->last_activity = Clock::now();
  if (!st->answered) {
    // The server answers, whatever it says.
    st->answered = true;
    Silent().Answered(st->key);
  }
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
  if (!st->answered && Silent().Marks() != st->marks_seen) {
    // Another request found this server silent: this one waits no longer.
    st->marks_seen = Silent().Marks();
    st->given_up = Silent().Find(st->key);
    if (!st->given_up.empty()) return 1;
  }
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
  if (st->notice && !st->notice_shown && now - st->last_activity >= st->notice_delay) {
    st->notice_shown = true;
    const Stage stage = StageOf(*st);
    st->notice(WaitText(stage, *st), stage == Stage::kBody && st->stream != nullptr);
  }
  return 0;
}

// "60s", "1.5s", "200ms": a limit as the errors show it; from 10 seconds
// on, whole seconds (what was left of a deadline is shown rounded).
std::string ShownDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() >= 10000) return fmt::format("{}s", (d.count() + 500) / 1000);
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

// Whether the connection of a finished exchange is known to be at the start
// of the next reply. A reply that has no body by definition (to a HEAD, a
// 1xx, 204 or 304) is read without one; a server that sends a body anyway
// would leave it on the connection, where the next request would read it
// as its reply. Such a connection is closed rather than kept.
bool KeepsFraming(const Hop& hop, long status) {
  if (hop.method == "HEAD") return false;
  return status >= 200 && status != 204 && status != 304;
}

// Every option of one hop's handle: the request itself, TLS, time limits,
// what the environment says (trusted roots, proxy), and the callbacks that
// fill `st`.
void SetHopOptions(CURL* h, const fileops::Context& ctx, const TransportRequest& request,
                   const Hop& hop, const TrustedRoots& roots, curl_slist* headers,
                   TransferState& st, char* errbuf) {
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
  SetPoolOptions(h);
  // A request that is not a plain GET or HEAD goes on a connection of its
  // own: libcurl sends a request again when a kept connection proves dead
  // before any reply, which is harmless for a GET, not for a login or a
  // device flow.
  curl::SetOpt(h, CURLOPT_FRESH_CONNECT,
               hop.has_body || (hop.method != "GET" && hop.method != "HEAD") ? 1L : 0L);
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
    st.deadline_bound = total_ms == 0 || left <= total_ms;
    total_ms = total_ms == 0 ? left : std::min<long>(total_ms, left);
  }
  curl::SetOpt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl::SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  st.limit_ms = total_ms;
  SetEnvironmentOptions(h, roots, st.proxy);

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

// What ran out when an exchange's time did: the connection (the proxy's
// included), the reply's head, or the rest of its body.
std::string TimeLimitText(Stage stage, const TransferState& st) {
  switch (stage) {
    case Stage::kConnect: {
      long limit = kConnectTimeoutMs;
      if (st.limit_ms > 0) limit = std::min(limit, st.limit_ms);
      return fmt::format("no {}connection to {}{} within {}", st.tls ? "TLS " : "", st.host,
                         Through(st, true), ShownDuration(std::chrono::milliseconds(limit)));
    }
    case Stage::kReply:
      return fmt::format("no reply from {}{} within {}", st.host, Through(st, true),
                         ShownDuration(std::chrono::milliseconds(st.limit_ms)));
    case Stage::kBody:
      break;
  }
  return fmt::format("the reply from {}{} did not finish within {}", st.host, Through(st, true),
                     ShownDuration(std::chrono::milliseconds(st.limit_ms)));
}

// How a hop ended, read from its handle before the handle goes.
struct HopEnd {
  CURLcode rc = CURLE_OK;
  Stage stage = Stage::kConnect;
  long proxy_status = 0;  // the proxy's answer to the tunnel request; 0 = none
};

// How long before the caller's deadline a time-out of libcurl's counts as
// that deadline's.
constexpr std::chrono::milliseconds kDeadlineSlack{1000};

// The failure of a hop to `host`, a server that answered nothing in this
// run and gave no answer to another request (`failure`, that request's
// failure): `before_sending`, at once, or else while this hop still waited
// for its first byte. It names the request that went unanswered.
HttpResult SilentServerResult(const Hop& hop, const std::string& host, const std::string& failure,
                              bool before_sending) {
  HttpResult result{
      errors::New(fmt::format("{} {}: {}: {} gave no answer to {} request of this run ({})",
                              ShownMethod(hop.method), base::Quote(RedactURL(hop.url)),
                              before_sending ? "not sent" : "given up", host,
                              before_sending ? "an earlier" : "another", failure)),
      {}};
  result.response.status = -1;  // no retry is answered either
  return result;
}

// Why a hop's transfer failed, as its error says after the method and the
// URL: libcurl's reason, or what timed out or stalled, or the proxy that
// failed; a failed verification names the trusted roots the environment
// gave. `deadline`: the caller's deadline ran out.
std::string FailureDetail(const HopEnd& end, const TransferState& st, const TrustedRoots& roots,
                          const char* errbuf, bool deadline) {
  std::string detail = errbuf[0] ? std::string(errbuf) : curl::EasyStrerror(end.rc);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (st.too_large) return "reply body too large";
  if (st.stalled) {
    return fmt::format("transfer stalled: no data received from {} for {}", st.host,
                       ShownDuration(st.stall_limit));
  }
  if (deadline || end.rc == CURLE_OPERATION_TIMEDOUT) return TimeLimitText(end.stage, st);
  if (!st.proxy.url.empty() && end.stage == Stage::kConnect) {
    // Before the request went out the proxy was in the way: unreachable,
    // refusing the tunnel, or failing otherwise.
    const std::string proxy = fmt::format("{} (from {})", ShownProxy(st.proxy), st.proxy.from);
    if (end.proxy_status != 0)
      return fmt::format("the proxy {} refused the tunnel to {}: {}", proxy, st.host, detail);
    if (end.rc == CURLE_COULDNT_RESOLVE_PROXY || end.rc == CURLE_COULDNT_CONNECT)
      return fmt::format("could not reach the proxy {}: {}", proxy, detail);
    return fmt::format("through the proxy {}: {}", proxy, detail);
  }
  if (roots.Named() &&
      (end.rc == CURLE_PEER_FAILED_VERIFICATION || end.rc == CURLE_SSL_CACERT_BADFILE)) {
    detail += fmt::format(" (trusted roots: {})", TrustedRootsShown(roots));
  }
  return detail;
}

// The outcome of a hop whose transfer failed: the stream's own failure, a
// cancelled or interrupted context's error, or libcurl's reason, made to
// name what timed out, a stall, or the proxy that failed; with the reply's
// status kept when only its body was cut short.
HttpResult FailedHop(const fileops::Context& ctx, const Hop& hop, const HopEnd& end,
                     const TransferState& st, const TrustedRoots& roots, const char* errbuf,
                     HttpResult result) {
  if (st.write_error) {
    result.transport_error = st.write_error;
    result.response.status = -1;  // marks a failure that is not retried
    return result;
  }
  if (!st.given_up.empty())
    return SilentServerResult(hop, st.host, st.given_up, /*before_sending=*/false);
  // libcurl's clock may call time on the deadline a moment before the
  // context does; the wait ends as soon as the context agrees. A time-out
  // of its own well before the deadline (the connection's) is no deadline.
  if (end.rc == CURLE_OPERATION_TIMEDOUT && st.deadline_bound &&
      ctx.Deadline() - fileops::Context::Clock::now() < kDeadlineSlack)
    (void)ctx.WaitUntil(ctx.Deadline());
  Err ended = ctx.Error();
  const bool deadline = errors::Is(ended, fileops::ErrDeadlineExceeded);
  if (ended && !deadline) return HttpResult{ended, {}};
  const std::string detail = FailureDetail(end, st, roots, errbuf, deadline);
  // Error texts never carry the query string (pre-signed signatures).
  std::string message =
      fmt::format("{} {}: {}", ShownMethod(hop.method), base::Quote(RedactURL(hop.url)), detail);
  // No answer at all within a limit of the tool's own. After the last
  // attempt of a request the command needs, a server that has answered
  // nothing in this run is not asked again. A lookup the command can go
  // without marks nothing; from such a server it is not retried either,
  // so that the requests the command needs come sooner.
  const bool unanswered =
      !st.answered && !deadline && (st.stalled || end.rc == CURLE_OPERATION_TIMEDOUT);
  bool no_retry = false;
  if (unanswered && !st.optional && st.last_attempt) Silent().NoAnswer(st.key, message);
  if (unanswered && st.optional) no_retry = !Silent().HasAnswered(st.key);
  // After the deadline the error still unwraps to it, for callers that ask.
  result.transport_error =
      deadline ? errors::WithCause(std::move(message), ended) : errors::New(std::move(message));
  if (st.head_done) {
    // The reply came; reading its body failed. Its status stays known.
    HttpResult cut{result.transport_error, {}, true};
    cut.response.status = result.response.status;
    cut.response.status_text = result.response.status_text;
    cut.response.content_type = result.response.content_type;
    return cut;
  }
  HttpResult failed{result.transport_error, {}};
  if (no_retry) failed.response.status = -1;
  return failed;
}

// Whether waits of this thread are told about: the main thread's only.
bool OnMainThread() { return ::gettid() == ::getpid(); }

// The state one hop's transfer starts with: where it goes and how, its
// stall limit, its wait notice (on the main thread only), and its server's
// key among the silent servers.
TransferState NewTransferState(const fileops::Context& ctx, const TransportRequest& request,
                               const Hop& hop) {
  TransferState st;
  st.ctx = &ctx;
  st.stream = request.stream;
  st.stall_limit = StallTimeout();
  st.host = ShownHost(hop.url);
  st.proxy = ProxyFor(hop.url);
  st.tls = UsesTLS(hop.url, st.proxy);
  if (OnMainThread()) {
    std::lock_guard lock(SeamMu());
    st.notice = WaitNotice();
    st.notice_delay = std::chrono::milliseconds(WaitNoticeDelayMs().load());
  }
  st.key = PoolKey(hop.url, st.proxy.url);
  st.last_attempt = request.last_attempt;
  st.optional = fileops::InOptionalLookup();
  st.marks_seen = Silent().Marks();
  return st;
}

// The exchange of one hop on a handle of the pool: the reply, or the
// transport failure. `redirect` receives the Location of a reply that
// names one.
HttpResult Exchange(const fileops::Context& ctx, const TransportRequest& request, const Hop& hop,
                    const TrustedRoots& roots, std::string* redirect) {
  TransferState st = NewTransferState(ctx, request, hop);
  if (st.tls) {
    if (Err e = CheckBundleReadable(roots)) {
      HttpResult unreadable{
          errors::New(fmt::format("{} {}: {}", ShownMethod(hop.method),
                                  base::Quote(RedactURL(hop.url)), errors::Text(e))),
          {}};
      unreadable.response.status = -1;  // no retry reads it any better
      return unreadable;
    }
  }
  const std::string& key = st.key;
  // A context that has ended keeps its own error.
  if (std::string failure = Silent().Find(key); !failure.empty() && !ctx.Done())
    return SilentServerResult(hop, st.host, failure, /*before_sending=*/true);
  const PooledHandle taken = TakeHandle(key);
  CURL* h = taken.handle;
  if (!h) return HttpResult{errors::New("failed to create an HTTP handle"), {}};
  HttpResult result;
  st.handle = h;
  st.response = &result.response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = HopHeaders(request, hop.url, hop.has_body);
  SetHopOptions(h, ctx, request, hop, roots, headers, st, errbuf);

  HopEnd end;
  end.rc = Perform(taken);
  long code = 0;
  curl::GetInfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (end.rc == CURLE_OK) {
    char* loc = nullptr;
    curl::GetInfo(h, CURLINFO_REDIRECT_URL, &loc);
    if (loc) *redirect = loc;
  } else {
    end.stage = StageOf(st);
    curl::GetInfo(h, CURLINFO_HTTP_CONNECTCODE, &end.proxy_status);
  }
  GiveBack(key, h, end.rc == CURLE_OK && KeepsFraming(hop, code));
  st.handle = nullptr;
  curl::SlistFreeAll(headers);

  if (end.rc != CURLE_OK) return FailedHop(ctx, hop, end, st, roots, errbuf, std::move(result));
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
  const TrustedRoots roots = TrustedRootsNow();
  for (int n = 0;; ++n) {
    std::string redirect;
    HttpResult result = Exchange(ctx, request, hop, roots, &redirect);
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

Err ContextEndError(const fileops::Context& ctx, const Err& attempt_error) {
  Err ended = ctx.Error();
  if (attempt_error && ended && errors::Is(attempt_error, ended)) return attempt_error;
  return ended;
}

Err EndedBeforeRetry(const fileops::Context& ctx, const std::string& last_failure,
                     int64_t next_attempt) {
  Err ended = ctx.Error();
  if (!errors::Is(ended, fileops::ErrDeadlineExceeded) || last_failure.empty()) return ended;
  return errors::WithCause(
      fmt::format("{} (the time limit ran out before attempt {})", last_failure, next_attempt),
      ended);
}

void SetWaitNotice(WaitNoticeFunc notice) {
  std::lock_guard lock(SeamMu());
  WaitNotice() = std::move(notice);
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

ScopedWaitNoticeForTesting::ScopedWaitNoticeForTesting(WaitNoticeFunc notice,
                                                       std::chrono::milliseconds delay)
    : previous_delay_(WaitNoticeDelayMs().exchange(delay.count())) {
  std::lock_guard lock(SeamMu());
  previous_notice_ = std::exchange(WaitNotice(), std::move(notice));
}
ScopedWaitNoticeForTesting::~ScopedWaitNoticeForTesting() {
  WaitNoticeDelayMs().store(previous_delay_.count());
  std::lock_guard lock(SeamMu());
  WaitNotice() = std::move(previous_notice_);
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
