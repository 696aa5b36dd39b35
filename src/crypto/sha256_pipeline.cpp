/*
 * Passes a fixed set of buffers round between one producer and one hashing thread: the producer
 * fills a buffer outside the lock, Submit queues it, Run hashes it and returns it to the free
 * list. The mutex guards the two lists and the flags; after construction the producer touches the
 * hasher only when the hashing thread is idle or could not be started.
 */
#include "crypto/sha256_pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace orvo::crypto {

Result<std::unique_ptr<Sha256Pipeline>> Sha256Pipeline::Start() {
  auto sha = Sha256::New();
  if (!sha) return errors::Fail(sha.error());
  std::unique_ptr<Sha256Pipeline> p(new Sha256Pipeline(std::move(*sha)));
  // The thread starts with every signal blocked, so the signals that mark
  // an interrupted run keep going to the threads that do the work.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
  } catch (const std::system_error&) {
    // No thread to spare (a process limit): the caller's thread hashes.
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return p;
}

Sha256Pipeline::Sha256Pipeline(Sha256 sha) {
  sha_.emplace(std::move(sha));
  for (size_t i = 0; i < kBuffers; ++i)
    free_blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(kBufferSize), 0});
}

Sha256Pipeline::~Sha256Pipeline() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Sha256Pipeline::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !full_blocks_.empty(); });
    if (stop_) return;
    Block block = std::move(full_blocks_.front());
    full_blocks_.pop_front();
    // Set before the lock is released: the queue may now be empty, and without this flag Drain
    // would return while the block is still being hashed.
    hashing_ = true;
    lock.unlock();
    sha_->Update(block.data.get(), block.size);
    lock.lock();
    hashing_ = false;
    block.size = 0;
    free_blocks_.push_back(std::move(block));
    free_.notify_one();
  }
}

char* Sha256Pipeline::Room(size_t size) {
  // A buffer too short for the request is handed over part full, since the room must be
  // contiguous.
  if (filling_.data && kBufferSize - filling_.size < size) Submit();
  if (!filling_.data) {
    std::unique_lock lock(mu_);
    free_.wait(lock, [&] { return !free_blocks_.empty(); });
    filling_ = std::move(free_blocks_.back());
    free_blocks_.pop_back();
  }
  return filling_.data.get() + filling_.size;
}

void Sha256Pipeline::Commit(size_t n) {
  // Without a hashing thread the bytes are hashed here and filling_.size stays 0, so the same
  // buffer is reused from its start and nothing is queued.
  if (!thread_.joinable()) {
    sha_->Update(filling_.data.get() + filling_.size, n);
    return;
  }
  filling_.size += n;
  if (filling_.size == kBufferSize) Submit();
}

void Sha256Pipeline::Update(std::string_view bytes) {
  while (!bytes.empty()) {
    char* room = Room(1);
    const size_t n = std::min(bytes.size(), kBufferSize - filling_.size);
    std::memcpy(room, bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

void Sha256Pipeline::Submit() {
  {
    std::lock_guard lock(mu_);
    full_blocks_.push_back(std::move(filling_));
  }
  // Moving a Block empties data but leaves size as it was; assigning a fresh one clears both.
  filling_ = Block{};
  work_.notify_one();
}

void Sha256Pipeline::Drain() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [&] { return full_blocks_.empty() && !hashing_; });
}

Err Sha256Pipeline::Restart() {
  Drain();
  filling_.size = 0;
  // The hashing thread is idle until the next buffer is handed over.
  auto sha = Sha256::New();
  if (!sha) return sha.error();
  sha_.emplace(std::move(*sha));
  return nullptr;
}

std::string Sha256Pipeline::FinalHex() {
  if (filling_.data && filling_.size > 0) Submit();
  Drain();
  return sha_->FinalHex();
}

}  // namespace orvo::crypto
