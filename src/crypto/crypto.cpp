/*
 * Computes SHA-256 digests and HMAC-SHA256 codes and opens AES-128-GCM messages with OpenSSL
 * functions that are looked up at run time. A table of function pointers, shared through dynload,
 * stands between this code and libcrypto. The two free functions and Sha256::New load the library
 * before they touch the table and return the load error if that fails. The other Sha256 methods
 * use the table without loading, because an object with a context can come only from a New that
 * succeeded.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <expected>

#include "dynload/dynload.h"

namespace orvo::crypto {
namespace {

// The types come from the header's own declarations (decltype does not
// reference the functions, so nothing links against libcrypto).
struct Api {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new = nullptr;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free = nullptr;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl = nullptr;
  decltype(&::EVP_aes_128_gcm) aes_128_gcm = nullptr;
  decltype(&::EVP_DecryptInit_ex) decrypt_init = nullptr;
  decltype(&::EVP_DecryptUpdate) decrypt_update = nullptr;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final = nullptr;

  static constexpr const char* kWhat = "libcrypto";
  // The soname of OpenSSL 3's libcrypto (the runtime package, not the -dev link).
  static constexpr const char* kSoname = "libcrypto.so.3";

  // Ties each exported name to the pointer that receives it. A function added to the table needs
  // both a field and a slot here: without the slot its pointer stays null.
  std::vector<dynload::Symbol> Slots() {
    return {
        dynload::Slot("EVP_MD_CTX_new", md_ctx_new),
        dynload::Slot("EVP_MD_CTX_free", md_ctx_free),
        dynload::Slot("EVP_sha256", sha256),
        dynload::Slot("EVP_DigestInit_ex", digest_init),
        dynload::Slot("EVP_DigestUpdate", digest_update),
        dynload::Slot("EVP_DigestFinal_ex", digest_final),
        dynload::Slot("HMAC", hmac),
        dynload::Slot("EVP_CIPHER_CTX_new", cipher_ctx_new),
        dynload::Slot("EVP_CIPHER_CTX_free", cipher_ctx_free),
        dynload::Slot("EVP_CIPHER_CTX_ctrl", cipher_ctx_ctrl),
        dynload::Slot("EVP_aes_128_gcm", aes_128_gcm),
        dynload::Slot("EVP_DecryptInit_ex", decrypt_init),
        dynload::Slot("EVP_DecryptUpdate", decrypt_update),
        dynload::Slot("EVP_DecryptFinal_ex", decrypt_final),
    };
  }
};

// Call this for its pointers only after Load has succeeded.
Api& TheApi() { return dynload::Library<Api>::Table(); }

Err Load() { return dynload::Library<Api>::Load(); }

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Result<Sha256> Sha256::New() {
  if (Err e = Load()) return errors::Fail(e);
  const Api& a = TheApi();
  EVP_MD_CTX* ctx = a.md_ctx_new();
  // On failure no Sha256 owns the context yet, so it is freed here.
  if (!ctx || a.digest_init(ctx, a.sha256(), nullptr) != 1) {
    if (ctx) a.md_ctx_free(ctx);
    return errors::Fail(errors::New("failed to start a SHA256 digest"));
  }
  return Sha256(ctx);
}

// Ownership moves with the pointer. The null left behind keeps the source's destructor from
// freeing the same context again.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256::~Sha256() {
  if (ctx_) TheApi().md_ctx_free(Ctx(ctx_));
}

void Sha256::Update(const void* data, size_t size) {
  TheApi().digest_update(Ctx(ctx_), data, size);
}

// Ends the digest: call it once, after the last Update. The result is lowercase hex, two
// characters per byte, so 32 bytes give 64 characters.
std::string Sha256::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  TheApi().digest_final(Ctx(ctx_), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 gives 'a' (10), then '7'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  if (Err e = Load()) return errors::Fail(e);
  const Api& a = TheApi();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!a.hmac(a.sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    return errors::Fail(errors::New("HMAC-SHA256 failed"));
  // The code is raw bytes, not hex, and may contain zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(md), len);
}

// `sealed` is the ciphertext followed by its 16-byte tag, with no additional authenticated data.
// The step in the error tells how far it got: kCipher for the library or key size, kBlock for the
// context setup, kOpen for the message itself.
std::expected<std::string, GcmError> Aes128GcmOpen(std::string_view key, std::string_view nonce,
                                                   std::string_view sealed) {
  constexpr size_t kTagSize = 16;
  auto fail = [](GcmStep step, std::string text) {
    return std::unexpected(GcmError{step, errors::New(std::move(text))});
  };
  if (Err e = Load()) return std::unexpected(GcmError{GcmStep::kCipher, e});
  if (key.size() != 16) return fail(GcmStep::kCipher, "crypto/aes: invalid key size");
  const Api& a = TheApi();
  EVP_CIPHER_CTX* ctx = a.cipher_ctx_new();
  if (!ctx) return fail(GcmStep::kBlock, "cannot create a cipher context");
  // Frees the context on every return from here on.
  struct Free {
    const Api& a;
    EVP_CIPHER_CTX* ctx;
    ~Free() { a.cipher_ctx_free(ctx); }
  } free_ctx{a, ctx};
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce set, since OpenSSL reads as many nonce bytes as the length set by then.
  if (a.decrypt_init(ctx, a.aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      a.cipher_ctx_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
          1 ||
      a.decrypt_init(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return fail(GcmStep::kBlock, "cipher: cannot set up GCM");
  if (sealed.size() < kTagSize)
    return fail(GcmStep::kOpen, "cipher: message authentication failed");
  // 20 sealed bytes leave 4 of plaintext; exactly 16 are a tag alone, which skips the decryption
  // and still has its tag checked.
  std::string plain(sealed.size() - kTagSize, '\0');
  int out_len = 0;
  if (!plain.empty() &&
      a.decrypt_update(ctx, reinterpret_cast<unsigned char*>(plain.data()), &out_len,
                       reinterpret_cast<const unsigned char*>(sealed.data()),
                       static_cast<int>(plain.size())) != 1)
    return fail(GcmStep::kOpen, "cipher: message authentication failed");
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(plain.size()));
  int final_len = 0;
  // The tag is compared in the final call. Until that succeeds `plain` is unauthenticated, so a
  // mismatch returns only the error and none of the decrypted bytes.
  if (a.cipher_ctx_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      a.decrypt_final(ctx, reinterpret_cast<unsigned char*>(plain.data()) + out_len, &final_len) !=
          1)
    return fail(GcmStep::kOpen, "cipher: message authentication failed");
  return plain;
}

}  // namespace orvo::crypto
