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
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "component_e2e.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Waits until `done()` holds, looking again whenever an entry of `dir`
// (which must exist) is created, moved in or removed; false after
// `timeout`.
bool WaitInDir(const fs::path& dir, const std::function<bool()>& done,
               std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = false;
  while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

// Whether a process waits for a lock on `file` (a "->" line of /proc/locks).
bool SomeoneWaitsFor(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  char key[64];
  std::snprintf(key, sizeof key, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(key) != std::string::npos) return true;
  }
  return false;
}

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
                HasSubstr("an interrupted move of the component installation directory from " +
                          Old().string() + " to " + dest.string() + " is not finished"));

    RunResult again = Setup(finish ? dest : Old());
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    ExpectSdksAt(finish ? dest : Old(), {"1.0.0", "1.1.0"});
    ExpectNothingLeftIn(finish ? Old() : dest);
    EXPECT_FALSE(fs::exists(Journal()));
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
  bool waited = false;
  for (int i = 0; i < 30000 && !(waited = SomeoneWaitsFor(home_.At("orvo/install.lock"))); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // /proc/locks cannot be waited on
  }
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
  TwoSdks();
  // The version cannot go back: its old place lies below a regular file.
  const fs::path old_dir = home_.At("gone\x1b[2J"), new_dir = home_.At("new\x1b[2J");
  home_.WriteFile(old_dir.filename().string(), "not a directory");
  fs::create_directories(new_dir / "v");
  std::ofstream(Journal())
      << json{{"pid", 1},
              {"oldDir", old_dir.string()},
              {"newDir", new_dir.string()},
              {"moves", {{{"from", (old_dir / "x/v").string()}, {"to", (new_dir / "v").string()}}}}}
             .dump();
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
  EXPECT_THAT(kept.out, HasSubstr("failed to take back the interrupted move from " +
                                  escaped(old_dir) + " to " + escaped(new_dir)));
  EXPECT_EQ(kept.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(fs::exists(Journal()));
  ExpectSdksAt(Old(), {"1.0.0", "1.1.0"});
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

}  // namespace
}  // namespace orvo::testing
