/*
 * Computes SHA-256 through libcrypto functions that are looked up at run time, not linked.
 * Sha256::New fills one process-wide table of function pointers on its first call, and the other
 * methods use that table without checking it, which holds because a hasher can only come from a
 * New that succeeded. The order is New, any number of Update calls, then FinalHex once.
 */
#include "client/http/crypto_api.h"

#include <openssl/evp.h>

#include <mutex>

#include "dynload/dynload.h"

namespace orvo::client::http::crypto {
namespace {

// The soname of OpenSSL 3's libcrypto (the runtime package, not the -dev link).
constexpr const char* kSoname = "libcrypto.so.3";

// The types come from the header's own declarations (decltype does not
// reference the functions, so nothing links against libcrypto).
struct Api {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
};

Api& TheApi() {
  static auto* api = new Api;
  return *api;
}

// The outcome is kept along with the table, so after a failed load later calls return the same
// error without trying again.
Err Load() {
  static std::once_flag once;
  static auto* result = new Err;
  std::call_once(once, [] {
    Api& a = TheApi();
    const dynload::Symbol symbols[] = {
        dynload::Slot("EVP_MD_CTX_new", a.md_ctx_new),
        dynload::Slot("EVP_MD_CTX_free", a.md_ctx_free),
        dynload::Slot("EVP_sha256", a.sha256),
        dynload::Slot("EVP_DigestInit_ex", a.digest_init),
        dynload::Slot("EVP_DigestUpdate", a.digest_update),
        dynload::Slot("EVP_DigestFinal_ex", a.digest_final),
    };
    *result = dynload::Load("libcrypto", kSoname, symbols);
  });
  return *result;
}

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Result<Sha256> Sha256::New() {
  if (Err e = Load()) return errors::Fail(e);
  const Api& a = TheApi();
  EVP_MD_CTX* ctx = a.md_ctx_new();
  // EVP_DigestInit_ex returns 1 on success; the null test comes first so that it never gets a null
  // context.
  if (!ctx || a.digest_init(ctx, a.sha256(), nullptr) != 1) {
    if (ctx) a.md_ctx_free(ctx);
    return errors::Fail(errors::New("failed to start a SHA256 digest"));
  }
  return Sha256(ctx);
}

// The source is left with null, so the context is freed once.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256::~Sha256() {
  if (ctx_) TheApi().md_ctx_free(Ctx(ctx_));
}

void Sha256::Update(const void* data, size_t size) {
  TheApi().digest_update(Ctx(ctx_), data, size);
}

std::string Sha256::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  TheApi().digest_final(Ctx(ctx_), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xA7 gives "a7", and a 32-byte digest gives 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace orvo::client::http::crypto
