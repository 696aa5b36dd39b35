// Micro-benchmark: reading a registry of 1,000 installed versions of the SDK
// with a fresh manager, as every command that resolves the SDK does: the
// active version, whether it is installed, and the list of installed
// versions (what list-installed prints). The state files live in a
// temporary home. Prints the median of 21 runs; the reads may take at most
// 2 ms (about a quarter of a millisecond here).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace config = orvo::config;

int Fail(const char* what) {
  std::fprintf(stderr, "registry bench: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  char home[] = "/tmp/orvo-bench-registry.XXXXXX";
  if (::mkdtemp(home) == nullptr) return Fail("no temporary home");
  ::setenv("HOME", home, 1);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{home};

  config::ConfigManager m;
  config::ComponentsConfig cc;
  config::InstalledComponent comp;
  comp.channels["main"] = config::Channel{};
  for (int i = 0; i < 1000; ++i) {
    config::InstalledVersion v;
    v.version = "1.0." + std::to_string(i);
    v.path = "/sdk/orvo-sdk/main/" + v.version;
    v.install_time = orvo::base::Time::FromUnix(1700000000 + i);
    comp.channels["main"]->versions[v.version] = v;
  }
  cc.installed_components["orvo-sdk"] = comp;
  if (m.SaveComponentsConfig(cc)) return Fail("could not write components.json");
  if (m.SetComponentVersion("orvo-sdk", "main", "1.0.999"))
    return Fail("could not write config.json");
  orvo::models::Component sdk;
  sdk.name = "orvo-sdk";

  std::vector<double> ms;
  for (int run = 0; run < 21; ++run) {
    config::ConfigManager fresh;
    auto start = Clock::now();
    auto active = fresh.GetActiveComponentVersion("orvo-sdk");
    bool installed = active && fresh.IsComponentVersionInstalled(sdk, *active);
    auto versions = fresh.GetInstalledComponentVersions(sdk);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!installed || !versions || versions->size() != 1000) return Fail("wrong registry read");
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const bool ok = median <= 2.0;
  std::printf(
      "%s 1,000 versions: active version, installed check and list in %.2f ms"
      " (median of %zu, at most 2 ms)\n",
      ok ? "ok:    " : "MISSED:", median, ms.size());
  return ok ? 0 : 1;
}
