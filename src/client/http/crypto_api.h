// libcrypto's SHA-256, loaded when the first download is verified (see
// dynload/dynload.h). libcurl brings libcrypto along when it is loaded; the
// tool's start-up does not.
#pragma once

#include <cstddef>
#include <string>

#include "errors/errors.h"

namespace orvo::client::http::crypto {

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

}  // namespace orvo::client::http::crypto
