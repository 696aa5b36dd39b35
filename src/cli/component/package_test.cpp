/*
 * Runs the download against a local fake repository server, and the digest comparison on its own.
 * The download tests go through the fixture's Fetch, which opens an emptied file, downloads into
 * it and reads it back, so that both the result and the bytes left after a failure can be checked.
 * Faults are set on the server before the fetch, and its list of recorded requests shows that no
 * second attempt was made.
 */
#include "cli/component/package.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_repo_server.h"
#include "fileops/filesystem.h"
#include "tests/support/files.h"
#include "transport/transport.h"

namespace orvo::cli::component {
namespace {

class PackageDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("orvo-pkg");
    // The announced sizes in the size test are chosen around these 300000 bytes.
    server_.AddPackage("repo", "pkg", "1.0.0", {.bytes = std::string(300000, 'p')});
  }
  void TearDown() override { test_support::RemoveTree(dir_); }
  std::string Url() const { return server_.Origin() + "/dl/repo/pkg/1.0.0?X-Sig=abc"; }
  // Downloads into a fresh file; returns the result and what the file holds.
  std::pair<Result<std::string>, std::string> Fetch(const std::string& url,
                                                    int64_t announced_size = 0) {
    std::string path = dir_ + "/out";
    // Fetches within one test share the path, so O_TRUNC keeps bytes of an earlier fetch out of
    // the content returned.
    auto f = fileops::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(f);
    auto r = DownloadFile(fileops::Context::Background(), url, *f, announced_size);
    // The download result below is what the test checks.
    (void)f->Close();
    return {r, fileops::ReadFile(path).value_or("")};
  }

  std::string dir_;
  fixtures::FakeRepoServer server_;
};

TEST_F(PackageDownloadTest, StreamsThePackageAndReturnsItsDigest) {
  auto [digest, content] = Fetch(Url());
  ASSERT_TRUE(digest) << errors::Text(digest.error());
  EXPECT_EQ(content, std::string(300000, 'p'));
  EXPECT_EQ(*digest, fixtures::Sha256Hex(content));
  auto reqs = server_.RequestsMatching("/dl/");
  ASSERT_EQ(reqs.size(), 1u);
  // A ready-made link: no headers of the tool's own go with it.
  for (const char* h :
       {"Authorization", "X-NORV-OVM-VERSION", "Accept", "Content-Type", "User-Agent"}) {
    EXPECT_FALSE(reqs[0].HasHeader(h)) << h << ": " << reqs[0].Header(h);
  }
}

// A body that grows past the announced size stops the transfer at once
// (a body that never ends would fill the disk); without an announced size,
// or with one that holds, nothing changes.
TEST_F(PackageDownloadTest, StopsOnceTheBodyPassesTheAnnouncedSize) {
  // The fault serves the first fetch only: the later ones get the ordinary package although the
  // faults are not cleared in between.
  server_.AddFault(fixtures::Fault::Endless("/dl/repo/pkg/1.0.0", 1));
  auto [endless, partial] = Fetch(Url(), 126);
  ASSERT_FALSE(endless);
  EXPECT_EQ(errors::Text(endless.error()), "download: received more than the announced 126 bytes");
  EXPECT_LE(partial.size(), 126u);
  EXPECT_EQ(server_.RequestsMatching("/dl/").size(), 1u);

  // 0 sets no limit, 300000 is the exact size, and 400000 shows that a body shorter than announced
  // is no error.
  for (int64_t announced : {int64_t{0}, int64_t{300000}, int64_t{400000}}) {
    auto [digest, content] = Fetch(Url(), announced);
    EXPECT_TRUE(digest) << announced << ": " << errors::Text(digest.error());
    EXPECT_EQ(content.size(), 300000u) << announced;
  }
  // One byte less than the real size is enough to fail the transfer.
  auto [short_limit, cut] = Fetch(Url(), 299999);
  EXPECT_FALSE(short_limit);
}

// Receiving nothing for the stall limit ends the (single) attempt with an
// error that names the host and the stall.
TEST_F(PackageDownloadTest, StalledBodyEndsTheDownload) {
  // Shortens the stall limit while this object lives, so the test need not wait for the ordinary
  // one.
  transport::ScopedStallTimeoutForTesting stall(std::chrono::milliseconds(500));
  server_.AddFault(fixtures::Fault::StallBody("/dl/", 10, 10000));
  auto [digest, content] = Fetch(Url());
  ASSERT_FALSE(digest);
  // The quoted address ends right after the path: the query string that Url() adds is not repeated
  // in the message.
  EXPECT_THAT(
      errors::Text(digest.error()),
      ::testing::StartsWith("download: Get \"" + server_.Origin() + "/dl/repo/pkg/1.0.0\""));
  EXPECT_THAT(errors::Text(digest.error()),
              ::testing::EndsWith(": transfer stalled: no data received from 127.0.0.1:" +
                                  std::to_string(server_.Port()) + " for 500ms"));
  // The ten bytes sent before the stall are in the file, because the writer is flushed on a failed
  // transfer as well.
  EXPECT_EQ(content, std::string(10, 's'));
  EXPECT_EQ(server_.RequestsMatching("/dl/").size(), 1u);
}

TEST_F(PackageDownloadTest, OnlyStatus200IsAccepted) {
  // 206 and 304 are here because only 200 counts as a full package. A dropped connection has no
  // status, so its error carries the transfer's prefix.
  struct Case {
    fixtures::Fault fault;
    std::string prefix;
  } cases[] = {
      {fixtures::Fault::Status("/dl/", 404), "download returned HTTP 404"},
      {fixtures::Fault::Status("/dl/", 206), "download returned HTTP 206"},
      {fixtures::Fault::Status("/dl/", 304), "download returned HTTP 304"},
      {fixtures::Fault::Status("/dl/", 500), "download returned HTTP 500"},
      {fixtures::Fault::Drop("/dl/"), "download: "},
  };
  for (const auto& c : cases) {
    // Without both resets the previous case's fault could answer this fetch, and the request count
    // would add up over the cases.
    server_.ClearFaults();
    server_.ClearRequests();
    server_.AddFault(c.fault);
    auto [digest, content] = Fetch(Url());
    ASSERT_FALSE(digest) << c.prefix;
    EXPECT_TRUE(digest.error()->Message().starts_with(c.prefix)) << digest.error()->Message();
    EXPECT_EQ(server_.RequestsMatching("/dl/").size(), 1u) << "no retry: " << c.prefix;
  }
  // A scheme other than http and https is refused while the request is being built, hence the
  // different prefix.
  auto [digest, content] = Fetch("ftp://127.0.0.1/x");
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error()->Message().starts_with("build download request: "))
      << digest.error()->Message();
}

TEST(MatchSHA256Test, ComparesInAnyCaseAndRepeatsTheExpectedText) {
  const std::string d = "ab12ef";
  EXPECT_EQ(MatchSHA256(d, "AB12EF"), nullptr);
  // The texts differ in the last digit only, F against E.
  Err e = MatchSHA256(d, "AB12EE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "SHA256 mismatch: expected AB12EE, got ab12ef");
}

}  // namespace
}  // namespace orvo::cli::component
