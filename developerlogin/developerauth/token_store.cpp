/*
 * Each operation of a store turns its entry kind into a service name and then calls the keyring
 * with that name and the profile as the account. The name is derived afresh each time: the HMAC
 * key is deciphered and the current user is asked again, so a failure in either step can end a
 * save, a read or a delete. Tokens are checked before they are written, and the access entry is
 * checked again when it is read. Failures are wrapped with a sentinel, which callers match with
 * errors::Is. The function that gives the current user is shared by the whole process and guarded
 * by a mutex.
 */
#include "developerlogin/developerauth/token_store.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "developerlogin/developerauth/validate.h"
#include "developerlogin/settings/build_settings.h"

namespace developerlogin::developerauth {
namespace {

namespace errors = orvo::errors;
namespace base = orvo::base;

constexpr size_t kMaxProfileBytes = 128;

// Looks up the effective user, so a process running under another identity gets that identity's
// name. A failed lookup, a missing entry and an empty name all lead to the USER variable, and only
// when that is unset or empty does the call fail.
Result<std::string> SystemCurrentUser() {
  // getpwuid_r places the strings of the entry in this buffer, so the name must be copied into a
  // std::string before the function returns.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  uid_t uid = ::geteuid();
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return std::string(found->pw_name);
  // Without a password-database entry (containers), the login name the
  // environment gives.
  if (const char* user = std::getenv("USER"); user && *user) return std::string(user);
  return errors::Fail(errors::New(fmt::format("user: unknown userid {}", uid)));
}

// The mutex and the function below are allocated once and not destroyed, so they stay usable while
// other static objects are being torn down.
std::mutex& UserMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
CurrentUserFunc& CurrentUser() {
  static auto* fn = new CurrentUserFunc(SystemCurrentUser);
  return *fn;
}

// Reads two digits per byte. An odd last digit is dropped and a character that is no hex digit
// counts as 0: "4a6" gives the single byte 0x4a.
std::string FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  return out;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xe9 would be negative and index
  // outside the table. Here it gives "e9".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Err Wrap1(std::string_view text, const Err& sentinel) {
  return errors::Wrap(sentinel, std::string(text));
}

bool IsNotFound(const Err& e) { return errors::Is(e, ErrKeyringNotFound); }

}  // namespace

// Looks at single bytes, so every byte of a non-ASCII character fails, as do blanks and control
// characters.
bool IsValidAccessToken(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '|' || c == '.' || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// The opened text serves as the raw HMAC key in DeriveServiceName. GCM authenticates what it
// opens, so a sealed value that does not match its key and nonce gives an error and not a wrong
// key, which would lead to names under which no entry is found.
Result<std::string> GetKeyringBaseName() {
  namespace crypto = orvo::crypto;
  auto opened = crypto::Aes128GcmOpen(FromHex(settings::kKeyringBaseKey),
                                      FromHex(settings::kKeyringBaseNonce),
                                      FromHex(settings::kKeyringBaseSealed));
  if (!opened) {
    const char* text = opened.error().step == crypto::GcmStep::kCipher  ? "cipher init failed"
                       : opened.error().step == crypto::GcmStep::kBlock ? "block init failed"
                                                                        : "decryption failed";
    return errors::Fail(Wrap2(text, opened.error().err, ErrKeyringServiceNameFailed));
  }
  return *opened;
}

Result<std::string> DeriveServiceName(const std::string& client_id, const std::string& profile,
                                      const std::string& kind) {
  auto key = GetKeyringBaseName();
  if (!key) return errors::Fail(key.error());
  CurrentUserFunc user_fn;
  {
    // Only the copy is made under the lock. Calling the function while holding it would block
    // other threads for the length of a user lookup, and would deadlock if the function itself
    // replaced the current user, because std::mutex is not recursive.
    std::lock_guard lock(UserMu());
    user_fn = CurrentUser();
  }
  auto user = user_fn();
  if (!user)
    return errors::Fail(
        Wrap2("failed to get current user", user.error(), ErrKeyringServiceNameFailed));
  // The NUL bytes mark where each part ends. Without them client "a" with profile "bc" and client
  // "ab" with profile "c" would both contribute "abc" and share a name. A change to the order or
  // the separators changes the names, and entries already stored are no longer found.
  std::string message = *user;
  message += '\0';
  message += client_id;
  message += '\0';
  message += profile;
  message += '\0';
  message += kind;
  auto mac = orvo::crypto::HmacSha256(*key, message);
  if (!mac)
    return errors::Fail(
        Wrap2("failed to derive the service name", mac.error(), ErrKeyringServiceNameFailed));
  // The MAC has 32 bytes, hence 64 digits; the first 16 digits keep 8 bytes of it.
  return ToHex(*mac).substr(0, 16);
}

Result<TokenStore> TokenStore::New(std::string client_id, std::string profile,
                                   std::shared_ptr<Keyring> keyring) {
  if (client_id.empty()) return errors::Fail(Wrap1("clientID is required", ErrInvalidInput));
  // Replaced before the checks and before any name is derived, so an empty profile and "default"
  // address the same entries.
  if (profile.empty()) profile = "default";
  // The limit counts bytes, not characters: a two-byte letter fits 64 times. Text that sanitizing
  // would alter is refused instead of being stored under a changed name.
  if (profile.find('\0') != std::string::npos || profile.size() > kMaxProfileBytes ||
      base::SanitizeUtf8(profile) != profile)
    return errors::Fail(Wrap1("invalid profile name", ErrInvalidInput));
  return TokenStore(std::move(client_id), std::move(profile), std::move(keyring));
}

Err TokenStore::KeyringSet(const char* kind, const std::string& value) {
  auto service = DeriveServiceName(client_id_, profile_, kind);
  if (!service) return service.error();
  return keyring_->Set(*service, profile_, value);
}

Result<std::string> TokenStore::KeyringGet(const char* kind) {
  auto service = DeriveServiceName(client_id_, profile_, kind);
  if (!service) return errors::Fail(service.error());
  return keyring_->Get(*service, profile_);
}

Err TokenStore::KeyringDelete(const char* kind) {
  auto service = DeriveServiceName(client_id_, profile_, kind);
  if (!service) return service.error();
  return keyring_->Delete(*service, profile_);
}

Err TokenStore::SaveAccessToken(const std::string& token, int64_t expires_at) {
  // The field rules run first, so an empty token is reported as a missing field and not as one
  // with invalid characters. Both checks come before the keyring is touched, so a refused token
  // leaves the stored entry as it was.
  if (Err e = FieldRules("accessToken")
                  .Required("Token", token)
                  .RequiredMin1("ExpiresAt", expires_at)
                  .Error())
    return Wrap2("invalid access token data", e, ErrInvalidInput);
  if (!IsValidAccessToken(token))
    return Wrap1("access token contains invalid characters", ErrInvalidInput);
  base::OJson record;
  record["token"] = token;
  record["expires_at"] = expires_at;
  auto text = base::EncodeJson(record, base::JsonStyle::kCompact);
  if (!text) return Wrap2("failed to marshal access token data", text.error(), ErrInvalidInput);
  if (Err e = KeyringSet(kAccessKind, *text))
    return Wrap2("failed to save access token data", e, ErrKeyringSetFailed);
  return nullptr;
}

// The sentinel tells the caller what went wrong: ErrKeyringGetFailed when the entry could not be
// fetched, a missing one included, and ErrCredentialsParsingFailed when its content is unusable.
// The expiry is not compared with the clock, so an expired token is returned like a current one.
Result<AccessEntry> TokenStore::GetAccessToken() {
  auto text = KeyringGet(kAccessKind);
  if (!text)
    return errors::Fail(
        Wrap2("failed to get access token data", text.error(), ErrKeyringGetFailed));
  // A syntax error names its position only: the entry holds the token.
  auto doc = base::ParseJson(*text);
  AccessEntry entry;
  Err parse_error = doc ? nullptr : doc.error();
  if (doc) {
    if (!doc->is_object()) {
      parse_error = errors::New("json: cannot read the access entry as an object");
    } else {
      base::JsonReader r(*doc);
      r.Read("token", entry.token);
      r.Read("expires_at", entry.expires_at);
      parse_error = r.Error();
    }
  }
  if (parse_error)
    return errors::Fail(
        Wrap2("failed to parse access token data", parse_error, ErrCredentialsParsingFailed));
  // Well-formed JSON can still hold an empty token or an expiry of 0 or less, so the rules applied
  // on saving are applied again here.
  if (Err e = FieldRules("accessToken")
                  .Required("Token", entry.token)
                  .RequiredMin1("ExpiresAt", entry.expires_at)
                  .Error())
    return errors::Fail(Wrap2("invalid stored access token data", e, ErrCredentialsParsingFailed));
  return entry;
}

// A missing entry counts as success, so the call can be repeated.
Err TokenStore::DeleteAccessToken() {
  Err e = KeyringDelete(kAccessKind);
  if (!e || IsNotFound(e)) return nullptr;
  return Wrap2("failed to delete access token data", e, ErrKeyringDeleteFailed);
}

// The refresh token is opaque here: it only has to be non-empty and is stored as it stands,
// without JSON or an expiry.
Err TokenStore::SaveRefreshToken(const std::string& token) {
  if (token.empty()) return Wrap1("refresh token is required", ErrInvalidInput);
  if (Err e = KeyringSet(kRefreshKind, token))
    return Wrap2("failed to save refresh token", e, ErrKeyringSetFailed);
  return nullptr;
}

Result<std::string> TokenStore::GetRefreshToken() {
  auto token = KeyringGet(kRefreshKind);
  if (!token)
    return errors::Fail(Wrap2("failed to get refresh token", token.error(), ErrKeyringGetFailed));
  return *token;
}

Err TokenStore::DeleteAllRefreshTokens() {
  auto service = DeriveServiceName(client_id_, profile_, kRefreshKind);
  if (!service) return service.error();
  // Deletes by service name alone, so refresh entries under other account names go as well, unlike
  // KeyringDelete, which names one account.
  Err e = keyring_->DeleteAll(*service);
  if (!e || IsNotFound(e)) return nullptr;
  return Wrap2("failed to delete refresh tokens", e, ErrKeyringDeleteFailed);
}

Err TokenStore::Clear() {
  // Both deletions accept missing entries, so after a failure Clear can simply be run again and
  // finish what is left.
  if (Err e = DeleteAllRefreshTokens()) return e;
  return DeleteAccessToken();
}

ScopedCurrentUserForTesting::ScopedCurrentUserForTesting(CurrentUserFunc fn) {
  std::lock_guard lock(UserMu());
  // The old function is moved out and the new one put in under one lock, so no other thread can
  // copy an empty function in between. Nested scopes must end in reverse order, since each
  // restores what it replaced.
  previous_ = std::move(CurrentUser());
  CurrentUser() = std::move(fn);
}

ScopedCurrentUserForTesting::~ScopedCurrentUserForTesting() {
  std::lock_guard lock(UserMu());
  CurrentUser() = std::move(previous_);
}

}  // namespace developerlogin::developerauth
