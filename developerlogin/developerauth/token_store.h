// The token store: a developer's access token (with its expiry, as a small
// JSON text) and refresh token in the operating system's credential store.
// Entries are addressed by a service name derived from the store's HMAC key,
// the operating-system user, the OAuth client identifier, the profile and the
// entry's kind, so entries of different users, clients and profiles never
// meet; the account field is the profile name. The derived name only keeps
// entries apart: the credential store itself protects the tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "developerlogin/developerauth/keyring.h"
#include "developerlogin/developerauth/sentinels.h"

namespace developerlogin::developerauth {

inline constexpr const char* kAccessKind = "access";
inline constexpr const char* kRefreshKind = "refresh";

struct AccessEntry {
  std::string token;
  int64_t expires_at = 0;  // Unix time in seconds
};

class TokenStore {
 public:
  // "clientID is required: ..." for an empty client identifier; an empty
  // profile becomes "default"; a profile with U+0000, over 128 bytes or not
  // valid UTF-8 gives "invalid profile name: ...".
  static Result<TokenStore> New(std::string client_id, std::string profile,
                                std::shared_ptr<Keyring> keyring);

  Err SaveAccessToken(const std::string& token, int64_t expires_at);
  Result<AccessEntry> GetAccessToken();
  Err DeleteAccessToken();

  Err SaveRefreshToken(const std::string& token);
  Result<std::string> GetRefreshToken();
  Err DeleteAllRefreshTokens();

  // Reaches the credential store and its collection (Keyring::Open); its
  // error unchanged.
  Err Open() { return keyring_->Open(); }

  // Every refresh entry of the service, then the access entry; the first
  // error ends the clearing.
  Err Clear();

  const std::string& Profile() const { return profile_; }

 private:
  TokenStore(std::string client_id, std::string profile, std::shared_ptr<Keyring> keyring)
      : client_id_(std::move(client_id)),
        profile_(std::move(profile)),
        keyring_(std::move(keyring)) {}

  Err KeyringSet(const char* kind, const std::string& value);
  Result<std::string> KeyringGet(const char* kind);
  Err KeyringDelete(const char* kind);

  std::string client_id_;
  std::string profile_;
  std::shared_ptr<Keyring> keyring_;
};

// The first 16 lower-case hexadecimal digits of HMAC-SHA256 over
// user NUL client NUL profile NUL kind, keyed with the store's base name.
Result<std::string> DeriveServiceName(const std::string& client_id, const std::string& profile,
                                      const std::string& kind);
// The HMAC key, deciphered from the build's settings.
Result<std::string> GetKeyringBaseName();

// The operating system's current user (login name); replaceable for tests.
using CurrentUserFunc = std::function<Result<std::string>()>;
class ScopedCurrentUserForTesting {
 public:
  explicit ScopedCurrentUserForTesting(CurrentUserFunc fn);
  ~ScopedCurrentUserForTesting();
  ScopedCurrentUserForTesting(const ScopedCurrentUserForTesting&) = delete;
  ScopedCurrentUserForTesting& operator=(const ScopedCurrentUserForTesting&) = delete;

 private:
  CurrentUserFunc previous_;
};

// The access-token rule of the store: one or more ASCII letters, digits and
// "-", "_", "|", ".", "+", "/", "=".
bool IsValidAccessToken(std::string_view token);

}  // namespace developerlogin::developerauth
