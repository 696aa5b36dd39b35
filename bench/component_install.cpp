// Benchmark of `orvo component install` against the fake repository server.
//
// 1. One 200 MiB .tar.gz component (random, so incompressible, contents):
//    `orvo component install big 1.0.0` against `curl -o` + `sha256sum` +
//    `tar -xzf` of the same file from the same server, runs interleaved in
//    one process. Target: within 1.3x. Then the tool's peak memory (max RSS)
//    for a 50 MiB and the 200 MiB package: it must not grow with the size.
// 2. A plan of 30 components in a dependency graph 10 levels deep, with
//    shared dependencies: the resolution alone (`-d --json`) and the whole
//    install (`-y`), each with the version-2 requests it sent, against the
//    same requests sent one after another by a plain client.
//
//   build/bench/orvo_bench_component_install [runs]    (default 3 runs each)
//   LARGE_MIB / SMALL_MIB change the package sizes; BENCH_TMPDIR the scratch place.
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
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
  Bench() : server_(FakeRepoServer::Options{.threads = 8}) {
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

 private:
  FakeRepoServer server_;
  orvo::testing::TempHome home_;
  std::string backend_;
  fs::path sdk_;
  fs::path tmp_;
};

std::vector<std::string> V2Targets(FakeRepoServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    if (r.path.find("/api/v2/") == std::string::npos && r.path.rfind("/dl/", 0) != 0) continue;
    out.push_back(r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query);
  }
  return out;
}

double Sequential(FakeRepoServer& server, const std::vector<std::string>& targets) {
  httplib::Client client(server.Origin());
  auto start = Clock::now();
  for (const auto& t : targets) {
    auto res = client.Get(t);
    if (!res || res->status != 200) Die("baseline request " + t + " failed");
  }
  return Seconds(Clock::now() - start);
}

std::string Name(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "c%02d", i);
  return buf;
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

  // ---- 2. a plan of 30 components ----
  // c00 -> c01 -> ... -> c09; c10..c29 are leaves below c((j-10) % 10); c00
  // also declares c11..c14, which the chain reaches first (shared: one
  // compatibility check each).
  const std::string tiny = [&] {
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
  }();
  for (int i = 0; i < kPlanComponents; ++i) {
    std::vector<std::pair<std::string, std::string>> deps;
    if (i + 1 < kChain) deps.push_back({Name(i + 1), "^1.0.0"});
    if (i < kChain) {
      for (int j = kChain; j < kPlanComponents; ++j)
        if ((j - kChain) % kChain == i) deps.push_back({Name(j), "^1.0.0"});
    }
    if (i == 0)
      for (int j = 11; j <= 14; ++j) deps.push_back({Name(j), "^1.0.0"});
    server.AddRelease(Name(i), "main", "1.0.0", {.bytes = tiny, .dependencies = deps});
    server.AddCatalogComponent({.package = Name(i)});
  }
  const std::vector<std::string> resolve = {"component", "install", "c00", "1.0.0", "-d", "--json"};
  const std::vector<std::string> install_all = {"component", "install", "c00", "1.0.0", "-y"};

  bench.ResetState();
  server.ClearRequests();
  {
    RunResult r = bench.Orvo(resolve);
    if (r.exit_code != 0) Die("dry run failed: " + r.out + r.err);
    size_t steps = nlohmann::json::parse(r.out)["installed"].size();
    if (steps != kPlanComponents) Die("the plan has " + std::to_string(steps) + " steps");
  }
  const auto resolve_targets = V2Targets(server);
  server.ClearRequests();
  bench.TimedOrvo(install_all);
  const auto install_targets = V2Targets(server);

  double t_resolve = 0, t_resolve_seq = 0, t_install = 0, t_install_seq = 0;
  for (int i = 0; i < runs; ++i) {
    bench.ResetState();
    t_resolve += bench.TimedOrvo(resolve);
    t_resolve_seq += Sequential(server, resolve_targets);
    bench.ResetState();
    t_install += bench.TimedOrvo(install_all);
    t_install_seq += Sequential(server, install_targets);
  }
  t_resolve /= runs;
  t_resolve_seq /= runs;
  t_install /= runs;
  t_install_seq /= runs;
  int checks = 0;
  for (const auto& t : resolve_targets)
    checks += t.find("/compatibility/check") != std::string::npos;

  std::printf("\nplan of %d components, %d levels deep, %d runs each\n", kPlanComponents,
              kChain + 1, runs);
  std::printf("  %-44s %zu requests (%d compatibility checks), %.3f s\n", "resolution (-d --json)",
              resolve_targets.size(), checks, t_resolve);
  std::printf("  %-44s %.3f s: ratio %.2fx\n", "  the same requests in sequence", t_resolve_seq,
              t_resolve / t_resolve_seq);
  std::printf("  %-44s %zu requests and downloads, %.3f s\n", "whole install (-y)",
              install_targets.size(), t_install);
  std::printf("  %-44s %.3f s: ratio %.2fx\n", "  the same requests in sequence", t_install_seq,
              t_install / t_install_seq);

  const bool ok = ratio < 1.3 && growth < 1.10;
  std::printf("\n%s: orvo within 1.3x of curl + sha256sum + tar (%.2fx)\n",
              ratio < 1.3 ? "ok" : "MISSED", ratio);
  std::printf("%s: peak RSS independent of the package size (%.2fx for %.1fx the size)\n",
              growth < 1.10 ? "ok" : "MISSED", growth, static_cast<double>(large_mib) / small_mib);
  return ok ? 0 : 1;
}
