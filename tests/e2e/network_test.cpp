// What a user behind a company network meets, through the built binary: a
// server on a private certificate authority that the environment names
// (SSL_CERT_FILE, CURL_CA_BUNDLE, SSL_CERT_DIR), a proxy that is down,
// NO_PROXY, and a server that takes connections and never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "pty_session.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class NetworkE2ETest : public E2ETest {
 protected:
  // Backend settings for a server below `origin`, with the fake server's
  // channel table, `retry_count` retries (none by default) 1 ms apart and
  // `timeout_seconds` per request.
  void WriteBackend(const std::string& origin, int timeout_seconds = 60, int retry_count = 0) {
    fixtures::FakeRepoServer tables;  // only for its channel table
    nlohmann::ordered_json config;
    config["baseUrl"] = origin + "/artifactory/api/tpx";
    config["repository"] = "tpx-default-prod-local";
    config["timeout"] = timeout_seconds;
    config["retryCount"] = retry_count;
    config["retryDelay"] = 1;
    config["channelRepoMap"] = nlohmann::ordered_json::parse(tables.ChannelRepoMapJson());
    nlohmann::ordered_json doc;
    doc["backend"] = {{"type", "http"}, {"config", config}};
    home_.WriteFile("backend.json", doc.dump(2));
  }
  std::map<std::string, std::string> Env(const std::map<std::string, std::string>& extra = {}) {
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = home_.At("backend.json").string();
    env["SKIP_OVD_INSTALL"] = "true";
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }
  RunResult Orvo(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
    RunOptions o;
    o.args = std::move(args);
    return RunProgram(binary_, o, Env(env));
  }
};

// The package server on TLS with a certificate of a company CA the test
// made; a second CA stands for a wrong one.
class PrivateCAE2ETest : public NetworkE2ETest {
 protected:
  void SetUp() override {
    NetworkE2ETest::SetUp();
    ASSERT_TRUE(fixtures::WriteTestCA(home_.At("pki/corp").string(), "Orvo Test Corp CA", &corp_));
    ASSERT_TRUE(fixtures::WriteTestCA(home_.At("pki/other").string(), "Other Test CA", &other_));
    fixtures::FakeRepoServer::Options o;
    o.https = true;
    o.cert_file = corp_.cert_file;
    o.key_file = corp_.key_file;
    o.keep_alive_max_count = 100;  // a kept connection lasts the whole run
    server_ = std::make_unique<fixtures::FakeRepoServer>(o);
    server_->AddRelease("TavrinSDK", "main", "1.2.3",
                        {.bytes = fixtures::SdkInstallerScript("1.2.3")});
    server_->AddRelease("Telemetry", "main", "0.5.0", {.bytes = test_support::kTelemetryScript});
    server_->AddCatalogComponent({.package = "tools"});
    WriteBackend(server_->Origin());
  }
  fixtures::TestCA corp_, other_;
  std::unique_ptr<fixtures::FakeRepoServer> server_;
};

TEST_F(PrivateCAE2ETest, TheNamedRootsStandInForTheSystems) {
  const std::string missing = home_.At("pki/missing.pem").string();
  const std::string refused = "SSL certificate problem";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> error;  // empty: the listing works
  } cases[] = {
      {"the system's roots alone", {}, {server_->Origin() + "/", refused}},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", corp_.ca_file}}, {}},
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", corp_.ca_file}}, {}},
      {"an empty SSL_CERT_FILE gives way to CURL_CA_BUNDLE",
       {{"SSL_CERT_FILE", ""}, {"CURL_CA_BUNDLE", corp_.ca_file}},
       {}},
      {"SSL_CERT_FILE before CURL_CA_BUNDLE",
       {{"SSL_CERT_FILE", other_.ca_file}, {"CURL_CA_BUNDLE", corp_.ca_file}},
       {server_->Origin() + "/", refused, "trusted roots: SSL_CERT_FILE \"" + other_.ca_file}},
      {"SSL_CERT_DIR, a missing directory first",
       {{"SSL_CERT_DIR", home_.At("nowhere").string() + "::" + corp_.hash_dir}},
       {}},
      {"a file and a directory are both used",
       {{"SSL_CERT_FILE", other_.ca_file}, {"SSL_CERT_DIR", corp_.hash_dir}},
       {}},
      {"a directory of the wrong CA",
       {{"SSL_CERT_DIR", other_.hash_dir}},
       {server_->Origin() + "/", refused}},
      {"an unreadable SSL_CERT_FILE",
       {{"SSL_CERT_FILE", missing}},
       {"cannot read the CA bundle that SSL_CERT_FILE names: open " + missing +
        ": no such file or directory"}},
      {"an unreadable CURL_CA_BUNDLE",
       {{"CURL_CA_BUNDLE", missing}},
       {"cannot read the CA bundle that CURL_CA_BUNDLE names: open " + missing}},
      {"a directory as the bundle",
       {{"SSL_CERT_FILE", corp_.hash_dir}},
       {"cannot read the CA bundle that SSL_CERT_FILE names: read " + corp_.hash_dir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Orvo({"sdk", "list-remote"}, c.env);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("1.2.3 [LATEST]"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    for (const auto& part : c.error) EXPECT_THAT(r.out + r.err, HasSubstr(part));
  }
}

// Lists, release metadata, the pre-signed link and the download itself, and
// the version-2 interface: every request goes by the same roots.
TEST_F(PrivateCAE2ETest, InstallAndComponentListingTrustTheNamedCA) {
  const std::map<std::string, std::string> trust = {{"SSL_CERT_FILE", corp_.ca_file}};
  RunResult install = Orvo({"sdk", "install", "1.2.3"}, trust);
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_TRUE(home_.Exists("orvo/sdk/orvo-sdk/main/1.2.3/bin/orvo"));
  EXPECT_FALSE(server_->RequestsMatching("/dl/").empty());

  RunResult listed = Orvo({"component", "list-remote", "--json"}, trust);
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\"tools\""));

  RunResult untrusted = Orvo({"component", "list-remote"}, {});
  EXPECT_NE(untrusted.exit_code, 0);
  EXPECT_THAT(untrusted.out + untrusted.err, HasSubstr(server_->Origin() + "/"));
  EXPECT_THAT(untrusted.out + untrusted.err, HasSubstr("SSL certificate problem"));
}

// An installer the tool starts after its downloads inherits no socket of
// the tool's: the kept connection to the server (over TLS here) and
// whatever libcurl keeps beside it are close-on-exec. The install's
// requests to the server went over one connection.
TEST_F(PrivateCAE2ETest, AnInstallerInheritsNoKeptConnection) {
  const std::string listing = home_.At("installer-fds.txt").string();
  fixtures::InstallerOptions o;
  o.extra_commands = "ls -l /proc/$$/fd/ > '" + listing + "' 2>&1";
  server_->AddRelease("TavrinSDK", "main", "1.2.4",
                      {.bytes = fixtures::SdkInstallerScript("1.2.4", o)});
  server_->ClearRequests();
  RunResult install = Orvo({"sdk", "install", "1.2.4"}, {{"SSL_CERT_FILE", corp_.ca_file}});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const std::string fds = home_.ReadFile("installer-fds.txt");
  ASSERT_THAT(fds, HasSubstr(" 0 -> "));
  EXPECT_THAT(fds, Not(HasSubstr("socket:"))) << fds;
  std::set<int> ports;
  for (const auto& r : server_->Requests()) ports.insert(r.client_port);
  EXPECT_EQ(ports.size(), 1u) << server_->Requests().size() << " requests";
}

// The proxy variables through the binary. A server on loopback is never
// proxied, so the server is named by 0.0.0.0, which Linux connects to this
// machine: a host the proxy rules apply to that still reaches the fake.
TEST_F(NetworkE2ETest, ADeadProxyIsNamedAndNoProxyGoesAround) {
  fixtures::FakeRepoServer server;
  server.AddRelease("TavrinSDK", "main", "1.2.3", {.bytes = "x"});
  WriteBackend("http://0.0.0.0:" + std::to_string(server.Port()));
  fixtures::RefusingPort proxy;
  const std::string dead = proxy.Origin();
  const std::string with_password =
      "http://scott:tiger@127.0.0.1:" + std::to_string(proxy.Port()) + "/";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error;  // empty: the listing works
  } cases[] = {
      {"HTTP_PROXY",
       {{"HTTP_PROXY", dead}},
       "could not reach the proxy " + dead + " (from HTTP_PROXY): "},
      {"http_proxy",
       {{"http_proxy", dead}},
       "could not reach the proxy " + dead + " (from http_proxy): "},
      {"a proxy's password is never shown",
       {{"HTTP_PROXY", with_password}},
       "could not reach the proxy " + dead + "/ (from HTTP_PROXY): "},
      {"NO_PROXY names the host", {{"HTTP_PROXY", dead}, {"NO_PROXY", "0.0.0.0"}}, ""},
      {"no_proxy holds its block",
       {{"HTTP_PROXY", dead}, {"no_proxy", "example.com, 0.0.0.0/8"}},
       ""},
      {"NO_PROXY of another host",
       {{"HTTP_PROXY", dead}, {"NO_PROXY", "example.com"}},
       "could not reach the proxy "},
      {"HTTPS_PROXY is for https only", {{"HTTPS_PROXY", dead}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Orvo({"sdk", "list-remote"}, c.env);
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("1.2.3 [LATEST]"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string shown = r.out + r.err;
    EXPECT_THAT(shown, HasSubstr("http://0.0.0.0:" + std::to_string(server.Port()) + "/"));
    EXPECT_THAT(shown, HasSubstr(c.error));
    EXPECT_THAT(shown, Not(HasSubstr("tiger")));
  }
}

// A server that takes the connection and never answers: every road names
// the host and what it waited for when its time limit ran out.
TEST_F(NetworkE2ETest, ASilentServerIsNamedWithWhatTimedOut) {
  fixtures::SilentPort silent;
  WriteBackend(silent.Origin(), 1);
  const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sdk", "list-remote"}, {"sdk", "install", "1.2.3"}, {"component", "list-remote"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = Orvo(args, {});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.out + r.err, HasSubstr("no reply from " + host + " within 1s"));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("deadline")));
  }
}

// A server that takes every connection, reads what comes and never says a
// word, counting the connections and the requests.
class MuteServer {
 public:
  MuteServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback port to listen on");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        open_.push_back(fd);
        readers_.emplace_back([this, fd] { Read(fd); });
      }
    });
  }
  ~MuteServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(open_.size());
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return static_cast<int>(paths_.size());
  }
  // How many requests asked for a path that contains `part`.
  int RequestsFor(std::string_view part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(paths_.begin(), paths_.end(), [&](const std::string& p) {
      return p.find(part) != std::string::npos;
    }));
  }

 private:
  void Read(int fd) {
    std::string seen;
    char buf[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return;
      seen.append(buf, static_cast<size_t>(got));
      for (size_t end; (end = seen.find("\r\n\r\n")) != std::string::npos;) {
        // "GET /path?query HTTP/1.1": the path.
        const size_t from = seen.find(' ') + 1, to = seen.find_first_of(" ?", from);
        std::lock_guard lock(mu_);
        paths_.push_back(seen.substr(from, to - from));
        seen.erase(0, end + 4);
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> readers_;
  std::vector<std::string> paths_;  // of the requests read, in order
};

// A server that never answers costs a command one request's attempts: once
// the last attempt of a request the command needs got no answer, later
// requests to that server in the same run fail at once, naming it and what
// timed out. `component install` asks first for the catalog, which it can
// go without: from a server that has answered nothing that lookup gets one
// attempt and marks nothing, and the download information, which the
// install needs, gets every attempt; nothing else is sent.
TEST_F(NetworkE2ETest, ASilentServerIsAskedForOneRequestsAttemptsOnly) {
  constexpr int kAttempts = 3;
  MuteServer silent;
  WriteBackend(silent.Origin(), 1, kAttempts - 1);
  WriteRecentMetadata(home_);  // no update check beside the command's requests
  RunResult r = Orvo({"component", "install", "my-tool", "1.0.0", "-y"}, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("no reply from " + silent.Host() + " within 1s"));
  EXPECT_EQ(silent.RequestsFor("/api/v2/components"), 1) << r.out << r.err;
  EXPECT_EQ(silent.RequestsFor("/my-tool/versions/1.0.0/download"), kAttempts);
  EXPECT_EQ(silent.Requests(), kAttempts + 1) << r.out << r.err;
  EXPECT_EQ(silent.Connections(), kAttempts + 1) << "a timed-out attempt closes its connection";
}

// Lookups that `component install` can go without, each slow past the
// time limit of a server that answers the rest: the catalog (every name is
// then accepted), the declared dependencies (none then), a version's details
// (no announced size then), and the background update check, which hangs
// while the install waits for the install lock, so that its time runs out
// before the install asks anything. The install goes on as if the lookup
// had failed at once: every version installed, every dependency the server
// declared recorded.
TEST_F(NetworkE2ETest, ASlowLookupTheInstallCanGoWithoutStopsNothing) {
  namespace fs = std::filesystem;
  const std::string versions = "/packages/tpx-default-prod-local/linux-x86_64/a/versions/1.0.0";
  struct Case {
    const char* name;
    fixtures::Fault slow;
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> recorded;  // name -> its dependencies
  } cases[] = {
      {"the catalog",
       fixtures::Fault::Slow("/api/v2/components", 3000),
       {"a", "1.0.0"},
       {{"a", {}}}},
      {"the catalog, installing the latest version",
       fixtures::Fault::Slow("/api/v2/components", 3000),
       {"a"},
       {{"a", {}}}},
      {"the dependencies",
       fixtures::Fault::Slow("/a/versions/1.0.0/dependencies", 3000),
       {"a", "1.0.0"},
       {{"a", {}}}},
      {"a version's details",
       fixtures::Fault::SlowAtEnd(versions, 3000),
       {"a", "1.0.0"},
       {{"a", {}}}},
      {"the update check",
       fixtures::Fault::Slow("/metadata/TavrinVersionManager", 3000),
       {"c", "1.0.0"},
       {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::FakeRepoServer server(fixtures::FakeRepoServer::Options{.threads = 40});
    const std::map<std::string, std::vector<std::pair<std::string, std::string>>> chain = {
        {"a", {}}, {"b", {{"a", "^1.0.0"}}}, {"c", {{"b", "^1.0.0"}}}};
    for (const auto& [name, deps] : chain) {
      const std::string archive = home_.At(name + ".tar.gz").string();
      ASSERT_TRUE(fixtures::MakeTarGz(archive, {{name + "-1.0.0/bin/" + name, "#!/bin/sh\n"}}));
      server.AddRelease(name, "main", "1.0.0",
                        {.bytes = home_.ReadFile(name + ".tar.gz"), .dependencies = deps});
      server.AddCatalogComponent({.package = name});
    }
    server.AddFault(c.slow);
    WriteBackend(server.Origin(), 1);
    fs::remove_all(home_.OrvoDir());
    home_.WriteFile(
        "orvo/config.json",
        nlohmann::json{{"defaultChannel", "main"}, {"sdkPath", home_.At("orvo/sdk").string()}}.dump(
            2),
        0600);
    const bool update_check = c.slow.path_contains.find("/metadata/") != std::string::npos;
    // No notice for two days: the run checks for updates in the background.
    if (update_check)
      home_.WriteFile("orvo/.metadata.json", R"({"lastNotified": "2020-01-01T00:00:00Z"})");
    else
      WriteRecentMetadata(home_);

    std::vector<std::string> args = {"component", "install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-y");
    RunResult r;
    if (update_check) {
      // The install waits for the install lock held here until the server
      // has answered the update check, long after its time ran out.
      const fs::path lock = home_.At("orvo/install.lock");
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      std::thread run([&] { r = Orvo(args, {}); });
      EXPECT_TRUE(server.WaitForAnswer("/metadata/TavrinVersionManager", std::chrono::seconds(60)));
      ::close(fd);
      run.join();
    } else {
      r = Orvo(args, {});
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(server.RequestsMatching(c.slow.path_contains).empty())
        << "the slow route was asked";
    if (!home_.Exists("orvo/sdk/components.json")) {
      ADD_FAILURE() << "nothing recorded";
      continue;
    }
    const auto registry = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    for (const auto& [name, deps] : c.recorded) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(fs::exists(home_.At("orvo/sdk/" + name + "/main/1.0.0")));
      const nlohmann::json::json_pointer at("/installedComponents/" + name +
                                            "/channels/main/versions/1.0.0");
      if (!registry.contains(at)) {
        ADD_FAILURE() << "not recorded: " << registry.dump(2);
        continue;
      }
      std::vector<std::string> recorded;
      const nlohmann::json& record = registry.at(at);
      if (record.contains("dependencies") && record["dependencies"].is_array()) {
        for (const auto& d : record["dependencies"]) recorded.push_back(d.value("name", ""));
      }
      EXPECT_EQ(recorded, deps) << registry.dump(2);
    }
  }
}

// A server that answers, if only with an error status, is not silent: it
// gets every request and every retry of the command.
TEST_F(NetworkE2ETest, AServerAnsweringErrorsGetsEveryRequestAndRetry) {
  constexpr size_t kAttempts = 3;
  fixtures::FakeRepoServer server(fixtures::FakeRepoServer::Options{.threads = 40});
  server.AddFault(fixtures::Fault::Status("", 500));
  WriteBackend(server.Origin(), 5, kAttempts - 1);
  WriteRecentMetadata(home_);
  RunResult r = Orvo({"component", "install", "my-tool", "1.0.0", "-y"}, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out + r.err, HasSubstr("HTTP 500"));
  EXPECT_EQ(server.RequestsMatching("/api/v2/components").size(), kAttempts);
  EXPECT_EQ(server.RequestsMatching("/my-tool/versions/1.0.0/dependencies").size(), kAttempts);
  // The download information is asked for twice.
  EXPECT_EQ(server.RequestsMatching("/my-tool/versions/1.0.0/download").size(), 2 * kAttempts);
  EXPECT_EQ(server.Requests().size(), 4 * kAttempts) << r.out << r.err;
}

// On a terminal, a wait of more than five seconds gets one line saying what
// the tool waits for, before the failure that names the host.
TEST_F(NetworkE2ETest, ALongWaitIsToldOnATerminal) {
  fixtures::SilentPort silent;
  WriteBackend(silent.Origin(), 8);
  const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string line = "Waiting for " + host + " to answer...";
  auto session = PtySession::StartProgram(binary_, {"sdk", "list-remote"}, Env({{"TERM", "xterm"}}),
                                          home_.Path().string());
  EXPECT_TRUE(session->WaitForText(line));
  EXPECT_EQ(session->Wait().exit_code, 1);
  const std::string& out = session->Output();
  EXPECT_THAT(out, HasSubstr("no reply from " + host + " within 8s"));
  EXPECT_EQ(out.find(line), out.rfind(line)) << "one line: " << out;
  EXPECT_LT(out.find(line), out.find("no reply from")) << out;
}

// With --json the terminal shows the result alone, however long the wait.
TEST_F(NetworkE2ETest, NoWaitLineInJsonMode) {
  fixtures::SilentPort silent;
  WriteBackend(silent.Origin(), 8);
  auto session = PtySession::StartProgram(binary_, {"sdk", "list-remote", "--json"},
                                          Env({{"TERM", "xterm"}}), home_.Path().string());
  EXPECT_EQ(session->Wait().exit_code, 1);
  EXPECT_THAT(session->Output(),
              HasSubstr("no reply from 127.0.0.1:" + std::to_string(silent.Port())));
  EXPECT_THAT(session->Output(), Not(HasSubstr("Waiting for")));
}

}  // namespace
}  // namespace orvo::testing
