/*
 * Drives the self-update from version check to replaced executable, with a fake remote client,
 * real archives built in memory and shell scripts as release programs. The fixture places an old
 * executable in a temporary directory and points the file system seam at it, so the update
 * overwrites that file. The extraction, the trial run and, except in one test, the final write are
 * the real ones. The caches and seams are process-wide, so tests and table rows that need a fresh
 * start call ResetOvmGlobals and install the file system seam again afterwards.
 */
#include "components/orvo_cli/orvo_cli.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/registry.h"
#include "logging/logger.h"
#include "tests/support/capture.h"
#include "tests/support/fake_remote_client.h"
#include "tests/support/temp_home.h"

namespace orvo::components::orvo_cli {
namespace {

namespace fs = std::filesystem;

using test_support::ReadText;
using test_support::WriteText;

// A gzip-compressed tar archive of regular files, in the order given.
std::string MakeTarGz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        // Returning the full count tells libarchive that the whole block was taken; a negative
        // value would signal a failed write.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, body] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // In a tar archive the size stands in the header, ahead of the data, so it has to be set
    // before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    // The entry has no execute bit, so the trial run can only work because ValidateOvmBinary sets
    // it.
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressed data still held back and writes the end of the archive into
  // `out`, so the text is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A release program: answers "-v --json" with its version record, and with a
// different version when the override variable reached it.
std::string VersionScript(const std::string& version, int exit_code = 0) {
  // The override test comes first and uses -n, so an unset and an empty variable both let the real
  // answer through. A wrong argument list ends with status 9. The exit code comes after the record
  // is printed: VersionScript("2.0.0", 3) gives a correct record and still fails.
  return "#!/bin/sh\n"
         "if [ -n \"$ORVO_CLI_VERSION_OVERRIDE\" ]; then\n"
         "  echo '{\"status\":\"success\",\"orvoCLIVersion\":\"leaked-override\"}'\n"
         "  exit 0\n"
         "fi\n"
         "[ \"$1 $2\" = \"-v --json\" ] || exit 9\n"
         "echo '{\"status\":\"success\",\"orvoCLIVersion\":\"" +
         version + "\",\"sdkInstalled\":false}'\n" + "exit " + std::to_string(exit_code) + "\n";
}

std::string RawScript(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

using test_support::FakeRemoteClient;

// "<channel>|<page size>|<package>" of each listing.
std::vector<std::string> Listings(const FakeRemoteClient& remote) {
  std::vector<std::string> out;
  for (const auto& c : remote.CallsOf("list")) {
    out.push_back(c.request.channel + "|" + std::to_string(c.request.page_size) + "|" + c.name);
  }
  return out;
}

// "<version> <package>" of each download.
std::vector<std::string> Downloads(const FakeRemoteClient& remote) {
  std::vector<std::string> out;
  for (const auto& c : remote.CallsOf("download")) out.push_back(c.version + " " + c.name);
  return out;
}

// The real file system, with the running executable placed in the test's
// directory.
class TestFS : public fileops::RealFileSystem {
 public:
  // Redirects the one lookup that decides which file Update overwrites; the real one would name
  // the running test program.
  Result<std::string> Executable() override { return exe; }
  std::string exe;
};

// Shares one temporary root among the tests: bin/orvo is the "running" executable, and tmp is
// where the update makes its staging directories.
class OvmUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<test_support::TempHome>("orvo-ovm-test");
    root_ = temp_->Root();
    tmp_ = root_ / "tmp";
    fs::create_directories(root_ / "bin");
    exe_ = root_ / "bin" / "orvo";
    // The mode 0751 is chosen to differ from the 0755 given to the downloaded program, so a test
    // can tell which of the two ended up on the executable.
    WriteText(exe_, kOldBinary, 0751);
    // Makes the running tool count as version 1.0.0. It also sits in the environment that the
    // trial run starts from, so a leak into the child would show up as "leaked-override".
    temp_->Env().Set("ORVO_CLI_VERSION_OVERRIDE", "1.0.0");

    // The reset has to come before the seam is set, because it installs the default seams over
    // whatever was there.
    ResetOvmGlobals();
    test_fs_.exe = exe_.string();
    OVM_DEPENDENCIES().fs = &test_fs_;
    logging::SetGlobalLogger(
        logging::New(logging::NewTavrinLogHandler(logging::kLevelInfo, logging::kModeHuman),
                     logging::kModeHuman));
    remote_ = std::make_shared<FakeRemoteClient>();
  }

  // The reset removes the pointer to test_fs_ from the process-wide seams before the fixture and
  // its members are destroyed.
  void TearDown() override {
    ResetOvmGlobals();
    logging::SetGlobalLogger(nullptr);
    temp_.reset();
  }

  // fs::is_empty throws on a missing path, so this relies on the tmp directory itself being there.
  bool TempDirsLeft() const { return !fs::is_empty(tmp_); }

  static constexpr const char* kOldBinary = "old binary bytes\n";
  std::unique_ptr<test_support::TempHome> temp_;
  fs::path root_, tmp_, exe_;
  TestFS test_fs_;
  std::shared_ptr<FakeRemoteClient> remote_;
};

TEST_F(OvmUpdateTest, HasUpdateComparesSemanticVersionsAgainstTheFlaggedRelease) {
  struct Case {
    std::string current, latest;
    bool want;
  };
  // The rows with 1.9.0 and 1.10.0 tell numeric from text comparison: by text "1.10.0" sorts
  // before "1.9.0", which would turn both answers round. The rows with a newer running version
  // show that nothing is downgraded.
  for (const Case& c :
       {Case{"1.0.0", "1.0.1", true}, Case{"1.0.0", "1.0.0", false}, Case{"1.10.0", "1.9.0", false},
        Case{"1.9.0", "1.10.0", true}, Case{"2.0.0", "1.99.99", false}}) {
    SCOPED_TRACE(c.current + " vs " + c.latest);
    // Both versions are cached after the first round, so without the reset the later rows would
    // compare the first row's values again.
    ResetOvmGlobals();
    OVM_DEPENDENCIES().fs = &test_fs_;
    ::setenv("ORVO_CLI_VERSION_OVERRIDE", c.current.c_str(), 1);
    remote_->SetLatest(c.latest);
    auto has = OvmUpdate().HasUpdate(remote_);
    ASSERT_TRUE(has) << errors::Text(has.error());
    EXPECT_EQ(*has, c.want);
  }
  // The request: default channel and page size, the tool's package.
  EXPECT_EQ(Listings(*remote_).back(), "|0|TavrinVersionManager");
}

TEST_F(OvmUpdateTest, HasUpdateReportsUnusableServerLists) {
  models::Version unflagged;
  unflagged.version = "9.0.0";
  // Flagged as latest but without a version text: the search finds the entry, gets an empty result
  // and has to report the same error as for a missing flag.
  models::Version flagged_empty;
  flagged_empty.is_latest = true;
  struct Case {
    std::vector<models::Version> versions;
    Err list_error;
    std::string want;
  };
  const std::string prefix = "failed to get remote versions of Orvo CLI: ";
  for (const Case& c :
       {Case{{}, nullptr, prefix + "received empty version list from remote"},
        Case{{unflagged},
             nullptr,
             prefix + "unable to find latest version due to no explicit latest flag set by remote"},
        Case{{flagged_empty},
             nullptr,
             prefix + "unable to find latest version due to no explicit latest flag set by remote"},
        Case{{}, errors::New("connection refused"), prefix + "connection refused"}}) {
    SCOPED_TRACE(c.want);
    ResetOvmGlobals();
    OVM_DEPENDENCIES().fs = &test_fs_;
    remote_->versions = c.versions;
    remote_->list_error = c.list_error;
    auto has = OvmUpdate().HasUpdate(remote_);
    ASSERT_FALSE(has);
    EXPECT_EQ(errors::Text(has.error()), c.want);
  }
}

TEST_F(OvmUpdateTest, CheckThenUpdateAsksTheServerOnce) {
  remote_->SetLatest("1.0.0");
  OvmUpdate u;
  // This check caches the release version. Update runs the check again inside, finds the cache
  // filled and sends no second request, hence the single listing expected below.
  ASSERT_TRUE(u.HasUpdate(remote_));
  auto v = u.Update(remote_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");  // up to date: nothing downloaded, no temporary directory
  EXPECT_EQ(Listings(*remote_).size(), 1u);
  EXPECT_TRUE(Downloads(*remote_).empty());
  EXPECT_FALSE(TempDirsLeft());
  EXPECT_EQ(ReadText(exe_), kOldBinary);
}

TEST_F(OvmUpdateTest, UpdateReplacesTheExecutableKeepingItsMode) {
  remote_->SetLatest("2.0.0");
  const std::string program = VersionScript("2.0.0");
  remote_->download_bytes = MakeTarGz({{"orvo", program}});

  // Update is called without a separate check first, which shows that it performs the check
  // itself.
  auto v = OvmUpdate().Update(remote_);
  ASSERT_TRUE(v) << errors::Text(v.error());
  EXPECT_EQ(*v, "2.0.0");
  EXPECT_EQ(ReadText(exe_), program);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0751));
  EXPECT_EQ(Downloads(*remote_), std::vector<std::string>{"main@2.0.0 TavrinVersionManager"});
  EXPECT_FALSE(TempDirsLeft());
  // Nothing but the executable in its directory (no temporary file left).
  EXPECT_EQ(std::distance(fs::directory_iterator(exe_.parent_path()), fs::directory_iterator()), 1);
  // The running tool's own version still honours the override.
  EXPECT_EQ(CURRENT_OVM_INFO().version, "1.0.0");
}

TEST_F(OvmUpdateTest, ArchiveWithSeveralFilesTakesTheFirstWithAWarning) {
  remote_->SetLatest("2.0.0");
  // The program is the first entry and sits in a subdirectory, so this also covers a path below
  // the top of the staging directory. If README came first, it would be tried as the program and
  // fail.
  remote_->download_bytes =
      MakeTarGz({{"bin/orvo", VersionScript("2.0.0")}, {"README", "not a program"}});
  test_support::CaptureFD err(2);
  auto v = OvmUpdate().Update(remote_);
  std::string log = err.Finish();
  ASSERT_TRUE(v) << errors::Text(v.error());
  EXPECT_NE(log.find("Warning: expected Orvo CLI tarball to contain exactly 1 file but returned "
                     "multiple. Taking first file in directory"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadText(exe_), VersionScript("2.0.0"));
}

TEST_F(OvmUpdateTest, EveryFailureLeavesTheExecutableAndNoTemporaryDirectory) {
  struct Case {
    std::string what;
    std::string archive;
    Err download_error;
    std::string want_prefix;
  };
  // The rows follow the order of the update: download, extraction, empty content, then the trial
  // run's checks on exit status, JSON, version text and version match. The last row returns to the
  // extraction, with an entry that points outside its target.
  const std::vector<Case> cases = {
      {"download", "", errors::New("sha256 mismatch"),
       "failed to download version 2.0.0: sha256 mismatch"},
      {"not an archive", "plain text, not gzip", nullptr, "failed to extract tarball: "},
      {"empty archive", MakeTarGz({}), nullptr, "Orvo CLI tarball contained no file"},
      {"exits non-zero", MakeTarGz({{"orvo", VersionScript("2.0.0", 3)}}), nullptr,
       "binary validation failed: unable to run '"},
      {"not JSON", MakeTarGz({{"orvo", RawScript("echo hello")}}), nullptr,
       "binary validation failed: unable to parse output of '"},
      {"empty version", MakeTarGz({{"orvo", RawScript("echo '{\"orvoCLIVersion\":\"\"}'")}}),
       nullptr, "binary validation failed: version is empty"},
      {"other version", MakeTarGz({{"orvo", VersionScript("2.0.1")}}), nullptr,
       "binary validation failed: version mismatch - expected 2.0.0, got 2.0.1"},
      {"entry escapes", MakeTarGz({{"../evil", VersionScript("2.0.0")}}), nullptr,
       "failed to extract tarball: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetOvmGlobals();
    OVM_DEPENDENCIES().fs = &test_fs_;
    remote_->SetLatest("2.0.0");
    remote_->download_bytes = c.archive;
    // Set in each round, null included, so the error of the first row does not reach the rows
    // after it.
    remote_->download_error = c.download_error;
    auto v = OvmUpdate().Update(remote_);
    ASSERT_FALSE(v);
    // rfind with position 0 can only match at the start, so this tests the beginning of the
    // message. The rest may hold a random staging path or a library's text.
    EXPECT_EQ(errors::Text(v.error()).rfind(c.want_prefix, 0), 0u) << errors::Text(v.error());
    EXPECT_EQ(ReadText(exe_), kOldBinary);
    // The mode is checked along with the content, because a failed update must not leave even a
    // changed permission behind.
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0751));
    EXPECT_FALSE(TempDirsLeft());
    EXPECT_FALSE(fs::exists(root_ / "evil"));
  }
}

TEST_F(OvmUpdateTest, TrialRunQuotesItsArgumentsInTheError) {
  remote_->SetLatest("2.0.0");
  // The script prints the right version and then exits with 3, so the error comes from the exit
  // status and not from the output.
  remote_->download_bytes = MakeTarGz({{"orvo", VersionScript("2.0.0", 3)}});
  auto v = OvmUpdate().Update(remote_);
  ASSERT_FALSE(v);
  EXPECT_NE(errors::Text(v.error()).find("' with args [\"-v\" \"--json\"]: exit status 3"),
            std::string::npos)
      << errors::Text(v.error());
}

TEST_F(OvmUpdateTest, FailedReplacementLeavesTheExecutable) {
  // Only the last step fails here, after the download, the extraction and the trial run have
  // succeeded. It shows that a validated program still leaves the old executable in place when it
  // cannot be written, and that the staging directory is removed on this path too.
  struct FailingOps : fileops::RealAtomicFileOps {
    Err AtomicWriteFile(const std::string&, std::string_view, mode_t) override {
      return errors::New("disk full");
    }
  } ops;
  // The seam holds a plain pointer to this local object, which lives until the end of the test
  // body; TearDown then puts the default back without calling through it.
  OVM_DEPENDENCIES().file_ops = &ops;
  remote_->SetLatest("2.0.0");
  remote_->download_bytes = MakeTarGz({{"orvo", VersionScript("2.0.0")}});
  auto v = OvmUpdate().Update(remote_);
  ASSERT_FALSE(v);
  EXPECT_EQ(errors::Text(v.error()), "failed to override current binary: disk full");
  EXPECT_EQ(ReadText(exe_), kOldBinary);
  EXPECT_FALSE(TempDirsLeft());
}

}  // namespace
}  // namespace orvo::components::orvo_cli
