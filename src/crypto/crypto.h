// libcrypto's SHA-256, HMAC-SHA256 and AES-128-GCM, loaded on first use (see
// dynload/dynload.h). libcurl brings libcrypto along when it is loaded; the
// tool's start-up does not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::crypto {

// Incremental SHA-256 of a byte stream.
class Sha256 {
 public:
  // Loads libcrypto once per process (safe from any thread); on failure:
  // "failed to load libcrypto: <reason>".
  static Result<Sha256> New();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  ~Sha256();

  void Update(const void* data, size_t size);
  // The digest in lower-case hex; the hasher is spent afterwards.
  std::string FinalHex();

 private:
  explicit Sha256(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // EVP_MD_CTX
};

// The 32-byte HMAC-SHA256 of `data` under `key`.
Result<std::string> HmacSha256(std::string_view key, std::string_view data);

// Failures of Aes128GcmOpen, by step.
enum class GcmStep { kCipher, kBlock, kOpen };
struct GcmError {
  GcmStep step;
  Err err;
};

// Opens AES-128-GCM output (ciphertext followed by its 16-byte tag) with a
// 16-byte key and a 12-byte nonce, without additional data.
std::expected<std::string, GcmError> Aes128GcmOpen(std::string_view key, std::string_view nonce,
                                                   std::string_view sealed);

}  // namespace orvo::crypto
