// The one download road: what reaches the file and the digest, piece by
// piece and across a new attempt, and the bound of the announced size.
#include "transport/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "fileops/filesystem.h"
#include "tests/fixtures/fake_repo_server.h"
#include "tests/support/files.h"

namespace orvo::transport {
namespace {

class DownloadRoadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::MakeTempDir("orvo-download-road"); }
  void TearDown() override { test_support::RemoveTree(dir_); }
  fileops::File Open() {
    auto f = fileops::File::Open(dir_ + "/out", O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_TRUE(f);
    return f ? std::move(*f) : fileops::File();
  }
  std::string Written() { return fileops::ReadFile(dir_ + "/out").value_or("?"); }
  // A body of `size` bytes that no block boundary repeats.
  static std::string Body(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
  }
  std::string dir_;
};

// Pieces of every size, joined across block boundaries, reach the file and
// the digest whole and in order; a new attempt begins both again, so what a
// broken first attempt wrote is in neither.
TEST_F(DownloadRoadTest, TheFileAndTheDigestHoldExactlyTheLastAttempt) {
  const std::string body = Body(3 * kDownloadBlock + 1234);
  fileops::File file = Open();
  auto digest = crypto::Sha256Pipeline::Start();
  ASSERT_TRUE(digest);
  int64_t blocks_told = 0;
  DownloadWriter writer(&file, 0, digest->get(), [&](int64_t) { ++blocks_told; });
  Err failure;
  StreamTarget target = DownloadTarget(writer, {"too large", "write failed"}, &failure);

  ASSERT_EQ(target.reset(), nullptr);
  ASSERT_EQ(target.write(Body(kDownloadBlock + 10)), nullptr);  // a broken first attempt
  ASSERT_EQ(target.reset(), nullptr);
  for (size_t at = 0, step = 1; at < body.size(); at += step, step = step * 3 % 20011 + 1)
    ASSERT_EQ(target.write(std::string_view(body).substr(at, step)), nullptr);
  ASSERT_EQ(writer.Flush(), nullptr);
  EXPECT_EQ(writer.Written(), static_cast<int64_t>(body.size()));
  EXPECT_EQ((*digest)->FinalHex(), fixtures::Sha256Hex(body));
  EXPECT_EQ(Written(), body);
  EXPECT_EQ(failure, nullptr);
  EXPECT_GE(blocks_told, 5);
}

// A body that grows past the announced size fails in the road's words, and
// the error is the one the target kept; a failed write likewise.
TEST_F(DownloadRoadTest, PastTheAnnouncedSizeOrAFailedWriteFailsInTheCallersWords) {
  fileops::File file = Open();
  DownloadWriter writer(&file, 100, nullptr);
  Err failure;
  StreamTarget target = DownloadTarget(writer, {"download", "write download"}, &failure);
  ASSERT_EQ(target.write(std::string(100, 'x')), nullptr);
  Err e = target.write("y");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errors::Text(e), "download: received more than the announced 100 bytes");
  EXPECT_EQ(e, failure);

  fileops::File closed;
  DownloadWriter broken(&closed, 0, nullptr);
  Err write_failure;
  StreamTarget to_nowhere = DownloadTarget(broken, {"download", "write download"}, &write_failure);
  ASSERT_EQ(to_nowhere.write(std::string(kDownloadBlock - 1, 'x')), nullptr);
  e = to_nowhere.write("yy");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(errors::Text(e).starts_with("write download: ")) << errors::Text(e);
  EXPECT_EQ(e, write_failure);
}

}  // namespace
}  // namespace orvo::transport
