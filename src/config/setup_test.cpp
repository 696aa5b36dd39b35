// The move of `sdk config setup` ended after each of its steps, as a crash
// ends it, then run again: every version must be reachable where the
// configuration says, and nothing of the interrupted run may be left.
#include "config/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/json.h"
#include "config/home.h"
#include "fileops/atomic.h"
#include "fileops/filesystem.h"
#include "fileops/lock_file.h"
#include "tests/support/temp_home.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;
using test_support::ReadText;
using test_support::WriteText;

constexpr int kCrashed = 77;

// Ends the process right before the `at`-th change to the file system, the
// way a SIGKILL would end it there. Locked writes end before their lock
// file is taken (a lock file a crash leaves is the lock's own matter), also
// the writes of a read-change-write cycle that holds it already.
struct Crash {
  int at;
  int steps = 0;
  bool in_locked_write = false;
  void Step() {
    if (++steps == at) ::_exit(kCrashed);
  }
};

class CrashingFS : public fileops::RealFileSystem {
 public:
  explicit CrashingFS(Crash& c) : c_(c) {}
  Err Chmod(const std::string& p, mode_t m) override {
    return c_.Step(), RealFileSystem::Chmod(p, m);
  }
  Err MkdirAll(const std::string& p, mode_t m) override {
    return c_.Step(), RealFileSystem::MkdirAll(p, m);
  }
  Err Remove(const std::string& p) override { return c_.Step(), RealFileSystem::Remove(p); }
  Err UnlinkIn(const fileops::Dir& d, const std::string& n) override {
    return c_.Step(), RealFileSystem::UnlinkIn(d, n);
  }
  Err RemoveAll(const std::string& p) override { return c_.Step(), RealFileSystem::RemoveAll(p); }
  Err RemoveAllIn(const fileops::Tree& t, const std::string& p) override {
    return c_.Step(), RealFileSystem::RemoveAllIn(t, p);
  }
  Err MkdirAllBeneath(const std::string& r, const std::string& p, mode_t m) override {
    return c_.Step(), RealFileSystem::MkdirAllBeneath(r, p, m);
  }
  Err RenameBeneath(const std::string& fr, const std::string& f, const std::string& tr,
                    const std::string& t) override {
    return c_.Step(), RealFileSystem::RenameBeneath(fr, f, tr, t);
  }
  Err Rename(const std::string& a, const std::string& b) override {
    return c_.Step(), RealFileSystem::Rename(a, b);
  }
  Err Symlink(const std::string& t, const std::string& l) override {
    return c_.Step(), RealFileSystem::Symlink(t, l);
  }

 private:
  Crash& c_;
};

class CrashingFileOps : public fileops::RealAtomicFileOps {
 public:
  explicit CrashingFileOps(Crash& c) : c_(c) {}
  Err AtomicWriteFile(const std::string& t, std::string_view d, mode_t m) override {
    if (!c_.in_locked_write && !fs::exists(fileops::LockPathFor(t))) c_.Step();
    return RealAtomicFileOps::AtomicWriteFile(t, d, m);
  }
  Err AtomicWriteOwnFile(const std::string& t, std::string_view d, mode_t m) override {
    if (!c_.in_locked_write && !fs::exists(fileops::LockPathFor(t))) c_.Step();
    return RealAtomicFileOps::AtomicWriteOwnFile(t, d, m);
  }
  Err AtomicWriteFileWithLock(const fileops::Context& ctx, const std::string& t, std::string_view d,
                              mode_t m) override {
    c_.Step();
    c_.in_locked_write = true;
    Err e = RealAtomicFileOps::AtomicWriteFileWithLock(ctx, t, d, m);
    c_.in_locked_write = false;
    return e;
  }

 private:
  Crash& c_;
};

// Three versions in the old directory (one of them a link to an SDK kept
// elsewhere) and one recorded outside it.
class SetupCrashTest : public test_support::TempHomeTest {
 protected:
  struct Version {
    std::string component, channel, version;
  };
  const std::vector<Version> inside_ = {{"orvo-sdk", "main", "1.0.0"},
                                        {"orvo-sdk", "main", "1.1.0"},
                                        {"simulator-tv", "beta", "2.0.0"}};

  void Arrange() {
    base::OJson installed = base::OJson::object();
    auto record = [](const std::string& v, const std::string& path) {
      return base::OJson{{"version", v},
                         {"path", path},
                         {"installTime", "2024-01-01T00:00:00Z"},
                         {"lastUsed", "0001-01-01T00:00:00Z"}};
    };
    for (const auto& v : inside_) {
      const std::string dir = SDKDir() + "/" + v.component + "/" + v.channel + "/" + v.version;
      if (v.version == "1.1.0") {
        WriteText(Outside() + "/linked/bin/orvo", Marker(v));
        fs::create_directories(fs::path(dir).parent_path());
        fs::create_directory_symlink(Outside() + "/linked", dir);
      } else {
        WriteText(dir + "/bin/orvo", Marker(v));
      }
      installed[v.component]["channels"][v.channel]["versions"][v.version] = record(v.version, dir);
    }
    installed["orvo-sdk"]["channels"]["main"]["versions"]["0.9.0"] =
        record("0.9.0", Outside() + "/0.9.0");
    WriteText(Outside() + "/0.9.0/bin/orvo", "kept");
    WriteText(ComponentsPath(), base::OJson{{"installedComponents", installed}}.dump(2), 0600);
    ASSERT_TRUE(ConfigManager().GetConfig().has_value());
  }
  std::string Outside() const { return root_ + "/elsewhere"; }
  static std::string Marker(const Version& v) { return v.component + " " + v.version; }

  // Everything is at `dir`, recorded there, and `other` holds nothing.
  void ExpectAllAt(const std::string& dir, const std::string& other) {
    auto cfg = base::ParseJson(ReadText(ConfigPath()));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ((*cfg)["sdkPath"], dir);
    auto reg = base::ParseJson(ReadText(dir + "/components.json"));
    ASSERT_TRUE(reg.has_value()) << dir;
    const auto& c = (*reg)["installedComponents"];
    for (const auto& v : inside_) {
      const std::string want = dir + "/" + v.component + "/" + v.channel + "/" + v.version;
      EXPECT_EQ(c[v.component]["channels"][v.channel]["versions"][v.version]["path"], want);
      EXPECT_EQ(ReadText(want + "/bin/orvo"), Marker(v)) << want;
    }
    EXPECT_EQ(fs::read_symlink(dir + "/orvo-sdk/main/1.1.0"), Outside() + "/linked");
    EXPECT_EQ(c["orvo-sdk"]["channels"]["main"]["versions"]["0.9.0"]["path"], Outside() + "/0.9.0");
    EXPECT_EQ(ReadText(Outside() + "/0.9.0/bin/orvo"), "kept");
    EXPECT_EQ(ReadText(Outside() + "/linked/bin/orvo"), Marker(inside_[1]));
    EXPECT_FALSE(test_support::Exists(ConfigPath() + ".move-journal"));
    // Only empty directories may stay in the other place.
    if (fs::exists(other)) {
      for (const auto& e : fs::recursive_directory_iterator(other)) {
        EXPECT_TRUE(e.is_directory() && !e.is_symlink()) << e.path();
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".migrating-"), std::string::npos) << e.path();
    }
  }

  // The move from the default directory to `target`, ended before each of
  // its steps in turn, then run again with `rerun`.
  void CrashAtEveryStep(const std::string& target, bool rerun_same) {
    int at = 1;
    for (;; ++at) {
      SCOPED_TRACE("crash before step " + std::to_string(at));
      // A fresh home for each run.
      temp_.reset();
      temp_ = std::make_unique<test_support::TempHome>(label_);
      home_ = temp_->Home();
      root_ = temp_->Root();
      const std::string new_dir = target.empty() ? root_ + "/new" : target;
      fs::remove_all(new_dir);
      Arrange();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        Crash crash{at};
        CrashingFS crashing_fs(crash);
        CrashingFileOps crashing_ops(crash);
        fileops::ScopedDefaultFS use_fs(&crashing_fs);
        fileops::ScopedDefaultFileOps use_ops(&crashing_ops);
        auto done = SetupSDKConfig({.custom_sdk_path = new_dir, .non_interactive = true});
        ::_exit(done ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) {
        ExpectAllAt(new_dir, SDKDir());
        fs::remove_all(new_dir);
        break;
      }
      ASSERT_EQ(WEXITSTATUS(status), kCrashed);
      const std::string again = rerun_same ? new_dir : SDKDir();
      auto r = SetupSDKConfig({.custom_sdk_path = again, .non_interactive = true});
      ASSERT_TRUE(r.has_value()) << errors::Text(r.error());
      ExpectAllAt(again, rerun_same ? SDKDir() : new_dir);
      fs::remove_all(new_dir);
    }
    // The walk met the journal, every version, both state files and the
    // clean-up.
    EXPECT_GE(at, 10);
  }
};

TEST_F(SetupCrashTest, OneFileSystem) {
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "run again: finished" : "run again with the old directory: taken back");
    CrashAtEveryStep("", same);
  }
}

TEST_F(SetupCrashTest, AcrossFileSystems) {
  struct stat a {};
  struct stat b {};
  if (::stat(root_.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string target = "/dev/shm/orvo-move-" + std::to_string(::getpid());
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "run again: finished" : "run again with the old directory: taken back");
    CrashAtEveryStep(target, same);
  }
  fs::remove_all(target);
}

}  // namespace
}  // namespace orvo::config
