/*
 * Drives the local-folder package source against real files. Each fixture test gets an empty
 * temporary folder, names it in LOCALFILE_PATH and builds one client, which takes its base folder
 * at that moment, so the variable has to be set first. Packages are put in afterwards, because the
 * client looks at the folder again on each call. Messages are compared as text, whole or by their
 * beginning, so rewording an error in the client fails here.
 */
#include "client/localfile/localfile_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "logging/logger.h"
#include "tests/fixtures/fake_repo_server.h"
#include "tests/support/files.h"

namespace orvo::client::localfile {
namespace {

namespace fs = std::filesystem;
using fixtures::SdkInstallerScript;

// Package folder and targets share one root: dir_ holds base_ ("pkgs") and, beside it, whatever a
// test downloads or installs. Targets therefore never turn up in a listing, and removing dir_
// clears both.
class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("orvo-localfile");
    base_ = dir_ + "/pkgs";
    fs::create_directories(base_);
    ::setenv("LOCALFILE_PATH", base_.c_str(), 1);
    logging::InitializeDefaults();
    client_ = NewLocalFileClient();
  }
  void TearDown() override {
    ::unsetenv("LOCALFILE_PATH");
    test_support::RemoveTree(dir_);
  }
  // Replaces a file of the same name. The temporary stream closes at the end of the statement, so
  // the data is complete before the next client call reads it.
  void Put(const std::string& name, const std::string& data) {
    std::ofstream(base_ + "/" + name, std::ios::binary) << data;
  }
  // Flattens a listing to strings, with "*" after the version flagged latest, so order and flag
  // are checked in one comparison. A failed listing is recorded as a test failure and gives an
  // empty vector, so a check for emptiness cannot hide an error.
  std::vector<std::string> Listed(const std::string& channel,
                                  const std::string& package = kSDKPackage) {
    models::ListVersionsRequest req;
    req.channel = channel;
    auto r = client_->ListRemoteVersions(ctx_, req, package);
    EXPECT_TRUE(r) << (r ? "" : errors::Text(r.error()));
    std::vector<std::string> out;
    if (r)
      for (const auto& v : r->versions) out.push_back(v.version + (v.is_latest ? "*" : ""));
    return out;
  }

  fileops::Context ctx_ = fileops::Context::Background();
  std::string dir_, base_;
  std::shared_ptr<LocalFileClient> client_;
};

// Two cases show how the pattern matches. In "sdk-1.2.3-rc.1.sh" the suffix takes letters and
// digits only, so it ends before the next dot and the version is "1.2.3-rc". In
// "x-beta@sim-1.0.0.tar.bz2" the match may start inside the name, so the channel is "beta" without
// the "x-".
TEST(PackageFileNameTest, VersionAndChannelFromTheName) {
  struct Case {
    const char* name;
    const char* channel;
    const char* version;
    bool sim;
  } cases[] = {{"sdk-1.2.3.sh", "main", "1.2.3", false},
               {"beta@sdk-2.0.0.sh", "beta", "2.0.0", false},
               {"sdk-1.2.3-rc.1.sh", "main", "1.2.3-rc", false},
               {"sim-4.5.6.tar.bz2", "main", "4.5.6", true},
               {"x-beta@sim-1.0.0.tar.bz2", "beta", "1.0.0", true}};
  for (const auto& c : cases) {
    auto v = ParsePackageFileName(c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->channel, c.channel) << c.name;
    EXPECT_EQ(v->version, c.version) << c.name;
    EXPECT_EQ(v->is_simulator, c.sim) << c.name;
  }
  // A version needs three numbers, so "1.2" gives nothing.
  EXPECT_FALSE(ParsePackageFileName("sdk-1.2.sh"));
  EXPECT_FALSE(ParsePackageFileName("readme.sh"));
}

TEST_F(LocalFileTest, ListingFollowsNamesChannelsAndThePackage) {
  Put("sdk-1.9.0.sh", "a");
  Put("sdk-1.10.0.sh", "b");
  Put("beta@sdk-2.0.0.sh", "c");
  Put("sim-3.0.0.tar.bz2", "d");
  Put("notes.txt", "e");
  // A directory with a valid package name must be passed over; if it were listed, 9.9.9 would come
  // last and take the latest mark.
  fs::create_directories(base_ + "/sdk-9.9.9.sh");
  // Names are ordered as text, not as numbers: at the third character "1" sorts before "9", so
  // 1.10.0 precedes 1.9.0 and the latter is marked latest. The empty channel means main, which
  // leaves out the beta file.
  EXPECT_EQ(Listed(""), (std::vector<std::string>{"1.10.0", "1.9.0*"}))
      << "name order, last is latest";
  EXPECT_EQ(Listed("beta"), (std::vector<std::string>{"2.0.0*"}));
  EXPECT_EQ(Listed("main", kSimulatorPackage), (std::vector<std::string>{"3.0.0*"}));

  models::ListVersionsRequest req;
  auto other = client_->ListRemoteVersions(ctx_, req, "Telemetry");
  ASSERT_FALSE(other);
  EXPECT_NE(errors::Text(other.error()).find("\"Telemetry\""), std::string::npos)
      << errors::Text(other.error());
  EXPECT_TRUE(errors::As<errors::NotFoundError>(other.error()));

  // Once channels.json exists it decides which channels are valid. The beta file is still in the
  // folder, but its channel is not named there: listing it gives an empty success, while asking
  // for its metadata is an error that names the known channels.
  Put("channels.json",
      R"({"channels":[{"name":"main","isDefault":true}],"defaultChannel":"main"})");
  EXPECT_TRUE(Listed("beta").empty());
  auto bad = client_->GetVersionMetadata(ctx_, "beta@2.0.0", kSDKPackage);
  EXPECT_EQ(errors::Text(bad.error()),
            "version beta@2.0.0 not found: invalid channel 'beta': channel 'beta' does not exist. "
            "Available channels: [main]");
  auto ch = client_->ListChannels(ctx_);
  EXPECT_EQ(ch->status, "success");

  // The client outlives its folder, and each call then reports the loss with its own prefix. What
  // follows the prefix comes from the system, so only the start is compared: rfind(text, 0) == 0
  // means "begins with".
  fs::remove_all(base_);
  auto gone = client_->ListRemoteVersions(ctx_, req, kSDKPackage);
  EXPECT_EQ(errors::Text(gone.error()).rfind("failed to read base path " + base_ + ": ", 0), 0u);
  EXPECT_EQ(errors::Text(client_->Ping(ctx_)).rfind("base path not accessible: ", 0), 0u);
}

TEST_F(LocalFileTest, FindingAndMetadata) {
  Put("beta@sdk-2.0.0.sh", "beta-script");
  Put("sdk-1.0.0.sh", "plain");
  Put("sdk-1.0.0.json", R"({"version":"1.0.0","sha_checksum":"abc","file_size_bytes":5})");
  Put("sim-1.0.0.tar.bz2", "arch");
  auto beta = client_->GetVersionMetadata(ctx_, "beta@2.0.0", kSDKPackage);
  ASSERT_TRUE(beta) << errors::Text(beta.error());
  // The notes repeat the version as it was asked for, channel included. With no metadata file
  // beside the script the size is that of the file, 11 bytes for "beta-script", and there are no
  // checksums.
  EXPECT_EQ(beta->release_notes, "Local SDK version beta@2.0.0");
  EXPECT_EQ(beta->size, 11);
  EXPECT_TRUE(beta->checksums.empty());
  // A file that names a channel serves that channel alone, so main does not find 2.0.0. The
  // message shows both the request and the bare version left once the channel is cut off.
  auto main = client_->GetVersionMetadata(ctx_, "main@2.0.0", kSDKPackage);
  EXPECT_EQ(
      errors::Text(main.error()),
      fmt::format("version main@2.0.0 not found: no SDK found for version main@2.0.0 (channel: "
                  "main, cleaned: 2.0.0) in {}",
                  base_));
  auto with_meta = client_->GetVersionMetadata(ctx_, "beta@1.0.0", kSDKPackage);
  ASSERT_TRUE(with_meta) << "a bare file serves every channel";
  // The value comes from "sha_checksum" in sdk-1.0.0.json and is handed on under the key "sha256".
  EXPECT_EQ(with_meta->checksums.at("sha256"), "abc");
  EXPECT_FALSE(
      client_->GetVersionMetadata(ctx_, "main@1.0.0", kSimulatorPackage).value().version.empty());
  // A version holding a path must not be found, even though the path leads back to a script that
  // exists.
  EXPECT_FALSE(client_->GetVersionMetadata(ctx_, "main@../pkgs/sdk-1.0.0", kSDKPackage));
  EXPECT_FALSE(client_->GetVersionMetadata(ctx_, "main@2.0.0", "Telemetry"));
}

TEST_F(LocalFileTest, DownloadCopiesWithProgress) {
  Put("sdk-1.0.0.sh", std::string(100 * 1024, 'x'));
  std::vector<models::ProgressUpdate> recs;
  // Neither "out" nor "out/d" exists yet; the download has to create them.
  std::string dest = dir_ + "/out/d/pkg";
  // An Err is null on success, so ASSERT_FALSE here means the call worked.
  ASSERT_FALSE(client_->DownloadVersion(ctx_, "1.0.0", fileops::Place::InDirectoryOf(dest),
                                        kSDKPackage,
                                        [&](models::ProgressUpdate u) { recs.push_back(u); }));
  EXPECT_EQ(fs::file_size(dest), 100u * 1024);
  // The data goes through a ".tmp" file first, which must not remain after success.
  EXPECT_FALSE(fs::exists(dest + ".tmp"));
  // 100 KiB copied in steps of 32 KiB gives records at 32, 64, 96 and 100 KiB; with the opening
  // and closing records that makes six. A different step size in the client changes this count and
  // the indexes below.
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].message, "Starting local file copy...");
  EXPECT_EQ(recs[1].bytes_transferred, 32 * 1024);
  EXPECT_EQ(recs[4].bytes_transferred, 100 * 1024);
  EXPECT_EQ(recs[4].message, "Copying... 100.0%");
  EXPECT_EQ(recs[5].message, "Local file copy completed successfully");
  EXPECT_EQ(recs[5].context.operation, "download");
  Err e = client_->DownloadVersion(ctx_, "7.7.7", fileops::Place::InDirectoryOf(dest), kSDKPackage,
                                   nullptr);
  EXPECT_EQ(errors::Text(e).rfind("failed to find SDK for version 7.7.7: no SDK found", 0), 0u);
}

TEST_F(LocalFileTest, InstallRunsTheScriptIntoTheInstallPath) {
  Put("sdk-1.2.3.sh", SdkInstallerScript("1.2.3"));
  std::string target = dir_ + "/sdk/main/1.2.3";
  std::vector<std::string> messages;
  auto r = client_->InstallVersion(
      ctx_, "main@1.2.3", fileops::InstallDir::InDirectoryOf(target), kSDKPackage,
      [&](models::ProgressUpdate u) { messages.push_back(u.message); });
  ASSERT_TRUE(r) << errors::Text(r.error());
  // Success without release details: the result holds a value, and that value is an empty
  // optional.
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(fs::exists(target + "/bin/orvo"));
  // The script is copied into the target to be run, and a successful install takes the copy away
  // again.
  EXPECT_FALSE(fs::exists(target + "/sdk-temp.sh"));
  EXPECT_EQ(messages.front(), "Starting SDK download...");
  EXPECT_EQ(messages.back(), "SDK installation completed successfully");
  EXPECT_TRUE(
      client_->IsVersionInstalled(ctx_, "main@1.2.3", fileops::Place::InDirectoryOf(target), "x")
          .value());
  ASSERT_FALSE(
      client_->UninstallVersion(ctx_, "main@1.2.3", fileops::Place::InDirectoryOf(target), "x"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(
      client_->IsVersionInstalled(ctx_, "main@1.2.3", fileops::Place::InDirectoryOf(target), "x")
          .value());
  EXPECT_FALSE(
      client_->UninstallVersion(ctx_, "main@1.2.3", fileops::Place::InDirectoryOf(target), "x"))
      << "missing is no error";
}

// A failed install says why and leaves its directory, the copy of the
// package in it, to the install that holds it (config::VersionInstall takes
// it back).
TEST_F(LocalFileTest, FailedInstallsSayWhy) {
  // The first script succeeds but creates no "bin", so only the check after the run can fail it.
  // The second exits with status 4, which must reach the error text unchanged.
  Put("sdk-1.0.0.sh", SdkInstallerScript("1.0.0", {.create_bin = false}));
  Put("sdk-2.0.0.sh", SdkInstallerScript("2.0.0", {.exit_code = 4}));
  std::string target = dir_ + "/sdk/main/x";
  auto nobin = client_->InstallVersion(ctx_, "1.0.0", fileops::InstallDir::InDirectoryOf(target),
                                       kSDKPackage, nullptr);
  EXPECT_EQ(errors::Text(nobin.error()),
            "installation verification failed: bin directory not found");

  // This install goes into the same target as the failed one before it, so it also has to cope
  // with a directory that was used already.
  auto failing = client_->InstallVersion(ctx_, "2.0.0", fileops::InstallDir::InDirectoryOf(target),
                                         kSDKPackage, nullptr);
  ASSERT_FALSE(failing);
  EXPECT_EQ(errors::Text(failing.error()),
            "failed to execute SDK file: SDK execution failed: exit status 4");
}

}  // namespace
}  // namespace orvo::client::localfile
