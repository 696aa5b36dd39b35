/*
 * Runs the metadata store against real files in a temporary home and checks what it reads, caches,
 * writes and logs. File access goes through a wrapper that counts calls and can refuse a write, so
 * a test can tell a skipped write from one that left the same bytes. The usual path is to load or
 * update the cache, sync, then look at the file, the counters or captured standard error.
 */
#include "metadata/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logger.h"
#include "tests/support/capture.h"
#include "tests/support/temp_home.h"

namespace orvo::metadata {
namespace {

using test_support::ModeOf;
using test_support::ReadText;
using test_support::WriteText;
using ::testing::HasSubstr;
using ::testing::Not;

// The real operations, counted, with an optional failure for writes.
class CountingFileOps : public fileops::AtomicFileOps {
 public:
  Err AtomicWriteFile(const std::string& target, std::string_view data, mode_t mode) override {
    ++writes;
    return real_.AtomicWriteFile(target, data, mode);
  }
  Err AtomicWriteFileWithLock(const fileops::Context& ctx, const std::string& target,
                              std::string_view data, mode_t mode) override {
    // Counted before the injected failure, so attempts count too. SyncWithStorage writes through
    // this locked variant, which is why the failure is placed here.
    ++writes;
    if (write_error) return write_error;
    return real_.AtomicWriteFileWithLock(ctx, target, data, mode);
  }
  Result<std::string> SafeReadFile(const std::string& path) override {
    ++reads;
    return real_.SafeReadFile(path);
  }
  int reads = 0;
  int writes = 0;
  Err write_error;

 private:
  fileops::RealAtomicFileOps real_;
};

class MetadataTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    path_ = OvmDir() + "/.metadata.json";
    manager_ = std::make_unique<MetadataManager>(path_, &ops_, &fileops::DefaultFS());
  }
  void TearDown() override {
    // Several tests replace the process-wide logger, so the defaults are restored for whatever
    // runs next.
    logging::InitializeDefaults();
    TempHomeTest::TearDown();
  }
  // The fraction and the +01:00 offset are there to show that both survive a round trip through
  // the file.
  base::Time Sample() { return *base::Time::Parse("2026-03-01T10:20:30.5+01:00"); }

  std::string path_;
  CountingFileOps ops_;
  std::unique_ptr<MetadataManager> manager_;
};

TEST_F(MetadataTest, FirstNoticeWritesTheFile) {
  EXPECT_TRUE(manager_->Get().last_notified.IsZero());
  manager_->UpdateCache([&](MetadataContents& c) { c.last_notified = Sample(); });
  EXPECT_EQ(manager_->Get().last_notified, Sample());
  // With an empty mask no permission bits are taken away, so the check for 0644 does not depend on
  // the environment.
  mode_t old_mask = ::umask(0);
  manager_->SyncWithStorage();
  ::umask(old_mask);
  EXPECT_EQ(ReadText(path_), "{\n  \"lastNotified\": \"2026-03-01T10:20:30.5+01:00\"\n}");
  EXPECT_EQ(ModeOf(path_), 0644u);
  // A new store reads the same time back, and syncing it again writes nothing.
  MetadataManager again(path_, &ops_, &fileops::DefaultFS());
  EXPECT_EQ(again.Get().last_notified, Sample());
  int writes = ops_.writes;
  // The new store loaded the file but changed nothing, so the sync returns before it encodes or
  // compares anything.
  again.SyncWithStorage();
  EXPECT_EQ(ops_.writes, writes);
}

TEST_F(MetadataTest, CorruptFileReadsAsNeverNotifiedAndIsReplaced) {
  WriteText(path_, "{not json");
  logging::Initialize(false, false);
  test_support::CaptureFD err(2);
  MetadataContents c = manager_->Get();
  std::string text = err.Finish();
  EXPECT_TRUE(c.last_notified.IsZero());
  EXPECT_EQ(text, "Error: Failed parsing metadata in " + path_ + "\n");
  // The failed load still counts as loaded, so this changes the cached empty record without
  // reading the file again.
  manager_->UpdateCache([&](MetadataContents& m) { m.last_notified = Sample(); });
  // The sync reads the file once more before replacing it, and it is still corrupt, so the parse
  // error is logged a second time; capturing it keeps the test output clear.
  test_support::CaptureFD quiet(2);
  manager_->SyncWithStorage();
  quiet.Finish();
  EXPECT_THAT(ReadText(path_), HasSubstr("2026-03-01T10:20:30.5+01:00"));
}

TEST_F(MetadataTest, CopiesDoNotReachTheCache) {
  MetadataContents c = manager_->Get();
  c.last_notified = Sample();
  EXPECT_TRUE(manager_->Get().last_notified.IsZero());
}

TEST_F(MetadataTest, SyncWithoutLoadTouchesNothing) {
  // Nothing has called Get or UpdateCache, so the sync stops at the loaded check.
  manager_->SyncWithStorage();
  EXPECT_EQ(ops_.reads, 0);
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_FALSE(test_support::Exists(path_));
}

TEST_F(MetadataTest, UnchangedCacheIsNotWritten) {
  // The key differs in case from the one the store writes and is still recognized; the unknown key
  // is ignored.
  WriteText(path_, R"({"LastNotified": "2026-03-01T10:20:30.5+01:00", "other": 1})");
  EXPECT_EQ(manager_->Get().last_notified, Sample());
  // Verbose logging makes the debug records of the sync visible, so the reason for the skip can be
  // checked.
  logging::Initialize(false, true);
  test_support::CaptureFD err(2);
  manager_->SyncWithStorage();
  std::string text = err.Finish();
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_THAT(text, HasSubstr("Syncing metadata file " + path_));
  EXPECT_THAT(text, HasSubstr("Skipping write due to cache and file contents being equal"));
}

TEST_F(MetadataTest, FailedWriteIsOnlyADebugRecord) {
  ops_.write_error = errors::NewTimeoutError("lock acquisition", "context timeout",
                                             errors::New("context deadline exceeded"));
  // No file exists, so the cache starts at time zero and this update marks it as changed.
  manager_->UpdateCache([&](MetadataContents& m) { m.last_notified = Sample(); });
  logging::Initialize(false, false);
  {
    test_support::CaptureFD err(2);
    manager_->SyncWithStorage();
    EXPECT_EQ(err.Finish(), "");  // invisible without verbose logging
  }
  logging::Initialize(false, true);
  test_support::CaptureFD err(2);
  // The failed write left the cache marked as changed, so a second sync tries again and reaches
  // the same error, this time with debug records shown.
  manager_->SyncWithStorage();
  std::string text = err.Finish();
  EXPECT_THAT(text, HasSubstr("Failed to sync metadata file \"" + path_ + "\": timeout during"));
  EXPECT_FALSE(test_support::Exists(path_));
}

TEST_F(MetadataTest, ProcessWideStoreLivesInTheToolHome) {
  MetadataManagerI& first = GetManager();
  EXPECT_EQ(&first, &GetManager());
  auto* real = dynamic_cast<MetadataManager*>(&first);
  ASSERT_NE(real, nullptr);
  // Only the ending is compared, since the store keeps the path from its first use in the process,
  // while MetadataFilePath() is worked out anew for the current home.
  EXPECT_THAT(real->FilePath(), ::testing::EndsWith("/orvo/.metadata.json"));
  EXPECT_EQ(MetadataFilePath(), path_);
}

}  // namespace
}  // namespace orvo::metadata
