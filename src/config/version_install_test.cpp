#include "config/version_install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/config_manager.h"
#include "config/version_removal.h"
#include "fileops/atomic.h"
#include "fileops/interrupt.h"
#include "fileops/staging.h"
#include "tests/support/components_test.h"
#include "tests/support/failing_writes.h"
#include "tests/support/files.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Answer = VersionInstall::Answer;

// A version's install and removal in a temporary home: the installation
// directory the configuration names, a component "tool" whose version
// 1.0.0 lives at <sdk>/tool/main/1.0.0, and the two ways its registry can
// fail: a lock that cannot be taken (a directory at the lock file's name)
// and a write that fails once the lock is held.
class VersionInstallTest : public test_support::ComponentsTest {
 protected:
  enum class Registry { kWritable, kLockFails, kWriteFails };

  void SetUp() override {
    ComponentsTest::SetUp();
    auto config = cm_->GetConfig();
    ASSERT_TRUE(config);
    layout_ = config->GetInstallLayout();
    sdk_ = layout_.Root();
    fs::create_directories(sdk_);
    place_ = sdk_ + "/tool/main/1.0.0";
  }

  VersionInstall Begin(VersionInstall::Options options = {}) {
    return VersionInstall::Begin(*cm_, layout_, Key("tool"), "main@1.0.0", place_, options);
  }
  bool Recorded() { return cm_->IsComponentVersionInstalled(Key("tool"), "main@1.0.0"); }
  // An uninstall of the recorded version; the registry's error as the
  // error.
  Result<RemovalOutcome> RemoveTool() {
    auto removed = VersionRemoval::Run(
        *cm_, layout_, {{.component = Key("tool"), .qualified = "main@1.0.0", .path = place_}},
        {.gone = VersionRemoval::Gone::kFails});
    if (removed.registry_error) return errors::Fail(removed.registry_error);
    return removed;
  }
  // The component's part of the installation: what a rollback must leave
  // exactly as it found it.
  std::map<std::string, std::string> Tree() { return Snapshot(sdk_ + "/tool"); }
  static std::map<std::string, std::string> Snapshot(const std::string& dir) {
    if (!fs::exists(dir)) return {};
    return test_support::TreeSnapshot(dir);
  }

  void Break(Registry how) {
    if (how == Registry::kLockFails) fs::create_directories(sdk_ + "/components.json.lock");
    if (how == Registry::kWriteFails)
      ops_ = std::make_unique<fileops::ScopedDefaultFileOps>(&writes_);
  }
  void Mend() {
    ops_.reset();
    fs::remove_all(sdk_ + "/components.json.lock");
  }

  // The writer of a package: the version's directory and a file in it.
  static Err WriteVersion(const fileops::InstallDir& dir) {
    auto made = dir.Make();
    if (!made) return made.error();
    auto file = made->Create("tool.bin", 0644);
    return file ? nullptr : file.error();
  }

  fileops::InstallLayout layout_;
  std::string sdk_, place_;
  test_support::FailingRegistryWrites writes_;
  std::unique_ptr<fileops::ScopedDefaultFileOps> ops_;
};

// What Begin answers for what it finds at the place and in the registry.
TEST_F(VersionInstallTest, BeginAnswersWhatItFinds) {
  const std::string marker = sdk_ + "/tool/main/.1.0.0.orvo-partial";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    VersionInstall::AtPlace at_place;
    Answer answer;
    bool place_kept;  // what stood at the place is there afterwards
  };
  std::unique_ptr<fileops::PlaceClaim> other;
  const Case cases[] = {
      {"a free place", [] {}, VersionInstall::AtPlace::kFresh, Answer::kClaimed, false},
      {"a recorded version, with a marker a killed run left beside it",
       [&] {
         test_support::WriteText(place_ + "/tool.bin", "");
         test_support::WriteText(marker, "");
         ASSERT_EQ(cm_->MarkComponentVersionInstalled(Key("tool"), "main@1.0.0", place_), nullptr);
       },
       VersionInstall::AtPlace::kFresh, Answer::kInstalled, true},
      {"another live run's claim",
       [&] {
         auto claim = fileops::ClaimPlace(layout_, place_);
         ASSERT_TRUE(claim) << errors::Text(claim.error());
         other = std::make_unique<fileops::PlaceClaim>(std::move(*claim));
       },
       VersionInstall::AtPlace::kFresh, Answer::kBusy, false},
      {"a directory no install marked",
       [&] { test_support::WriteText(place_ + "/mine.txt", "mine"); },
       VersionInstall::AtPlace::kFresh, Answer::kRefused, true},
      {"a directory to merge into", [&] { test_support::WriteText(place_ + "/mine.txt", "mine"); },
       VersionInstall::AtPlace::kKeep, Answer::kClaimed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto before = Snapshot(place_);
    {
      auto install = Begin({.at_place = c.at_place});
      EXPECT_EQ(install.answer(), c.answer) << errors::Text(install.Why());
      if (c.answer == Answer::kBusy) {
        EXPECT_THAT(errors::Text(install.Why()), HasSubstr(marker));
      }
      if (c.answer == Answer::kRefused) {
        EXPECT_THAT(errors::Text(install.Why()), HasSubstr("no finished or running install"));
      }
      if (c.answer == Answer::kClaimed) {
        EXPECT_EQ(install.Dir().Path(), place_);
        EXPECT_TRUE(fs::exists(marker)) << "the claim is held";
        EXPECT_EQ(install.made_place(), !c.place_kept);
      }
      if (c.answer == Answer::kInstalled) {
        EXPECT_FALSE(fs::exists(marker));
      }
    }
    if (c.place_kept) {
      EXPECT_EQ(Snapshot(place_), before);
    }
    other.reset();
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(sdk_ + "/tool");
    fs::remove(sdk_ + "/components.json");
  }
}

// An install that is not committed takes back what its run made at the
// place, through the claim's handle, and nothing else: what stood there
// stays, a link it replaced comes back, the directories it made go. A
// writer's own failure is taken back without a word; what a later check
// refused is named as removed.
TEST_F(VersionInstallTest, AnUncommittedInstallTakesBackWhatItsRunMade) {
  const std::string theirs = root_ + "/theirs";
  fs::create_directories(theirs);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    VersionInstall::AtPlace at_place;
    // What the run does through the install; true: the writer failed.
    std::function<bool(VersionInstall&)> run;
    std::string said;
  };
  const Case cases[] = {
      {"a check refuses what the writer made", [] {}, VersionInstall::AtPlace::kFresh,
       [](VersionInstall& i) {
         EXPECT_EQ(i.Write(WriteVersion), nullptr);
         return false;
       },
       "; what this install had made at " + place_ + " was removed"},
      {"the writer fails half-way", [] {}, VersionInstall::AtPlace::kFresh,
       [](VersionInstall& i) {
         Err e = i.Write([](const fileops::InstallDir& dir) -> Err {
           (void)WriteVersion(dir);
           return errors::New("installer broke");
         });
         EXPECT_NE(e, nullptr);
         return true;
       },
       ""},
      {"an empty directory the claim took comes back", [&] { fs::create_directories(place_); },
       VersionInstall::AtPlace::kFresh,
       [](VersionInstall& i) {
         EXPECT_EQ(i.Write(WriteVersion), nullptr);
         return false;
       },
       "; what this install had made at " + place_ + " was removed"},
      {"a package merged into a directory that stood there",
       [&] { test_support::WriteText(place_ + "/mine.txt", "mine"); },
       VersionInstall::AtPlace::kKeep,
       [](VersionInstall& i) {
         EXPECT_EQ(i.Write(WriteVersion), nullptr);
         return false;
       },
       ""},
      {"a link the run replaced",
       [&] {
         fs::create_directories(sdk_ + "/tool/main");
         fs::create_directory_symlink(theirs, place_);
       },
       VersionInstall::AtPlace::kKeep,
       [&](VersionInstall& i) {
         EXPECT_EQ(::unlink(place_.c_str()), 0);
         i.Replaces(theirs);
         EXPECT_EQ(i.Write(WriteVersion), nullptr);
         return false;
       },
       "; what this install had made at " + place_ + " was removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto before = Tree();
    const bool merged = fs::exists(place_ + "/mine.txt");
    {
      auto install = Begin({.at_place = c.at_place});
      ASSERT_EQ(install.answer(), Answer::kClaimed) << errors::Text(install.Why());
      c.run(install);
      EXPECT_EQ(install.RollBack(), c.said);
      EXPECT_EQ(install.RollBack(), "") << "once rolled back, nothing more happens";
    }
    if (merged) {
      // What the package added stays with what stood there, as it was merged.
      EXPECT_EQ(test_support::ReadText(place_ + "/mine.txt"), "mine");
      EXPECT_TRUE(fs::exists(place_ + "/tool.bin"));
      EXPECT_FALSE(fs::exists(sdk_ + "/tool/main/.1.0.0.orvo-partial"));
    } else {
      EXPECT_EQ(Tree(), before);
    }
    EXPECT_FALSE(Recorded());
    fs::remove_all(sdk_ + "/tool");
  }
  // Dropped without a rollback, it rolls back all the same.
  {
    auto install = Begin();
    ASSERT_EQ(install.Write(WriteVersion), nullptr);
  }
  EXPECT_FALSE(fs::exists(sdk_ + "/tool"));
}

// The record and the version's dependencies go in one locked write. When
// the registry's lock cannot be taken, or its write fails once the lock is
// held, nothing is recorded and the install stays open, so that its
// rollback leaves the installation as it was.
TEST_F(VersionInstallTest, CommitRecordsInOneLockedWriteOrNothing) {
  const std::vector<models::Dependency> deps = {{"lib", "^1.0.0"}};
  for (Registry how : {Registry::kWritable, Registry::kLockFails, Registry::kWriteFails}) {
    SCOPED_TRACE(static_cast<int>(how));
    {
      auto install = Begin();
      ASSERT_EQ(install.answer(), Answer::kClaimed);
      ASSERT_EQ(install.Write(WriteVersion), nullptr);
      Break(how);
      Err e = install.Commit(deps, "manifest");
      Mend();
      EXPECT_EQ(e == nullptr, how == Registry::kWritable) << errors::Text(e);
      EXPECT_EQ(install.committed(), how == Registry::kWritable);
      if (how == Registry::kWritable) {
        EXPECT_FALSE(fs::exists(sdk_ + "/tool/main/.1.0.0.orvo-partial")) << "the claim went";
        auto registry = cm_->LoadComponentsConfig();
        ASSERT_TRUE(registry);
        const InstalledVersion* rec = registry->Find("tool", "main", "1.0.0");
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->path, place_);
        ASSERT_EQ(rec->dependencies.size(), 1u);
        EXPECT_EQ(rec->deps_source, "manifest");
        EXPECT_TRUE(fs::exists(place_ + "/tool.bin")) << "committed: it stands";
        ASSERT_EQ(cm_->MarkComponentVersionUninstalled(Key("tool"), "main@1.0.0"), nullptr);
        fs::remove_all(sdk_ + "/tool");
        continue;
      }
      EXPECT_FALSE(Recorded());
      (void)install.RollBack();
    }
    EXPECT_FALSE(fs::exists(sdk_ + "/tool")) << "nothing is left of the failed install";
  }
}

// A committed install that its run takes back goes in the removal's order:
// with the registry's lock taken first, so a registry that cannot be locked
// or written keeps the version installed and recorded, files and all, and
// the rollback says so.
TEST_F(VersionInstallTest, ACommittedInstallIsTakenBackOnlyWithItsRecord) {
  for (Registry how : {Registry::kWritable, Registry::kLockFails, Registry::kWriteFails}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::vector<VersionInstall> run;
    run.push_back(Begin());
    ASSERT_EQ(run.back().Write(WriteVersion), nullptr);
    ASSERT_EQ(run.back().Commit(), nullptr);
    const auto before = Tree();
    Break(how);
    const auto rolled_back = VersionInstall::RollBack(run);
    Mend();
    if (how == Registry::kWritable) {
      EXPECT_EQ(rolled_back.taken_back, 1u);
      EXPECT_THAT(rolled_back.left, IsEmpty());
      EXPECT_FALSE(Recorded());
      EXPECT_FALSE(fs::exists(sdk_ + "/tool"));
      continue;
    }
    EXPECT_EQ(rolled_back.taken_back, 0u);
    EXPECT_THAT(rolled_back.left,
                HasSubstr("; the rollback could not update the registry, so it removed nothing: "));
    EXPECT_NE(rolled_back.registry_error, nullptr);
    EXPECT_TRUE(Recorded());
    EXPECT_EQ(Tree(), before) << "nothing moved aside is left";
    EXPECT_EQ(VersionInstall::RollBack(run).left, "") << "rolled back once";
    ASSERT_EQ(cm_->MarkComponentVersionUninstalled(Key("tool"), "main@1.0.0"), nullptr);
    fs::remove_all(sdk_ + "/tool");
  }
}

// A signal at any step ends the run's work context, and the run leaves
// through its rollback, which does not look at that context: it goes to
// the end, and the installation is as it was before the install.
TEST_F(VersionInstallTest, AnInterruptedRunIsTakenBackAtEachStep) {
  enum class Step { kWaitingForTheClaim, kAfterTheClaim, kWhileWriting, kAfterTheCommit };
  for (Step step : {Step::kWaitingForTheClaim, Step::kAfterTheClaim, Step::kWhileWriting,
                    Step::kAfterTheCommit}) {
    SCOPED_TRACE(static_cast<int>(step));
    // Whatever an earlier test in this program committed or signalled.
    fileops::ResetInterruptForTesting();
    fileops::InterruptScope interruptible;
    std::optional<fileops::PlaceClaim> other;
    if (step == Step::kWaitingForTheClaim) {
      // Another run holds the place; this one waits for it until the
      // signal.
      auto claim = fileops::ClaimPlace(layout_, place_);
      ASSERT_TRUE(claim);
      other.emplace(std::move(*claim));
      fileops::SimulateInterruptForTesting(SIGTERM);
    }
    std::vector<VersionInstall> run;
    run.push_back(Begin({.wait = true}));
    VersionInstall& install = run.back();
    if (step == Step::kWaitingForTheClaim) {
      EXPECT_EQ(install.answer(), Answer::kRefused);
      EXPECT_TRUE(errors::Is(install.Why(), fileops::ErrInterrupted))
          << errors::Text(install.Why());
    } else {
      ASSERT_EQ(install.answer(), Answer::kClaimed);
      if (step == Step::kAfterTheClaim) fileops::SimulateInterruptForTesting(SIGINT);
      Err wrote = install.Write([&](const fileops::InstallDir& dir) -> Err {
        if (Err e = WriteVersion(dir)) return e;
        if (step == Step::kWhileWriting) fileops::SimulateInterruptForTesting(SIGHUP);
        return fileops::WorkContext().Error();
      });
      EXPECT_EQ(wrote != nullptr, step != Step::kAfterTheCommit);
      if (!wrote) {
        ASSERT_EQ(install.Commit(), nullptr);
        fileops::SimulateInterruptForTesting(SIGINT);
      }
    }
    EXPECT_THAT(VersionInstall::RollBack(run).left, IsEmpty());
    fileops::ResetInterruptForTesting();
    if (other) {
      // The other run's claim, and the directories it made.
      other->Release();
      other->RemoveEmptyParents();
    }
    EXPECT_FALSE(Recorded());
    EXPECT_FALSE(fs::exists(sdk_ + "/tool")) << "version, marker and parents are gone";
  }
}

// ---- the removal ----

// A removal takes the registry's lock before anything moves: a lock that
// cannot be taken, or a write that fails once it is held, removes nothing
// (a version moved aside goes back) and says why.
TEST_F(VersionInstallTest, ARemovalWhoseRegistryFailsRemovesNothing) {
  test_support::WriteText(place_ + "/tool.bin", "bin");
  ASSERT_EQ(cm_->MarkComponentVersionInstalled(Key("tool"), "main@1.0.0", place_), nullptr);
  const auto before = Tree();
  for (Registry how : {Registry::kLockFails, Registry::kWriteFails}) {
    SCOPED_TRACE(static_cast<int>(how));
    Break(how);
    auto removed = RemoveTool();
    Mend();
    ASSERT_FALSE(removed);
    EXPECT_THAT(errors::Text(removed.error()),
                HasSubstr(how == Registry::kLockFails ? "components.json.lock" : "disk full"));
    EXPECT_TRUE(Recorded());
    EXPECT_EQ(Tree(), before);
  }
}

// A removal stopped at each of its steps (killed: its locks let go, its
// tree left where it was) is finished or undone by the next run in that
// directory: stopped before its write, the version goes back to its place;
// stopped after it, what it moved aside is deleted. A run signalled
// meanwhile goes on to the end: the removal does not look at the context.
TEST_F(VersionInstallTest, ARemovalStoppedAtEachStepIsSweptByTheNextRun) {
  enum class Stop { kAfterTheMove, kAfterTheWrite, kSignalled };
  for (Stop stop : {Stop::kAfterTheMove, Stop::kAfterTheWrite, Stop::kSignalled}) {
    SCOPED_TRACE(static_cast<int>(stop));
    test_support::WriteText(place_ + "/tool.bin", "bin");
    ASSERT_EQ(cm_->MarkComponentVersionInstalled(Key("tool"), "main@1.0.0", place_), nullptr);
    const auto before = Tree();
    if (stop == Stop::kSignalled) {
      fileops::InterruptScope interruptible;
      fileops::SimulateInterruptForTesting(SIGINT);
      auto removed = RemoveTool();
      fileops::ResetInterruptForTesting();
      ASSERT_TRUE(removed) << errors::Text(removed.error());
      EXPECT_TRUE(removed->versions.front().removed);
    } else {
      auto aside = fileops::MoveAside(layout_, place_);
      ASSERT_TRUE(aside && *aside);
      if (stop == Stop::kAfterTheWrite) {
        ASSERT_EQ(cm_->MarkComponentVersionUninstalled(Key("tool"), "main@1.0.0"), nullptr);
      }
    }  // the stopped run's lock on what it moved aside goes with it
    SweepStoppedRemovals(*cm_, layout_, sdk_ + "/tool/main");
    if (stop == Stop::kAfterTheMove) {
      EXPECT_EQ(Tree(), before) << "back in its place";
      EXPECT_TRUE(Recorded());
    } else {
      EXPECT_FALSE(Recorded());
      EXPECT_FALSE(fs::exists(place_));
      // A removal that ran to its end also took the emptied channel folder.
      std::error_code gone;
      for (const auto& e : fs::directory_iterator(sdk_ + "/tool/main", gone)) {
        EXPECT_EQ(e.path().filename().string().find(".orvo-removing-"), std::string::npos);
      }
    }
    ASSERT_EQ(cm_->MarkComponentVersionUninstalled(Key("tool"), "main@1.0.0"), nullptr);
    fs::remove_all(sdk_ + "/tool");
  }
}

}  // namespace
}  // namespace orvo::config
