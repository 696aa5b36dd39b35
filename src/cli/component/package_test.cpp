#include "cli/component/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_repo_server.h"
#include "fileops/filesystem.h"
#include "tests/support/files.h"

namespace orvo::cli::component {
namespace {

class PackageDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("orvo-pkg");
    server_.AddPackage("repo", "pkg", "1.0.0", {.bytes = std::string(300000, 'p')});
  }
  void TearDown() override { test_support::RemoveTree(dir_); }
  std::string Url() const { return server_.Origin() + "/dl/repo/pkg/1.0.0?X-Sig=abc"; }
  // Downloads into a fresh file; returns the result and what the file holds.
  std::pair<Result<std::string>, std::string> Fetch(const std::string& url) {
    std::string path = dir_ + "/out";
    auto f = fileops::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(f);
    auto r = DownloadFile(url, *f);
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
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("X-NORV-OVM-VERSION"));
}

TEST_F(PackageDownloadTest, OnlyStatus200IsAccepted) {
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
    server_.ClearFaults();
    server_.ClearRequests();
    server_.AddFault(c.fault);
    auto [digest, content] = Fetch(Url());
    ASSERT_FALSE(digest) << c.prefix;
    EXPECT_TRUE(digest.error()->Message().starts_with(c.prefix)) << digest.error()->Message();
    EXPECT_EQ(server_.RequestsMatching("/dl/").size(), 1u) << "no retry: " << c.prefix;
  }
  auto [digest, content] = Fetch("ftp://127.0.0.1/x");
  ASSERT_FALSE(digest);
  EXPECT_TRUE(digest.error()->Message().starts_with("build download request: "))
      << digest.error()->Message();
}

TEST(MatchSHA256Test, ComparesInAnyCaseAndRepeatsTheExpectedText) {
  const std::string d = "ab12ef";
  EXPECT_EQ(MatchSHA256(d, "AB12EF"), nullptr);
  Err e = MatchSHA256(d, "AB12EE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message(), "SHA256 mismatch: expected AB12EE, got ab12ef");
}

}  // namespace
}  // namespace orvo::cli::component
