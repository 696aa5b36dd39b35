// `sdk config setup` moving the installation directory while it is killed,
// while other runs install into it, with names the state files cannot
// record, and with sparse files across file systems; through the built
// binary, real processes and SIGKILL.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "component_e2e.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

using watch::WaitInDir;

// A GET of `path` on 127.0.0.1:`port`, answer ignored.
void Get(int port, const std::string& path) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(s, req.data(), req.size());
    char buf[4096];
    while (::read(s, buf, sizeof buf) > 0) {
    }
  }
  ::close(s);
}

class InstallDirMoveTest : public ComponentE2ETest {
 protected:
  void SetUp() override {
    ComponentE2ETest::SetUp();
    orvo::testing::WriteConfig(home_, "main@1.0.0");
  }
  void TearDown() override {
    for (const auto& dir : cleanup_) fs::remove_all(dir);
    ComponentE2ETest::TearDown();
  }
  // The old directory holds SDKs 1.0.0 and 1.1.0 and is configured.
  void TwoSdks() {
    fs::remove_all(Old());
    orvo::testing::WriteConfig(home_, "main@1.0.0");
    InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    InstallFakeSdk(home_, "1.1.0", "exit 0\n");
  }
  // A second file system (/dev/shm), or empty.
  fs::path OtherFs() {
    struct stat a {};
    struct stat b {};
    if (::stat(home_.Path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 ||
        a.st_dev == b.st_dev) {
      return {};
    }
    fs::path dir = fs::path("/dev/shm") / ("orvo-move-" + home_.Path().filename().string());
    fs::remove_all(dir);
    cleanup_.push_back(dir);
    return dir;
  }
  RunResult Setup(const fs::path& dir, std::function<void(pid_t)> on_started = nullptr) {
    RunOptions o;
    o.args = {"sdk", "config", "setup", "--component-path", dir.string(), "--json"};
    o.on_started = std::move(on_started);
    return Orvo(std::move(o));
  }
  // Runs the setup to `dir` and kills it once `ready()` holds, looking
  // whenever an entry of `watch` changes; true when the kill ended it.
  bool KillSetupWhen(const fs::path& dir, const fs::path& watch, const std::function<bool()>& ready,
                     int sig = SIGKILL, RunResult* result = nullptr) {
    std::promise<pid_t> started;
    std::atomic<bool> ended{false};
    std::thread killer([&, pid = started.get_future()]() mutable {
      const pid_t tool = pid.get();
      if (tool > 0 && WaitInDir(watch, [&] { return ended || ready(); }) && !ended) {
        ::kill(tool, sig);
      }
    });
    bool ran = false;
    RunResult r = Setup(dir, [&](pid_t pid) {
      ran = true;
      started.set_value(pid);
    });
    ended = true;
    if (!ran) started.set_value(-1);
    killer.join();
    if (result) *result = r;
    return sig == SIGKILL ? r.term_signal == SIGKILL : r.exit_code == 128 + sig;
  }
  // Runs the tool with `args` under strace, which stops it just after the
  // system call that gives the lock file `lock` its name (a traced delay),
  // and kills it there while it holds that lock. Whether it ended so; false
  // too when system calls cannot be traced here.
  bool KillHoldingLock(const fs::path& lock, const std::vector<std::string>& args) {
    RunOptions o;
    // A call through the held folder names the lock by its name alone.
    o.args = {"-f",   "-qq",
              "-o",   "/dev/null",
              "-P",   lock.string(),
              "-P",   lock.filename().string(),
              "-e",   "trace=openat,linkat",
              "-e",   "inject=openat,linkat:delay_exit=60000000",
              binary_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.cwd = home_.Path().string();
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["ORVO_API_URL"] = server_.BaseURL();
    std::atomic<bool> ended{false};
    std::atomic<bool> killed{false};
    std::thread killer;
    o.on_started = [&](pid_t pid) {
      killer = std::thread([&, pid] {
        if (WaitInDir(lock.parent_path(), [&] { return ended || fs::exists(lock); }) && !ended) {
          // The whole group: strace and the tool it holds.
          killed = ::kill(-pid, SIGKILL) == 0;
        }
      });
    };
    pid_t group = 0;
    o.on_started = [&, start = o.on_started](pid_t pid) {
      group = pid;
      start(pid);
    };
    RunResult r = RunProgram("/usr/bin/strace", o, env);
    ended = true;
    if (killer.joinable()) killer.join();
    // strace is reaped first; the tool it held may still be dying, holding
    // its locks for a moment, and the next run must not meet them.
    for (int i = 0; killed && group > 0 && i < 10000 && !watch::GroupGone(group); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return killed && r.term_signal == SIGKILL;
  }
  json Json(const fs::path& p) const {
    std::ifstream in(p);
    return json::parse(in);
  }
  // Every SDK version is listed, healthy, at its place under `dir`, and
  // config.json names `dir`.
  void ExpectSdksAt(const fs::path& dir, const std::vector<std::string>& versions) {
    EXPECT_EQ(Json(home_.At("orvo/config.json"))["sdkPath"], dir.string());
    RunResult ls = Orvo({"sdk", "list-installed", "--json"});
    ASSERT_EQ(ls.exit_code, 0) << ls.out << ls.err;
    json doc = json::parse(ls.out);
    ASSERT_EQ(doc["versions"].size(), versions.size()) << ls.out;
    for (size_t i = 0; i < versions.size(); ++i) {
      const json& v = doc["versions"][i];
      EXPECT_EQ(v["version"], "main@" + versions[i]);
      EXPECT_EQ(v["isCorrupted"], false) << ls.out;
      EXPECT_EQ(v["sdkPath"], (dir / "orvo-sdk/main" / versions[i]).string());
    }
  }
  // Nothing but empty directories below `dir`.
  static void ExpectNothingLeftIn(const fs::path& dir) {
    if (!fs::exists(dir)) return;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_TRUE(e.is_directory() && !e.is_symlink()) << e.path();
    }
  }
  void ReleaseTools() {
    ASSERT_TRUE(fixtures::MakeTarGz(home_.At("tools.tar.gz").string(),
                                    {{"tools-1.0.0/bin/tools", "#!/bin/sh\necho tools\n"}}));
    server_.AddRelease("tools", "main", "1.0.0", {.bytes = home_.ReadFile("tools.tar.gz")});
    server_.AddCatalogComponent({.package = "tools", .description = "the tools"});
  }
  fs::path Old() const { return home_.At("orvo/sdk"); }
  fs::path Journal() const { return home_.At("orvo/config.json.move-journal"); }

  // config.json names `dir`.
  void ConfigureDir(const fs::path& dir) {
    json config = Json(home_.At("orvo/config.json"));
    config["sdkPath"] = dir.string();
    home_.WriteFile("orvo/config.json", config.dump(2), 0600);
  }
  // The registry in `dir` records SDK `version` of channel main at `path`
  // ("" for a record without one).
  void Record(const fs::path& dir, const std::string& version, const fs::path& path,
              const std::string& channel = "main") {
    const fs::path file = dir / "components.json";
    json reg = fs::exists(file) ? Json(file) : json::object();
    reg["installedComponents"]["orvo-sdk"]["channels"][channel]["versions"][version] = {
        {"version", version},
        {"path", path.string()},
        {"installTime", "2024-01-01T00:00:00Z"},
        {"lastUsed", "0001-01-01T00:00:00Z"}};
    fs::create_directories(dir);
    std::ofstream(file) << reg.dump(2);
    fs::permissions(file, fs::perms(0600));
  }
  // A journal as an earlier run would leave it, without recorded copies.
  void WriteJournal(const fs::path& old_dir, const fs::path& new_dir,
                    const std::vector<std::pair<fs::path, fs::path>>& moves) {
    json list = json::array();
    for (const auto& [from, to] : moves) list.push_back({{"from", from}, {"to", to}});
    const json j = {{"pid", 999999999},
                    {"oldDir", old_dir.string()},
                    {"newDir", new_dir.string()},
                    {"moves", list}};
    std::ofstream(Journal()) << j.dump();
    fs::permissions(Journal(), fs::perms(0600));
  }
  // Every entry below `dir`: modes, bytes and link targets.
  static std::map<std::string, std::string> Snapshot(const fs::path& dir) {
    return test_support::TreeSnapshot(dir.string());
  }
  // A directory outside the installation with a few files, and its
  // snapshot.
  std::map<std::string, std::string> Plant(const std::string& rel) {
    home_.WriteFile(rel + "/notes.txt", "keep me\n");
    home_.WriteFile(rel + "/sub/data.bin", std::string("\0\x01\xff bytes", 10));
    return Snapshot(home_.At(rel));
  }

  std::vector<fs::path> cleanup_;
};

// Killed after the new components.json is written, before config.json names
// the new directory (its lock file holds the setup there): until a setup
// runs again other writers refuse; the same setup again finishes the move,
// a setup back to the old directory takes it back.
TEST_F(InstallDirMoveTest, KilledBeforeTheConfigurationNamesTheNewDirectory) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "run again" : "back to the old directory");
    TwoSdks();
    const fs::path dest = home_.At(finish ? "new-a" : "new-b");
    fs::create_directories(dest);
    home_.WriteFile("orvo/config.json.lock", "1");
    // Written, and its lock file released.
    ASSERT_TRUE(KillSetupWhen(dest, dest, [&] {
      return fs::exists(dest / "components.json") && !fs::exists(dest / "components.json.lock");
    }));
    fs::remove(home_.At("orvo/config.json.lock"));

    RunResult refused = Orvo({"sdk", "uninstall", "1.1.0", "--json"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(json::parse(refused.out)["errorMessage"].get<std::string>(),
                HasSubstr("a move of the component installation directory from " + Old().string() +
                          " to " + dest.string() + " is not finished"));
    // A write of the new registry that a kill cut short leaves these.
    home_.WriteFile(dest.filename().string() + "/components.json.lock", "1", 0600);
    home_.WriteFile(dest.filename().string() + "/.tmp-components.json-123456", "{", 0600);

    RunResult again = Setup(finish ? dest : Old());
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    ExpectSdksAt(finish ? dest : Old(), {"1.0.0", "1.1.0"});
    ExpectNothingLeftIn(finish ? Old() : dest);
    EXPECT_FALSE(fs::exists(Journal()));
    if (finish) {
      // No empty component or channel directory stays behind.
      EXPECT_FALSE(fs::exists(Old() / "orvo-sdk"));
    } else {
      EXPECT_TRUE(fs::is_empty(dest)) << dest;
    }
  }
}

// Killed while it holds the lock of a state file it writes, a run leaves
// that lock file; the next run writes the file at once instead of waiting
// for the lock and failing. A setup killed so, during the new
// components.json write or the commit to config.json, is finished by the
// same setup again, also when an earlier build's run left the new
// registry's lock file and its process id now belongs to a running process.
TEST_F(InstallDirMoveTest, AKillUnderAStateFilesLockBlocksNoLaterWrite) {
  if (fixtures::RunProgram({"strace", "-o", "/dev/null", "true"}) != 0) {
    GTEST_SKIP() << "cannot trace system calls here";
  }
  struct Case {
    const char* what;
    std::string dest;  // the setup's target, or "" for a plain writer
    std::string lock;  // below the home
    bool earlier_build = false;
  } cases[] = {
      {"set-channel, config.json", "", "orvo/config.json.lock"},
      {"setup, the new components.json", "new-a", "new-a/components.json.lock"},
      {"setup, the commit to config.json", "new-b", "orvo/config.json.lock"},
      {"setup, an earlier build's new components.json", "new-c", "new-c/components.json.lock",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoSdks();
    const fs::path lock = home_.At(c.lock);
    const fs::path dest = c.dest.empty() ? fs::path() : home_.At(c.dest);
    std::vector<std::string> args = {"sdk", "set-channel", "beta", "--json"};
    if (!c.dest.empty()) {
      fs::create_directories(dest);
      args = {"sdk", "config", "setup", "--component-path", dest.string(), "--json"};
    }
    ASSERT_TRUE(KillHoldingLock(lock, args));
    ASSERT_TRUE(fs::exists(lock));
    if (c.earlier_build) {
      // Its process id alone, and one that runs now (pid 1 always does).
      fs::remove(lock);
      home_.WriteFile(c.lock, "1", 0600);
    }

    // Well inside the 10 s a writer waits for a held lock.
    const auto start = std::chrono::steady_clock::now();
    RunResult again = c.dest.empty() ? Orvo(args) : Setup(dest);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    if (again.exit_code != 0) {
      fs::remove(lock);  // not to be met by the next case
      continue;
    }
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_FALSE(fs::exists(lock));
    if (c.dest.empty()) {
      EXPECT_EQ(Json(home_.At("orvo/config.json"))["defaultChannel"], "beta");
    } else {
      ExpectSdksAt(dest, {"1.0.0", "1.1.0"});
      ExpectNothingLeftIn(Old());
      EXPECT_FALSE(fs::exists(Journal()));
    }
  }
}

// Killed while the second version is copied to another file system: the
// staging copy of the dead run goes, and either way every version is
// reachable again.
TEST_F(InstallDirMoveTest, KilledDuringACopyAcrossFileSystems) {
  const fs::path other = OtherFs();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "run again" : "back to the old directory");
    const fs::path dest = other / (finish ? "a" : "b");
    const fs::path channel = dest / "orvo-sdk/main";
    auto staging = [&] {
      for (const auto& e : fs::directory_iterator(channel)) {
        if (e.path().filename().string().starts_with(".1.1.0.migrating-")) return true;
      }
      return false;
    };
    // A kill that lands after the copy (a loaded machine) is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      fs::remove_all(dest);
      fs::remove(Journal());
      fs::remove(home_.At("orvo/config.json.lock"));
      TwoSdks();
      for (int i = 0; i < 2000; ++i) {
        home_.WriteFile("orvo/sdk/orvo-sdk/main/1.1.0/share/f" + std::to_string(i), "data");
      }
      fs::create_directories(channel);
      if (KillSetupWhen(dest, channel, staging) && staging()) break;
    }
    ASSERT_TRUE(staging());

    RunResult again = Setup(finish ? dest : Old());
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    ExpectSdksAt(finish ? dest : Old(), {"1.0.0", "1.1.0"});
    ExpectNothingLeftIn(finish ? Old() : dest);
    for (const auto& e : fs::recursive_directory_iterator(finish ? dest : Old())) {
      EXPECT_EQ(e.path().filename().string().find(".migrating-"), std::string::npos) << e.path();
    }
    EXPECT_FALSE(fs::exists(Journal()));
  }
}

// SIGINT, SIGTERM or SIGHUP during a copy across file systems stops the
// move: it is taken back, nothing of it is left, and the exit status names
// the signal.
TEST_F(InstallDirMoveTest, AnInterruptDuringACopyTakesTheMoveBack) {
  const fs::path other = OtherFs();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path dest = other / "c";
    const fs::path channel = dest / "orvo-sdk/main";
    auto staging = [&] {
      for (const auto& e : fs::directory_iterator(channel)) {
        if (e.path().filename().string().starts_with(".1.1.0.migrating-")) return true;
      }
      return false;
    };
    RunResult r;
    bool interrupted = false;
    // A signal that lands after the last step (a loaded machine) finds the
    // move done: that run is tried again.
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      fs::remove_all(dest);
      fs::remove(Journal());
      TwoSdks();
      for (int i = 0; i < 2000; ++i) {
        home_.WriteFile("orvo/sdk/orvo-sdk/main/1.1.0/share/f" + std::to_string(i), "data");
      }
      fs::create_directories(channel);
      interrupted = KillSetupWhen(dest, channel, staging, sig, &r) &&
                    r.out.find("interrupted") != std::string::npos;
    }
    ASSERT_TRUE(interrupted) << r.out << r.err;
    ExpectSdksAt(Old(), {"1.0.0", "1.1.0"});
    ExpectNothingLeftIn(dest);
    EXPECT_FALSE(fs::exists(Journal()));
    fs::remove_all(dest);
  }
}

// An install that starts while a setup moves the directory waits for it and
// then installs into the new directory.
TEST_F(InstallDirMoveTest, AnInstallDuringAMoveWaitsAndLandsInTheNewDirectory) {
  ReleaseTools();
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const fs::path dest = home_.At("new");
  fs::create_directories(dest);
  // The setup holds the directory while config.json's lock file is taken.
  home_.WriteFile("orvo/config.json.lock", "1");
  RunResult setup, install;
  std::thread moving([&] { setup = Setup(dest); });
  ASSERT_TRUE(WaitInDir(dest, [&] { return fs::exists(dest / "components.json"); }));
  std::thread installing([&] { install = Orvo({"component", "install", "tools", "1.0.0", "-y"}); });
  const bool waited = watch::WaitUntilSomeoneWaitsFor(home_.At("orvo/install.lock"));
  fs::remove(home_.At("orvo/config.json.lock"));
  moving.join();
  installing.join();
  EXPECT_TRUE(waited);

  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_EQ(json::parse(setup.out)["migratedVersions"]["orvo-sdk"]["main"], json::array({"1.0.0"}));
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_THAT(install.out, HasSubstr("\u2713 tools 1.0.0 installed successfully\n"));
  EXPECT_THAT(install.err, HasSubstr("Waiting for another orvo run (pid "));
  ExpectSdksAt(dest, {"1.0.0"});
  json reg = Json(dest / "components.json");
  EXPECT_EQ(reg["installedComponents"]["tools"]["channels"]["main"]["versions"]["1.0.0"]["path"],
            (dest / "tools/main/1.0.0").string());
  EXPECT_TRUE(fs::exists(dest / "tools/main/1.0.0/bin/tools"));
  ExpectNothingLeftIn(Old());
}

// A setup while an install runs is refused and names the install; the
// install ends as it reported, and a later setup moves it too.
TEST_F(InstallDirMoveTest, ASetupDuringAnInstallIsRefusedNamingIt) {
  ReleaseTools();
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  // The download waits until a second request for it arrives.
  server_.AddFault({.kind = fixtures::FaultKind::kGather,
                    .path_contains = "/dl/",
                    .times = 2,
                    .delay_ms = 120000,
                    .count = 2});
  std::promise<pid_t> started;
  auto install_pid = started.get_future();
  RunResult install;
  std::thread installing([&] {
    RunOptions o;
    o.args = {"component", "install", "tools", "1.0.0", "-y"};
    o.on_started = [&](pid_t pid) { started.set_value(pid); };
    install = Orvo(std::move(o));
  });
  const pid_t pid = install_pid.get();
  ASSERT_TRUE(server_.WaitForRequest("/dl/", std::chrono::seconds(60)));

  const fs::path dest = home_.At("new");
  RunResult refused = Setup(dest);
  Get(server_.Port(), server_.RequestsMatching("/dl/").front().path);
  installing.join();

  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(json::parse(refused.out)["errorMessage"].get<std::string>(),
              HasSubstr("in use by another orvo run (pid " + std::to_string(pid) +
                        ": orvo component install tools 1.0.0 -y)"));
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ExpectSdksAt(Old(), {"1.0.0"});
  EXPECT_TRUE(fs::exists(Old() / "tools/main/1.0.0/bin/tools"));
  EXPECT_FALSE(fs::exists(dest / "components.json"));

  RunResult moved = Setup(dest);
  ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  EXPECT_EQ(json::parse(moved.out)["migratedVersions"]["tools"]["main"], json::array({"1.0.0"}));
  EXPECT_TRUE(fs::exists(dest / "tools/main/1.0.0/bin/tools"));
}

// The command line of the process that holds the lock is outside text: the
// refusal shows it escaped, and JSON carries it once.
TEST_F(InstallDirMoveTest, TheLockHolderIsNamedAsOutsideText) {
  const std::string flock = "/usr/bin/flock";
  if (!fs::exists(flock)) GTEST_SKIP() << "no " << flock;
  std::promise<pid_t> started;
  std::promise<void> locked;
  std::thread holding([&] {
    RunOptions o;
    o.args = {"-s", home_.At("orvo/install.lock").string(), "sh",
              "-c", "echo locked; exec tail -f /dev/null",  "x\x1b[2J"};
    o.on_started = [&](pid_t pid) { started.set_value(pid); };
    o.on_stdout = [&, said = false](std::string_view) mutable {
      if (!std::exchange(said, true)) locked.set_value();
    };
    RunProgram(flock, o, BaseEnvironment(home_));
  });
  const pid_t holder = started.get_future().get();
  locked.get_future().wait();

  RunOptions human;
  human.args = {"sdk", "config", "setup", "--component-path", home_.At("new").string()};
  RunResult shown = Orvo(std::move(human));
  RunResult carried = Setup(home_.At("new"));
  ::kill(-holder, SIGKILL);
  holding.join();

  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_THAT(shown.out, HasSubstr("(pid " + std::to_string(holder) + ": flock -s "));
  EXPECT_THAT(shown.out, HasSubstr(" x\\x1b[2J); run the setup again"));
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(carried.exit_code, 1);
  EXPECT_THAT(json::parse(carried.out)["errorMessage"].get<std::string>(),
              HasSubstr(" x\x1b[2J); run the setup again"));
  EXPECT_FALSE(fs::exists(home_.At("new/components.json")));
}

// The journal can be edited by hand: the names it holds are outside text,
// shown escaped by the refusal of a writer and by a setup that cannot take
// the move back, and carried once in JSON.
TEST_F(InstallDirMoveTest, TheJournalsNamesAreOutsideText) {
  const fs::path old_dir = home_.At("old\x1b[2J"), new_dir = home_.At("new\x1b[2J");
  ConfigureDir(old_dir);
  const fs::path from = old_dir / "orvo-sdk/main/1.1.0", to = new_dir / "orvo-sdk/main/1.1.0";
  Record(old_dir, "1.1.0", from);
  home_.WriteFile(from.lexically_relative(home_.Path()).string() + "/bin/orvo", "kept", 0755);
  // The version cannot go back: something that is not the move's copy lies
  // at its destination, beside the original.
  fs::create_directories(to);
  WriteJournal(old_dir, new_dir, {{from, to}});
  const auto escaped = [](const fs::path& p) {
    std::string s = p.string();
    return s.replace(s.find('\x1b'), 1, "\\x1b");
  };

  RunOptions human;
  human.args = {"sdk", "uninstall", "1.1.0"};
  RunResult refused = Orvo(std::move(human));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.out, HasSubstr("from " + escaped(old_dir) + " to " + escaped(new_dir) +
                                     " is not finished; run `orvo sdk config setup "
                                     "--component-path '" +
                                     escaped(new_dir) + "'` to finish it, or name '" +
                                     escaped(old_dir) + "' to take it back"));
  EXPECT_EQ(refused.out.find('\x1b'), std::string::npos);
  RunResult carried = Orvo({"sdk", "uninstall", "1.1.0", "--json"});
  EXPECT_THAT(json::parse(carried.out)["errorMessage"].get<std::string>(),
              HasSubstr("from " + old_dir.string() + " to " + new_dir.string() + " is not"));

  RunOptions setup;
  setup.args = {"sdk", "config", "setup", "--component-path", home_.At("other").string()};
  RunResult kept = Orvo(std::move(setup));
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_THAT(kept.out, HasSubstr("failed to take back the unfinished move from " +
                                  escaped(old_dir) + " to " + escaped(new_dir)));
  EXPECT_THAT(kept.out, HasSubstr(escaped(to) + " lies beside its original " + escaped(from)));
  EXPECT_EQ(kept.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(fs::exists(Journal()));
  EXPECT_EQ(home_.ReadFile(from.lexically_relative(home_.Path()).string() + "/bin/orvo"), "kept");
  EXPECT_TRUE(fs::is_directory(to));
}

// Names that are not valid UTF-8 are refused, shown escaped, before
// anything is written.
TEST_F(InstallDirMoveTest, NamesThatAreNotUtf8AreRefused) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const std::string bad = "new-\xe9";
  fs::create_directories(home_.At("h-\xe9"));
  const std::string config_before = home_.ReadFile("orvo/config.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"installation directory",
       {"sdk", "config", "setup", "--component-path", home_.At(bad).string()},
       {},
       "the component installation directory \"" + home_.At("new-\\xe9").string() +
           "\" is not valid UTF-8"},
      {"configuration file",
       {"sdk", "config", "setup", "--component-path", home_.At("good").string()},
       {{"ORVO_CONFIG_FILE", home_.At("c-\xe9.json").string()}},
       "the configuration file \"" + home_.At("c-\\xe9.json").string() + "\" is not valid UTF-8"},
      // JSON carries a control character of the name once, JSON-escaped.
      {"configuration file, JSON",
       {"sdk", "config", "setup", "--component-path", home_.At("good").string(), "--json"},
       {{"ORVO_CONFIG_FILE", home_.At("c-\x01\xe9.json").string()}},
       "the configuration file \\\"" + home_.At("c-\\u0001\\\\xe9.json").string() +
           "\\\" is not valid UTF-8"},
      {"home",
       {"sdk", "install", "1.0.0"},
       {{"HOME", home_.At("h-\xe9").string()}},
       "the tool home \"" + home_.At("h-\\xe9/orvo").string() + "\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.args = c.args;
    o.env = c.env;
    RunResult r = Orvo(std::move(o));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.message));
  }
  EXPECT_FALSE(fs::exists(home_.At(bad)));
  EXPECT_FALSE(fs::exists(home_.At("good")));
  EXPECT_FALSE(fs::exists(home_.At("c-\xe9.json")));
  EXPECT_TRUE(fs::is_empty(home_.At("h-\xe9")));
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  ExpectSdksAt(Old(), {"1.0.0"});
}

// Holes stay holes in a copy to another file system.
TEST_F(InstallDirMoveTest, SparseFilesStaySparseAcrossFileSystems) {
  const fs::path other = OtherFs();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path v = InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  constexpr off_t kSize = off_t{1} << 30;
  {
    std::ofstream f(v / "disk.img", std::ios::binary);
    f << "head";
    f.seekp(kSize / 2);
    f << "middle";
  }
  fs::resize_file(v / "disk.img", kSize);
  RunResult r = Setup(other);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path copy = other / "orvo-sdk/main/1.0.0/disk.img";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  EXPECT_LT(st.st_blocks * 512, off_t{1} << 20);
  std::ifstream in(copy, std::ios::binary);
  char head[4], middle[6];
  in.read(head, 4);
  in.seekg(kSize / 2);
  in.read(middle, 6);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(middle, 6), "middle");
  ExpectSdksAt(other, {"1.0.0"});
}

// A journal that does not hold (hand-made, damaged, another user's, or
// naming what the tool never made) is refused by every setup and every
// writer, with the journal named and nothing moved or deleted: a directory
// planted outside the installation survives byte for byte, and a target
// the refused setup created is gone again.
TEST_F(InstallDirMoveTest, AJournalThatDoesNotHoldIsRefusedAndNothingMoves) {
  TwoSdks();
  const fs::path precious = home_.At("precious"), dest = home_.At("new");
  const auto planted = Plant("precious");
  const auto sdks = Snapshot(Old());
  const fs::path sdk = Old() / "orvo-sdk/main/1.0.0";
  auto journal = [&](const std::string& old_dir, const std::string& new_dir,
                     const std::string& from, const std::string& to) {
    return json{{"pid", 1},
                {"oldDir", old_dir},
                {"newDir", new_dir},
                {"moves", {{{"from", from}, {"to", to}}}}}
        .dump();
  };
  const std::string valid =
      journal(Old(), dest, sdk.string(), (dest / "orvo-sdk/main/1.0.0").string());
  struct Case {
    const char* name;
    std::string bytes;  // the journal's contents
    std::function<void()> arrange;
    std::string why;
  } cases[] = {
      {"unrelated directories", journal("/x-old", "/x-new", "/etc", home_.Path().string()), nullptr,
       "config.json names " + Old().string() + ", neither the directory it moves from"},
      {"finishing into a directory the tool never made",
       journal("/x-old", Old(), precious.string(), "/etc"), nullptr,
       "does not lead to a component/channel/version directory of the new directory"},
      {"a move the registry does not record",
       journal(Old(), dest, precious.string(), (dest / "orvo-sdk/main/1.0.0").string()), nullptr,
       "is not what " + (Old() / "components.json").string() + " records"},
      {"a version the registry does not have",
       journal(Old(), dest, (Old() / "orvo-sdk/main/9.9.9").string(),
               (dest / "orvo-sdk/main/9.9.9").string()),
       nullptr, "is for a version " + (Old() / "components.json").string() + " does not record"},
      {"writable by others", valid, [&] { fs::permissions(Journal(), fs::perms(0666)); },
       "other users can write it (mode 0666)"},
      {"a symbolic link", "",
       [&] {
         fs::remove(Journal());
         home_.WriteFile("elsewhere.json", valid, 0600);
         fs::create_symlink(home_.At("elsewhere.json"), Journal());
       },
       "it is a symbolic link"},
      {"another user's", valid,
       [&] {
         if (::geteuid() == 0) (void)!::chown(Journal().c_str(), 4242, 4242);
       },
       ::geteuid() == 0 ? "it belongs to another user (uid 4242)" : ""},
      {"truncated", valid.substr(0, valid.size() / 2), nullptr, "it is not valid JSON"},
      {"empty", "", nullptr, "it is empty"},
      {"a directory", "",
       [&] {
         fs::remove(Journal());
         fs::create_directories(Journal());
       },
       "it is a directory"},
  };
  // A case that needs root is left out as another user, and the test then
  // says so with a skip once the other cases ran.
  std::vector<std::string> left_out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.why.empty()) {
      left_out.push_back(c.name);
      continue;
    }
    fs::remove_all(Journal());
    home_.WriteFile("orvo/config.json.move-journal", c.bytes, 0600);
    if (c.arrange) c.arrange();
    const std::string refusal = "the journal " + Journal().string() +
                                " of an unfinished move of the component installation directory "
                                "cannot be used: ";
    RunOptions plain;
    plain.args = {"sdk", "config", "setup", "--non-interactive"};
    for (RunResult r : {Orvo(std::move(plain)), Setup(home_.At("fresh/deep")),
                        Orvo({"sdk", "uninstall", "1.1.0"})}) {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr(refusal));
      EXPECT_THAT(r.out, HasSubstr(c.why));
      EXPECT_THAT(r.out, HasSubstr("nothing was moved or deleted"));
      EXPECT_THAT(r.out, HasSubstr("then remove the journal"));
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(Journal())));
    EXPECT_EQ(Snapshot(precious), planted);
    EXPECT_EQ(Snapshot(Old()), sdks);
    EXPECT_TRUE(fs::exists(home_.At("orvo/config.json")));
    EXPECT_FALSE(fs::exists(home_.At("fresh"))) << "the refused setup's target stays";
    fs::remove_all(Journal());
  }
  ExpectSdksAt(Old(), {"1.0.0", "1.1.0"});
  if (!left_out.empty()) {
    std::string which;
    for (const auto& name : left_out) which += (which.empty() ? "" : "; ") + name;
    GTEST_SKIP() << "handing the journal to another user needs root; left out: " << which;
  }
}

// A take-back removes from the abandoned target only what the move wrote:
// a components.json there that the journal does not record as the move's
// stays.
TEST_F(InstallDirMoveTest, ATakeBackLeavesAComponentsFileItDidNotWrite) {
  TwoSdks();
  const fs::path dest = home_.At("new");
  home_.WriteFile("new/components.json", "a user's own file", 0600);
  WriteJournal(Old(), dest, {});
  RunOptions plain;
  plain.args = {"sdk", "config", "setup", "--non-interactive"};
  RunResult r = Orvo(std::move(plain));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(home_.ReadFile("new/components.json"), "a user's own file");
  EXPECT_FALSE(fs::exists(Journal()));
  ExpectSdksAt(Old(), {"1.0.0", "1.1.0"});
}

// Registry names and recorded paths the tool never writes are refused
// before the first step, on one file system and across two: nothing is
// moved, and what they point at survives byte for byte.
TEST_F(InstallDirMoveTest, RegistryEntriesNotOfTheToolsShapeAreRefused) {
  struct Case {
    const char* name;
    std::string channel, version;
    std::function<fs::path()> path;  // recorded path
    std::string planted;             // relative to the home
    std::string why;
  } cases[] = {
      {"a channel that climbs out", "../..", "Documents", [] { return fs::path(); }, "Documents",
       "channel"},
      {"the installation directory itself", "main", "2.0.0", [&] { return Old(); }, "",
       "is the installation directory"},
      {"a path of another shape", "main", "3.0.0", [&] { return Old() / "precious"; },
       "orvo/sdk/precious", "does not end in orvo-sdk/main/3.0.0"},
  };
  const fs::path other = OtherFs();
  for (const fs::path& base : {home_.At("target"), other}) {
    if (base.empty()) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " to " + base.string());
      TwoSdks();
      std::map<std::string, std::string> planted;
      if (!c.planted.empty()) planted = Plant(c.planted);
      Record(Old(), c.version, c.path(), c.channel);
      const auto sdks = Snapshot(Old());
      const fs::path dest = base / "inst";
      RunResult r = Setup(dest);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      const std::string message = json::parse(r.out)["errorMessage"];
      EXPECT_THAT(message, HasSubstr("cannot move orvo-sdk channel " + c.channel));
      EXPECT_THAT(message, HasSubstr(c.why));
      if (!c.planted.empty()) {
        EXPECT_EQ(Snapshot(home_.At(c.planted)), planted);
      }
      EXPECT_EQ(Snapshot(Old()), sdks);
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_FALSE(fs::exists(Journal()));
      EXPECT_EQ(Json(home_.At("orvo/config.json"))["sdkPath"], Old().string());
      if (!c.planted.empty()) fs::remove_all(home_.At(c.planted));
    }
  }
}

// A resumed move takes nothing at a journaled destination on trust: a
// directory there beside its original, which the journal does not record
// as the move's copy, stops the move with both left alone; once it is moved
// away the same setup finishes. A renamed version counts as moved.
TEST_F(InstallDirMoveTest, APlantedDestinationBesideItsOriginalStopsTheMove) {
  TwoSdks();
  const fs::path dest = home_.At("new");
  const fs::path from0 = Old() / "orvo-sdk/main/1.0.0", to0 = dest / "orvo-sdk/main/1.0.0";
  const fs::path from1 = Old() / "orvo-sdk/main/1.1.0", to1 = dest / "orvo-sdk/main/1.1.0";
  const auto planted = Plant("precious");
  WriteJournal(Old(), dest, {{from0, to0}, {from1, to1}});
  // 1.0.0 was renamed before the run ended; 1.1.0 was not copied yet.
  fs::create_directories(to0.parent_path());
  fs::rename(from0, to0);
  const auto original = Snapshot(from1);
  fs::create_directories(to1);
  home_.WriteFile("new/orvo-sdk/main/1.1.0/mine", "someone else's");

  for (const fs::path& target : {dest, Old()}) {
    SCOPED_TRACE(target == dest ? "resumed" : "taken back");
    RunResult r = Setup(target);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(json::parse(r.out)["errorMessage"].get<std::string>(),
                HasSubstr(to1.string() + " lies beside its original " + from1.string()));
    EXPECT_EQ(Snapshot(from1), original);
    EXPECT_EQ(home_.ReadFile("new/orvo-sdk/main/1.1.0/mine"), "someone else's");
    EXPECT_TRUE(fs::exists(Journal()));
    EXPECT_EQ(Snapshot(home_.At("precious")), planted);
  }
  // The take-back put 1.0.0 back; the journal still holds both moves.
  fs::remove_all(to1);
  RunResult done = Setup(dest);
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  ExpectSdksAt(dest, {"1.0.0", "1.1.0"});
  EXPECT_EQ(Snapshot(to1), original);
  EXPECT_FALSE(fs::exists(Journal()));
  EXPECT_EQ(Snapshot(home_.At("precious")), planted);
}

// A components.json in the target is the move's own only when the journal
// records that the move wrote it: a resumed move refuses another.
TEST_F(InstallDirMoveTest, AResumedMoveKeepsAComponentsFileItDidNotWrite) {
  TwoSdks();
  const fs::path dest = home_.At("new");
  WriteJournal(Old(), dest, {});
  home_.WriteFile("new/components.json", "{\"installedComponents\":{}}", 0600);
  RunResult r = Setup(dest);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(json::parse(r.out)["errorMessage"].get<std::string>(),
              HasSubstr((dest / "components.json").string() + " already exists"));
  EXPECT_EQ(home_.ReadFile("new/components.json"), "{\"installedComponents\":{}}");
  ExpectSdksAt(Old(), {"1.0.0", "1.1.0"});
}

// Settings other commands save while a setup moves the directory stay: the
// setup changes only the directory in config.json. The setup is held while
// it waits for the new registry's lock file.
TEST_F(InstallDirMoveTest, SettingsSavedDuringAMoveStay) {
  TwoSdks();
  const fs::path dest = home_.At("new");
  home_.WriteFile("new/components.json.lock", "1", 0600);
  RunResult setup, listed;
  std::thread moving([&] { setup = Setup(dest); });
  ASSERT_TRUE(WaitInDir(dest, [&] { return fs::exists(dest / "orvo-sdk/main/1.1.0"); }));
  // While it runs, a listing says so and names it.
  listed = Orvo({"sdk", "list-installed"});
  RunResult used = Orvo({"sdk", "use", "1.1.0"});
  RunResult channel = Orvo({"sdk", "set-channel", "beta"});
  fs::remove(dest / "components.json.lock");
  moving.join();
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_EQ(used.exit_code, 0) << used.out << used.err;
  EXPECT_EQ(channel.exit_code, 0) << channel.out << channel.err;
  const json config = Json(home_.At("orvo/config.json"));
  EXPECT_EQ(config["sdkPath"], dest.string());
  EXPECT_EQ(config["defaultVersion"], "main@1.1.0");
  EXPECT_EQ(config["defaultChannel"], "beta");
  EXPECT_THAT(listed.out, HasSubstr("a move of the component installation directory from " +
                                    Old().string() + " to " + dest.string() + " is running (pid "));
  EXPECT_EQ(listed.out.find("Corrupt binary"), std::string::npos) << listed.out;
}

// While a move is unfinished, what the user meets says so and how to finish
// it or take it back: the listing (no version is called corrupt), the
// doctor, and a command forwarded to the SDK.
TEST_F(InstallDirMoveTest, MessagesDuringAnUnfinishedMoveNameIt) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const fs::path dest = home_.At("new");
  const fs::path from = Old() / "orvo-sdk/main/1.0.0", to = dest / "orvo-sdk/main/1.0.0";
  WriteJournal(Old(), dest, {{from, to}});
  fs::create_directories(to.parent_path());
  fs::rename(from, to);
  const std::string unfinished =
      "a move of the component installation directory from " + Old().string() + " to " +
      dest.string() + " is not finished; run `orvo sdk config setup --component-path " +
      dest.string() + "` to finish it, or name " + Old().string() + " to take it back";

  RunResult ls = Orvo({"sdk", "list-installed"});
  EXPECT_EQ(ls.exit_code, 0) << ls.out << ls.err;
  EXPECT_THAT(ls.out, HasSubstr("1.0.0 - Active SDK Version (not in place: see the note below)"));
  EXPECT_THAT(ls.out, HasSubstr("Note: " + unfinished));
  EXPECT_EQ(ls.out.find("Corrupt"), std::string::npos) << ls.out;
  json doc = json::parse(Orvo({"sdk", "list-installed", "--json"}).out);
  EXPECT_EQ(doc["unfinishedMove"], unfinished);
  EXPECT_EQ(doc["versions"][0]["isCorrupted"], false);
  EXPECT_FALSE(doc.contains("doctorCommand"));

  RunResult doctor = Orvo({"sdk", "config", "doctor"});
  EXPECT_EQ(doctor.exit_code, 1);
  EXPECT_THAT(doctor.out, HasSubstr(unfinished));

  RunResult build = Orvo({"build"});
  EXPECT_EQ(build.exit_code, 1);
  EXPECT_THAT(build.out, HasSubstr(unfinished));
  EXPECT_EQ(build.out.find("check your command syntax"), std::string::npos) << build.out;

  RunResult back = Setup(Old());
  ASSERT_EQ(back.exit_code, 0) << back.out << back.err;
  ExpectSdksAt(Old(), {"1.0.0"});
}

// The temporary file of a state-file write that a kill cut short goes with
// the next write of that file; other names stay.
TEST_F(InstallDirMoveTest, KilledWritersTemporaryFilesAreSwept) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  home_.WriteFile("orvo/.tmp-config.json-1234567890", "{", 0600);
  home_.WriteFile("orvo/sdk/.tmp-components.json-42", "{", 0600);
  home_.WriteFile("orvo/.tmp-config.json-draft", "mine");
  home_.WriteFile("orvo/.tmp-config.json.bak-1", "mine");
  fs::create_symlink(home_.At("orvo/.tmp-config.json-draft"), home_.At("orvo/.tmp-config.json-7"));
  ASSERT_EQ(Orvo({"sdk", "use", "1.0.0"}).exit_code, 0);
  ASSERT_EQ(Orvo({"build"}).exit_code, 0);  // records the last use
  ASSERT_EQ(Orvo({"sdk", "set-channel", "beta"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(home_.At("orvo/.tmp-config.json-1234567890")));
  EXPECT_FALSE(fs::exists(home_.At("orvo/sdk/.tmp-components.json-42")));
  EXPECT_EQ(home_.ReadFile("orvo/.tmp-config.json-draft"), "mine");
  EXPECT_EQ(home_.ReadFile("orvo/.tmp-config.json.bak-1"), "mine");
  EXPECT_TRUE(fs::is_symlink(home_.At("orvo/.tmp-config.json-7")));
}

// A removal killed at its registry write leaves the version recorded with
// its tree aside, and the killed writer's temporary and lock file. The move
// sweeps each channel directory it moves from first, so the version goes
// back and moves with the rest; what a killed writer left at the registry's
// names goes before the old directory is let go. The old directory then
// holds nothing of the tool's.
TEST_F(InstallDirMoveTest, AMoveAfterAStoppedRemovalTakesEveryRecordedVersionAlong) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "a killed uninstall" : "a killed writer's files alone");
    TwoSdks();
    json reg = Json(Old() / "components.json");
    std::map<std::string, std::map<std::string, std::string>> files;
    for (const char* v : {"1.0.0", "1.1.0"}) {
      home_.WriteFile("orvo/sdk/tools/main/" + std::string(v) + "/bin/tools", v, 0755);
      reg["installedComponents"]["tools"]["channels"]["main"]["versions"][v] = {
          {"version", v},
          {"path", (Old() / "tools/main" / v).string()},
          {"installTime", "2024-01-02T03:04:05Z"},
          {"lastUsed", "0001-01-01T00:00:00Z"}};
      files[v] = Snapshot(Old() / "tools/main" / v);
    }
    home_.WriteFile("orvo/sdk/components.json", reg.dump(2), 0600);
    if (killed) {
      RunOptions o;
      o.args = {"component", "uninstall", "tools", "1.0.0", "-y"};
      o.cwd = home_.Path().string();
      auto env = BaseEnvironment(home_);
      env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
      auto run = RunKilledAtFirstRenameat(binary_, o, env);
      if (!run) GTEST_SKIP() << "cannot trace system calls here";
      ASSERT_EQ(run->term_signal, SIGKILL) << run->out << run->err;
      ASSERT_FALSE(fs::exists(Old() / "tools/main/1.0.0"));
      ASSERT_TRUE(fs::exists(Old() / "components.json.lock"));
    } else {
      home_.WriteFile("orvo/sdk/components.json.lock", "orvo-lock 1\n999999999\n", 0644);
      home_.WriteFile("orvo/sdk/.tmp-components.json-4242", "{", 0600);
    }
    const fs::path dest = home_.At(killed ? "new-a" : "new-b");
    RunResult moved = Setup(dest);
    ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
    const json after = Json(dest / "components.json");
    for (const char* v : {"1.0.0", "1.1.0"}) {
      const fs::path place = dest / "tools/main" / v;
      EXPECT_EQ(after["installedComponents"]["tools"]["channels"]["main"]["versions"][v]["path"],
                place.string());
      ASSERT_TRUE(fs::exists(place)) << place;
      EXPECT_EQ(Snapshot(place), files[v]) << place;
    }
    ExpectSdksAt(dest, {"1.0.0", "1.1.0"});
    ExpectNothingLeftIn(Old());
  }
}

// The sweep takes only the names a writer gives its temporary file (".tmp-"
// the file's name, "-" and a number below 10^10 without a leading zero);
// longer numbers and leading zeros are not the tool's and stay.
TEST_F(InstallDirMoveTest, TheSweepLeavesNamesNoWriterGives) {
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  const char* kept[] = {".tmp-config.json-12345678901", ".tmp-config.json-18446744073709551615",
                        ".tmp-config.json-0123", ".tmp-config.json-00"};
  for (const char* name : kept) home_.WriteFile(std::string("orvo/") + name, "mine", 0600);
  home_.WriteFile("orvo/.tmp-config.json-9876543210", "{", 0600);
  home_.WriteFile("orvo/.tmp-config.json-0", "{", 0600);
  ASSERT_EQ(Orvo({"sdk", "use", "1.0.0"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(home_.At("orvo/.tmp-config.json-9876543210")));
  EXPECT_FALSE(fs::exists(home_.At("orvo/.tmp-config.json-0")));
  for (const char* name : kept) EXPECT_EQ(home_.ReadFile(std::string("orvo/") + name), "mine");
}

// Run as a normal user, a move whose versions lie below a directory their
// owner cannot search is refused before its first step: where they are
// cannot be looked at, so nothing may be planned for them. Nothing moves,
// config.json keeps naming the old directory, and nothing is made at the
// destination. Once the directory can be searched again the same setup
// moves both versions.
TEST_F(InstallDirMoveTest, AMoveOfVersionsThatCannotBeLookedAtIsRefused) {
  TwoSdks();
  const fs::path channel_parent = Old() / "orvo-sdk";
  const fs::path dest = home_.At("target/inst");
  if (const std::string why = test_support::WhyNoUnprivilegedCommand(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  auto as_normal_user = [&] {
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    test_support::Command command = test_support::UnprivilegedCommand(
        binary_, {"sdk", "config", "setup", "--component-path", dest.string(), "--json"});
    RunOptions o;
    o.args = std::move(command.args);
    o.cwd = home_.Path().string();
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.env["ORVO_API_URL"] = server_.BaseURL();
    return RunProgram(command.program, o, BaseEnvironment(home_));
  };
  const std::string registry = home_.ReadFile("orvo/sdk/components.json");
  fs::permissions(channel_parent, fs::perms::owner_read | fs::perms::owner_write);
  RunResult r = as_normal_user();
  fs::permissions(channel_parent, fs::perms::owner_all);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("cannot move orvo-sdk channel main version 1.0.0"));
  EXPECT_THAT(r.out, HasSubstr("permission denied"));
  EXPECT_EQ(Json(home_.At("orvo/config.json"))["sdkPath"], Old().string());
  EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), registry);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(Journal()));

  RunResult again = as_normal_user();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  ExpectSdksAt(dest, {"1.0.0", "1.1.0"});
}

}  // namespace
}  // namespace orvo::testing
