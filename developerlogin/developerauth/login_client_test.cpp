/*
 * Runs the login client against a scripted login service, an in-memory keyring and a virtual
 * clock, so that whole login, refresh and logout flows are checked without real waiting. A test
 * scripts the service's replies, calls the client, then compares three things: the result, the
 * requests the service recorded and the entries left in the keyring. Clients made within one test
 * share the keyring, the clock and the lock file, which lets two of them stand for two processes
 * of one user. Replies have to be scripted before the call that consumes them. The last test needs
 * none of this and drives the refresh decision with plain lambdas.
 */
#include "developerlogin/developerauth/login_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "config/state_files.h"
#include "fileops/context.h"
#include "tests/fixtures/fake_developer_services.h"

namespace developerlogin::developerauth {
namespace {

using orvo::fileops::Context;
using orvo::fixtures::FakeLoginService;
using orvo::fixtures::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace errors = orvo::errors;

// Virtual time: every wait returns at once with the clock moved to its end.
class FakeClock : public PollClock {
 public:
  Clock::time_point Now() override { return now_; }
  bool WaitUntil(const Context& ctx, Clock::time_point until) override {
    // Cancellation is looked at before the clock moves, so a wait under a cancelled context uses
    // up no virtual time.
    if (ctx.Done()) return true;
    // The maximum keeps time from running backwards when the requested end already lies in the
    // past.
    now_ = std::max(now_, until);
    return false;
  }
  // Seconds since the start.
  int64_t Elapsed() const {
    // The cast cuts off fractions, so the tests compare whole seconds only.
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count();
  }

 private:
  // Has to be declared before now_, whose initialiser copies it; members are initialised in order
  // of declaration.
  Clock::time_point start_ = Clock::now();
  Clock::time_point now_ = start_;
};

// googletest builds a new fixture for each test, so keyring contents, scripted replies and elapsed
// time do not carry over between tests, though they do between the cases of a table inside one
// test.
class LoginClientTest : public ::testing::Test {
 protected:
  // An empty base_url selects the fixture's own service; another address changes only where
  // requests go, as the keyring, clock and lock path stay shared with every other client of the
  // test.
  std::unique_ptr<Client> MakeClient(const std::string& base_url = "") {
    std::string base = base_url.empty() ? login_.BaseURL() : base_url;
    // The base address is captured by copy and the rest by reference, the fixture's members being
    // reached through this.
    auto client = Client::NewDevicesSharedLogin({[&, base](ClientConfig& c) {
      c.login_base_url = base;
      c.auth_endpoint = base + FakeLoginService::kCodePairPath;
      c.token_endpoint = base + FakeLoginService::kTokenPath;
      c.client_id = "test-client";
      c.keyring = keyring_;
      c.poll_clock = clock_;
      // Reads the field at each call instead of fixing its value here. The lambda holds this, so
      // it may be called only while the fixture exists.
      c.unix_now = [this] { return unix_now_; };
      c.lock_path = LockPath();
    }});
    // An ASSERT would not compile here, because it returns without a value and this function has
    // to return a client.
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }
  // The address of a login service that has gone: connections are refused.
  static std::string GoneURL() {
    // The local service is destroyed when the function returns, after the address has been copied
    // into the returned string.
    FakeLoginService closed("/login-prefix");
    return closed.BaseURL();
  }
  // The braces hold the user code, the device code, the lifetime and the interval, in that order;
  // the last two are seconds.
  PollForTokenResult Poll(Client& client, int64_t expires_in = 600, int64_t interval = 5) {
    return client.PollForToken(Context::Background(), {"UC-1", "DC-1", expires_in, interval});
  }

  // Built from the client's own lock name, so a test that locks this path competes with the client
  // for the same file.
  std::string LockPath() const { return lock_dir_.string() + "/" + kCredentialsLockName; }
  void TearDown() override { std::filesystem::remove_all(lock_dir_); }

  // The tool's directory stands in a fresh temporary folder.
  std::filesystem::path lock_dir_ = [] {
    // mkdtemp replaces the six X characters in place, which is why the string is a modifiable
    // local and is passed through data().
    std::string dir = (std::filesystem::temp_directory_path() / "login-client-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(dir.data()) ? dir : std::string());
  }();
  ScopedCurrentUserForTesting user_{[] { return Result<std::string>("dev"); }};
  FakeLoginService login_{"/login-prefix"};
  // The fixture keeps its own reference, so a test can inspect the entries or set fail_get after
  // the client has been built.
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Wall time for token expiry, separate from clock_, which only paces the polling. It stands
  // still, so an expiry can be compared exactly.
  int64_t unix_now_ = 1700000000;
};

TEST_F(LoginClientTest, DeviceCodeRequestIsASortedFormAndTheAddressCarriesTheCode) {
  auto client = MakeClient();
  login_.ScriptDeviceCode(FakeLoginService::DeviceCodeReply("UC 1&x", "DC-1", 600, 5,
                                                            "https://login.example/a?lang=en"));
  auto result = client->StartDeviceAuthorizationRequest();
  ASSERT_TRUE(result.has_value()) << errors::Text(result.error());
  EXPECT_EQ(result->verification_uri, "https://login.example/a?lang=en?cbl-code=UC 1&x");
  EXPECT_EQ(result->user_code, "UC 1&x");
  EXPECT_EQ(result->device_code, "DC-1");
  EXPECT_EQ(result->expires_in, 600);
  EXPECT_EQ(result->interval, 5);

  auto requests = login_.RequestsTo(FakeLoginService::kCodePairPath);
  // Has to stop the test on a mismatch, since indexing an empty list below would be undefined
  // behaviour.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/login-prefix/auth/o2/create/codepair");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  // The comparison is exact, so it fixes both the alphabetical key order and the escaping: in the
  // scope a space becomes a plus and a colon becomes %3A, so "profile:name profile:email" is sent
  // as "profile%3Aname+profile%3Aemail".
  EXPECT_EQ(r.body,
            "client_id=test-client&response_type=device_code&scope=profile%3Aname+profile%3Aemail+"
            "quarro%3A%3Aorvo_development+quarro%3A%3Aapps%3Areadwrite");
  EXPECT_FALSE(r.HasHeader("X-NORV-OVM-VERSION"));
  EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(LoginClientTest, DeviceCodeFailures) {
  auto client = MakeClient();
  // A success status leads to the response messages and an error status to the error messages,
  // whatever the body holds. An interval of 0 is reported as a missing required field, so zero and
  // absent are not told apart.
  struct Case {
    ScriptedReply reply;
    std::string want_prefix;
  } cases[] = {
      {FakeLoginService::DeviceCodeReply("UC", "DC", 600, 0),
       "failed to parse the Device Authentication Response: Key: "
       "'DeviceAuthorizationResult.Interval' Error:Field validation for 'Interval' failed on the "
       "'required' tag: "},
      {ScriptedReply::Json(200,
                           R"({"user_code":"UC","device_code":"DC","expires_in":5,"interval":1})"),
       "failed to parse the Device Authentication Response: Key: "
       "'DeviceAuthorizationResult.VerificationURI' Error:Field validation for 'VerificationURI' "
       "failed on the 'required' tag: "},
      {ScriptedReply::Json(200, R"({"user_code":"SECRET-UC","device_code":)"),
       "failed to parse the Device Authentication Response: "},
      {FakeLoginService::ErrorReply(400, "invalid_client", "unknown client"),
       "Zelt error invalid_client: unknown client (HTTP 400): "},
      {ScriptedReply::Json(502, "<html>bad gateway</html>"),
       "failed to parse the Device Authorization Error: "},
      {ScriptedReply::Json(500, R"({"error":"server_error"})"),
       "failed to parse the Device Authorization Error: Key: 'zeltError.ErrorDescription' "},
      // Bodies that end before their announced length.
      {ScriptedReply::Drop(), "failed to read the Device Authentication Response: Post "},
      {ScriptedReply::Drop(400), "failed to read the Device Authorization Error: Post "},
  };
  for (auto& c : cases) {
    // One reply is scripted per request, so each case gets its own answer from the same client.
    login_.ScriptDeviceCode(c.reply);
    auto result = client->StartDeviceAuthorizationRequest();
    ASSERT_FALSE(result.has_value()) << c.want_prefix;
    EXPECT_THAT(errors::Text(result.error()), StartsWith(c.want_prefix));
    // The truncated reply carries SECRET-UC; a parse error must not quote the body, as error texts
    // may end up in front of the user or in logs.
    EXPECT_THAT(errors::Text(result.error()), Not(HasSubstr("SECRET")));
    // Holds for the whole table, including the well-formed invalid_client answer and the bodies
    // that were cut short.
    EXPECT_TRUE(errors::Is(result.error(), ErrResponseParsingFailed)) << c.want_prefix;
  }

  // Nobody listening: a network failure.
  auto offline = MakeClient(GoneURL())->StartDeviceAuthorizationRequest();
  ASSERT_FALSE(offline.has_value());
  EXPECT_THAT(errors::Text(offline.error()),
              StartsWith("failed to connect to the Device Authorization Endpoint: "));
  // A refused connection has its own sentinel, whereas a reply that breaks off midway counts above
  // as a parsing failure.
  EXPECT_TRUE(errors::Is(offline.error(), ErrNetworkFailure));
}

TEST_F(LoginClientTest, PendingAnswersKeepThePeriodUntilTheTokenComes) {
  auto client = MakeClient();
  for (int i = 0; i < 3; ++i)
    login_.ScriptToken(FakeLoginService::ErrorReply(400, "authorization_pending", "waiting"));
  login_.ScriptToken(FakeLoginService::TokenReply("access-1", "refresh-1", 3600));
  // Would answer a fifth poll; the request count below shows that polling stopped once the token
  // had arrived.
  login_.SetFallback(FakeLoginService::kTokenPath, ScriptedReply::Json(500, "{}"));

  PollForTokenResult result = Poll(*client);
  ASSERT_EQ(result.error, nullptr) << errors::Text(result.error);
  EXPECT_EQ(result.data.access_token, "access-1");
  EXPECT_EQ(result.data.refresh_token, "refresh-1");
  EXPECT_EQ(result.data.expires_in, 3600);
  // The interval of 5 passed by Poll is not used while the service only answers pending: three
  // pending replies and the token take four polls, 4 x 2 = 8 seconds.
  EXPECT_EQ(clock_->Elapsed(), 8);  // polls at 2, 4, 6 and 8 seconds

  auto requests = login_.RequestsTo(FakeLoginService::kTokenPath);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[0].FormKeys(),
              ElementsAre("client_id", "device_code", "grant_type", "user_code"));
  EXPECT_EQ(requests[0].Form("grant_type"), "device_code");
  EXPECT_EQ(requests[0].Form("device_code"), "DC-1");
  EXPECT_EQ(requests[0].Form("user_code"), "UC-1");
  EXPECT_EQ(requests[0].Form("client_id"), "test-client");
}

TEST_F(LoginClientTest, SlowDownUsesTheCappedIntervalThenAddsFiveSeconds) {
  auto client = MakeClient();
  login_.ScriptToken(FakeLoginService::ErrorReply(400, "slow_down"));  // at 2 s
  login_.ScriptToken(FakeLoginService::ErrorReply(400, "slow_down"));  // at 2 + 120
  login_.ScriptToken(FakeLoginService::TokenReply("a", "r"));          // at 122 + 125
  // The requested interval of 300 seconds exceeds the cap of 120, and the lifetime of 1800 is long
  // enough not to end the polling first.
  PollForTokenResult result = Poll(*client, 1800, 300);
  ASSERT_EQ(result.error, nullptr) << errors::Text(result.error);
  // 2 + 120 + 125 = 247. Without the cap the same replies would end at 2 + 300 + 305 = 607.
  EXPECT_EQ(clock_->Elapsed(), 247);
}

TEST_F(LoginClientTest, TheDeadlineIsCappedAt720Seconds) {
  auto client = MakeClient();
  // A single slow_down moves polling from the 2 second period to the capped 120 seconds; the
  // pending answers that follow leave that period alone.
  login_.ScriptToken(FakeLoginService::ErrorReply(400, "slow_down"));
  login_.SetFallback(FakeLoginService::kTokenPath,
                     FakeLoginService::ErrorReply(400, "authorization_pending"));
  PollForTokenResult result = Poll(*client, 1800, 300);
  ASSERT_NE(result.error, nullptr);
  EXPECT_EQ(errors::Text(result.error),
            "device authorization code expired or maximum deadline exceeded: " +
                ErrExpiredDeviceCode->Message());
  EXPECT_TRUE(errors::Is(result.error, ErrExpiredDeviceCode));
  // The last wait is cut short at the deadline: it runs from 602 to 720, 118 seconds, instead of
  // going on to 722.
  EXPECT_EQ(clock_->Elapsed(), 720);
  // 2 s, then every 120 s: 122, 242, 362, 482, 602 (722 lies past the deadline).
  EXPECT_EQ(login_.RequestsTo(FakeLoginService::kTokenPath).size(), 6u);
}

TEST_F(LoginClientTest, PollingFailures) {
  const std::string gone = GoneURL();
  // The expected texts also fix how errors are classified. The server_error case is reported as an
  // unauthorized client because its description mentions unauthorized_client, so the match is not
  // limited to the error code.
  struct Case {
    std::optional<ScriptedReply> reply;  // none: nobody listens
    std::string want_prefix;
    // Points at the shared error object, which errors::Is then looks for in the returned error.
    const Err* sentinel;
  } cases[] = {
      {FakeLoginService::ErrorReply(400, "expired_token", "too late"),
       "device authorization code expired: Zelt error expired_token: too late (HTTP 400): ",
       &ErrExpiredDeviceCode},
      {FakeLoginService::ErrorReply(400, "invalid_grant"),
       "invalid device code or authorization grant: Zelt error invalid_grant",
       &ErrAuthenticationFailed},
      {FakeLoginService::ErrorReply(400, "access_denied", "the user said no"),
       "unexpected error: Zelt error access_denied: the user said no (HTTP 400): ",
       &ErrUnexpectedFailure},
      {FakeLoginService::ErrorReply(400, "server_error", "mentions unauthorized_client here"),
       "client not authorized for device flow: ", &ErrAuthenticationFailed},
      // Nobody listening: one transport failure ends the polling.
      {std::nullopt, "network connectivity issues: network connectivity issues: Post ",
       &ErrNetworkFailure},
      // Bodies that end before their announced length; the error reply's
      // read error is not kept.
      {ScriptedReply::Drop(), "unexpected error: failed to read the Device Token Response: Post ",
       &ErrResponseParsingFailed},
      {ScriptedReply::Drop(400),
       "unexpected error: failed to read the Device Token Error: failed to parse authentication "
       "response from Zelt: unexpected or unhandled errors during authentication",
       &ErrUnexpectedFailure},
      {ScriptedReply::Json(200, R"({"access_token":"a","refresh_token":"r","expires_in":5})"),
       "unexpected error: failed to parse the Device Token Response: Key: "
       "'zeltTokenResponse.TokenType' ",
       &ErrUnexpectedFailure},
      {ScriptedReply::Json(200, R"({"access_token":"SECRET-A","refresh_token")"),
       "unexpected error: failed to parse the Device Token Response: ", &ErrUnexpectedFailure},
  };
  for (auto& c : cases) {
    // Each case has a new client, but the clock is shared and keeps advancing from case to case,
    // so elapsed time is not checked here.
    auto client = MakeClient(c.reply ? "" : gone);
    // Nothing is scripted for the offline case, since no request would consume the reply and it
    // would be left for the next case.
    if (c.reply) login_.ScriptToken(*c.reply);
    PollForTokenResult result = Poll(*client);
    ASSERT_NE(result.error, nullptr) << c.want_prefix;
    EXPECT_THAT(errors::Text(result.error), StartsWith(c.want_prefix));
    EXPECT_THAT(errors::Text(result.error), Not(HasSubstr("SECRET")));
    EXPECT_TRUE(errors::Is(result.error, *c.sentinel)) << errors::Text(result.error);
    // A failed poll hands out no token, even where the reply did contain an access token and only
    // another field was missing.
    EXPECT_TRUE(result.data.access_token.empty());
  }
}

TEST_F(LoginClientTest, InvalidRequestsAndCancellationSendNothingFurther) {
  auto client = MakeClient();
  // The empty user code and the zero interval are both reported, one per line of the same message,
  // so validation does not stop at the first bad field.
  PollForTokenResult bad = client->PollForToken(Context::Background(), {"", "DC", 10, 0});
  EXPECT_THAT(errors::Text(bad.error),
              StartsWith("invalid polling request: Key: 'PollForTokenRequest.UserCode' Error:Field "
                         "validation for 'UserCode' failed on the 'required' tag\nKey: "
                         "'PollForTokenRequest.Interval' "));
  EXPECT_TRUE(errors::Is(bad.error, ErrInvalidInput));

  Context ctx = Context::Background();
  // Cancelled before the call, so the client has to notice it ahead of its first poll.
  ctx.Cancel();
  PollForTokenResult cancelled = client->PollForToken(ctx, {"UC", "DC", 10, 1});
  EXPECT_EQ(errors::Text(cancelled.error),
            "operation cancelled: " + ErrCanceledOperation->Message());
  // Covers both calls above: neither the invalid request nor the cancelled one reached the
  // service.
  EXPECT_TRUE(login_.Requests().empty());
}

TEST_F(LoginClientTest, SaveTokenChecksTheRecordAndIsAuthenticatedReadsBothEntries) {
  auto client = MakeClient();
  EXPECT_FALSE(client->IsAuthenticated());
  EXPECT_EQ(errors::Text(client->SaveToken(nullptr)),
            "invalid Token: " + ErrInvalidInput->Message());
  // The fields are the device code, the access token, the refresh token and the expiry. An expiry
  // of zero counts as missing, just as the empty refresh token in the next record does.
  Token no_expiry{"DC", "a", "r", 0};
  Token no_refresh{"DC", "a", "", 10};
  for (const Token* t : {&no_expiry, &no_refresh}) {
    Err e = client->SaveToken(t);
    EXPECT_THAT(errors::Text(e), StartsWith("invalid Token: Key: 'Token."));
    EXPECT_TRUE(errors::Is(e, ErrInvalidInput));
  }
  // Validation comes before any write, so a rejected record leaves no partial login behind.
  EXPECT_TRUE(keyring_->Entries().empty());

  Token good{"DC-never-stored", "access-1", "refresh-1", unix_now_ + 3600};
  ASSERT_EQ(client->SaveToken(&good), nullptr);
  EXPECT_TRUE(client->IsAuthenticated());
  for (const auto& [key, secret] : keyring_->Entries())
    EXPECT_THAT(secret, Not(HasSubstr("DC-never-stored")));

  // The access entry alone does not count.
  ASSERT_EQ(client->Store().DeleteAllRefreshTokens(), nullptr);
  EXPECT_FALSE(client->IsAuthenticated());
  ASSERT_EQ(client->SaveToken(&good), nullptr);
  EXPECT_EQ(client->Logout(), nullptr);
  EXPECT_TRUE(keyring_->Entries().empty());
  EXPECT_FALSE(client->IsAuthenticated());
}

// A store that fails in itself (could not be used, did not answer) is kept
// apart from an answer that there is no login: the commands name the store
// rather than report "not logged in". The failure counts whichever entry met
// it, and the next answer clears it.
TEST_F(LoginClientTest, IsAuthenticatedKeepsTheStoresOwnFailureApart) {
  auto client = MakeClient();
  Token good{"DC", "access-1", "refresh-1", unix_now_ + 3600};
  struct Case {
    const char* name;
    bool stored;
    // The error the keyring is to return from reads; null lets them succeed.
    Err fail_get;
    bool authenticated;
    std::string store_failure;  // empty: none
  } cases[] = {
      {"nothing stored", false, nullptr, false, ""},
      {"both entries stored", true, nullptr, true, ""},
      {"the store did not answer", true, NewKeyringUnavailable("the bus did not answer"), false,
       "the bus did not answer"},
      {"one entry unreadable", true, errors::New("the secret item holds no secret"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lifted before the setup, so that the previous case's failure cannot disturb the save or the
    // logout.
    keyring_->fail_get = nullptr;
    // In the first case the keyring is already empty, so this also shows that a logout with
    // nothing stored succeeds.
    ASSERT_EQ(c.stored ? client->SaveToken(&good) : client->Logout(), nullptr);
    keyring_->fail_get = c.fail_get;
    // Has to run before StoreFailure is read, as this check is what records or clears the failure.
    // The last case follows an unavailable store and expects an empty text, which proves the
    // clearing.
    EXPECT_EQ(client->IsAuthenticated(), c.authenticated);
    EXPECT_EQ(client->StoreFailure() ? errors::Text(client->StoreFailure()) : "", c.store_failure);
  }
}

TEST_F(LoginClientTest, AccessTokenIsRefreshedWithinFiveMinutesOfItsExpiry) {
  auto client = MakeClient();
  // Six minutes remain, more than the five minute margin, so the stored token is returned without
  // a request.
  Token stored{"", "access-old", "refresh-old", unix_now_ + 6 * 60};
  ASSERT_EQ(client->SaveToken(&stored), nullptr);
  EXPECT_EQ(client->GetAccessToken().value(), "access-old");
  EXPECT_TRUE(login_.Requests().empty());

  // Four minutes remain, inside the margin, so the next call has to refresh first.
  stored.expires_at = unix_now_ + 4 * 60;
  ASSERT_EQ(client->SaveToken(&stored), nullptr);
  login_.ScriptToken(FakeLoginService::TokenReply("access-new", "refresh-new", 3600));
  EXPECT_EQ(client->GetAccessToken().value(), "access-new");
  auto requests = login_.RequestsTo(FakeLoginService::kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "client_id=test-client&grant_type=refresh_token&refresh_token=refresh-old");
  auto tokens = client->GetStoredTokens().value();
  EXPECT_EQ(tokens.refresh_token, "refresh-new");
  // The lifetime in the reply is turned into an absolute time: 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(tokens.expires_at, unix_now_ + 3600);
}

TEST_F(LoginClientTest, RefreshFailuresKeepTheStoredTokens) {
  auto client = MakeClient();
  // Expired ten seconds ago, so every call in the table has to attempt a refresh.
  Token stored{"", "access-old", "refresh-old", unix_now_ - 10};
  // The sentinel depends on the error code: invalid_client is an authentication failure, while
  // temporarily_unavailable falls under response parsing although its body was read correctly.
  struct Case {
    std::optional<ScriptedReply> reply;  // none: nobody listens
    std::string want;
    const Err* sentinel;
  } cases[] = {
      {ScriptedReply::Json(200, R"({"access_token":"a","token_type":"bearer","expires_in":60})"),
       "failed to refresh access token: failed to parse the Refresh Token Response: Key: "
       "'zeltTokenResponse.RefreshToken' ",
       &ErrResponseParsingFailed},
      {FakeLoginService::ErrorReply(401, "invalid_client", "revoked"),
       "failed to refresh access token: Zelt error invalid_client: revoked (HTTP 401): ",
       &ErrAuthenticationFailed},
      {FakeLoginService::ErrorReply(400, "temporarily_unavailable", "later"),
       "failed to refresh access token: Zelt error temporarily_unavailable: later (HTTP 400): ",
       &ErrResponseParsingFailed},
      {ScriptedReply::Json(503, "down"),
       "failed to refresh access token: failed to parse the "
       "Refresh Token Error: ",
       &ErrResponseParsingFailed},
      {std::nullopt,
       "failed to refresh access token: failed to connect to the Device "
       "Token Endpoint for token refresh: Post ",
       &ErrNetworkFailure},
      // Bodies that end before their announced length.
      {ScriptedReply::Drop(),
       "failed to refresh access token: failed to read the Refresh Token Response: Post ",
       &ErrResponseParsingFailed},
      {ScriptedReply::Drop(401),
       "failed to refresh access token: failed to read the Refresh Token Error: Post ",
       &ErrResponseParsingFailed},
  };
  auto offline = MakeClient(GoneURL());
  for (auto& c : cases) {
    ASSERT_EQ(client->SaveToken(&stored), nullptr);
    if (c.reply) login_.ScriptToken(*c.reply);
    // Both operands are lvalues, so the conditional picks one of the two pointers without moving
    // ownership.
    auto got = (c.reply ? client : offline)->GetAccessToken();
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_THAT(errors::Text(got.error()), StartsWith(c.want));
    EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << errors::Text(got.error());
    // Reading through client is right for the offline case too, because both clients use the same
    // keyring.
    auto kept = client->GetStoredTokens().value();
    EXPECT_EQ(kept.access_token, "access-old");
    EXPECT_EQ(kept.refresh_token, "refresh-old");
  }

  ASSERT_EQ(client->Logout(), nullptr);
  auto none = client->GetAccessToken();
  EXPECT_THAT(errors::Text(none.error()),
              StartsWith("failed to refresh access token: failed to get access token data: "));
  // With nothing stored the failure comes from reading the keyring, and its sentinel differs from
  // those of a refused or failed refresh.
  EXPECT_TRUE(errors::Is(none.error(), ErrKeyringGetFailed));
}

// What happens to the stored tokens while a refresh request is out decides
// what the refresh keeps: its own tokens only when nothing changed them.
TEST_F(LoginClientTest, RefreshedTokensAreKeptOnlyWhileTheStoredRefreshTokenIsUnchanged) {
  auto client = MakeClient();
  auto other = MakeClient();  // another process of the same user
  Token newer{"", "access-other", "refresh-other", unix_now_ + 3600};
  struct Case {
    const char* name;
    // Runs on the test's thread while the refresh request is waiting for its reply.
    std::function<void()> meanwhile;
    std::string access;   // GetAccessToken's answer, "" for a failure
    std::string refresh;  // the stored refresh token after, "" for none
  } cases[] = {
      {"unchanged", [] {}, "access-new", "refresh-new"},
      {"logged out", [&] { ASSERT_EQ(other->Logout(), nullptr); }, "", ""},
      {"replaced", [&] { ASSERT_EQ(other->SaveToken(&newer), nullptr); }, "access-other",
       "refresh-other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One minute remains, inside the five minute margin, so the call is bound to send a refresh
    // request.
    Token stored{"", "access-old", "refresh-old", unix_now_ + 60};
    ASSERT_EQ(client->SaveToken(&stored), nullptr);
    // The service's record grows across the cases, so the wait below is for one request more than
    // this count.
    const size_t before = login_.RequestsTo(FakeLoginService::kTokenPath).size();
    login_.ScriptToken(
        ScriptedReply::Held(FakeLoginService::TokenReply("access-new", "refresh-new", 3600)));
    Result<std::string> got = errors::Fail(errors::New("not run"));
    // The reply is held back and GetAccessToken blocks on it, so it needs a thread of its own
    // while the test changes the store.
    std::thread refreshing([&] { got = client->GetAccessToken(); });
    const bool in_flight = login_.WaitForRequests(FakeLoginService::kTokenPath, before + 1);
    // The lock file is not held while the request is out.
    if (in_flight) c.meanwhile();
    // Release and join come before any ASSERT that could leave the test: destroying a thread that
    // is still joinable terminates the program.
    login_.ReleaseHeld();
    refreshing.join();
    ASSERT_TRUE(in_flight);
    if (c.access.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(errors::Text(got.error()), StartsWith("not authenticated: "));
    } else {
      // In the replaced case the caller receives the other login's access token, not the one this
      // refresh fetched, so answer and store agree.
      EXPECT_EQ(got.value_or("?"), c.access);
    }
    auto refresh = client->Store().GetRefreshToken();
    EXPECT_EQ(refresh.value_or(""), c.refresh);
    ASSERT_EQ(client->Logout(), nullptr);
  }
}

// A lock file another process holds fails a logout and a refresh's save;
// the stored tokens stay as they were.
TEST_F(LoginClientTest, AHeldLockFailsTheClearAndTheRefreshAndChangesNothing) {
  auto client = MakeClient();
  Token stored{"", "access-old", "refresh-old", unix_now_ + 60};
  ASSERT_EQ(client->SaveToken(&stored), nullptr);
  // A snapshot of the whole keyring, compared after both failures to show that neither touched an
  // entry.
  const auto entries = keyring_->Entries();

  orvo::fileops::FileLock held(LockPath());
  ASSERT_EQ(held.Lock(Context::Background()), nullptr);
  // Shortens the wait for the lock to 200 ms until the test ends; the logout and the refresh below
  // each run into it.
  orvo::config::ScopedLockTimeoutForTesting quick(std::chrono::milliseconds(200));
  EXPECT_THAT(errors::Text(client->Logout()), HasSubstr(LockPath()));
  // The service grants the refresh, so what fails is storing the new tokens, and the caller gets
  // an error instead of a token that was not saved.
  login_.ScriptToken(FakeLoginService::TokenReply("access-new", "refresh-new", 3600));
  auto refreshed = client->GetAccessToken();
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_THAT(errors::Text(refreshed.error()), StartsWith("failed to refresh access token: "));
  EXPECT_EQ(keyring_->Entries(), entries);
  ASSERT_EQ(held.Unlock(), nullptr);
  // The same client succeeds once the lock is free, so the earlier failure is not remembered.
  EXPECT_EQ(client->Logout(), nullptr);
}

// The decision alone: a save failure after a good refresh is reported.
TEST(RefreshDecisionTest, StepsRunInOrderAndStopAtTheFirstFailure) {
  // Each lambda notes its call here, so the tests can compare both which steps ran and in what
  // order.
  std::vector<std::string> steps;
  auto read = [&] {
    steps.push_back("read");
    return Result<Token>(Token{"", "a", "r", 1000});
  };
  // Changes the token in place; save then records "save b", which proves it was handed the
  // refreshed token and not the one that was read.
  auto refresh = [&](Token& t) -> Err {
    steps.push_back("refresh");
    t.access_token = "b";
    return nullptr;
  };
  auto save = [&](const Token& t) -> Err {
    steps.push_back("save " + t.access_token);
    return errors::New("locked");
  };
  using std::chrono::seconds;
  // The token expires at 1000 and the time is 699, so 301 seconds remain, one more than the
  // margin: only the read happens and the result is false.
  EXPECT_FALSE(
      RefreshAccessTokenWithOperations(read, refresh, save, 1000 - 301, seconds(300)).value());
  EXPECT_THAT(steps, ElementsAre("read"));
  steps.clear();
  // At 700 exactly 300 seconds remain, and being equal to the margin already counts as due.
  auto failed = RefreshAccessTokenWithOperations(read, refresh, save, 1000 - 300, seconds(300));
  // The error from save comes back unchanged, without a prefix.
  EXPECT_EQ(errors::Text(failed.error()), "locked");
  EXPECT_THAT(steps, ElementsAre("read", "refresh", "save b"));
}

}  // namespace
}  // namespace developerlogin::developerauth
