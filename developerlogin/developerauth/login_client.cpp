/*
 * Runs the device login and keeps its tokens usable. Each request goes through Call, which posts a
 * form, decodes the reply and turns a failure into an error whose chain holds a sentinel;
 * PollForToken and the callers decide by that sentinel. Client reads tokens from the store,
 * refreshes them over the network without a lock, then takes the lock file to compare and save.
 * Clearing takes the same lock, which is what orders a logout against a refresh that is still out.
 * The two WithOperations functions hold the decision logic apart from the store and the network.
 */
#include "developerlogin/developerauth/login_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "base/json.h"
#include "base/paths.h"
#include "config/home.h"
#include "config/state_files.h"
#include "developerlogin/developerauth/validate.h"
#include "developerlogin/settings/base_url.h"
#include "developerlogin/settings/build_settings.h"
#include "fileops/context.h"
#include "logging/outside.h"
#include "transport/transport.h"
#include "transport/url.h"

namespace developerlogin::developerauth {
namespace {

namespace errors = orvo::errors;
namespace transport = orvo::transport;
namespace base = orvo::base;
using orvo::fileops::Context;

constexpr const char* kCodePairPath = "/auth/o2/create/codepair";
constexpr const char* kTokenPath = "/auth/o2/token";

class SteadyPollClock : public PollClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  bool WaitUntil(const Context& ctx, Clock::time_point until) override {
    return ctx.WaitUntil(until);
  }
};

int64_t SystemUnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// One outcome of PostForm, in three shapes: no reply (transport_error set, in_body false), a reply
// whose body was cut short (both set), or a full reply (no transport_error).
struct Reply {
  Err transport_error;
  // With a transport error: the reply had come, and reading its body failed.
  bool in_body = false;
  // Also needed when in_body is true: Call picks the read_reply or the read_error text by it.
  int status = 0;
  std::string body;
};

// One form POST to the login service: no retries, no redirects followed, the
// request limits above.
Reply PostForm(const Context& ctx, const ClientConfig& config, const std::string& endpoint,
               const std::vector<std::pair<std::string, std::string>>& form) {
  transport::TransportRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.body = transport::EncodeForm(form);
  request.has_body = true;
  request.content_type = "application/x-www-form-urlencoded";
  request.package_headers = false;
  request.follow_redirects = false;
  request.secret_origin = config.login_base_url;
  // The constant is in seconds and the request wants milliseconds: 120 becomes 120000.
  request.timeout_ms = kRequestTimeoutSeconds * 1000;
  transport::HttpResult result = transport::Send(ctx, request);
  return Reply{result.transport_error, result.in_body, result.response.status,
               std::move(result.response.body)};
}

// Parses a reply body as an object; a syntax error names its position only,
// as the reply can hold tokens.
Result<base::Json> ParseObject(const std::string& body) {
  auto doc = base::ParseJson(body);
  if (!doc) return errors::Fail(doc.error());
  // Valid JSON that is not an object, such as [] or a bare string, is refused here, before a
  // JsonReader is put over it.
  if (!doc->is_object())
    return errors::Fail(
        errors::New(fmt::format("json: cannot read {} as the reply object", doc->type_name())));
  return doc;
}

Result<DeviceAuthorizationResult> DecodeDeviceAuthorization(const std::string& body) {
  auto doc = ParseObject(body);
  if (!doc) return errors::Fail(doc.error());
  DeviceAuthorizationResult out;
  base::JsonReader r(*doc, "DeviceAuthorizationResult");
  r.Read("user_code", out.user_code);
  r.Read("device_code", out.device_code);
  r.Read("verification_uri", out.verification_uri);
  r.Read("expires_in", out.expires_in);
  r.Read("interval", out.interval);
  if (r.Error()) return errors::Fail(r.Error());
  // Both numbers must be at least 1, which PollForToken asks of its request too, so values copied
  // from a decoded reply pass its check.
  if (Err e = FieldRules("DeviceAuthorizationResult")
                  .Required("UserCode", out.user_code)
                  .Required("DeviceCode", out.device_code)
                  .Required("VerificationURI", out.verification_uri)
                  .RequiredMin1("ExpiresIn", out.expires_in)
                  .RequiredMin1("Interval", out.interval)
                  .Error())
    return errors::Fail(e);
  return out;
}

Result<TokenResponse> DecodeTokenResponse(const std::string& body) {
  auto doc = ParseObject(body);
  if (!doc) return errors::Fail(doc.error());
  TokenResponse out;
  base::JsonReader r(*doc, "zeltTokenResponse");
  r.Read("access_token", out.access_token);
  r.Read("refresh_token", out.refresh_token);
  r.Read("token_type", out.token_type);
  r.Read("expires_in", out.expires_in);
  if (r.Error()) return errors::Fail(r.Error());
  // With expires_in at least 1, TokenExpiry gives a time later than the current one.
  if (Err e = FieldRules("zeltTokenResponse")
                  .Required("AccessToken", out.access_token)
                  .Required("RefreshToken", out.refresh_token)
                  .Required("TokenType", out.token_type)
                  .RequiredMin1("ExpiresIn", out.expires_in)
                  .Error())
    return errors::Fail(e);
  return out;
}

struct ServiceError {
  std::string error;
  std::string description;
};

Result<ServiceError> DecodeServiceError(const std::string& body) {
  auto doc = ParseObject(body);
  if (!doc) return errors::Fail(doc.error());
  ServiceError out;
  base::JsonReader r(*doc, "zeltError");
  r.Read("error", out.error);
  r.Read("error_description", out.description);
  if (r.Error()) return errors::Fail(r.Error());
  if (Err e = FieldRules("zeltError")
                  .Required("Error", out.error)
                  .Required("ErrorDescription", out.description)
                  .Error())
    return errors::Fail(e);
  return out;
}

// Code "invalid_grant" with description "code used" and status 400 gives "Zelt error
// invalid_grant: code used (HTTP 400): " and then the sentinel's message. The code must stay in
// this text, as PollForToken finds it by searching the message; the sentinel is the cause, so
// errors::Is finds it too.
Err ServiceErrorText(const ServiceError& e, int status, const Err& sentinel) {
  // The service's words are one-line outside text: a line break in them
  // cannot add a line to the error the tool prints.
  return errors::WithCause(
      fmt::format("Zelt error {}: {} (HTTP {}): {}", orvo::logging::Outside{e.error},
                  orvo::logging::Outside{e.description}, status, sentinel->Message()),
      sentinel);
}

// What each failure of one call to the login service says: the transport
// failed; the body of the 200 reply could not be read, or did not decode;
// the body of another reply could not be read (with the read error kept in
// the chain or not), or did not decode as the service's error.
struct CallTexts {
  const char* connect;
  const char* read_reply;
  const char* reply;
  const char* read_error;
  bool keep_read_error;
  const char* error;
};

// The default choice of sentinel: whatever the code, the error counts as a parsing failure.
// PollForToken relies on this, as it looks for service codes only in errors that carry
// ErrResponseParsingFailed.
Err ParsingFailed(const std::string&) { return ErrResponseParsingFailed; }

// One call to the login service: the form POSTed, a 200 reply decoded by
// `decode`, any other reply read as the service's error, whose text ends with
// the sentinel `sentinel` picks for the error code.
template <class T>
Result<T> Call(const Context& ctx, const ClientConfig& config, const std::string& endpoint,
               const std::vector<std::pair<std::string, std::string>>& form, const CallTexts& texts,
               Result<T> (*decode)(const std::string&),
               Err (*sentinel)(const std::string& code) = ParsingFailed) {
  Reply reply = PostForm(ctx, config, endpoint, form);
  // Without in_body no reply arrived, for example because the connection was refused, and status
  // means nothing. This has to be ruled out before status is looked at.
  if (reply.transport_error && !reply.in_body)
    return errors::Fail(Wrap2(texts.connect, reply.transport_error, ErrNetworkFailure));
  // A body that ends before its announced length, or whose reading fails
  // otherwise, is a reply that cannot be read, not a connection failure.
  if (reply.status == 200) {
    // Checked before decoding, so that a truncated body is reported as a read failure and not as a
    // JSON syntax error.
    if (reply.transport_error)
      return errors::Fail(Wrap2(texts.read_reply, reply.transport_error, ErrResponseParsingFailed));
    auto result = decode(reply.body);
    if (!result) return errors::Fail(Wrap2(texts.reply, result.error(), ErrResponseParsingFailed));
    return result;
  }
  // Here the status is something other than 200. When keep_read_error is false, the transport's
  // own words stay out of the message and the chain.
  if (reply.transport_error) {
    return errors::Fail(
        texts.keep_read_error
            ? Wrap2(texts.read_error, reply.transport_error, ErrResponseParsingFailed)
            : errors::Wrap(ErrResponseParsingFailed, texts.read_error));
  }
  // Redirects are not followed, so a 302 gets here as well and its body has to decode as a service
  // error like that of a 400.
  auto service_error = DecodeServiceError(reply.body);
  if (!service_error)
    return errors::Fail(Wrap2(texts.error, service_error.error(), ErrResponseParsingFailed));
  return errors::Fail(
      ServiceErrorText(*service_error, reply.status, sentinel(service_error->error)));
}

// A refresh the service refuses outright means the login is gone.
Err RefreshSentinel(const std::string& code) {
  // "invalid_grant" gives ErrAuthenticationFailed, while a code outside this list, say
  // "server_error", gives ErrResponseParsingFailed, so a passing fault at the service does not
  // read as a lost login.
  const bool rejected = code == "invalid_grant" || code == "unauthorized_client" ||
                        code == "access_denied" || code == "invalid_client";
  return rejected ? ErrAuthenticationFailed : ErrResponseParsingFailed;
}

bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// At now 1000, a lifetime of 3600 gives 4600, and one of 1000000000000 is capped at 31536000 and
// gives 31537000. Only the upper end is limited here; the lower one is checked when the reply is
// decoded.
int64_t TokenExpiry(int64_t now_unix, int64_t expires_in) {
  return now_unix + std::min(expires_in, kMaxTokenLifetimeSec);
}

// The holder is created once and never destroyed; callers share the one clock through copies of
// the pointer.
std::shared_ptr<PollClock> RealPollClock() {
  static auto* clock = new std::shared_ptr<PollClock>(std::make_shared<SteadyPollClock>());
  return *clock;
}

Result<std::unique_ptr<Client>> Client::NewDevicesSharedLogin(const std::vector<Option>& options) {
  auto base_url = settings::LoginBaseURL();
  if (!base_url) return errors::Fail(base_url.error());
  ClientConfig config;
  config.login_base_url = *base_url;
  // Both endpoints are built before the options run, so an option that changes login_base_url must
  // set the endpoints as well.
  config.auth_endpoint = *base_url + kCodePairPath;
  config.token_endpoint = *base_url + kTokenPath;
  config.client_id = settings::kLoginClientID;
  // Taken once, when the client is made: a ScopedDefaultKeyringForTesting set up later does not
  // change the store of an existing client.
  config.keyring = DefaultKeyring();
  config.poll_clock = RealPollClock();
  config.unix_now = SystemUnixNow;
  config.lock_path = orvo::base::JoinPath(orvo::config::GetDefaultOvmDir(), kCredentialsLockName);
  for (const Option& option : options)
    if (option) option(config);
  // Made after the options have run, so that a client identifier, profile or keyring they set is
  // the one the store uses. It must also come before config is moved into the client.
  auto store = TokenStore::New(config.client_id,
                               config.profile.empty() ? "default" : config.profile, config.keyring);
  if (!store) return errors::Fail(store.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Client>(new Client(std::move(config), std::move(*store)));
}

Result<DeviceAuthorizationResult> Client::StartDeviceAuthorizationRequest() {
  // The background context carries no cancellation from the caller; the request's own timeout is
  // what bounds this call.
  auto result = Call(Context::Background(), config_, config_.auth_endpoint,
                     {{"response_type", "device_code"},
                      {"client_id", config_.client_id},
                      {"scope", config_.scopes}},
                     {"failed to connect to the Device Authorization Endpoint",
                      "failed to read the Device Authentication Response",
                      "failed to parse the Device Authentication Response",
                      "failed to read the Device Authorization Error", true,
                      "failed to parse the Device Authorization Error"},
                     DecodeDeviceAuthorization);
  if (result) {
    result->verification_uri =
        fmt::format("{}?cbl-code={}", result->verification_uri, result->user_code);
  }
  return result;
}

// Sends one request and does not wait or repeat. A login still awaiting approval comes back as an
// error, with the service's code in its message, and PollForToken decides whether to go on.
Result<TokenResponse> Client::RequestDeviceToken(const Context& ctx, const std::string& device_code,
                                                 const std::string& user_code) {
  return Call(ctx, config_, config_.token_endpoint,
              {{"grant_type", "device_code"},
               {"device_code", device_code},
               {"user_code", user_code},
               {"client_id", config_.client_id}},
              {"network connectivity issues", "failed to read the Device Token Response",
               "failed to parse the Device Token Response", "failed to read the Device Token Error",
               false, "failed to parse the Device Token Error"},
              DecodeTokenResponse);
}

// Asks for the token at each tick until it arrives, the service gives a final error, the deadline
// passes or the context ends. Ticks start 2 s apart, whatever interval was asked for; that
// interval comes into use with the first "slow_down". For example, requests go out at 2 s and 4 s,
// and a "slow_down" answered at 4 s with interval 10 moves the next one to 14 s.
PollForTokenResult Client::PollForToken(const Context& ctx, const PollForTokenRequest& request) {
  auto fail = [](Err e) { return PollForTokenResult{{}, std::move(e)}; };
  if (Err e = FieldRules("PollForTokenRequest")
                  .Required("UserCode", request.user_code)
                  .Required("DeviceCode", request.device_code)
                  .RequiredMin1("ExpiresIn", request.expires_in)
                  .RequiredMin1("Interval", request.interval)
                  .Error())
    return fail(Wrap2("invalid polling request", e, ErrInvalidInput));

  using Clock = PollClock::Clock;
  PollClock& clock = *config_.poll_clock;
  // A request for 1800 s is cut to 720, and an interval of 300 s to 120. The checks above have
  // made sure that both are at least 1.
  const int64_t expires_in = std::min(request.expires_in, kMaxPollingDeadlineSec);
  const int64_t interval = std::min(request.interval, kMaxPollingIntervalSec);
  // Counted from this call, not from the moment the service issued the code.
  const Clock::time_point deadline = clock.Now() + std::chrono::seconds(expires_in);
  Clock::duration period = kPollingInterval;
  Clock::time_point next_tick = clock.Now() + period;
  bool slowed_down = false;

  auto expired = [&] {
    return fail(errors::Wrap(ErrExpiredDeviceCode,
                             "device authorization code expired or maximum deadline exceeded"));
  };
  auto cancelled = [&] { return fail(errors::Wrap(ErrCanceledOperation, "operation cancelled")); };

  struct Code {
    const char* code;
    const char* text;
    const Err* sentinel;
  };
  // The first entry found in the message wins. The sentinels are held by address, so the table
  // refers to the shared objects themselves.
  static const std::array<Code, 5> kCodes = {{
      {"expired_token", "device authorization code expired", &ErrExpiredDeviceCode},
      {"invalid_grant", "invalid device code or authorization grant", &ErrAuthenticationFailed},
      {"invalid_request", "invalid authorization request", &ErrAuthenticationFailed},
      {"unauthorized_client", "client not authorized for device flow", &ErrAuthenticationFailed},
      {"unsupported_grant_type", "unsupported grant type", &ErrAuthenticationFailed},
  }};

  for (;;) {
    if (ctx.Done()) return cancelled();
    // Wakes at whichever comes first. With the next tick at 12 s and the deadline at 10 s, the
    // loop wakes at 10 s and reports expiry instead of sleeping past it.
    const Clock::time_point wake = std::min(next_tick, deadline);
    if (clock.WaitUntil(ctx, wake)) return cancelled();
    const Clock::time_point now = clock.Now();
    // Tested before the tick, so a tick that falls exactly on the deadline sends no request.
    if (now >= deadline) return expired();
    // The wait may end before the tick is due; going round again keeps requests from being sent
    // early.
    if (now < next_tick) continue;
    // The planned time rather than the actual one, so small delays in waking do not add up over
    // many ticks.
    const Clock::time_point tick = next_tick;

    auto reply = RequestDeviceToken(ctx, request.device_code, request.user_code);
    if (reply) return PollForTokenResult{std::move(*reply), nullptr};
    const Err& e = reply.error();
    // A request cut short by the end of the caller's context is that end,
    // not a network failure.
    if (ctx.Done()) return cancelled();
    // A connection failure ends the polling; the loop does not retry it.
    if (errors::Is(e, ErrNetworkFailure))
      return fail(Wrap2("network connectivity issues", e, ErrNetworkFailure));
    if (!errors::Is(e, ErrResponseParsingFailed))
      return fail(Wrap2("unexpected error", e, ErrUnexpectedFailure));
    // Every service error has the same sentinel here, so the code has to be found in the text that
    // ServiceErrorText built.
    const std::string message = e->Message();
    // With a tick at 2 s and a period of 2 s, a reply at 3 s leaves the next tick at 4 s. A reply
    // at 9 s sets it to 9 s, so one request follows at once and the missed ticks are not made up.
    if (Contains(message, "authorization_pending")) {
      // The ticker keeps its rhythm; a tick missed during a slow request
      // comes at once, as one.
      next_tick = std::max(tick + period, clock.Now());
      continue;
    }
    if (Contains(message, "slow_down")) {
      // The first "slow_down" replaces the 2 s period with the capped interval, and each later one
      // adds 5 s: with interval 10 the period goes 10, 15, 20.
      period = slowed_down ? period + kSlowDownIncrement : std::chrono::seconds(interval);
      slowed_down = true;
      // Counted from now and not from the old tick, so that the service gets the full longer pause
      // after its reply.
      next_tick = clock.Now() + period;
      continue;
    }
    for (const Code& c : kCodes) {
      if (Contains(message, c.code)) return fail(Wrap2(c.text, e, *c.sentinel));
    }
    return fail(Wrap2("unexpected error", e, ErrUnexpectedFailure));
  }
}

// Checks the token before anything is written, so an incomplete one leaves the stored tokens as
// they were. A null pointer is reported as invalid input.
Err Client::SaveToken(const Token* token) {
  if (!token) return errors::Wrap(ErrInvalidInput, "invalid Token");
  if (Err e = FieldRules("Token")
                  .Required("AccessToken", token->access_token)
                  .Required("RefreshToken", token->refresh_token)
                  .RequiredMin1("ExpiresAt", token->expires_at)
                  .Error())
    return Wrap2("invalid Token", e, ErrInvalidInput);
  // Not under the lock file: a refresh that is out compares the stored
  // refresh token before it saves, and a login's new one never matches.
  return SaveTokens(*token);
}

// Asks the credential store alone and sends no request. True means that both tokens could be read,
// not that the service still accepts them.
bool Client::IsAuthenticated() {
  // Both results of the previous call are cleared first, so a success does not leave an old reason
  // or store failure behind.
  not_authenticated_reason_.clear();
  store_failure_ = nullptr;
  auto not_authenticated = [this](const Err& e) {
    not_authenticated_reason_ = errors::Text(e);
    // The store's error may sit deeper in the chain. A new error made from its message alone lets
    // StoreFailure return it without the wrapping, while the reason keeps the full text.
    if (const auto* store = errors::As<KeyringUnavailableError>(e))
      store_failure_ = NewKeyringUnavailable(store->Message());
    return false;
  };
  if (auto access = store_.GetAccessToken(); !access) return not_authenticated(access.error());
  if (auto refresh = store_.GetRefreshToken(); !refresh) return not_authenticated(refresh.error());
  return true;
}

// Needs both tokens and fails with the first read error. The lock is not held across the two
// reads, and the device code is left empty because it is not stored.
Result<Token> Client::GetStoredTokens() {
  auto access = store_.GetAccessToken();
  if (!access) return errors::Fail(access.error());
  auto refresh = store_.GetRefreshToken();
  if (!refresh) return errors::Fail(refresh.error());
  return Token{"", access->token, *refresh, access->expires_at};
}

// The access token goes first; if that write fails, the stored refresh token, which
// SaveRefreshedTokens compares against, has not been touched.
Err Client::SaveTokens(const Token& token) {
  if (Err e = store_.SaveAccessToken(token.access_token, token.expires_at)) return e;
  return store_.SaveRefreshToken(token.refresh_token);
}

// Changes the token only after the reply has decoded, so a failure leaves it as it was. Success
// overwrites the refresh token too, so a caller who needs the old one must copy it beforehand.
Err Client::RefreshToken(Token& token) {
  auto fresh = Call(
      Context::Background(), config_, config_.token_endpoint,
      {{"grant_type", "refresh_token"},
       {"refresh_token", token.refresh_token},
       {"client_id", config_.client_id}},
      {"failed to connect to the Device Token Endpoint for token refresh",
       "failed to read the Refresh Token Response", "failed to parse the Refresh Token Response",
       "failed to read the Refresh Token Error", true, "failed to parse the Refresh Token Error"},
      DecodeTokenResponse, RefreshSentinel);
  if (!fresh) return fresh.error();
  token.access_token = fresh->access_token;
  // The lifetime is counted from the time after the reply, as read from the configured clock.
  token.expires_at = TokenExpiry(config_.unix_now(), fresh->expires_in);
  token.refresh_token = fresh->refresh_token;
  return nullptr;
}

Err Client::WithCredentialsLock(const std::function<Err()>& body) {
  if (Err e = orvo::config::CheckStateFilePath(config_.lock_path)) return e;
  orvo::fileops::FileLock lock(config_.lock_path);
  // The wait for another holder is bounded by the timeout. On failure the body does not run, so
  // nothing is read or changed without the lock.
  if (Err e = lock.Lock(Context::WithTimeout(orvo::config::LockTimeout()))) return e;
  Err result = body();
  // The step is done either way; a lock file that could not be removed is
  // held by nobody once closed, and the next locker takes it as stale.
  (void)lock.Unlock();
  return result;
}

Err Client::SaveRefreshedTokens(const std::string& used, const Token& token) {
  return WithCredentialsLock([&]() -> Err {
    // The comparison and the save must share one hold of the lock; otherwise a logout could clear
    // the tokens between them and the save would bring them back. If the refresh used "r1" and the
    // store now holds "r2", the new tokens are dropped. A refresh token that cannot be read is
    // treated the same way.
    auto stored = store_.GetRefreshToken();
    if (!stored || *stored != used) return nullptr;
    return SaveTokens(token);
  });
}

// The refresh request runs without the lock: a logout meanwhile waits only
// for the compare-and-save, and the new tokens are kept only when nothing
// changed the stored ones while the request was out. The access token is then
// read back from the store, so the caller gets what is stored (or learns
// that nothing is).
Result<bool> Client::RefreshAccessToken() {
  // Filled by the read step and used by the save step. It has to live outside the token because
  // RefreshToken overwrites the refresh token in between.
  std::string used;
  return RefreshAccessTokenWithOperations(
      [&]() -> Result<Token> {
        auto token = GetStoredTokens();
        if (token) used = token->refresh_token;
        return token;
      },
      [this](Token& t) { return RefreshToken(t); },
      [&](const Token& t) { return SaveRefreshedTokens(used, t); }, config_.unix_now(),
      config_.refresh_token_threshold);
}

// The token returned comes from the store and not from the refresh reply. If a logout ran while
// the refresh was out, the second step finds no entry and the caller gets a "not authenticated"
// error.
Result<std::string> Client::GetAccessToken() {
  return GetAccessTokenWithOperations([this] { return RefreshAccessToken(); },
                                      [this] { return store_.GetAccessToken(); });
}

Err Client::Logout() { return Clear(); }
Err Client::Clear() {
  // Under the same lock as the compare-and-save: a refresh that saves first is cleared here, and
  // one that comes later finds no matching refresh token and saves nothing.
  return WithCredentialsLock([this] { return store_.Clear(); });
}

Result<bool> RefreshAccessTokenWithOperations(const std::function<Result<Token>()>& read,
                                              const std::function<Err(Token&)>& refresh,
                                              const std::function<Err(const Token&)>& save,
                                              int64_t now_unix, std::chrono::seconds threshold) {
  auto token = read();
  if (!token) return errors::Fail(token.error());
  // At now 1000 with a threshold of 300, an expiry of 1301 returns false without a request, while
  // 1300 is already refreshed.
  if (now_unix + threshold.count() < token->expires_at) return false;
  if (Err e = refresh(*token)) return errors::Fail(e);
  // Gets the token as the refresh step changed it. A save that returns null without writing, as
  // SaveRefreshedTokens may, still counts as a refresh and gives true.
  if (Err e = save(*token)) return errors::Fail(e);
  return true;
}

// Whether a refresh took place does not matter here, only that the step did not fail: the entry is
// read afterwards in both cases. A failed refresh ends the call, even if the stored access token
// has not yet expired.
Result<std::string> GetAccessTokenWithOperations(const std::function<Result<bool>()>& refresh,
                                                 const std::function<Result<AccessEntry>()>& read) {
  if (auto refreshed = refresh(); !refreshed)
    return errors::Fail(errors::Wrap(refreshed.error(), "failed to refresh access token"));
  auto entry = read();
  if (!entry) return errors::Fail(errors::Wrap(entry.error(), "not authenticated"));
  return entry->token;
}

}  // namespace developerlogin::developerauth
