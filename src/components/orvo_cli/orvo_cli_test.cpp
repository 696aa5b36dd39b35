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
#include "logging/capture_test_util.h"
#include "logging/logger.h"

namespace orvo::components::orvo_cli {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A gzip-compressed tar archive of regular files, in the order given.
std::string MakeTarGz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, body] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A release program: answers "-v --json" with its version record, and with a
// different version when the override variable reached it.
std::string VersionScript(const std::string& version, int exit_code = 0) {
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

class FakeRemote : public client::RemoteClient {
 public:
  Err DownloadVersion(const client::Context&, const std::string& version, const std::string& dest,
                      const std::string& package, const models::ProgressCallback&) override {
    std::lock_guard lock(mu);
    downloads.push_back(version + " " + package);
    if (download_error) return download_error;
    std::ofstream(dest, std::ios::binary) << archive_bytes;
    return nullptr;
  }
  Result<models::VersionMetadata> GetVersionMetadata(const client::Context&, const std::string&,
                                                     const std::string&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<std::optional<models::VersionMetadata>> InstallVersion(
      const client::Context&, const std::string&, const std::string&, const std::string&,
      const models::ProgressCallback&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<bool> IsVersionInstalled(const client::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return false;
  }
  Result<models::ChannelListResponse> ListChannels(const client::Context&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<models::VersionListResponse> ListRemoteVersions(const client::Context&,
                                                         const models::ListVersionsRequest& req,
                                                         const std::string& package) override {
    std::lock_guard lock(mu);
    listings.push_back(req.channel + "|" + std::to_string(req.page_size) + "|" + package);
    if (list_error) return errors::Fail(list_error);
    models::VersionListResponse r;
    r.versions = versions;
    return r;
  }
  Err Ping(const client::Context&) override { return nullptr; }
  Err UninstallVersion(const client::Context&, const std::string&, const std::string&,
                       const std::string&) override {
    return nullptr;
  }

  // The list a server gives when `latest` is its newest release.
  void SetLatest(const std::string& latest) {
    models::Version older;
    older.version = "0.0.1";  // listed first but not flagged: never taken
    models::Version v;
    v.version = latest;
    v.is_latest = true;
    versions = {older, v};
  }

  std::mutex mu;
  std::vector<models::Version> versions;
  std::string archive_bytes;
  Err list_error;
  Err download_error;
  std::vector<std::string> downloads;
  std::vector<std::string> listings;
};

// The real file system, with the running executable placed in the test's
// directory.
class TestFS : public fileops::RealFileSystem {
 public:
  Result<std::string> Executable() override { return exe; }
  std::string exe;
};

class OvmUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvo-ovm-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    fs::create_directories(root_ / "bin");
    exe_ = root_ / "bin" / "orvo";
    WriteText(exe_, kOldBinary, 0751);

    saved_tmpdir_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    ::setenv("ORVO_CLI_VERSION_OVERRIDE", "1.0.0", 1);

    ResetOvmGlobals();
    test_fs_.exe = exe_.string();
    OVM_DEPENDENCIES().fs = &test_fs_;
    logging::SetGlobalLogger(
        logging::New(logging::NewTavrinLogHandler(logging::kLevelInfo, logging::kModeHuman),
                     logging::kModeHuman));
    remote_ = std::make_shared<FakeRemote>();
  }

  void TearDown() override {
    ResetOvmGlobals();
    logging::SetGlobalLogger(nullptr);
    ::unsetenv("ORVO_CLI_VERSION_OVERRIDE");
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(root_);
  }

  bool TempDirsLeft() const { return !fs::is_empty(tmp_); }

  static constexpr const char* kOldBinary = "old binary bytes\n";
  fs::path root_, tmp_, exe_;
  std::optional<std::string> saved_tmpdir_;
  TestFS test_fs_;
  std::shared_ptr<FakeRemote> remote_;
};

TEST_F(OvmUpdateTest, HasUpdateComparesSemanticVersionsAgainstTheFlaggedRelease) {
  struct Case {
    std::string current, latest;
    bool want;
  };
  for (const Case& c :
       {Case{"1.0.0", "1.0.1", true}, Case{"1.0.0", "1.0.0", false}, Case{"1.10.0", "1.9.0", false},
        Case{"1.9.0", "1.10.0", true}, Case{"2.0.0", "1.99.99", false}}) {
    SCOPED_TRACE(c.current + " vs " + c.latest);
    ResetOvmGlobals();
    OVM_DEPENDENCIES().fs = &test_fs_;
    ::setenv("ORVO_CLI_VERSION_OVERRIDE", c.current.c_str(), 1);
    remote_->SetLatest(c.latest);
    auto has = OvmUpdate().HasUpdate(remote_);
    ASSERT_TRUE(has) << errors::Text(has.error());
    EXPECT_EQ(*has, c.want);
  }
  // The request: default channel and page size, the tool's package.
  EXPECT_EQ(remote_->listings.back(), "|0|TavrinVersionManager");
}

TEST_F(OvmUpdateTest, HasUpdateReportsUnusableServerLists) {
  models::Version unflagged;
  unflagged.version = "9.0.0";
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
  ASSERT_TRUE(u.HasUpdate(remote_));
  auto v = u.Update(remote_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "");  // up to date: nothing downloaded, no temporary directory
  EXPECT_EQ(remote_->listings.size(), 1u);
  EXPECT_TRUE(remote_->downloads.empty());
  EXPECT_FALSE(TempDirsLeft());
  EXPECT_EQ(ReadText(exe_), kOldBinary);
}

TEST_F(OvmUpdateTest, UpdateReplacesTheExecutableKeepingItsMode) {
  remote_->SetLatest("2.0.0");
  const std::string program = VersionScript("2.0.0");
  remote_->archive_bytes = MakeTarGz({{"orvo", program}});

  auto v = OvmUpdate().Update(remote_);
  ASSERT_TRUE(v) << errors::Text(v.error());
  EXPECT_EQ(*v, "2.0.0");
  EXPECT_EQ(ReadText(exe_), program);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0751));
  EXPECT_EQ(remote_->downloads, std::vector<std::string>{"main@2.0.0 TavrinVersionManager"});
  EXPECT_FALSE(TempDirsLeft());
  // Nothing but the executable in its directory (no temporary file left).
  EXPECT_EQ(std::distance(fs::directory_iterator(exe_.parent_path()), fs::directory_iterator()), 1);
  // The running tool's own version still honours the override.
  EXPECT_EQ(CURRENT_OVM_INFO().version, "1.0.0");
}

TEST_F(OvmUpdateTest, ArchiveWithSeveralFilesTakesTheFirstWithAWarning) {
  remote_->SetLatest("2.0.0");
  remote_->archive_bytes =
      MakeTarGz({{"bin/orvo", VersionScript("2.0.0")}, {"README", "not a program"}});
  logging::testing::CaptureFD err(2);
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
    remote_->archive_bytes = c.archive;
    remote_->download_error = c.download_error;
    auto v = OvmUpdate().Update(remote_);
    ASSERT_FALSE(v);
    EXPECT_EQ(errors::Text(v.error()).rfind(c.want_prefix, 0), 0u) << errors::Text(v.error());
    EXPECT_EQ(ReadText(exe_), kOldBinary);
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, static_cast<fs::perms>(0751));
    EXPECT_FALSE(TempDirsLeft());
    EXPECT_FALSE(fs::exists(root_ / "evil"));
  }
}

TEST_F(OvmUpdateTest, TrialRunQuotesItsArgumentsInTheError) {
  remote_->SetLatest("2.0.0");
  remote_->archive_bytes = MakeTarGz({{"orvo", VersionScript("2.0.0", 3)}});
  auto v = OvmUpdate().Update(remote_);
  ASSERT_FALSE(v);
  EXPECT_NE(errors::Text(v.error()).find("' with args [\"-v\" \"--json\"]: exit status 3"),
            std::string::npos)
      << errors::Text(v.error());
}

TEST_F(OvmUpdateTest, FailedReplacementLeavesTheExecutable) {
  struct FailingOps : fileops::RealAtomicFileOps {
    Err AtomicWriteFile(const std::string&, std::string_view, mode_t) override {
      return errors::New("disk full");
    }
  } ops;
  OVM_DEPENDENCIES().file_ops = &ops;
  remote_->SetLatest("2.0.0");
  remote_->archive_bytes = MakeTarGz({{"orvo", VersionScript("2.0.0")}});
  auto v = OvmUpdate().Update(remote_);
  ASSERT_FALSE(v);
  EXPECT_EQ(errors::Text(v.error()), "failed to override current binary: disk full");
  EXPECT_EQ(ReadText(exe_), kOldBinary);
  EXPECT_FALSE(TempDirsLeft());
}

}  // namespace
}  // namespace orvo::components::orvo_cli
