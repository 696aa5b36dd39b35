// Benchmark: `orvo component list-remote --json` over a catalog of 50
// components against the fake repository server answering every version-2
// request after 50 ms, against the same requests sent one after another
// (the catalog, then each version list, exactly as the tool sent them) in
// the same run. Also reports the most requests the server saw at once:
// the tool keeps at most 8 version queries in flight.
//
//   build/bench/orvo_bench_list_remote [runs]     (default 5 runs each)
//
// Each figure is the mean over the runs; the ratio is against the
// sequential baseline of the same run. The floor is what 8 queries at a
// time can reach: the catalog, then ceil(50 / 8) rounds of 50 ms.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_repo_server.h"

namespace orvo::testing {
const char* OrvoBinaryPath() { return ORVO_BINARY; }
}  // namespace orvo::testing

namespace {

using Clock = std::chrono::steady_clock;
using orvo::fixtures::FakeRepoServer;
using orvo::fixtures::Fault;

constexpr int kComponents = 50;
constexpr int kDelayMs = 50;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // More listener threads than the tool could ever use, so only the tool
  // limits how many requests run at once.
  FakeRepoServer server(FakeRepoServer::Options{.threads = 64});
  for (int i = 0; i < kComponents; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "comp-%02d", i);
    for (const char* v : {"1.0.0", "1.1.0", "2.0.0"}) {
      server.AddRelease(name, "main", v, {.bytes = "x"});
    }
    server.AddCatalogComponent({.package = name});
  }
  server.AddFault(Fault::Slow("/api/v2/", kDelayMs));

  orvo::testing::TempHome home;
  orvo::testing::WriteRecentMetadata(home);
  const std::string backend = home.At("backend.json").string();
  if (!server.WriteBackendOverride(backend)) {
    std::fprintf(stderr, "cannot write the backend settings\n");
    return 1;
  }
  orvo::testing::RunOptions options;
  options.args = {"component", "list-remote", "--json"};
  options.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = backend;
  options.env["ORVO_API_URL"] = server.BaseURL();
  const auto env = orvo::testing::BaseEnvironment(home);

  auto run_tool = [&]() -> double {
    server.ClearRequests();
    auto start = Clock::now();
    auto r = orvo::testing::RunProgram(ORVO_BINARY, options, env);
    double took = Seconds(Clock::now() - start);
    size_t listed = 0;
    try {
      listed = nlohmann::json::parse(r.out)["components"].size();
    } catch (const std::exception&) {
    }
    if (r.exit_code != 0 || listed != kComponents) {
      std::fprintf(stderr, "list-remote failed (exit %d, %zu components): %s\n", r.exit_code,
                   listed, r.err.c_str());
      std::exit(1);
    }
    return took;
  };

  run_tool();  // warm-up; its requests are the baseline's
  std::vector<std::string> targets;
  for (const auto& r : server.RequestsMatching("/api/v2/")) {
    targets.push_back(r.raw_query.empty() ? r.path : r.path + "?" + r.raw_query);
  }

  double tool = 0, sequential = 0;
  int max_in_flight = 0;
  for (int i = 0; i < runs; ++i) {
    tool += run_tool();
    max_in_flight = std::max(max_in_flight, server.MaxInFlight());

    httplib::Client client(server.Origin());
    auto start = Clock::now();
    for (const auto& t : targets) {
      auto res = client.Get(t);
      if (!res || res->status != 200) {
        std::fprintf(stderr, "baseline request %s failed\n", t.c_str());
        return 1;
      }
    }
    sequential += Seconds(Clock::now() - start);
  }
  tool /= runs;
  sequential /= runs;
  const double floor_s = (1 + (kComponents + 7) / 8) * kDelayMs / 1000.0;
  const double ratio = tool / sequential;

  std::printf("list-remote, %d components, %d ms per reply, %d runs each\n", kComponents, kDelayMs,
              runs);
  const std::string baseline =
      "the same " + std::to_string(targets.size()) + " requests in sequence";
  std::printf("  %-36s %.3f s\n", "orvo component list-remote --json", tool);
  std::printf("  %-36s %.3f s\n", baseline.c_str(), sequential);
  std::printf("  %-36s %.2f\n", "ratio", ratio);
  std::printf("  %-36s %.3f s\n", "floor with 8 in flight", floor_s);
  std::printf("  %-36s %d\n", "most requests in flight at once", max_in_flight);
  const bool ok = max_in_flight <= 8 && ratio < 0.3;
  std::printf("%s\n", ok ? "ok:     at most 8 in flight, well under the sequential time"
                         : "MISSED: more than 8 in flight, or not well under the sequential time");
  return ok ? 0 : 1;
}
