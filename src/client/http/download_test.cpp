/*
 * Runs DownloadVersion against the test server and judges it by the error text, the file left on
 * disk, the requests the server saw and the progress records given to the callback. Tests register
 * releases and, where needed, faults on server_, then download into dest_. Together they pin down
 * where credentials may go, which failures are retried, how progress is counted in blocks of at
 * most 32 KiB, and what stays on disk afterwards.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "client/http/http_client.h"
#include "tests/support/http_test.h"

namespace orvo::client::http {
namespace {

using fixtures::Fault;
using fixtures::PackageSpec;
using test_support::HttpTestBase;
using test_support::Recorder;

namespace fs = std::filesystem;

class DownloadTest : public HttpTestBase {
 protected:
  // The override hides the base version from gtest, so it is called by hand, before Path is used.
  void SetUp() override {
    HttpTestBase::SetUp();
    dest_ = Path("out/pkg.bin");
  }
  std::string dest_;
};

// Each call supplies one more argument than the last, and the error names the first still missing:
// nothing given reports the version, "main@1" the destination, and adding "d" the package name.
TEST_F(DownloadTest, ArgumentsAreCheckedInOrder) {
  auto client = MakeClient();
  EXPECT_EQ(errors::Text(
                client->DownloadVersion(ctx_, "", fileops::Place::InDirectoryOf(""), "", nullptr)),
            "version is required");
  EXPECT_EQ(errors::Text(client->DownloadVersion(ctx_, "main@1", fileops::Place::InDirectoryOf(""),
                                                 "", nullptr)),
            "destination path is required");
  EXPECT_EQ(errors::Text(client->DownloadVersion(ctx_, "main@1", fileops::Place::InDirectoryOf("d"),
                                                 "", nullptr)),
            "package name is required");
  Err bare = client->DownloadVersion(ctx_, "1.0.0", fileops::Place::InDirectoryOf(dest_),
                                     "TavrinSDK", nullptr);
  ASSERT_TRUE(errors::As<errors::ValidationError>(bare));
  // With start position 0, rfind can match only at the beginning, so a result of 0 means "starts
  // with". Text put in front by a wrapper would fail this.
  EXPECT_EQ(errors::Text(bare).rfind("validation failed for version='1.0.0'", 0), 0u)
      << "returned unwrapped";
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DownloadTest, SameHostLinkCarriesSecretsOtherHostDoesNot) {
  // 102407 bytes need at least four blocks, since three of 32768 hold only 98304.
  std::string payload(100 * 1024 + 7, 'p');
  server_.AddRelease("TavrinSDK", "main", "1.0.0", {.bytes = payload});
  server_.AddRelease("TavrinSDK", "main", "1.1.0", {.bytes = payload, .link_on_other_host = true});
  auto settings = Settings();
  settings["auth"] = {{"bearerToken", "sekret"}};
  auto client = MakeClient(settings);

  for (const char* v : {"main@1.0.0", "main@1.1.0"}) {
    Recorder rec;
    ASSERT_FALSE(client->DownloadVersion(ctx_, v, fileops::Place::InDirectoryOf(dest_), "TavrinSDK",
                                         rec.Callback()));
    EXPECT_EQ(test_support::ReadText(dest_), payload);
    EXPECT_FALSE(fs::exists(dest_ + ".tmp"));
    ASSERT_GE(rec.records.size(), 3u);
    EXPECT_EQ(rec.records.front().message, "Starting download...");
    EXPECT_EQ(rec.records.front().speed, "0 B/s");
    EXPECT_EQ(rec.records.front().bytes_total, static_cast<int64_t>(payload.size()));
    EXPECT_EQ(rec.records.front().context.package_name, "TavrinSDK");
    EXPECT_EQ(rec.records.front().context.version, v);
    EXPECT_EQ(rec.records.front().context.operation, "download");
    EXPECT_EQ(rec.records.front().context.platform, "linux-x86_64");
    EXPECT_EQ(rec.records.back().message, "Download completed successfully");
    EXPECT_EQ(rec.records.back().progress_percent, 100);
    EXPECT_EQ(rec.records.back().eta, "0s");
    EXPECT_EQ(rec.records.back().bytes_transferred, static_cast<int64_t>(payload.size()));
    // The first and last records are not blocks and are skipped. The first block is measured from
    // 0, each later one from the block before it, and no step may exceed 32768 bytes.
    for (size_t i = 1; i + 1 < rec.records.size(); ++i) {
      EXPECT_EQ(rec.records[i].phase, "download");
      EXPECT_EQ(rec.records[i].message.rfind("Downloading... ", 0), 0u);
      EXPECT_LE(
          rec.records[i].bytes_transferred - (i > 1 ? rec.records[i - 1].bytes_transferred : 0),
          32 * 1024);
    }
    // Both rounds write the same payload to the same path, so without this removal the second
    // content check could pass on the first round's file.
    std::remove(dest_.c_str());
  }
  auto dl = server_.RequestsMatching("/dl/");
  ASSERT_EQ(dl.size(), 2u);
  EXPECT_FALSE(dl[0].on_other_host);
  EXPECT_EQ(dl[0].Header("Authorization"), "Bearer sekret");
  EXPECT_EQ(dl[0].Header("X-NORV-OVM-VERSION"), "9.8.7");
  EXPECT_EQ(dl[0].Query("X-Sig"), "c2VjcmV0LXNpZ25hdHVyZQ") << "the link is used unchanged";
  // The other host may get neither of the headers that dl[0] carried.
  EXPECT_TRUE(dl[1].on_other_host);
  EXPECT_FALSE(dl[1].HasHeader("Authorization"));
  EXPECT_FALSE(dl[1].HasHeader("X-NORV-OVM-VERSION"));

  auto presign = server_.RequestsMatching("/tpx/tpx-default-prod-local/TavrinSDK");
  ASSERT_EQ(presign.size(), 2u);
  EXPECT_EQ(presign[0].Query("version"), "1.0.0");
  EXPECT_EQ(presign[0].Query("platform"), "linux-x86_64");
}

// 70000 bytes would make three blocks (32768, 32768 and 4464), yet with an announced size of 0 no
// block is reported. The end record still carries the count received.
TEST_F(DownloadTest, UnknownSizeReportsOnlyStartAndEnd) {
  server_.AddRelease("TavrinSDK", "main", "1.0.0",
                     {.bytes = std::string(70000, 'z'), .announced_size = 0});
  auto client = MakeClient();
  Recorder rec;
  ASSERT_FALSE(client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                       "TavrinSDK", rec.Callback()));
  ASSERT_EQ(rec.records.size(), 2u);
  EXPECT_EQ(rec.records[1].bytes_transferred, 70000);
}

// The 70 KiB file is copied as 32768, 32768 and 6144 bytes, hence three block records. The first
// link announces 0, so the total in the start record cannot come from the announced size, and
// unlike a web download of unknown size the blocks are reported.
TEST_F(DownloadTest, FileLinkCopiesTheLocalFile) {
  std::string src = Path("local-pkg");
  std::string payload(70 * 1024, 'L');
  test_support::WriteText(src, payload);
  server_.AddRelease("TavrinSDK", "main", "1.0.0",
                     {.bytes = payload, .announced_size = 0, .link_override = "file://" + src});
  // The server knows this release, so the download gets as far as opening the file that its link
  // names.
  server_.AddRelease("TavrinSDK", "main", "1.0.1",
                     {.bytes = payload, .link_override = "file://" + Path("missing")});
  auto client = MakeClient();
  Recorder rec;
  ASSERT_FALSE(client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                       "TavrinSDK", rec.Callback()));
  EXPECT_EQ(test_support::ReadText(dest_), payload);
  ASSERT_EQ(rec.records.size(), 5u);  // start, three blocks of 32 KiB at most, end
  EXPECT_EQ(rec.records.front().message, "Starting local file copy...");
  EXPECT_EQ(rec.records.front().bytes_total, 70 * 1024);
  EXPECT_EQ(rec.records[1].context.platform, "");
  EXPECT_EQ(rec.records.back().message, "Local file copy completed successfully");

  Err e = client->DownloadVersion(
      ctx_, "main@1.0.1", fileops::Place::InDirectoryOf(Path("out/other")), "TavrinSDK", nullptr);
  EXPECT_EQ(
      errors::Text(e).rfind(fmt::format("failed to open local file {}: ", Path("missing")), 0), 0u)
      << errors::Text(e);
}

// The same four bytes meet a wrong digest, no digest, and the right one in capitals. Only the last
// may pass, so the comparison has to ignore letter case.
TEST_F(DownloadTest, DigestDecidesAndTheBadFileStaysForTheCaller) {
  server_.AddRelease("TavrinSDK", "main", "1.0.0",
                     {.bytes = "real", .sha256 = fixtures::Sha256Hex("other")});
  server_.AddRelease("TavrinSDK", "main", "1.0.1", {.bytes = "real", .omit_sha256 = true});
  std::string upper = fixtures::Sha256Hex("real");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  server_.AddRelease("TavrinSDK", "main", "1.0.2", {.bytes = "real", .sha256 = upper});
  auto client = MakeClient();

  Err bad = client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                    "TavrinSDK", nullptr);
  EXPECT_EQ(errors::Text(bad),
            fmt::format("download verification failed: file {} does not equal expected "
                        "sha256 from remote: {}",
                        dest_, fixtures::Sha256Hex("other")));
  // A mismatch leaves the downloaded file in place. The next two downloads go to the same path, so
  // a file already there must not stop them.
  EXPECT_TRUE(fs::exists(dest_));
  Err none = client->DownloadVersion(ctx_, "main@1.0.1", fileops::Place::InDirectoryOf(dest_),
                                     "TavrinSDK", nullptr);
  EXPECT_EQ(errors::Text(none),
            "download verification failed: no checksums available for verification");
  EXPECT_FALSE(client->DownloadVersion(ctx_, "main@1.0.2", fileops::Place::InDirectoryOf(dest_),
                                       "TavrinSDK", nullptr));
}

// Two requests are expected, the dropped one and the one that finishes. Comparing the whole file
// shows that nothing from the first try was kept in front of the second.
TEST_F(DownloadTest, DroppedTransferIsRetriedFromTheStart) {
  std::string payload(200 * 1024, 'd');
  server_.AddRelease("TavrinSDK", "main", "1.0.0", {.bytes = payload});
  server_.AddFault(Fault::Drop("/dl/", 1));
  auto client = MakeClient(2);
  ASSERT_FALSE(client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                       "TavrinSDK", nullptr));
  EXPECT_EQ(test_support::ReadText(dest_), payload);
  EXPECT_EQ(server_.RequestsMatching("/dl/").size(), 2u);
}

// A transfer cut after part of the package, more than a written block, is
// tried again from the start: the file and its digest both begin again.
TEST_F(DownloadTest, CutTransferStartsTheFileAndTheDigestOver) {
  std::string payload(300 * 1024 + 11, '\0');
  // The bytes vary with their position, so a piece written at the wrong offset changes the
  // content; a run of one letter would reveal only a wrong length.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 7);
  server_.AddRelease("TavrinSDK", "main", "1.0.0", {.bytes = payload});
  // 102405 bytes are three full blocks of 32768 and 4101 more, so the cut comes well after the
  // first try has begun to report blocks.
  server_.AddFault(Fault::CutBody("/dl/", 100 * 1024 + 5, 1));
  auto client = MakeClient(2);
  Recorder rec;
  Err e = client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                  "TavrinSDK", rec.Callback());
  ASSERT_FALSE(e) << errors::Text(e);
  EXPECT_EQ(test_support::ReadText(dest_), payload);
  EXPECT_EQ(server_.RequestsMatching("/dl/").size(), 2u);
  // The second attempt's records count from its own first block.
  ASSERT_GE(rec.records.size(), 3u);
  EXPECT_EQ(rec.records.back().bytes_transferred, static_cast<int64_t>(payload.size()));
  // A falling byte count marks a new attempt: 98304 followed by 32768 is one restart. The loop
  // starts at 2 because record 0 is the start and record 1 has no earlier block to compare with.
  int restarts = 0;
  for (size_t i = 2; i + 1 < rec.records.size(); ++i) {
    if (rec.records[i].bytes_transferred < rec.records[i - 1].bytes_transferred) {
      ++restarts;
      EXPECT_LE(rec.records[i].bytes_transferred, 32 * 1024);
    }
  }
  EXPECT_EQ(restarts, 1);
}

// A body that grows past the size the link announced stops at once, with no
// further attempt and no file left; one announced as 0 is not limited.
TEST_F(DownloadTest, BodyPastTheAnnouncedSizeStopsTheDownload) {
  server_.AddRelease("TavrinSDK", "main", "1.0.0", {.bytes = "abc", .announced_size = 126});
  server_.AddRelease("TavrinSDK", "main", "1.1.0", {.bytes = "abc", .announced_size = 0});
  // The path includes the version, so the endless body hits 1.0.0 only and 1.1.0 is served as
  // registered.
  server_.AddFault(Fault::Endless("/dl/tpx-default-prod-local/TavrinSDK/1.0.0"));
  auto client = MakeClient(2);
  Err e = client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                  "TavrinSDK", nullptr);
  EXPECT_EQ(errors::Text(e), "download failed: received more than the announced 126 bytes");
  EXPECT_EQ(server_.RequestsMatching("/dl/").size(), 1u);
  // Unlike a digest mismatch, which keeps its file, this failure may leave nothing under either
  // name.
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_FALSE(fs::exists(dest_ + ".tmp"));

  EXPECT_EQ(client->DownloadVersion(ctx_, "main@1.1.0", fileops::Place::InDirectoryOf(dest_),
                                    "TavrinSDK", nullptr),
            nullptr);
  EXPECT_EQ(test_support::ReadText(dest_), "abc");
}

TEST_F(DownloadTest, FailuresLeaveNoTemporaryFile) {
  // Larger than the part a dropped connection delivers.
  server_.AddRelease("TavrinSDK", "main", "1.0.0", {.bytes = std::string(1000, 'a')});
  auto client = MakeClient(1);

  server_.AddFault(Fault::Status("/dl/", 403, -1, R"({"message":"expired"})"));
  Err status = client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                       "TavrinSDK", nullptr);
  // The text shows the status alone; the message "expired" from the reply body is not part of it.
  EXPECT_EQ(errors::Text(status), "download failed with status: 403 Forbidden");
  EXPECT_FALSE(fs::exists(dest_)) << "after status";
  server_.ClearFaults();

  server_.AddFault(Fault::Drop("/dl/"));
  Err dropped = client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                        "TavrinSDK", nullptr);
  EXPECT_EQ(errors::Text(dropped).rfind("download failed: Get \"", 0), 0u) << errors::Text(dropped);
  EXPECT_EQ(errors::Text(dropped).find("X-Sig"), std::string::npos)
      << "no signature in error texts";
  EXPECT_FALSE(fs::exists(dest_)) << "after drop";
  server_.ClearFaults();

  // This fails the request for the link, before any transfer. The message "gone" reaches the error
  // text, the details "d" do not.
  server_.AddFault(Fault::Status("/tpx/tpx-default-prod-local/TavrinSDK", 404, 1,
                                 R"({"message":"gone","details":"d"})"));
  Err link = client->DownloadVersion(ctx_, "main@1.0.0", fileops::Place::InDirectoryOf(dest_),
                                     "TavrinSDK", nullptr);
  EXPECT_EQ(errors::Text(link), "failed to get download URL: TPX API error: gone");

  Err meta = client->DownloadVersion(ctx_, "main@7.7.7", fileops::Place::InDirectoryOf(dest_),
                                     "TavrinSDK", nullptr);
  EXPECT_EQ(errors::Text(meta).rfind("failed to get metadata for main@7.7.7 TavrinSDK: ", 0), 0u);

  // Checked after the last case, so a file left by the link or metadata failure would show up here
  // too.
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_FALSE(fs::exists(dest_ + ".tmp"));
}

}  // namespace
}  // namespace orvo::client::http
