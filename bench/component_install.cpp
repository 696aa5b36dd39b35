// Benchmark of `orvo component install` against the fake repository server.
//
// 1. One 200 MiB .tar.gz component (random, so incompressible, contents):
//    `orvo component install big 1.0.0` against `curl -o` + `sha256sum` +
//    `tar -xzf` of the same file from the same server, runs interleaved in
//    one process. Target: within 1.3x. Then the tool's peak memory (max RSS)
//    for a 50 MiB and the 200 MiB package: it must not grow with the size.
// 2. A plan of 30 components in a dependency graph 11 levels deep, with
//    shared dependencies, the leaves' packages on a second listener (another
//    origin): the resolution alone (`-d --json`) and the whole install
//    (`-y`), each with the version-2 requests and downloads it sent, against
//    the same requests sent one after another by a plain client that keeps
//    its connection to each listener. The tool's start-up (`orvo --version`,
//    timed in the same run) is taken off its times before the ratios. Once
//    on loopback, once over TLS with a certificate authority made for the
//    run (trusted by the tool through SSL_CERT_FILE). The server counts the
//    connections of each listener by their client ports. Targets: at most
//    one connection per listener for each run (the plan is worked by one
//    thread); over TLS the install within 1.5x and the resolution within
//    1.3x.
//
//   build/bench/orvo_bench_component_install [runs]    (default 3 runs each)
//   LARGE_MIB / SMALL_MIB change the package sizes; BENCH_TMPDIR the scratch place.
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_repo_server.h"

namespace orvo::testing {
const char* OrvoBinaryPath() { return ORVO_BINARY; }
}  // namespace orvo::testing

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvo::fixtures::FakeRepoServer;
using orvo::testing::RunOptions;
using orvo::testing::RunResult;

constexpr int kPlanComponents = 30;
constexpr int kChain = 10;  // c00 -> c01 -> ... -> c09, leaves one level further down

// The server of the runs: enough threads for the tool's concurrency (the
// version lists send up to 32 at once, and a kept idle connection holds a
// thread), and connections kept for as long as a run lasts.
FakeRepoServer::Options ServerOptions(const orvo::fixtures::TestCA* ca) {
  FakeRepoServer::Options o;
  o.threads = 48;
  o.keep_alive_max_count = 1 << 20;
  o.keep_alive_timeout_s = 60;
  if (ca) {
    o.https = true;
    o.cert_file = ca->cert_file;
    o.key_file = ca->key_file;
  }
  return o;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

int Sh(const std::string& script) { return orvo::fixtures::RunProgram({"/bin/sh", "-c", script}); }

// A package of about `mib` MiB below one top directory: bin/big and random
// files of at most 25 MiB, gzip'ed at the fastest level.
void MakePackage(const fs::path& out, int mib, const fs::path& scratch) {
  fs::path stage = scratch / ("stage-" + std::to_string(mib));
  fs::path top = stage / "big-1.0.0";
  fs::create_directories(top / "bin");
  fs::create_directories(top / "lib");
  std::string script = "printf '#!/bin/sh\\necho big\\n' > '" + (top / "bin/big").string() +
                       "' && chmod 755 '" + (top / "bin/big").string() + "'";
  for (int left = mib, i = 0; left > 0; left -= 25, ++i) {
    int part = std::min(left, 25);
    script += " && head -c " + std::to_string(part * 1024 * 1024) + " /dev/urandom > '" +
              (top / "lib" / ("part-" + std::to_string(i) + ".bin")).string() + "'";
  }
  script += " && tar -C '" + stage.string() +
            "' --owner=0 --group=0 -cf - big-1.0.0 | gzip -1 > '" + out.string() + "'";
  if (Sh(script) != 0) Die("cannot build the " + std::to_string(mib) + " MiB package");
  fs::remove_all(stage);
}

std::string Sha256Of(const fs::path& file, const fs::path& scratch) {
  fs::path out = scratch / "sha.txt";
  if (Sh("sha256sum '" + file.string() + "' | cut -c1-64 > '" + out.string() + "'") != 0)
    Die("sha256sum failed");
  std::string text;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char buf[80] = {};
    if (std::fgets(buf, sizeof buf, f)) text = buf;
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class Bench {
 public:
  // With `ca`, the server speaks TLS on a certificate that CA signed, and
  // the tool trusts the CA through SSL_CERT_FILE.
  explicit Bench(const orvo::fixtures::TestCA* ca = nullptr)
      : server_(ServerOptions(ca)), ca_file_(ca ? ca->ca_file : "") {
    orvo::testing::WriteRecentMetadata(home_);
    backend_ = home_.At("backend.json").string();
    if (!server_.WriteBackendOverride(backend_)) Die("cannot write the backend settings");
    sdk_ = home_.OrvoDir() / "sdk";
    tmp_ = home_.At("tmp");
    fs::create_directories(tmp_);
    ResetState();
  }

  FakeRepoServer& Server() { return server_; }
  const fs::path& Home() const { return home_.Path(); }

  // A fresh install tree and configuration (the home itself is kept).
  void ResetState() {
    fs::remove_all(sdk_);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    nlohmann::json cfg = {{"defaultChannel", "main"}, {"sdkPath", sdk_.string()}};
    home_.WriteFile("orvo/config.json", cfg.dump(2), 0600);
  }

  RunResult Orvo(std::vector<std::string> args, const std::string& wrapper_out = "") {
    RunOptions o;
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = backend_;
    o.env["ORVO_API_URL"] = server_.BaseURL();
    o.env["TMPDIR"] = tmp_.string();
    if (!ca_file_.empty()) o.env["SSL_CERT_FILE"] = ca_file_;
    o.timeout = std::chrono::minutes(10);
    std::string binary = ORVO_BINARY;
    if (!wrapper_out.empty()) {  // peak RSS through /usr/bin/time
      args.insert(args.begin(), {"-f", "%M", "-o", wrapper_out, ORVO_BINARY});
      binary = "/usr/bin/time";
    }
    o.args = std::move(args);
    return orvo::testing::RunProgram(binary, o, orvo::testing::BaseEnvironment(home_));
  }

  double TimedOrvo(const std::vector<std::string>& args) {
    auto start = Clock::now();
    RunResult r = Orvo(args);
    double took = Seconds(Clock::now() - start);
    if (r.exit_code != 0) Die("orvo " + args[1] + " failed: " + r.out + r.err);
    return took;
  }

  long PeakRssKib(const std::vector<std::string>& args) {
    ResetState();
    std::string out = (home_.Path() / "rss.txt").string();
    RunResult r = Orvo(args, out);
    if (r.exit_code != 0) Die("orvo failed under /usr/bin/time: " + r.out + r.err);
    long kib = 0;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      if (std::fscanf(f, "%ld", &kib) != 1) kib = 0;
      std::fclose(f);
    }
    return kib;
  }

  const fs::path& Sdk() const { return sdk_; }
  const std::string& CAFile() const { return ca_file_; }

 private:
  FakeRepoServer server_;
  std::string ca_file_;
  orvo::testing::TempHome home_;
  std::string backend_;
  fs::path sdk_;
  fs::path tmp_;
};

// A request of the tool as the baseline sends it again: its target and
// whether it went to the second listener.
struct Target {
  std::string path_and_query;
  bool other = false;
};

std::vector<Target> V2Targets(FakeRepoServer& server) {
  std::vector<Target> out;
  for (const auto& r : server.Requests()) {
    if (r.path.find("/api/v2/") == std::string::npos && r.path.rfind("/dl/", 0) != 0) continue;
    out.push_back({r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query, r.on_other_host});
  }
  return out;
}

// The same requests one after another, on one kept connection to each
// listener, verified as the tool verifies them over TLS.
double Sequential(FakeRepoServer& server, const std::string& ca_file,
                  const std::vector<Target>& targets) {
  httplib::Client main_client(server.Origin()), other_client(server.OtherOrigin());
  for (httplib::Client* client : {&main_client, &other_client}) {
    client->set_keep_alive(true);
    if (!ca_file.empty()) {
      client->set_ca_cert_path(ca_file);
      client->enable_server_certificate_verification(true);
    }
  }
  auto start = Clock::now();
  for (const auto& t : targets) {
    auto res = (t.other ? other_client : main_client).Get(t.path_and_query);
    if (!res || res->status != 200) Die("baseline request " + t.path_and_query + " failed");
  }
  return Seconds(Clock::now() - start);
}

// Distinct connections (client ports) and requests of each listener.
struct Connections {
  std::set<int> main, other;
  size_t main_requests = 0, other_requests = 0;
};
Connections CountConnections(const FakeRepoServer& server) {
  Connections c;
  for (const auto& r : server.Requests()) {
    (r.on_other_host ? c.other : c.main).insert(r.client_port);
    ++(r.on_other_host ? c.other_requests : c.main_requests);
  }
  return c;
}
std::string Shown(const Connections& c) {
  return fmt::format("{} connection(s) for {} requests; other listener {} for {}", c.main.size(),
                     c.main_requests, c.other.size(), c.other_requests);
}
bool AtMostOnePerListener(const Connections& c) {
  return c.main.size() <= 1 && c.other.size() <= 1;
}

std::string Name(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "c%02d", i);
  return buf;
}

// A package of one small script, for every component of the plan.
std::string TinyPackage(const fs::path& scratch) {
  fs::path stage = scratch / "tiny";
  fs::create_directories(stage / "pkg/bin");
  Sh("printf '#!/bin/sh\\n' > '" + (stage / "pkg/bin/tool").string() + "' && tar -C '" +
     stage.string() + "' -czf '" + (scratch / "tiny.tar.gz").string() + "' pkg");
  std::string bytes;
  if (FILE* f = std::fopen((scratch / "tiny.tar.gz").c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

struct PlanFigures {
  size_t resolve_requests = 0, install_requests = 0;
  int checks = 0;
  Connections resolve_conns, install_conns;
  double start = 0, resolve = 0, resolve_seq = 0, install = 0, install_seq = 0;
  double ResolveRatio() const { return (resolve - start) / resolve_seq; }
  double InstallRatio() const { return (install - start) / install_seq; }
};

// c00 -> c01 -> ... -> c09; c10..c29 are leaves below c((j-10) % 10); c00
// also declares c11..c14, which the chain reaches first (shared: one
// compatibility check each).
PlanFigures RunPlan(Bench& bench, const std::string& tiny, int runs) {
  FakeRepoServer& server = bench.Server();
  for (int i = 0; i < kPlanComponents; ++i) {
    std::vector<std::pair<std::string, std::string>> deps;
    if (i + 1 < kChain) deps.push_back({Name(i + 1), "^1.0.0"});
    if (i < kChain) {
      for (int j = kChain; j < kPlanComponents; ++j)
        if ((j - kChain) % kChain == i) deps.push_back({Name(j), "^1.0.0"});
    }
    if (i == 0)
      for (int j = 11; j <= 14; ++j) deps.push_back({Name(j), "^1.0.0"});
    // The leaves' pre-signed links point at the second listener: another
    // origin, as a storage host would be.
    server.AddRelease(Name(i), "main", "1.0.0",
                      {.bytes = tiny, .link_on_other_host = i >= kChain, .dependencies = deps});
    server.AddCatalogComponent({.package = Name(i)});
  }
  const std::vector<std::string> version = {"--version"};
  const std::vector<std::string> resolve = {"component", "install", "c00", "1.0.0", "-d", "--json"};
  const std::vector<std::string> install_all = {"component", "install", "c00", "1.0.0", "-y"};

  PlanFigures f;
  bench.ResetState();
  server.ClearRequests();
  {
    RunResult r = bench.Orvo(resolve);
    if (r.exit_code != 0) Die("dry run failed: " + r.out + r.err);
    size_t steps = nlohmann::json::parse(r.out)["installed"].size();
    if (steps != kPlanComponents) Die("the plan has " + std::to_string(steps) + " steps");
  }
  const auto resolve_targets = V2Targets(server);
  f.resolve_conns = CountConnections(server);
  server.ClearRequests();
  bench.TimedOrvo(install_all);
  const auto install_targets = V2Targets(server);
  f.install_conns = CountConnections(server);
  f.resolve_requests = resolve_targets.size();
  f.install_requests = install_targets.size();
  for (const auto& t : resolve_targets)
    f.checks += t.path_and_query.find("/compatibility/check") != std::string::npos;

  for (int i = 0; i < runs; ++i) {
    f.start += bench.TimedOrvo(version);
    bench.ResetState();
    f.resolve += bench.TimedOrvo(resolve);
    f.resolve_seq += Sequential(server, bench.CAFile(), resolve_targets);
    bench.ResetState();
    f.install += bench.TimedOrvo(install_all);
    f.install_seq += Sequential(server, bench.CAFile(), install_targets);
  }
  for (double* v : {&f.start, &f.resolve, &f.resolve_seq, &f.install, &f.install_seq}) *v /= runs;
  return f;
}

void Report(const char* how, const PlanFigures& f) {
  std::printf("\nplan of %d components, %d levels deep, %s\n", kPlanComponents, kChain + 1, how);
  std::printf("  %-44s %.3f s\n", "start-up (orvo --version), taken off", f.start);
  std::printf("  %-44s %zu requests (%d compatibility checks), %.3f s\n", "resolution (-d --json)",
              f.resolve_requests, f.checks, f.resolve);
  std::printf("  %-44s %.3f s: ratio %.2fx\n", "  the same requests in sequence", f.resolve_seq,
              f.ResolveRatio());
  std::printf("  %-44s %s\n", "  connections", Shown(f.resolve_conns).c_str());
  std::printf("  %-44s %zu requests and downloads, %.3f s\n", "whole install (-y)",
              f.install_requests, f.install);
  std::printf("  %-44s %.3f s: ratio %.2fx\n", "  the same requests in sequence", f.install_seq,
              f.InstallRatio());
  std::printf("  %-44s %s\n", "  connections", Shown(f.install_conns).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int large_mib = EnvInt("LARGE_MIB", 200);
  const int small_mib = EnvInt("SMALL_MIB", 50);
  const char* scratch_env = std::getenv("BENCH_TMPDIR");
  Bench bench;
  fs::path scratch = scratch_env && *scratch_env ? fs::path(scratch_env) / "orvo-bench-install"
                                                 : bench.Home() / "scratch";
  fs::create_directories(scratch);
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{scratch};

  // ---- 1. one large package ----
  std::printf("building %d MiB and %d MiB .tar.gz packages ...\n", small_mib, large_mib);
  std::fflush(stdout);
  fs::path large = scratch / "big-large.tar.gz";
  fs::path small = scratch / "big-small.tar.gz";
  MakePackage(large, large_mib, scratch);
  MakePackage(small, small_mib, scratch);
  auto& server = bench.Server();
  // The digests are given, so the server does not hash 200 MiB per request.
  server.AddRelease("big", "main", "1.0.0",
                    {.file_path = large.string(), .sha256 = Sha256Of(large, scratch)});
  server.AddRelease("small", "main", "1.0.0",
                    {.file_path = small.string(), .sha256 = Sha256Of(small, scratch)});
  server.AddCatalogComponent({.package = "big"});
  server.AddCatalogComponent({.package = "small"});

  const std::vector<std::string> install_big = {"component", "install", "big", "1.0.0"};
  bench.ResetState();
  bench.TimedOrvo(install_big);  // warm-up, and the road works
  if (!fs::exists(bench.Sdk() / "big/main/1.0.0/bin/big")) Die("the package was not installed");
  const std::string url = server.Origin() + "/dl/" + server.RepoOf("main") + "/big/1.0.0";
  const fs::path dl = scratch / "dl";
  const std::string baseline_script = "rm -rf '" + dl.string() + "' && mkdir -p '" + dl.string() +
                                      "/x' && curl -sSf -o '" + dl.string() + "/p.tar.gz' '" + url +
                                      "' && sha256sum '" + dl.string() +
                                      "/p.tar.gz' > /dev/null && tar -xzf '" + dl.string() +
                                      "/p.tar.gz' -C '" + dl.string() + "/x'";
  double t_tool = 0, t_base = 0;
  for (int i = 0; i < runs; ++i) {
    bench.ResetState();
    t_tool += bench.TimedOrvo(install_big);
    auto start = Clock::now();
    if (Sh(baseline_script) != 0) Die("curl + sha256sum + tar failed");
    t_base += Seconds(Clock::now() - start);
  }
  fs::remove_all(dl);
  t_tool /= runs;
  t_base /= runs;
  const long rss_small = bench.PeakRssKib({"component", "install", "small", "1.0.0"});
  const long rss_large = bench.PeakRssKib(install_big);
  const double ratio = t_tool / t_base;
  const double growth = static_cast<double>(rss_large) / static_cast<double>(rss_small);

  std::printf("\ncomponent install of one %d MiB .tar.gz, %d runs each (interleaved)\n", large_mib,
              runs);
  std::printf("  %-44s %.3f s\n", "orvo component install big 1.0.0", t_tool);
  std::printf("  %-44s %.3f s\n", "curl -o + sha256sum + tar -xzf", t_base);
  std::printf("  %-44s %.2fx\n", "ratio", ratio);
  std::printf("  %-44s %ld KiB (%d MiB), %ld KiB (%d MiB): %.2fx\n", "peak RSS of orvo", rss_small,
              small_mib, rss_large, large_mib, growth);

  // ---- 2. a plan of 30 components, on loopback and over TLS ----
  orvo::fixtures::TestCA ca;
  if (!orvo::fixtures::WriteTestCA((scratch / "ca").string(), "Orvo Bench CA", &ca))
    Die("cannot make the certificate authority");
  Bench tls_bench(&ca);
  const std::string tiny = TinyPackage(scratch);
  const PlanFigures plain = RunPlan(bench, tiny, runs);
  const PlanFigures tls = RunPlan(tls_bench, tiny, runs);
  Report("loopback", plain);
  Report("TLS", tls);
  const bool conns_ok =
      AtMostOnePerListener(plain.resolve_conns) && AtMostOnePerListener(plain.install_conns) &&
      AtMostOnePerListener(tls.resolve_conns) && AtMostOnePerListener(tls.install_conns);
  const double tls_resolve = tls.ResolveRatio(), tls_install = tls.InstallRatio();

  const bool ok =
      ratio < 1.3 && growth < 1.10 && conns_ok && tls_install < 1.5 && tls_resolve < 1.3;
  std::printf("\n%s: orvo within 1.3x of curl + sha256sum + tar (%.2fx)\n",
              ratio < 1.3 ? "ok" : "MISSED", ratio);
  std::printf("%s: peak RSS independent of the package size (%.2fx for %.1fx the size)\n",
              growth < 1.10 ? "ok" : "MISSED", growth, static_cast<double>(large_mib) / small_mib);
  std::printf("%s: at most one connection per listener for each plan run\n",
              conns_ok ? "ok" : "MISSED");
  std::printf("%s: over TLS the install within 1.5x of the kept-alive sequence (%.2fx)\n",
              tls_install < 1.5 ? "ok" : "MISSED", tls_install);
  std::printf("%s: over TLS the resolution within 1.3x of the kept-alive sequence (%.2fx)\n",
              tls_resolve < 1.3 ? "ok" : "MISSED", tls_resolve);
  return ok ? 0 : 1;
}
