// The one road of every download into a file (the SDK's, the self-update's,
// a component's): the body is joined into blocks of kDownloadBlock bytes,
// each written as one, then handed to the digest, which hashes on a thread
// of its own (crypto::Sha256Pipeline) while the next block arrives, in the
// same pass as the transfer and begun again with it. The file is the
// caller's, held as the run's temporary (fileops/temporary.h) until it is put
// in place; the request and the words of its failures are the caller's too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "crypto/sha256_pipeline.h"
#include "errors/errors.h"
#include "fileops/file.h"
#include "transport/transport.h"

namespace orvo::transport {

inline constexpr size_t kDownloadBlock = 32 * 1024;

// Writes what a download receives into `file`, hands each written block to
// `digest` (when there is one) and then tells `on_block` the bytes written
// so far.
class DownloadWriter {
 public:
  DownloadWriter(fileops::File* file, int64_t announced_size, crypto::Sha256Pipeline* digest,
                 std::function<void(int64_t written)> on_block = {})
      : file_(file), limit_(announced_size), digest_(digest), on_block_(std::move(on_block)) {}

  // Whether `bytes` more would grow the file past the announced size (when
  // that is above 0).
  bool Exceeds(size_t bytes) const {
    return limit_ > 0 && written_ + static_cast<int64_t>(pending_size_ + bytes) > limit_;
  }
  // Joins the pieces of a received body into blocks (libcurl hands a read
  // over in pieces of at most 16 KiB); Flush writes what is left at the end.
  // With a digest the block is put together in the digest's own buffer,
  // which then hashes it without a copy of its own.
  Err Add(std::string_view piece);
  Err Flush();
  // One block into the file, then into the digest, then told.
  Err Write(std::string_view block) { return WriteBlock(block, /*in_digest=*/false); }
  // A new attempt starts from an empty file and an empty digest.
  Err Reset();
  int64_t Written() const { return written_; }
  int64_t AnnouncedSize() const { return limit_; }

 private:
  Err WriteBlock(std::string_view block, bool in_digest);
  char* PendingBlock();

  fileops::File* file_;
  int64_t limit_;
  crypto::Sha256Pipeline* digest_;
  std::function<void(int64_t)> on_block_;
  std::unique_ptr<char[]> own_block_;
  size_t pending_size_ = 0;  // received, not yet written
  int64_t written_ = 0;
};

// The words a download road puts before its failures.
struct DownloadWords {
  const char* too_large;     // a body that grows past the announced size
  const char* write_failed;  // the file's own write failure
};

// The stream target of a request that downloads into `writer`: an attempt
// after the first starts again from nothing; a body that grows past the
// announced size fails (without this a body that never ends fills the
// disk), and so does a failed write, each wrapped in its `words`, the error
// kept in `*failure` so that the caller tells it from the transport's own.
// `on_piece`, when set, hears the bytes received so far after each piece.
StreamTarget DownloadTarget(DownloadWriter& writer, const DownloadWords& words, Err* failure,
                            std::function<void(int64_t received)> on_piece = {});

}  // namespace orvo::transport
