#include "transport/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace orvo::transport {

Err DownloadWriter::Add(std::string_view piece) {
  while (!piece.empty()) {
    const size_t n = std::min(piece.size(), kDownloadBlock - pending_size_);
    std::memcpy(PendingBlock() + pending_size_, piece.data(), n);
    pending_size_ += n;
    piece.remove_prefix(n);
    if (pending_size_ == kDownloadBlock) {
      if (Err e = Flush()) return e;
    }
  }
  return nullptr;
}

Err DownloadWriter::Flush() {
  if (pending_size_ == 0) return nullptr;
  const std::string_view block(PendingBlock(), std::exchange(pending_size_, 0));
  return WriteBlock(block, /*in_digest=*/true);
}

// A block that lies in the digest's room already (`in_digest`) is committed
// there instead of copied.
Err DownloadWriter::WriteBlock(std::string_view block, bool in_digest) {
  if (Err e = file_->Write(block)) return e;
  if (digest_ && in_digest) {
    digest_->Commit(block.size());
  } else if (digest_) {
    digest_->Update(block);
  }
  written_ += static_cast<int64_t>(block.size());
  if (on_block_) on_block_(written_);
  return nullptr;
}

Err DownloadWriter::Reset() {
  // A file still empty is not truncated: on ext4 that would make its data
  // flush at the last close.
  struct stat st {};
  if (::fstat(file_->fd(), &st) != 0) return errors::FromErrno(errno);
  if (st.st_size > 0 && ::ftruncate(file_->fd(), 0) != 0) return errors::FromErrno(errno);
  if (::lseek(file_->fd(), 0, SEEK_SET) != 0) return errors::FromErrno(errno);
  if (digest_) {
    if (Err e = digest_->Restart()) return e;
  }
  pending_size_ = 0;
  written_ = 0;
  return nullptr;
}

// Where the block being put together lies: the digest's room for it, else a
// buffer of the writer's own.
char* DownloadWriter::PendingBlock() {
  if (digest_) return digest_->Room(kDownloadBlock);
  if (!own_block_) own_block_ = std::make_unique_for_overwrite<char[]>(kDownloadBlock);
  return own_block_.get();
}

StreamTarget DownloadTarget(DownloadWriter& writer, const DownloadWords& words, Err* failure,
                            std::function<void(int64_t received)> on_piece) {
  struct Attempts {
    bool first = true;
    int64_t received = 0;
  };
  auto attempts = std::make_shared<Attempts>();
  StreamTarget target;
  target.reset = [&writer, attempts]() -> Err {
    attempts->received = 0;
    if (std::exchange(attempts->first, false)) return nullptr;
    return writer.Reset();
  };
  target.write = [&writer, words, failure, on_piece = std::move(on_piece),
                  attempts](std::string_view piece) -> Err {
    if (writer.Exceeds(piece.size())) {
      *failure = errors::Wrap(SizeExceededError(writer.AnnouncedSize()), words.too_large);
      return *failure;
    }
    if (Err e = writer.Add(piece)) {
      *failure = errors::Wrap(e, words.write_failed);
      return *failure;
    }
    attempts->received += static_cast<int64_t>(piece.size());
    if (on_piece) on_piece(attempts->received);
    return nullptr;
  };
  return target;
}

}  // namespace orvo::transport
