// SHA-256 of a stream, computed on a thread of its own while the caller goes
// on producing the bytes (receiving them, writing them to a file), so the
// digest costs the caller a copy instead of the hashing itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "errors/errors.h"

namespace orvo::crypto {

// The bytes handed in are copied into a fixed set of buffers, so memory does
// not grow with the stream; Update waits while every buffer is still being
// hashed. One producer thread calls every member.
class Sha256Pipeline {
 public:
  // Four buffers of 512 KiB: the hashing thread is handed a few thousand
  // buffers per GiB, not one per received block, and 2 MiB stay in use
  // whatever the stream's size.
  static constexpr size_t kBufferSize = 512 * 1024;
  static constexpr size_t kBuffers = 4;

  // Loads libcrypto (see Sha256::New) and starts the hashing thread.
  static Result<std::unique_ptr<Sha256Pipeline>> Start();

  // Stops the hashing thread (what was not hashed yet is dropped) and waits
  // for it.
  ~Sha256Pipeline();
  Sha256Pipeline(const Sha256Pipeline&) = delete;
  Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

  void Update(std::string_view bytes);
  // For a producer that puts its bytes together in place, without a copy of
  // its own: room for `size` contiguous bytes (at most kBufferSize), waiting
  // for a free buffer when the one being filled has less. Until Commit the
  // same room is returned; Commit(n) hands over the first n bytes put there.
  char* Room(size_t size);
  void Commit(size_t n);
  // Forgets everything handed in so far: the digest starts again.
  Err Restart();
  // The digest, in lower-case hex, of what was handed in since the start or
  // the last Restart; the pipeline is spent afterwards.
  std::string FinalHex();

 private:
  explicit Sha256Pipeline(Sha256 sha);
  void Run();
  // Hands the buffer being filled to the hashing thread.
  void Submit();
  // Waits until the hashing thread has taken and hashed every full buffer.
  void Drain();

  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  std::optional<Sha256> sha_;  // touched by the hashing thread only, or while it is idle
  std::mutex mu_;
  std::condition_variable work_;  // a full buffer, or the end
  std::condition_variable free_;  // a buffer free again, or the queue drained
  std::vector<Block> free_blocks_;
  std::deque<Block> full_blocks_;
  bool hashing_ = false;  // the hashing thread holds a block outside the lock
  bool stop_ = false;
  Block filling_;  // the producer's, outside the lock
  std::thread thread_;
};

}  // namespace orvo::crypto
