// The device-authorization login client: asks the login service for a device
// code and a user code, polls the token endpoint until the developer has
// approved the device, keeps the tokens in the token store, hands out the
// access token (refreshing it when it expires within 5 minutes) and removes
// the tokens at logout. Every operation reads and writes the credential
// store; no token is kept in memory between operations. A refresh's
// compare-and-save and the clear of a logout hold a lock file in the tool's
// directory, so that a refresh never undoes a logout or newer tokens of
// another process; no request is ever made while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "developerlogin/developerauth/keyring.h"
#include "developerlogin/developerauth/sentinels.h"
#include "developerlogin/developerauth/token_store.h"
#include "fileops/context.h"

namespace developerlogin::developerauth {

inline constexpr const char* kScopes =
    "profile:name profile:email quarro::orvo_development quarro::apps:readwrite";
inline constexpr std::chrono::seconds kPollingInterval{2};
inline constexpr std::chrono::seconds kSlowDownIncrement{5};
inline constexpr int64_t kMaxPollingDeadlineSec = 720;
inline constexpr int64_t kMaxPollingIntervalSec = 120;
// Upper bound of a token's lifetime as a reply gives it (expires_in), so that
// adding it to the current time cannot overflow.
inline constexpr int64_t kMaxTokenLifetimeSec = 365 * 24 * 60 * 60;
// The expiry of a token that lives `expires_in` seconds from `now_unix`, the
// lifetime capped at kMaxTokenLifetimeSec.
int64_t TokenExpiry(int64_t now_unix, int64_t expires_in);
// The lock file that orders the writers of the stored tokens across
// processes, in the tool's directory.
inline constexpr const char* kCredentialsLockName = "devmode-credentials.lock";
inline constexpr std::chrono::minutes kRefreshTokenThreshold{5};
// Each request to the login service: 120 s in all (30 s to connect).
inline constexpr int64_t kRequestTimeoutSeconds = 120;

struct DeviceAuthorizationResult {
  std::string user_code;
  std::string device_code;
  std::string verification_uri;  // with "?cbl-code=<user code>" appended
  int64_t expires_in = 0;        // seconds
  int64_t interval = 0;          // seconds
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string token_type;
  int64_t expires_in = 0;  // seconds
};

struct PollForTokenRequest {
  std::string user_code;
  std::string device_code;
  int64_t expires_in = 0;
  int64_t interval = 0;
};

struct PollForTokenResult {
  TokenResponse data;  // empty on failure
  Err error;
};

struct Token {
  std::string device_code;  // may be empty; never stored
  std::string access_token;
  std::string refresh_token;
  int64_t expires_at = 0;  // Unix time in seconds
};

// The clock of the polling loop; tests replace it so no real second passes.
class PollClock {
 public:
  using Clock = orvo::fileops::Context::Clock;
  virtual ~PollClock() = default;
  virtual Clock::time_point Now() = 0;
  // Waits until `until` or the end of `ctx`; true when the context ended.
  virtual bool WaitUntil(const orvo::fileops::Context& ctx, Clock::time_point until) = 0;
};
std::shared_ptr<PollClock> RealPollClock();

// The seams of the devmode commands, all implemented by Client.
class AuthClientInterface {
 public:
  virtual ~AuthClientInterface() = default;
  virtual bool IsAuthenticated() = 0;
  // Why the last IsAuthenticated() gave false (the store's message), for
  // the log; empty when unknown.
  virtual std::string NotAuthenticatedReason() const { return ""; }
  // Reaches the credential store and unlocks its collection, so that a login
  // that could not be kept is not started; a KeyringUnavailableError when it
  // cannot.
  virtual Err OpenStore() { return nullptr; }
  // The credential store's own failure (a KeyringUnavailableError: it could
  // not be used or did not answer) that made the last IsAuthenticated() give
  // false; null when the store answered.
  virtual Err StoreFailure() const { return nullptr; }
  virtual PollForTokenResult PollForToken(const orvo::fileops::Context& ctx,
                                          const PollForTokenRequest& request) = 0;
  virtual Err SaveToken(const Token* token) = 0;
  virtual Result<DeviceAuthorizationResult> StartDeviceAuthorizationRequest() = 0;
};

class LogoutAuthClientInterface {
 public:
  virtual ~LogoutAuthClientInterface() = default;
  virtual bool IsAuthenticated() = 0;
  virtual std::string NotAuthenticatedReason() const { return ""; }
  virtual Err OpenStore() { return nullptr; }
  virtual Err StoreFailure() const { return nullptr; }
  virtual Err Logout() = 0;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // The access token, refreshed first when it expires within 5 minutes.
  virtual Result<std::string> GetAccessToken() = 0;
};

struct ClientConfig {
  std::string auth_endpoint;   // login base + "/auth/o2/create/codepair"
  std::string token_endpoint;  // login base + "/auth/o2/token"
  std::string login_base_url;
  std::string client_id;
  std::string scopes = kScopes;
  std::string profile;  // "" = "default"
  std::chrono::seconds refresh_token_threshold = kRefreshTokenThreshold;
  // Seams: the credential store, the polling clock, the Unix time in seconds.
  std::shared_ptr<Keyring> keyring;
  std::shared_ptr<PollClock> poll_clock;
  std::function<int64_t()> unix_now;
  // The lock file taken by the compare-and-save of a refresh and by Clear:
  // kCredentialsLockName in the tool's directory.
  std::string lock_path;
};

class Client;
using Option = std::function<void(ClientConfig&)>;

class Client : public AuthClientInterface, public LogoutAuthClientInterface, public TokenProvider {
 public:
  // Fills the settings (login base address from the build or
  // ORVO_LOGIN_BASE_URL, the build's client identifier, the default
  // credential store), applies the options in order, then makes the token
  // store; its error is returned and no client is made.
  static Result<std::unique_ptr<Client>> NewDevicesSharedLogin(
      const std::vector<Option>& options = {});

  Result<DeviceAuthorizationResult> StartDeviceAuthorizationRequest() override;
  PollForTokenResult PollForToken(const orvo::fileops::Context& ctx,
                                  const PollForTokenRequest& request) override;
  Err SaveToken(const Token* token) override;
  bool IsAuthenticated() override;
  std::string NotAuthenticatedReason() const override { return not_authenticated_reason_; }
  Err OpenStore() override { return store_.Open(); }
  Err StoreFailure() const override { return store_failure_; }
  Result<std::string> GetAccessToken() override;
  // Whether a refresh took place.
  Result<bool> RefreshAccessToken();
  Err Logout() override;
  Err Clear();

  // The steps the operations above are made of.
  Result<TokenResponse> RequestDeviceToken(const orvo::fileops::Context& ctx,
                                           const std::string& device_code,
                                           const std::string& user_code);
  Err RefreshToken(Token& token);
  Result<Token> GetStoredTokens();
  Err SaveTokens(const Token& token);
  // SaveTokens under the lock file, only while the stored refresh token is
  // still `used`, the one the refresh was made with: after a logout, or once
  // another process has stored newer tokens, what is stored stays (nothing
  // is saved and no error is returned).
  Err SaveRefreshedTokens(const std::string& used, const Token& token);

  const ClientConfig& Config() const { return config_; }
  TokenStore& Store() { return store_; }

 private:
  Client(ClientConfig config, TokenStore store)
      : config_(std::move(config)), store_(std::move(store)) {}
  // Runs `body` holding the lock file (taken for this one step, never while
  // a request is in flight); a lock that cannot be taken fails the step.
  Err WithCredentialsLock(const std::function<Err()>& body);
  ClientConfig config_;
  TokenStore store_;
  std::string not_authenticated_reason_;
  Err store_failure_;
};

// The refresh decision over replaceable steps: read the stored tokens; when
// `now` plus the threshold does not lie before their expiry, refresh them in
// place and save them. Returns whether a refresh took place.
Result<bool> RefreshAccessTokenWithOperations(const std::function<Result<Token>()>& read,
                                              const std::function<Err(Token&)>& refresh,
                                              const std::function<Err(const Token&)>& save,
                                              int64_t now_unix, std::chrono::seconds threshold);
// "failed to refresh access token: ..." or "not authenticated: ..." around
// the two steps.
Result<std::string> GetAccessTokenWithOperations(const std::function<Result<bool>()>& refresh,
                                                 const std::function<Result<AccessEntry>()>& read);

}  // namespace developerlogin::developerauth
