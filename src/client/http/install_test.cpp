/*
 * Runs the HTTP client's InstallVersion against a test server and checks the result on disk, in
 * the error text and in the progress records. The InstallTest cases share one path: releases are
 * added to server_, a client is built with MakeClient, and one or more versions are installed
 * towards target_. What must and must not be left behind is then looked up in the file system,
 * temporary directories included. A separate table test covers IsShellScript on plain files,
 * without a server.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client/http/http_client.h"
#include "tests/support/capture.h"
#include "tests/support/http_test.h"

namespace orvo::client::http {
namespace {

using fixtures::InstallerOptions;
using fixtures::SdkInstallerScript;
using test_support::HttpTestBase;
using test_support::Recorder;
namespace fs = std::filesystem;

// The first line need not start with "#!": a marker further along it counts, and so does the shell
// test in the third case. A marker on the second line does not. In the last case the marker still
// stands on line one, but behind 70 KiB of text, and the answer must be false.
TEST(IsShellScriptTest, FirstLineDecides) {
  char tmpl[] = "/tmp/orvo-script-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    std::string contents;
    bool script;
  } cases[] = {
      {"#!/usr/bin/env bash\necho hi\n", true},
      {"#!/bin/bash\r\n", true},
      {"if [[ -n \"$1\" ]]; then echo; fi\n", true},
      {"echo start #!/bin/sh\n", true},
      {"echo plain\n#!/bin/bash\n", false},
      {"BZh91AY&SY\x01\x02", false},
      {"", false},
      {std::string(70 * 1024, 'a') + "#!/bin/bash\n", false},
  };
  // Gives the cases their own files, f0 to f7, so that no case reads what another one wrote.
  int i = 0;
  for (const auto& c : cases) {
    std::string p = fmt::format("{}/f{}", dir, i++);
    test_support::WriteText(p, c.contents);
    // The failure message is cut to 40 characters, or the 70 KiB case would flood the output.
    EXPECT_EQ(IsShellScript(p), c.script) << c.contents.substr(0, 40);
  }
  // A file that cannot be opened is answered with false, like an empty one.
  EXPECT_FALSE(IsShellScript(dir + "/missing"));
  fs::remove_all(dir);
}

// Adds to the HTTP fixture an install target and a check for installer directories left behind.
class InstallTest : public HttpTestBase {
 protected:
  // target_ is only named here, not made. The failing-script test creates it itself, and the
  // digest test relies on it being absent.
  void SetUp() override {
    HttpTestBase::SetUp();
    target_ = Path("sdk/main/1.2.3");
  }
  // rfind with position 0 is a prefix test. The iterator does not descend, so the check sees only
  // directories that stand directly in dir_.
  bool TempDirsLeft() const {
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind("tavrin-install-", 0) == 0) return true;
    return false;
  }
  std::string target_;
};

TEST_F(InstallTest, ScriptRunsThroughBashIntoTheTarget) {
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = SdkInstallerScript("1.2.3", {.first_line = "#!/usr/bin/env bash"}),
                      .release_notes = "fresh"});
  auto client = MakeClient();
  Recorder rec;
  auto md = client->InstallVersion(ctx_, "main@1.2.3", fileops::InstallDir::InDirectoryOf(target_),
                                   "TavrinSDK", rec.Callback());
  ASSERT_TRUE(md) << errors::Text(md.error());
  // The result holds an optional: the first assertion rules out an error, this one an empty
  // answer, which the dereferences below could not take.
  ASSERT_TRUE(md->has_value());
  EXPECT_EQ((*md)->release_notes, "fresh");
  EXPECT_TRUE(fs::exists(target_ + "/bin/orvo"));
  EXPECT_FALSE(TempDirsLeft());
  auto installed =
      client->IsVersionInstalled(ctx_, "main@1.2.3", fileops::Place::InDirectoryOf(target_), "sdk");
  ASSERT_TRUE(installed) << errors::Text(installed.error());
  EXPECT_TRUE(*installed);

  // These point into rec.records and stay good because the install is over and nothing more is
  // recorded. If a message came twice, the last record would be the one checked.
  const models::ProgressUpdate* start = nullptr;
  const models::ProgressUpdate* done = nullptr;
  for (const auto& r : rec.records) {
    if (r.message == "Starting installation...") start = &r;
    if (r.message == "Installation completed successfully") done = &r;
  }
  // Must be an ASSERT: the lines below dereference both pointers.
  ASSERT_TRUE(start && done);
  EXPECT_EQ(start->type, "progress");
  EXPECT_EQ(start->phase, "extract");
  EXPECT_EQ(start->context.operation, "install");
  EXPECT_EQ(start->context.sdk_path, target_);
  EXPECT_EQ(fs::path(start->context.temp_path).filename(), "installer");
  EXPECT_EQ(done->progress_percent, 100);
}

// What a failing installer made is left where it is: the install that
// holds the directory takes it back (config::VersionInstall), and nothing
// that stood there before is touched. The installer's own temporary
// directory goes.
TEST_F(InstallTest, AFailingScriptLeavesItsDirectoryToTheInstall) {
  server_.AddRelease(
      "TavrinSDK", "main", "1.2.3",
      {.bytes = SdkInstallerScript("1.2.3", {.exit_code = 3, .stderr_text = "boom"})});
  auto client = MakeClient();
  // The target exists beforehand with a file in it, to show that a failed install does not clear
  // the directory.
  fs::create_directories(target_);
  test_support::WriteText(target_ + "/keep.txt", "mine");
  auto failed = client->InstallVersion(
      ctx_, "main@1.2.3", fileops::InstallDir::InDirectoryOf(target_), "TavrinSDK", nullptr);
  ASSERT_FALSE(failed);
  // The whole text is pinned, from the outer step inwards: extraction, script run, the script's
  // own stderr "boom", then its exit status 3.
  EXPECT_EQ(errors::Text(failed.error()),
            "failed to extract version: shell script execution failed: boom: exit status 3");
  EXPECT_EQ(test_support::ReadText(target_ + "/keep.txt"), "mine");
  EXPECT_FALSE(TempDirsLeft());
}

// The release's bytes are a bzip2 tarball and no script, so the install succeeds only if unpacking
// is tried after running the file has failed.
TEST_F(InstallTest, ArchiveIsUnpackedAfterTheDirectRunFails) {
  std::string archive = Path("pkg.tar.bz2");
  std::string why;
  ASSERT_TRUE(fixtures::MakeTarBz2(archive,
                                   {{"bin/", ""},
                                    {"bin/orvo", "#!/bin/sh\necho 1.2.3\n"},
                                    {"lib/a.txt", "aaa"},
                                    {"link", "->/etc/passwd"}},
                                   &why))
      << why;
  server_.AddRelease("Simulator", "main", "1.2.3", {.bytes = test_support::ReadText(archive)});
  auto client = MakeClient();
  auto md = client->InstallVersion(ctx_, "main@1.2.3", fileops::InstallDir::InDirectoryOf(target_),
                                   "Simulator", nullptr);
  ASSERT_TRUE(md) << errors::Text(md.error());
  EXPECT_EQ(test_support::ReadText(target_ + "/lib/a.txt"), "aaa");
  EXPECT_EQ(fs::status(target_ + "/bin/orvo").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // symlink_status looks at the link itself. A plain exists would follow it and report on
  // /etc/passwd instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ + "/link"))) << "links are skipped";
}

TEST_F(InstallTest, BadPackagesFailEveryMethodAndWriteNothingOutside) {
  std::string traversal = Path("evil.tar.bz2");
  // From target_, which is sdk/main/1.2.3, "../../escaped.txt" leads to sdk/escaped.txt; from a
  // directory two levels below the test root it leads to escaped.txt there. Both places are
  // checked below.
  ASSERT_TRUE(fixtures::MakeTarBz2(traversal, {{"../../escaped.txt", "x"}, {"ok.txt", "y"}}));
  server_.AddRelease("Simulator", "main", "1.0.0", {.bytes = test_support::ReadText(traversal)});
  server_.AddRelease("Simulator", "main", "2.0.0", {.bytes = std::string("\x7f\x01garbage", 9)});
  auto client = MakeClient();

  auto evil = client->InstallVersion(
      ctx_, "main@1.0.0", fileops::InstallDir::InDirectoryOf(target_), "Simulator", nullptr);
  ASSERT_FALSE(evil);
  // Only the start is compared, up to the name of the first method; what the direct run itself
  // reports is left open.
  EXPECT_EQ(errors::Text(evil.error())
                .rfind("failed to extract version: all extraction methods failed: "
                       "[direct execution failed: ",
                       0),
            0u)
      << errors::Text(evil.error());
  EXPECT_NE(errors::Text(evil.error()).find("bzip2 extraction failed: "), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("sdk/escaped.txt")));
  EXPECT_FALSE(fs::exists(Path("escaped.txt")));

  auto garbage = client->InstallVersion(
      ctx_, "main@2.0.0", fileops::InstallDir::InDirectoryOf(target_), "Simulator", nullptr);
  ASSERT_FALSE(garbage);
  // The closing bracket belongs to the searched text, so the bzip2 attempt must be the last in the
  // list of methods.
  EXPECT_NE(
      errors::Text(garbage.error())
          .find("bzip2 extraction failed: tar reading error: bzip2 data invalid: bad magic value]"),
      std::string::npos)
      << errors::Text(garbage.error());
  EXPECT_FALSE(TempDirsLeft());
}

// Covers a digest of other bytes (1.2.3) and no digest at all (1.2.4); both must be refused at the
// download step. Either script would create the marker file if it ran, so its absence shows that
// nothing was executed.
TEST_F(InstallTest, NothingRunsWhenTheDigestDoesNotMatch) {
  std::string marker = Path("ran");
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = SdkInstallerScript("1.2.3", {.extra_commands = "touch " + marker}),
                      .sha256 = fixtures::Sha256Hex("something else")});
  server_.AddRelease("TavrinSDK", "main", "1.2.4",
                     {.bytes = SdkInstallerScript("1.2.4", {.extra_commands = "touch " + marker}),
                      .omit_sha256 = true});
  auto client = MakeClient();
  for (const char* v : {"main@1.2.3", "main@1.2.4"}) {
    auto r = client->InstallVersion(ctx_, v, fileops::InstallDir::InDirectoryOf(target_),
                                    "TavrinSDK", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(errors::Text(r.error()).rfind(
                  "failed to download version: download verification failed: ", 0),
              0u)
        << errors::Text(r.error());
    EXPECT_FALSE(fs::exists(marker));
    // The target is not even created: verification has to come before the install directory is
    // made.
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_FALSE(TempDirsLeft());
  }
}

TEST_F(InstallTest, InstallerOutputStaysOffStandardOutputInJSONMode) {
  server_.AddRelease("TavrinSDK", "main", "1.2.3", {.bytes = SdkInstallerScript("1.2.3")});
  auto client = MakeClient();
  logging::Initialize(true, false);
  // Declared outside the block so that the texts outlive the two captures and can be checked once
  // logging is back to its defaults.
  std::string out_text, err_text;
  {
    test_support::CaptureFD out(1);
    test_support::CaptureFD err(2);
    auto md = client->InstallVersion(
        ctx_, "main@1.2.3", fileops::InstallDir::InDirectoryOf(target_), "TavrinSDK", nullptr);
    out_text = out.Finish();
    err_text = err.Finish();
    ASSERT_TRUE(md) << errors::Text(md.error());
  }
  logging::InitializeDefaults();
  // Standard output must stay empty to the byte, while the script's own line has to turn up on
  // stderr: it is redirected, not dropped.
  EXPECT_EQ(out_text, "");
  EXPECT_NE(err_text.find("installed 1.2.3"), std::string::npos);
}

}  // namespace
}  // namespace orvo::client::http
