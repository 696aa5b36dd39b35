// Several writer processes on one state file, and a lock file held by
// another process.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "config/config_manager.h"
#include "config/state_files.h"
#include "errors/errors.h"
#include "fileops/lock_file.h"
#include "tests/support/temp_home.h"

namespace orvo::config {
namespace {

using test_support::ReadText;

class ConcurrencyTest : public test_support::TempHomeTest {};

models::Component Numbered(int p) {
  models::Component c;
  c.name = "comp" + std::to_string(p);
  return c;
}

// Runs `body` in a child process; the child's exit status is 0 when it
// returned true.
pid_t Spawn(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

TEST_F(ConcurrencyTest, ManyWriterProcessesLoseNoUpdate) {
  constexpr int kProcs = 8;
  constexpr int kUpdates = 50;
  // What is tested is that no update is lost, not how long a writer waits
  // its turn: on a loaded machine (a sanitizer build, other suites beside)
  // one of eight writers can wait past the tool's own bound.
  ScopedLockTimeoutForTesting patient(std::chrono::minutes(2));
  ASSERT_TRUE(ConfigManager().GetConfig().has_value());
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    children.push_back(Spawn([p] {
      // Each process has its own manager, loaded once before the others
      // write: its cached copy must never overwrite their updates.
      ConfigManager m;
      if (!m.GetConfig()) return false;
      // Half of the updates go to each state file.
      for (int i = 0; i < kUpdates; ++i) {
        std::string v = "1.0." + std::to_string(i);
        Err e = i % 2 == 0 ? m.SetComponentVersion(fmt::format("c{}-{}", p, i), "main", v)
                           : m.MarkComponentVersionInstalled(Numbered(p), "main@" + v, "/x/" + v);
        if (e) {
          // The parent sees only the exit status: say why here.
          const std::string why = fmt::format("process {} update {}: {}\n", p, i, errors::Text(e));
          (void)!::write(STDERR_FILENO, why.data(), why.size());
          return false;
        }
      }
      return true;
    }));
  }
  // Meanwhile the files always parse (checked a bounded number of times, so
  // the reader does not starve the writers on a small machine).
  int running = kProcs;
  int reads = 0;
  std::vector<int> status(kProcs, -1);
  while (running > 0) {
    for (const std::string& path : {ConfigPath(), ComponentsPath()}) {
      if (reads >= 200) break;
      ++reads;
      if (!test_support::Exists(path)) continue;
      std::string text = ReadText(path);
      EXPECT_TRUE(base::ParseJson(text).has_value()) << path << ": " << text;
    }
    for (int p = 0; p < kProcs; ++p) {
      if (status[p] != -1) continue;
      int st = 0;
      if (::waitpid(children[p], &st, reads >= 200 ? 0 : WNOHANG) == children[p]) {
        status[p] = st;
        --running;
      }
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    EXPECT_TRUE(WIFEXITED(status[p]) && WEXITSTATUS(status[p]) == 0) << "process " << p;
  }
  ConfigManager check;
  auto cfg = check.GetConfig();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->channels.at("main").components.size(), size_t{kProcs * kUpdates / 2});
  auto cc = check.LoadComponentsConfig();
  ASSERT_TRUE(cc.has_value());
  for (int p = 0; p < kProcs; ++p) {
    auto versions = check.GetInstalledComponentVersions(Numbered(p));
    ASSERT_TRUE(versions.has_value());
    EXPECT_EQ(versions->size(), size_t{kUpdates / 2}) << "process " << p;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(OvmDir())) {
    std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".lock") || name.starts_with(".tmp-")) << e.path();
  }
}

TEST_F(ConcurrencyTest, LockHeldByAnotherProcessTimesOutAndLeavesTheFile) {
  ConfigManager m;
  ASSERT_TRUE(m.GetConfig().has_value());
  std::string before = ReadText(ConfigPath());
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::string lock_path = ConfigPath() + ".lock";
  pid_t child = Spawn([&] {
    fileops::FileLock lock(lock_path);
    if (lock.Lock(fileops::Context::Background())) return false;
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) return false;
    if (::read(release[0], &c, 1) != 1) return false;  // hold until told
    return lock.Unlock() == nullptr;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  {
    // The writer gives up after the wait limit, here a short one.
    ScopedLockTimeoutForTesting short_wait(std::chrono::milliseconds(200));
    Err e = m.SetDefaultChannel("beta");
    auto* ce = errors::As<errors::ConfigurationError>(e);
    ASSERT_NE(ce, nullptr) << errors::Text(e);
    EXPECT_EQ(ce->component, "config file");
    EXPECT_EQ(ce->issue, "failed to write config file");
    EXPECT_NE(errors::As<errors::TimeoutError>(e), nullptr);
    EXPECT_EQ(ReadText(ConfigPath()), before);
    EXPECT_EQ(m.GetConfig()->default_channel, "main");  // cache unchanged
  }

  // Once the other process lets go, a writer waiting with the real limit
  // gets through.
  Err waited;
  std::thread writer([&] { waited = m.SetDefaultChannel("beta"); });
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  writer.join();
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(waited, nullptr) << errors::Text(waited);
  EXPECT_EQ(ConfigManager().GetConfig()->default_channel, "beta");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// How long these reads take is measured by bench/registry.sh.
TEST_F(ConcurrencyTest, ReadingAThousandVersionsAndTheActiveOne) {
  // 1,000 installed versions of one component and its active version.
  ConfigManager m;
  ComponentsConfig cc;
  InstalledComponent comp;
  comp.channels["main"] = Channel{};
  for (int i = 0; i < 1000; ++i) {
    InstalledVersion v;
    v.version = "1.0." + std::to_string(i);
    v.path = "/sdk/orvo-sdk/main/" + v.version;
    v.install_time = base::Time::FromUnix(1700000000 + i);
    comp.channels["main"]->versions[v.version] = v;
  }
  cc.installed_components["orvo-sdk"] = comp;
  ASSERT_EQ(m.SaveComponentsConfig(cc), nullptr);
  ASSERT_EQ(m.SetComponentVersion("orvo-sdk", "main", "1.0.999"), nullptr);
  models::Component sdk;
  sdk.name = "orvo-sdk";

  ConfigManager fresh;
  auto active = fresh.GetActiveComponentVersion("orvo-sdk");
  ASSERT_TRUE(active.has_value());
  EXPECT_TRUE(fresh.IsComponentVersionInstalled(sdk, *active));
  auto versions = fresh.GetInstalledComponentVersions(sdk);
  ASSERT_EQ(versions->size(), 1000u);
  EXPECT_EQ(versions->front(), "main@1.0.999");
}

}  // namespace
}  // namespace orvo::config
