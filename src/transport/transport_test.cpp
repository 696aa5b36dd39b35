#include "transport/transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fake_repo_server.h"
#include "transport/url.h"

namespace orvo::transport {
namespace {

TEST(URLTest, ParseAndOrigin) {
  auto u = ParseURL("HTTPS://User:pw@Example.COM:8443/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "User:pw");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->rest, "/a/b?x=1#f");

  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://h.example/x", "https://H.EXAMPLE:443/y", true},
      {"http://127.0.0.1:80/a", "http://127.0.0.1/b", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"http://h/a", "https://h/a", false},
      {"https://h/a", "https://other/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;

  EXPECT_FALSE(ParseURL("http://h/\x01"));
  EXPECT_FALSE(ParseURL("http://h/%zz"));
  EXPECT_FALSE(ParseURL("http://h:abc/"));
}

TEST(URLTest, RedactDropsSecretsAndQueryIsEncoded) {
  EXPECT_EQ(RedactURL("https://u:p@h.example:9/dl/a?X-Sig=secret#frag"),
            "https://h.example:9/dl/a");
  EXPECT_EQ(WithQuery("http://h/p", {{"version", "1.0 beta"}, {"platform", "linux&x"}}),
            "http://h/p?platform=linux%26x&version=1.0+beta");
  EXPECT_EQ(WithQuery("http://h/p?a=1", {{"b", "2"}}), "http://h/p?a=1&b=2");
}

TEST(URLTest, WithoutUserInfoCutsAtTheAuthoritysLastAt) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      // A password holding '@' leaves no part of itself behind.
      {"https://u:p@ss@host/x", "https://host/x"},
      {"https://u:p@host:8443/a?b=1#f", "https://host:8443/a?b=1#f"},
      {"https://u@[::1]:9/x", "https://[::1]:9/x"},
      {"//u:p@host/x", "//host/x"},
      // '@' past the authority is the path's, the query's or the fragment's.
      {"https://host/a@b?c=d@e#f@g", "https://host/a@b?c=d@e#f@g"},
      {"https://u:p@host/a@b?q=@", "https://host/a@b?q=@"},
      {"https://u:p@host?q=a@b", "https://host?q=a@b"},
      {"https://u:p@host#a@b", "https://host#a@b"},
      {"https://host", "https://host"},
      {"mailto:a@b", "mailto:a@b"},
      {"/path/a@b", "/path/a@b"},
      // A URL the parser refuses still loses its user information.
      {"https://u:p@ss@host/%zz", "https://host/%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUserInfo(c.url), c.want) << c.url;
  EXPECT_EQ(RedactURL("https://u:p@ss@host/%zz?sig=s"), "https://host/%zz");
}

TEST(ProxyTest, OnlyLoopbackNamesAndAddressesBypassTheProxy) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"a.localhost", true},
      {"::1", true},
      {"[::1]", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"127.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"example.com", false},
      {"::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(ProxyTest, NoProxyCoversNamesWithTheirSubdomainsAndAddressBlocks) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool covered;
  } cases[] = {
      {"*", "anything.example", true},
      {" * ", "10.1.2.3", true},
      {"example.com", "example.com", true},
      {"example.com", "pkg.EXAMPLE.com", true},
      {".example.com", "pkg.example.com", true},
      {".example.com", "example.com", true},
      {"example.com.", "pkg.example.com.", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"other.org, example.com", "a.example.com", true},
      {"other.org  example.com", "a.example.com", true},
      {"other.org,,", "example.com", false},
      {"*.example.com", "a.example.com", false},
      {"a,*", "example.com", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},
      {"192.168.0.0/33", "192.168.0.1", false},
      {"10.0.0.0/x", "10.0.0.1", false},
      {"fd00::/8", "fd12::1", true},
      {"[fd00::1]", "fd00::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "fd00::1", false},
      {"10.0.0.0/8", "10.example.com", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NoProxyCovers(c.no_proxy, c.host), c.covered)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host;
}

// An exchange that runs out of time names the host and what it waited for:
// the reply of a server that never answers, the rest of a body that stopped.
// After the caller's deadline it still unwraps to the deadline, whose bare
// text no longer stands alone.
TEST(TimeLimitTest, FailuresNameTheHostAndWhatTimedOut) {
  // One server for each case that finds it silent: a server that gave no
  // answer is not asked again in the same run.
  fixtures::SilentPort silent, silent_past_deadline;
  fixtures::FakeRepoServer stalling;
  stalling.AddFault(fixtures::Fault::StallBody("/health", 10, 20000));
  const std::string silent_host = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string stalling_host = "127.0.0.1:" + std::to_string(stalling.Port());
  struct Case {
    const char* name;
    std::string url;
    int64_t timeout_ms;
    std::chrono::milliseconds deadline;  // 0: none
    std::string want;
  } cases[] = {
      {"its own limit",
       silent.Origin() + "/x",
       1000,
       {},
       "no reply from " + silent_host + " within 1s"},
      {"the caller's deadline", silent_past_deadline.Origin() + "/x", 0,
       std::chrono::milliseconds(300),
       // What was left of the deadline when the exchange began.
       "no reply from 127.0.0.1:" + std::to_string(silent_past_deadline.Port()) + " within "},
      {"a body cut short",
       stalling.BaseURL() + "/health",
       1500,
       {},
       "the reply from " + stalling_host + " did not finish within 1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRequest req;
    req.url = c.url;
    req.timeout_ms = c.timeout_ms;
    auto ctx = c.deadline.count() ? fileops::Context::WithTimeout(c.deadline)
                                  : fileops::Context::Background();
    auto r = Send(ctx, req);
    ASSERT_TRUE(r.transport_error);
    const std::string text = errors::Text(r.transport_error);
    EXPECT_THAT(text, ::testing::StartsWith("Get \"" + RedactURL(c.url) + "\": "));
    EXPECT_THAT(text, ::testing::HasSubstr(c.want));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("deadline")));
    EXPECT_EQ(errors::Is(r.transport_error, fileops::ErrDeadlineExceeded), c.deadline.count() > 0);
  }
  auto cancelled = fileops::Context::Background();
  cancelled.Cancel();
  TransportRequest req;
  req.url = silent.Origin() + "/x";
  EXPECT_EQ(Send(cancelled, req).transport_error, fileops::ErrCanceled)
      << "a cancellation stays itself";
}

// A server that gave no answer to the last attempt of a request is not
// asked again in the same run: later exchanges with it fail at once naming
// that request and what timed out (status -1, so no client retries), and
// one still waiting for its first byte ends with it. An attempt that more
// attempts follow, and the caller's deadline, mark nothing.
TEST(SilentServerTest, AServerThatGaveNoAnswerIsNotAskedAgain) {
  fixtures::SilentPort silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string timed_out = "no reply from " + host + " within 300ms";
  auto ctx = fileops::Context::Background();
  TransportRequest req;
  req.url = silent.Origin() + "/first";
  req.timeout_ms = 300;
  const std::string unanswered = "Get \"" + req.url + "\": " + timed_out;

  req.last_attempt = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = Send(ctx, req);
    EXPECT_EQ(errors::Text(r.transport_error), unanswered);
    EXPECT_NE(r.response.status, -1) << "a retry may still be answered";
  }
  req.last_attempt = true;
  auto past_deadline = Send(fileops::Context::WithTimeout(std::chrono::milliseconds(300)), req);
  ASSERT_TRUE(errors::Is(past_deadline.transport_error, fileops::ErrDeadlineExceeded));
  auto last = Send(ctx, req);
  EXPECT_EQ(errors::Text(last.transport_error), unanswered)
      << "the deadline marked nothing, and the last attempt was sent";

  TransportRequest later;
  later.url = silent.Origin() + "/later?sig=s";
  later.method = "POST";
  later.has_body = true;
  later.timeout_ms = 60000;
  auto refused = Send(ctx, later);
  EXPECT_EQ(errors::Text(refused.transport_error),
            "Post \"" + silent.Origin() + "/later\": not sent: " + host +
                " gave no answer to an earlier request of this run (" + unanswered + ")");
  EXPECT_EQ(refused.response.status, -1);

  // An exchange already waiting for the server's first byte when another
  // request's last attempt finds it silent ends then. Its own wait notice
  // says it is waiting: the failing request starts from there.
  fixtures::SilentPort busy;
  const std::string busy_host = "127.0.0.1:" + std::to_string(busy.Port());
  std::thread failing;
  ScopedWaitNoticeForTesting notice(
      [&](const std::string&, bool) {
        failing = std::thread([&] {
          TransportRequest first;
          first.url = busy.Origin() + "/first";
          first.timeout_ms = 300;
          EXPECT_TRUE(Send(ctx, first).transport_error);
        });
      },
      std::chrono::milliseconds(50));
  TransportRequest waiting;
  waiting.url = busy.Origin() + "/waiting";
  waiting.timeout_ms = 60000;
  auto ended = Send(ctx, waiting);
  ASSERT_TRUE(failing.joinable()) << "the waiting exchange was never told about";
  failing.join();
  EXPECT_EQ(errors::Text(ended.transport_error),
            "Get \"" + waiting.url + "\": given up: " + busy_host +
                " gave no answer to another request of this run (Get \"" + busy.Origin() +
                "/first\": no reply from " + busy_host + " within 300ms)");
  EXPECT_EQ(ended.response.status, -1);
}

// Two requests to a silent server started together: the one with the
// shorter limit marks the server when its time runs out, and the other,
// still waiting for its first byte, ends then rather than at its own limit
// (a minute here), naming the request that went unanswered.
TEST(SilentServerTest, RequestsStartedTogetherEndWhenTheFirstMarksTheServer) {
  fixtures::SilentPort silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
  auto ctx = fileops::Context::Background();
  TransportRequest quick, patient;
  quick.url = silent.Origin() + "/quick";
  quick.timeout_ms = 1000;
  patient.url = silent.Origin() + "/patient";
  patient.timeout_ms = 60000;
  std::latch start(2);
  HttpResult quick_result;
  std::thread other([&] {
    start.arrive_and_wait();
    quick_result = Send(ctx, quick);
  });
  start.arrive_and_wait();
  HttpResult patient_result = Send(ctx, patient);
  other.join();
  EXPECT_EQ(errors::Text(quick_result.transport_error),
            "Get \"" + quick.url + "\": no reply from " + host + " within 1s");
  EXPECT_EQ(errors::Text(patient_result.transport_error),
            "Get \"" + patient.url + "\": given up: " + host +
                " gave no answer to another request of this run (Get \"" + quick.url +
                "\": no reply from " + host + " within 1s)");
  EXPECT_EQ(patient_result.response.status, -1);
}

// A server that answered anything in this run is never marked, however
// slow a route of it: the next request goes out. A request the command can
// go without (inside an OptionalLookupScope) marks no server, even one that
// answered nothing, though there it is not retried (status -1); the next
// request is sent and, needed, marks it, after which the mark refuses a
// lookup too.
TEST(SilentServerTest, AServerThatAnsweredOrALookupTheCommandCanGoWithoutMarksNothing) {
  auto ctx = fileops::Context::Background();
  fixtures::FakeRepoServer slow_route;
  slow_route.AddFault(fixtures::Fault::Slow("/slow", 5000));
  const std::string slow_host = "127.0.0.1:" + std::to_string(slow_route.Port());
  TransportRequest req;
  req.timeout_ms = 300;
  req.url = slow_route.BaseURL() + "/health";
  ASSERT_EQ(Send(ctx, req).response.status, 200);
  req.url = slow_route.BaseURL() + "/slow";
  EXPECT_EQ(errors::Text(Send(ctx, req).transport_error),
            "Get \"" + req.url + "\": no reply from " + slow_host + " within 300ms");
  {
    fileops::OptionalLookupScope optional;
    auto lookup = Send(ctx, req);
    EXPECT_TRUE(lookup.transport_error);
    EXPECT_NE(lookup.response.status, -1) << "a server that answers may answer a retry";
  }
  req.url = slow_route.BaseURL() + "/health";
  auto after = Send(ctx, req);
  EXPECT_FALSE(after.transport_error) << errors::Text(after.transport_error);
  EXPECT_EQ(after.response.status, 200);

  fixtures::SilentPort silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string timed_out = "no reply from " + host + " within 300ms";
  req.url = silent.Origin() + "/catalog";
  {
    fileops::OptionalLookupScope optional;
    auto lookup = Send(ctx, req);
    EXPECT_EQ(errors::Text(lookup.transport_error), "Get \"" + req.url + "\": " + timed_out);
    EXPECT_EQ(lookup.response.status, -1) << "not retried";
  }
  req.url = silent.Origin() + "/needed";
  EXPECT_EQ(errors::Text(Send(ctx, req).transport_error), "Get \"" + req.url + "\": " + timed_out)
      << "sent after the lookup";
  req.url = silent.Origin() + "/lookup";
  fileops::OptionalLookupScope optional;
  auto refused = Send(ctx, req);
  EXPECT_EQ(errors::Text(refused.transport_error),
            "Get \"" + req.url + "\": not sent: " + host +
                " gave no answer to an earlier request of this run (Get \"" + silent.Origin() +
                "/needed\": " + timed_out + ")");
}

// A wait longer than the notice delay is told once per exchange, saying what
// the exchange waits for; a background thread's waits never are.
TEST(WaitNoticeTest, OneNoticePerExchangeOfTheMainThread) {
  struct Shown {
    std::string text;
    bool mid_body;
  };
  std::vector<Shown> shown;
  ScopedWaitNoticeForTesting notice(
      [&](const std::string& text, bool mid_body) {
        shown.push_back({text, mid_body});
      },
      std::chrono::milliseconds(100));
  fixtures::SilentPort silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
  TransportRequest req;
  req.url = silent.Origin() + "/x";
  req.timeout_ms = 2000;
  auto ctx = fileops::Context::Background();

  EXPECT_TRUE(Send(ctx, req).transport_error);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Waiting for " + host + " to answer...");
  EXPECT_FALSE(shown[0].mid_body);

  shown.clear();
  fixtures::SilentPort other;  // the first is not asked again in this run
  req.url = other.Origin() + "/x";
  std::thread([&] {
    auto r = Send(ctx, req);
    EXPECT_THAT(errors::Text(r.transport_error), ::testing::EndsWith("within 2s"));
  }).join();
  EXPECT_TRUE(shown.empty()) << shown[0].text;

  fixtures::FakeRepoServer stalling;
  stalling.AddFault(fixtures::Fault::StallBody("/health", 10, 20000));
  StreamTarget sink;
  sink.write = [](std::string_view) -> Err { return nullptr; };
  req.url = stalling.BaseURL() + "/health";
  req.stream = &sink;
  EXPECT_TRUE(Send(ctx, req).transport_error);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text,
            "Waiting for more data from 127.0.0.1:" + std::to_string(stalling.Port()) + "...");
  EXPECT_TRUE(shown[0].mid_body) << "a download's bar may hold the line";
}

// Requests to one origin share one kept connection, one to another listener
// (another port, so another origin) has its own, and a POST goes on a new
// one. Nothing of an earlier request on a kept connection reaches the next:
// a GET after a POST with a body, a token and headers of its own is a bare
// GET.
TEST(KeptConnectionTest, OneConnectionPerOriginAndNothingOfTheLastRequestSticks) {
  fixtures::FakeRepoServer::Options o;
  o.keep_alive_max_count = 100;
  fixtures::FakeRepoServer server(o);
  server.AddRelease("pkg", "main", "1.0.0", {.bytes = std::string(4096, 'p')});
  const std::string health = server.BaseURL() + "/health";
  const std::string other = server.OtherOrigin() + "/dl/" + server.RepoOf("main") + "/pkg/1.0.0";
  auto ctx = fileops::Context::Background();
  auto get = [&](const std::string& url) {
    TransportRequest req;
    req.url = url;
    auto r = Send(ctx, req);
    EXPECT_FALSE(r.transport_error) << errors::Text(r.transport_error);
    EXPECT_EQ(r.response.status, 200) << url;
  };
  for (int i = 0; i < 4; ++i) {
    get(health);
    get(other);
  }
  TransportRequest post;
  post.method = "POST";
  post.url = server.BaseURL() + "/api/v2/compatibility/batch";
  post.body = R"({"components":[]})";
  post.has_body = true;
  post.secret_origin = server.BaseURL();
  post.bearer_token = "tok";
  post.headers = {{"X-Extra", "1"}};
  auto posted = Send(ctx, post);
  ASSERT_FALSE(posted.transport_error) << errors::Text(posted.transport_error);
  TransportRequest bare;
  bare.url = health;
  bare.package_headers = false;
  auto after = Send(ctx, bare);
  ASSERT_FALSE(after.transport_error) << errors::Text(after.transport_error);
  EXPECT_EQ(after.response.body, R"({"status":"ok"})");

  std::set<int> main_ports, other_ports;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 10u);
  for (size_t i = 0; i < 8; ++i)
    (requests[i].on_other_host ? other_ports : main_ports).insert(requests[i].client_port);
  EXPECT_EQ(main_ports.size(), 1u) << "one kept connection to the server";
  EXPECT_EQ(other_ports.size(), 1u) << "and one to the other origin";
  EXPECT_NE(*main_ports.begin(), *other_ports.begin());
  const auto& p = requests[8];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(main_ports.count(p.client_port), 0u) << "a POST goes on a new connection";
  const auto& g = requests[9];
  EXPECT_EQ(g.method, "GET");
  EXPECT_EQ(g.body, "");
  for (const char* header : {"authorization", "x-extra", "content-type", "content-length",
                             "x-norv-ovm-version", "expect"})
    EXPECT_FALSE(g.HasHeader(header)) << header << ": " << g.Header(header);
}

// A transfer that ends early (a stall, a cancellation, a body refused for
// its size) leaves nothing behind: the next request to that origin gets its
// own reply.
TEST(KeptConnectionTest, AfterATransferEndedEarlyTheNextRequestGetsItsOwnReply) {
  fixtures::FakeRepoServer::Options o;
  o.keep_alive_max_count = 100;
  fixtures::FakeRepoServer server(o);
  server.AddFault(fixtures::Fault::StallBody("/stall", 100, 20000));
  server.AddFault(fixtures::Fault::Endless("/endless"));
  server.AddRelease("pkg", "main", "1.0.0", {.bytes = std::string(1 << 20, 'p')});
  ScopedStallTimeoutForTesting stall(std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    std::string path;
    std::function<Err(const fileops::Context&, size_t received)> on_block;
    std::string want;
  } cases[] = {
      {"a stall", "/stall", nullptr, "transfer stalled"},
      {"a cancellation", "/endless",
       [](const fileops::Context& ctx, size_t) -> Err {
         ctx.Cancel();
         return nullptr;
       },
       ""},
      {"a body past its announced size", "/dl/" + server.RepoOf("main") + "/pkg/1.0.0",
       [](const fileops::Context&, size_t received) -> Err {
         return received > 64 * 1024 ? SizeExceededError(64 * 1024) : nullptr;
       },
       "received more than the announced 65536 bytes"},
  };
  auto ctx = fileops::Context::Background();
  TransportRequest warm;
  warm.url = server.BaseURL() + "/health";
  ASSERT_FALSE(Send(ctx, warm).transport_error);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut_ctx = fileops::Context::Background();
    size_t received = 0;
    StreamTarget sink;
    sink.write = [&](std::string_view block) -> Err {
      received += block.size();
      return c.on_block ? c.on_block(cut_ctx, received) : nullptr;
    };
    TransportRequest cut;
    cut.url = (c.path.rfind("/dl/", 0) == 0 ? server.Origin() : server.BaseURL()) + c.path;
    cut.stream = &sink;
    auto failed = Send(cut_ctx, cut);
    ASSERT_TRUE(failed.transport_error);
    if (c.want.empty())
      EXPECT_EQ(failed.transport_error, fileops::ErrCanceled);
    else
      EXPECT_THAT(errors::Text(failed.transport_error), ::testing::HasSubstr(c.want));

    server.SetHealth(std::string("after ") + c.name);
    auto next = Send(ctx, warm);
    ASSERT_FALSE(next.transport_error) << errors::Text(next.transport_error);
    EXPECT_EQ(next.response.status, 200);
    EXPECT_EQ(next.response.body, std::string(R"({"status":"after )") + c.name + "\"}");
  }
}

// A reply that has no body by definition but carries one anyway (a 304 or
// 204 with content, a HEAD answered in full) leaves those bytes on its
// connection; the next request to that origin still gets its own reply.
TEST(KeptConnectionTest, ABodyWhereNoneBelongsReachesNoLaterRequest) {
  fixtures::FakeRepoServer::Options o;
  o.keep_alive_max_count = 100;
  fixtures::FakeRepoServer server(o);
  server.AddFault(fixtures::Fault::Status("/not-modified", 304));
  server.AddFault(fixtures::Fault::Status("/no-content", 204));
  auto ctx = fileops::Context::Background();
  TransportRequest health;
  health.url = server.BaseURL() + "/health";
  ASSERT_FALSE(Send(ctx, health).transport_error);
  for (int round = 0; round < 20; ++round) {
    for (const char* path : {"/not-modified", "/no-content"}) {
      SCOPED_TRACE(std::string(path) + " round " + std::to_string(round));
      TransportRequest odd;
      odd.url = server.BaseURL() + path;
      auto reply = Send(ctx, odd);
      ASSERT_FALSE(reply.transport_error) << errors::Text(reply.transport_error);
      const std::string said = std::string(path) + " " + std::to_string(round);
      server.SetHealth(said);
      auto next = Send(ctx, health);
      ASSERT_FALSE(next.transport_error) << errors::Text(next.transport_error);
      EXPECT_EQ(next.response.body, R"({"status":")" + said + "\"}");
    }
  }
}

// A server of raw sockets that answers every request with the body
// "reply <n>" (n counting the requests it has read, from 1), on as many
// connections as the client opens, with the first reply given one way or
// another; it notes which connection (1, 2, ...) each request came on.
class FirstReplyServer {
 public:
  enum class First {
    kStrayLater,      // a complete second reply 50 ms after the real one
    kStraySameWrite,  // the second reply in the same write as the real one
    kFramedByClose,   // no length: the reply ends where the server closes
  };
  explicit FirstReplyServer(First first) : first_(first) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback port to listen on");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FirstReplyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Until the first exchange is over on the server's side: the stray reply
  // written, or the connection closed.
  bool WaitFirstDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return first_done_; });
  }
  std::vector<int> ConnectionOfEachRequest() {
    std::lock_guard lock(mu_);
    return request_connection_;
  }

 private:
  void Accept() {
    for (int n = 1;; ++n) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd, n] { Serve(fd, n); });
    }
  }
  static bool WriteAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  static std::string Reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  void Serve(int fd, int connection) {
    std::string pending;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return;
        pending.append(buf, static_cast<size_t>(got));
      }
      pending.erase(0, end + 4);
      int n;
      {
        std::lock_guard lock(mu_);
        request_connection_.push_back(connection);
        n = static_cast<int>(request_connection_.size());
      }
      const std::string body = "reply " + std::to_string(n);
      if (n > 1) {
        if (!WriteAll(fd, Reply(body))) return;
        continue;
      }
      const std::string stray = Reply("stray");
      switch (first_) {
        case First::kStrayLater:
          if (!WriteAll(fd, Reply(body))) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          (void)WriteAll(fd, stray);
          break;
        case First::kStraySameWrite:
          (void)WriteAll(fd, Reply(body) + stray);
          break;
        case First::kFramedByClose:
          (void)WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
          ::shutdown(fd, SHUT_WR);
          break;
      }
      {
        std::lock_guard lock(mu_);
        first_done_ = true;
      }
      cv_.notify_all();
    }
  }

  const First first_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool first_done_ = false;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::vector<int> request_connection_;
};

// A kept connection carries nothing but the replies to its own requests: a
// complete reply that arrives on it unasked, after the real one and before
// the next request, closes it, and the next request goes on a new
// connection and gets its own reply. A stray in the same write as the real
// reply, and a reply framed by the close, end their connection too.
TEST(KeptConnectionTest, AReplyNobodyAskedForClosesItsConnection) {
  using First = FirstReplyServer::First;
  struct Case {
    const char* name;
    First first;
  } cases[] = {
      {"a stray reply 50 ms later", First::kStrayLater},
      {"a stray reply in the same write", First::kStraySameWrite},
      {"a reply framed by the close", First::kFramedByClose},
  };
  auto ctx = fileops::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirstReplyServer server(c.first);
    TransportRequest req;
    req.url = server.URL();
    auto first = Send(ctx, req);
    const auto sent_first = std::chrono::steady_clock::now();
    ASSERT_FALSE(first.transport_error) << errors::Text(first.transport_error);
    EXPECT_EQ(first.response.body, "reply 1");
    // The stray must be there before the next request goes out: what a
    // client cannot see before it sends is no test of this.
    ASSERT_TRUE(server.WaitFirstDone());
    std::this_thread::sleep_until(sent_first + std::chrono::milliseconds(200));
    auto next = Send(ctx, req);
    ASSERT_FALSE(next.transport_error) << errors::Text(next.transport_error);
    EXPECT_EQ(next.response.body, "reply 2");
    EXPECT_EQ(server.ConnectionOfEachRequest(), (std::vector<int>{1, 2}))
        << "the next request goes on a new connection";
  }
}

// Threads that send at once each get a connection of their own and each its
// own replies; as many threads as connections are kept idle open at most one
// connection each.
TEST(KeptConnectionTest, ThreadsSendingAtOnceNeverShareAConnection) {
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  fixtures::FakeRepoServer::Options o;
  o.threads = kThreads;
  o.keep_alive_max_count = 100;
  fixtures::FakeRepoServer server(o);
  for (int t = 0; t < kThreads; ++t)
    server.AddRelease("p" + std::to_string(t), "main", "1.0.0",
                      {.bytes = std::string(20000 + t, static_cast<char>('a' + t))});
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = fileops::Context::Background();
      for (int i = 0; i < kEach; ++i) {
        TransportRequest req;
        req.url =
            server.Origin() + "/dl/" + server.RepoOf("main") + "/p" + std::to_string(t) + "/1.0.0";
        auto r = Send(ctx, req);
        if (r.transport_error || r.response.body != std::string(20000 + t, 'a' + t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<int> ports;
  for (const auto& r : server.Requests()) ports.insert(r.client_port);
  EXPECT_LE(ports.size(), static_cast<size_t>(kThreads));
}

// The sockets of this process.
int OpenSockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    n += !ec && target.string().rfind("socket:", 0) == 0;
  }
  return n;
}

// A process that has talked to many servers one after another keeps a
// bounded number of idle connections, not one for each server it has left.
TEST(KeptConnectionTest, IdleConnectionsOfServersLeftBehindAreBounded) {
  auto ctx = fileops::Context::Background();
  TransportRequest warm;
  {
    fixtures::FakeRepoServer first;
    warm.url = first.BaseURL() + "/health";
    ASSERT_FALSE(Send(ctx, warm).transport_error);
  }
  const int before = OpenSockets();
  for (int i = 0; i < 40; ++i) {
    fixtures::FakeRepoServer server;
    TransportRequest req;
    req.url = server.BaseURL() + "/health";
    auto r = Send(ctx, req);
    ASSERT_FALSE(r.transport_error) << errors::Text(r.transport_error);
  }
  // Each kept handle holds its connection and the wake-up pair of its
  // transfer loop.
  EXPECT_LE(OpenSockets() - before, 16 * 3);
}

TEST(HeaderValueTest, LineBreaksAndNulAreRefusedWithoutEchoingTheValue) {
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {"1.2.3", true},       {"", true},      {"tab\there", true},
      {"a\rb", false},       {"a\nb", false}, {std::string("a\0b", 3), false},
      {"SECRET\r\n", false},
  };
  for (const auto& c : cases) {
    Err e = CheckHeaderValue("Authorization", c.value);
    EXPECT_EQ(e == nullptr, c.ok) << c.value;
    if (e) {
      EXPECT_THAT(errors::Text(e), ::testing::HasSubstr("\"Authorization\""));
      EXPECT_THAT(errors::Text(e), ::testing::Not(::testing::HasSubstr("SECRET")));
    }
  }
}

TEST(HttpsTest, SelfSignedServerIsTrustedOnlyThroughTheCABundle) {
  char tmpl[] = "/tmp/orvo-https-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string cert, key;
  ASSERT_TRUE(fixtures::WriteSelfSignedCert(tmpl, &cert, &key));
  fixtures::FakeRepoServer::Options o;
  o.https = true;
  o.cert_file = cert;
  o.key_file = key;
  fixtures::FakeRepoServer server(o);
  TransportRequest req;
  req.url = server.BaseURL() + "/health";
  auto ctx = fileops::Context::Background();

  auto refused = Send(ctx, req);
  EXPECT_TRUE(refused.transport_error) << "an unknown certificate must be refused";

  ScopedCABundleForTesting trust(cert);
  auto ok = Send(ctx, req);
  EXPECT_FALSE(ok.transport_error) << errors::Text(ok.transport_error);
  EXPECT_EQ(ok.response.status, 200);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace orvo::transport
