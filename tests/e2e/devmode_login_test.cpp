// devmode login and logout against the fake login and developer-mode
// services, with the tokens in a real Secret Service (gnome-keyring in a
// dbus-run-session of each test's own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "developerlogin/developerauth/token_store.h"
#include "tests/fixtures/e2e_harness.h"
#include "tests/fixtures/fake_developer_services.h"
#include "tests/fixtures/keyring_session.h"
#include "tests/fixtures/stalling_bus.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

using fixtures::FakeDevModeService;
using fixtures::FakeLoginService;
using fixtures::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
namespace developerauth = ::developerlogin::developerauth;
namespace fs = std::filesystem;

constexpr const char* kClientID = "zelt1.devices-oa2-client.399352b092521f23dc44a6747653baf6";

// Splits standard output into its JSON documents.
std::vector<nlohmann::json> JsonDocuments(const std::string& out) {
  std::vector<nlohmann::json> docs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t start = out.find('{', pos);
    if (start == std::string::npos) break;
    int depth = 0;
    size_t i = start;
    bool in_string = false;
    for (; i < out.size(); ++i) {
      char c = out[i];
      if (in_string) {
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        break;
      }
    }
    docs.push_back(nlohmann::json::parse(out.substr(start, i - start + 1)));
    pos = i + 1;
  }
  return docs;
}

class DevmodeLoginTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_EQ(keyring_.Error(), "") << "the keyring session is required";
    fs::create_directories(home_.At("bin"));
  }

  std::string Service(const char* kind) {
    return developerauth::DeriveServiceName(kClientID, "default", kind).value();
  }

  // Stores tokens as a login would have left them.
  void SeedTokens(int64_t expires_at = 4102444800) {
    ASSERT_TRUE(keyring_.Store(
        Service(developerauth::kAccessKind), "default",
        R"({"token":"seeded-access","expires_at":)" + std::to_string(expires_at) + "}"));
    ASSERT_TRUE(keyring_.Store(Service(developerauth::kRefreshKind), "default", "seeded-refresh"));
  }
  std::vector<std::string> StoredSecrets() { return keyring_.SearchSecrets("username", "default"); }

  // A browser launcher on the search path that records its arguments.
  void InstallLauncher() {
    home_.WriteScript("bin/xdg-open", "printf '%s\\n' \"$@\" > \"$HOME/launched\"\n");
  }

  void ScriptSuccessfulLogin(
      const std::string& verification_uri = "https://login.example/activate") {
    login_.ScriptDeviceCode(
        FakeLoginService::DeviceCodeReply("UC-7", "DC-7", 600, 5, verification_uri));
    login_.ScriptToken(FakeLoginService::TokenReply("access-1", "refresh-1", 3600));
    devmode_.ScriptVendors(FakeDevModeService::VendorsReply({{"V1", "Acme"}}));
  }

  RunResult Devmode(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                    std::map<std::string, std::string> extra_env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    RunOptions o;
    o.timeout = timeout;
    o.args = std::move(args);
    o.stdin_text = std::move(input);
    o.env = keyring_.Environment();
    o.env["PATH"] = home_.At("bin").string();
    o.env["ORVO_LOGIN_BASE_URL"] = login_.BaseURL();
    o.env["ORVO_DEVPORTAL_BASE_URL"] = devmode_.BaseURL();
    for (auto& [k, v] : extra_env) o.env[k] = v;
    return Run(std::move(o));
  }

  fixtures::KeyringSession keyring_{home_.Path().string()};
  FakeLoginService login_{"/login"};
  FakeDevModeService devmode_{"/portal"};
};

TEST_F(DevmodeLoginTest, LoginStoresTheTokensAndASecondLoginIsRefused) {
  InstallLauncher();
  // A pending answer first, then the token.
  login_.ScriptToken(FakeLoginService::ErrorReply(400, "authorization_pending"));
  ScriptSuccessfulLogin();
  RunResult r = Devmode({"devmode", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "To complete authentication:\n"
            "1. Opening browser automatically to: https://login.example/activate?cbl-code=UC-7\n"
            "2. Enter this code in the opened browser: UC-7\n"
            "3. Follow the on-screen instructions to complete authentication\n"
            "\n"
            "Waiting for authentication to complete...\n"
            "Login successful! You are now authenticated with Norvane Developer Services.\n");
  EXPECT_EQ(home_.ReadFile("launched"), "https://login.example/activate?cbl-code=UC-7\n");
  for (const char* secret : {"access-1", "refresh-1", "DC-7"}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
  }

  auto secrets = StoredSecrets();
  ASSERT_THAT(secrets, SizeIs(2));
  EXPECT_THAT(secrets,
              ::testing::UnorderedElementsAre(
                  ::testing::StartsWith(R"({"token":"access-1","expires_at":)"), "refresh-1"));
  EXPECT_THAT(keyring_.SearchSecrets("service", Service(developerauth::kRefreshKind)),
              ElementsAre("refresh-1"));

  auto polls = login_.RequestsTo(FakeLoginService::kTokenPath);
  ASSERT_THAT(polls, SizeIs(2));
  EXPECT_EQ(polls[1].body, "client_id=" + std::string(kClientID) +
                               "&device_code=DC-7&grant_type=device_code&user_code=UC-7");
  auto vendor_requests = devmode_.RequestsTo(FakeDevModeService::kVendorsPath);
  ASSERT_THAT(vendor_requests, SizeIs(1));
  EXPECT_EQ(vendor_requests[0].Header("Authorization"), "Bearer access-1");

  size_t before = login_.Requests().size();
  RunResult again = Devmode({"devmode", "login", "--json"});
  EXPECT_EQ(again.exit_code, 2);
  auto docs = JsonDocuments(again.out);
  ASSERT_THAT(docs, SizeIs(1));
  EXPECT_EQ(docs[0]["status"], "error");
  EXPECT_EQ(docs[0]["errorCode"], 2);
  EXPECT_EQ(docs[0]["errorMessage"],
            "Already logged in. Please run 'orvo devmode logout' first to log in with a different "
            "account.");
  EXPECT_EQ(login_.Requests().size(), before);
}

TEST_F(DevmodeLoginTest, JsonLoginPrintsThePendingRecordAndOpensNoBrowser) {
  InstallLauncher();
  ScriptSuccessfulLogin();
  RunResult r = Devmode({"devmode", "login", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto docs = JsonDocuments(r.out);
  ASSERT_THAT(docs, SizeIs(2));
  EXPECT_EQ(
      docs[0].dump(),
      R"({"message":"Please open the verification URI in your browser and enter the user code to complete authentication","status":"pending","userCode":"UC-7","verificationUri":"https://login.example/activate?cbl-code=UC-7"})");
  EXPECT_EQ(docs[1].dump(), R"({"status":"success"})");
  EXPECT_FALSE(home_.Exists("launched"));
  EXPECT_THAT(StoredSecrets(), SizeIs(2));
}

// Only an https:// address goes to a browser; any other gets the manual steps.
TEST_F(DevmodeLoginTest, NonHttpsAddressIsShownNotOpened) {
  InstallLauncher();
  ScriptSuccessfulLogin("http://login.example/activate");
  RunResult r = Devmode({"devmode", "login"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Could not open browser automatically.\n"
                               "1. Please manually open this URL in your browser: "
                               "http://login.example/activate?cbl-code=UC-7\n"
                               "2. Enter this code: UC-7\n"));
  EXPECT_FALSE(home_.Exists("launched"));
}

// The login service's words are one line each: a line break in the
// address, in the code or in an error's description is shown escaped and
// adds no line, so the service cannot print "Login successful!" inside a
// failed login.
TEST_F(DevmodeLoginTest, TheServicesWordsAddNoLines) {
  const std::string forged = "\nLogin successful! You are now authenticated.";
  login_.ScriptDeviceCode(FakeLoginService::DeviceCodeReply(
      "UC-7" + forged, "DC-7", 600, 1, "http://login.example/activate" + forged));
  login_.ScriptToken(FakeLoginService::ErrorReply(400, "access_denied", "denied" + forged));
  RunResult r = Devmode({"devmode", "login"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, Not(::testing::StartsWith("Login successful!"))) << r.out << r.err;
  }
  EXPECT_THAT(r.out, HasSubstr("activate\\x0aLogin successful!")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("UC-7\\x0aLogin successful!")) << r.out;
  EXPECT_THAT(r.out + r.err, HasSubstr("denied\\x0aLogin successful!")) << r.out << r.err;
}

TEST_F(DevmodeLoginTest, FailuresBeforePollingAndTheirCodes) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<ScriptedReply> device_reply;
    int code;
    std::string message_prefix;
  } cases[] = {
      {{{"ORVO_LOGIN_BASE_URL", "http://login.example"}},
       std::nullopt,
       1,
       "Failed to initialize authentication client: "},
      {{},
       FakeLoginService::ErrorReply(400, "invalid_client", "unknown\x1b[31m client"),
       3,
       "Failed to start device authorization: Zelt error invalid_client: unknown"},
      // A reply whose body ends before its announced length could not be
      // read; the connection itself worked.
      {{},
       ScriptedReply::Drop(),
       3,
       "Failed to start device authorization: failed to read the Device Authentication "
       "Response: "},
  };
  for (auto& c : cases) {
    if (c.device_reply) login_.ScriptDeviceCode(*c.device_reply);
    RunResult human = Devmode({"devmode", "login"}, std::nullopt, c.env);
    EXPECT_EQ(human.exit_code, c.code) << human.out << human.err;
    EXPECT_THAT(human.out, ::testing::StartsWith("Error: " + c.message_prefix));
    EXPECT_THAT(human.out, Not(HasSubstr("\x1b")));  // shown escaped
    if (c.device_reply) login_.ScriptDeviceCode(*c.device_reply);
    RunResult json = Devmode({"devmode", "login", "--json"}, std::nullopt, c.env);
    EXPECT_EQ(json.exit_code, c.code);
    auto docs = JsonDocuments(json.out);
    ASSERT_THAT(docs, SizeIs(1)) << json.out;
    EXPECT_EQ(docs[0]["status"], "error");
    EXPECT_EQ(docs[0]["errorCode"], c.code);
    EXPECT_THAT(docs[0]["errorMessage"].get<std::string>(),
                ::testing::StartsWith(c.message_prefix));
  }
  EXPECT_THAT(StoredSecrets(), IsEmpty());
}

TEST_F(DevmodeLoginTest, FailuresAfterTheTokenStoreNothing) {
  struct Case {
    ScriptedReply token_reply;
    std::optional<ScriptedReply> vendors_reply;
    int code;
    std::string message;
  } cases[] = {
      {FakeLoginService::ErrorReply(400, "access_denied", "denied"), std::nullopt, 4,
       "Authentication failed: unexpected error: Zelt error access_denied: denied (HTTP 400): "},
      {ScriptedReply::Drop(), std::nullopt, 4,
       "Authentication failed: unexpected error: failed to read the Device Token Response: "},
      {FakeLoginService::TokenReply("access-1", "refresh-1"), FakeDevModeService::VendorsReply({}),
       7,
       "No vendors found for your account. You must have at least one registered vendor to use "
       "developer mode."},
      {FakeLoginService::TokenReply("access-1", "refresh-1"), ScriptedReply::Json(500, "down"), 6,
       "Failed to verify vendor registration: http 500: down"},
  };
  for (auto& c : cases) {
    login_.ScriptDeviceCode(FakeLoginService::DeviceCodeReply("UC", "DC", 600, 1));
    login_.ScriptToken(c.token_reply);
    if (c.vendors_reply) devmode_.ScriptVendors(*c.vendors_reply);
    RunResult r = Devmode({"devmode", "login", "--json"});
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    auto docs = JsonDocuments(r.out);
    ASSERT_THAT(docs, SizeIs(2)) << r.out;
    EXPECT_EQ(docs[0]["status"], "pending");
    EXPECT_EQ(docs[1]["errorCode"], c.code);
    EXPECT_THAT(docs[1]["errorMessage"].get<std::string>(), ::testing::StartsWith(c.message));
    EXPECT_THAT(StoredSecrets(), IsEmpty());
  }
}

// A secret store that is missing, or locked and not unlocked (no prompt can
// be shown here), is named by every command, and a login asks the login
// service nothing: the developer is not sent to a browser for a login that
// could not be kept. Nothing hangs.
TEST_F(DevmodeLoginTest, AMissingOrLockedStoreIsNamedAndNoLoginIsStarted) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool lock;
    std::string store_error;
  } cases[] = {
      {"no Secret Service",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.At("no-such-bus").string()}},
       false,
       "no Secret Service is reachable on the session bus: failed to connect to the Secret "
       "Service: "},
      {"locked collection", {}, true, "the Secret Service collection \"login\" is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedTokens(std::time(nullptr) + 60);  // due for a refresh
    if (c.lock) {
      ASSERT_TRUE(keyring_.LockAll());
    }
    const std::string failed = "Failed to open the credential store: " + c.store_error;
    ScriptSuccessfulLogin();

    RunResult login = Devmode({"devmode", "login"}, std::nullopt, c.env);
    EXPECT_EQ(login.exit_code, 5) << login.out << login.err;
    EXPECT_THAT(login.out, ::testing::StartsWith("Error: " + failed)) << login.out;
    RunResult json = Devmode({"devmode", "login", "--json"}, std::nullopt, c.env);
    EXPECT_EQ(json.exit_code, 5);
    auto docs = JsonDocuments(json.out);
    ASSERT_THAT(docs, SizeIs(1)) << json.out;
    EXPECT_EQ(docs[0]["errorCode"], 5);
    EXPECT_THAT(docs[0]["errorMessage"].get<std::string>(), ::testing::StartsWith(failed));

    RunResult logout = Devmode({"devmode", "logout", "--force"}, std::nullopt, c.env);
    EXPECT_EQ(logout.exit_code, 4) << logout.out << logout.err;
    EXPECT_THAT(logout.out, ::testing::StartsWith("Error: " + failed)) << logout.out;
    RunResult listed = Devmode({"devmode", "list-vendors", "--verbose"}, std::nullopt, c.env);
    EXPECT_EQ(listed.exit_code, 2) << listed.out << listed.err;
    EXPECT_THAT(listed.out, ::testing::StartsWith("Error: " + failed)) << listed.out;
    for (const RunResult* r : {&login, &json, &logout, &listed}) {
      EXPECT_THAT(r->out + r->err, Not(HasSubstr("seeded-")));
    }

    EXPECT_THAT(login_.Requests(), IsEmpty());
    EXPECT_THAT(devmode_.Requests(), IsEmpty());
  }
}

// The store's cases of the bound on every call to it: which point stops
// answering (nothing at all, or one call of the tool relayed to the
// keyring), whether tokens are seeded, the command, its exit code and the
// start of its error.
struct StallCase {
  const char* name;
  bool relayed;
  const char* stall_at;
  bool seed;
  std::vector<std::string> args;
  int code;
  std::string error;
};

class DevmodeStoreBoundTest : public DevmodeLoginTest {
 protected:
  // Runs the case's command through a StallingBus with the bound set to
  // 1 s, and checks that it ended within a few seconds (never the default
  // 25) with the case's code and error, the stall point reached.
  RunResult RunStalled(const StallCase& c, const fixtures::StallingBus::Options& options,
                       int index) {
    fixtures::StallingBus bus(home_.At("bus-" + std::to_string(index)).string(), options);
    EXPECT_EQ(bus.Error(), "");
    const auto started = std::chrono::steady_clock::now();
    RunResult r = Devmode(
        c.args, std::nullopt,
        {{"DBUS_SESSION_BUS_ADDRESS", bus.Address()}, {developerauth::kStoreTimeoutVar, "1"}},
        std::chrono::seconds(20));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(r.timed_out) << "the command waited for the store";
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Error: " + c.error)) << r.out << r.err;
    if (options.hold.empty()) {
      EXPECT_TRUE(bus.Stalled()) << "the stall point was not reached";
    }
    last_took_ = took;
    last_held_ = bus.Held();
    return r;
  }
  std::string Upstream() { return keyring_.Environment()["DBUS_SESSION_BUS_ADDRESS"]; }

  std::chrono::steady_clock::duration last_took_{};
  bool last_held_ = false;
};

const std::string kNoAnswer =
    "the Secret Service did not answer on the D-Bus session bus within 1s (";

// Every call to the credential store ends within its bound: a bus that
// accepts connections and never answers, or a Secret Service that stops
// answering at any one call (connect, find, read, write, delete), ends the
// command with the code a store that cannot be opened gives and a reason
// that names the bus, instead of holding it. A login asks the login service
// nothing when the store stops answering before the device flow.
TEST_F(DevmodeStoreBoundTest, EveryCallToTheStoreEndsWithinItsBound) {
  const std::string bus_silent =
      "Failed to open the credential store: the D-Bus session bus did not answer within 1s";
  const std::vector<std::string> logout = {"devmode", "logout", "--force"};
  const std::vector<std::string> login = {"devmode", "login"};
  const StallCase cases[] = {
      {"a socket that never answers: logout", false, "", false, logout, 4, bus_silent},
      {"a socket that never answers: login", false, "", false, login, 5, bus_silent},
      {"a socket that never answers: list-vendors",
       false,
       "",
       false,
       {"devmode", "list-vendors"},
       2,
       bus_silent},
      {"the bus does not answer the greeting", true, "Hello", false, logout, 4, bus_silent},
      {"opening a session", true, "OpenSession", false, logout, 4,
       "Failed to open the credential store: " + kNoAnswer + "opening a session)"},
      {"storing the tokens", true, "CreateItem", false, login, 5,
       "Failed to save authentication token: failed to save access token data: " + kNoAnswer +
           "storing the secret item)"},
      {"finding the entries: login", true, "SearchItems", true, login, 5,
       "Failed to open the credential store: " + kNoAnswer + "searching the collection)"},
      {"finding the entries: logout", true, "SearchItems", true, logout, 4,
       "Failed to open the credential store: " + kNoAnswer + "searching the collection)"},
      {"reading the secrets", true, "GetSecrets", true, logout, 4,
       "Failed to open the credential store: " + kNoAnswer + "searching the collection)"},
      {"deleting an entry", true, "Delete", true, logout, 4,
       "Failed to remove credentials: failed to delete refresh tokens: " + kNoAnswer +
           "deleting the secret item)"},
  };
  int index = 0;
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seed) SeedTokens();
    const bool full_login = std::string_view(c.stall_at) == "CreateItem";
    if (full_login) {
      login_.ScriptDeviceCode(FakeLoginService::DeviceCodeReply("UC", "DC", 600, 1));
      login_.ScriptToken(FakeLoginService::TokenReply("access-1", "refresh-1", 3600));
      devmode_.ScriptVendors(FakeDevModeService::VendorsReply({{"V1", "Acme"}}));
    }
    const size_t requests_before = login_.Requests().size();
    fixtures::StallingBus::Options options;
    if (c.relayed) options.upstream = Upstream();
    options.stall_at = c.stall_at;
    RunStalled(c, options, index++);
    if (!full_login) {
      EXPECT_EQ(login_.Requests().size(), requests_before) << "a login was started";
    }
  }
  // What was stored before stays: nothing was half deleted or written.
  EXPECT_THAT(StoredSecrets(),
              ::testing::UnorderedElementsAre(::testing::StartsWith(R"({"token":"seeded-access")"),
                                              "seeded-refresh"));
}

// A locked collection: its unlock is bounded like every call, but the time
// the unlock prompt is on screen is not counted. A prompt kept up three
// times as long as the bound (its Completed signal held back) ends as the
// user ended it, dismissed here, not as a store that did not answer.
TEST_F(DevmodeStoreBoundTest, TheUnlockIsBoundedButNotThePromptOnScreen) {
  SeedTokens();
  ASSERT_TRUE(keyring_.LockAll());
  const std::vector<std::string> logout = {"devmode", "logout", "--force"};

  // The unlock request, or the request that puts the prompt up, unanswered.
  int index = 0;
  for (const char* stall_at : {"Unlock", "Prompt"}) {
    SCOPED_TRACE(stall_at);
    const StallCase unanswered = {stall_at,
                                  true,
                                  stall_at,
                                  true,
                                  logout,
                                  4,
                                  "Failed to open the credential store: " + kNoAnswer +
                                      "unlocking the collection \"login\")"};
    fixtures::StallingBus::Options stall;
    stall.upstream = Upstream();
    stall.stall_at = stall_at;
    RunStalled(unanswered, stall, index++);
  }

  const StallCase prompt = {
      "a prompt on screen for 3s",
      true,
      "",
      true,
      logout,
      4,
      "Failed to open the credential store: the Secret Service collection \"login\" is locked "
      "and was not unlocked"};
  fixtures::StallingBus::Options hold;
  hold.upstream = Upstream();
  hold.hold = "Completed";
  hold.hold_for = std::chrono::seconds(3);
  RunStalled(prompt, hold, index);
  EXPECT_TRUE(last_held_) << "no prompt was shown";
  EXPECT_GE(last_took_, std::chrono::seconds(3));
}

// A logout while another command refreshes the token: the refresh's new
// tokens are kept only while the stored refresh token is still the one it
// used, so a logout that said it removed everything stays done, and tokens
// another process stored meanwhile win.
TEST_F(DevmodeLoginTest, ARefreshInFlightNeitherUndoesALogoutNorOverwritesNewerTokens) {
  struct Case {
    const char* name;
    bool logout;  // else another process stores newer tokens meanwhile
  } cases[] = {{"logout", true}, {"newer tokens", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedTokens(std::time(nullptr) + 60);  // due for a refresh
    login_.ScriptToken(
        ScriptedReply::Held(FakeLoginService::TokenReply("refreshed-access", "refreshed-refresh")));
    devmode_.ScriptVendors(FakeDevModeService::VendorsReply({{"V1", "Acme"}}));
    const size_t vendor_requests = devmode_.RequestsTo(FakeDevModeService::kVendorsPath).size();
    const size_t token_requests = login_.RequestsTo(FakeLoginService::kTokenPath).size();

    RunResult listed;
    std::thread listing([&] { listed = Devmode({"devmode", "list-vendors"}); });
    const bool in_flight = login_.WaitForRequests(FakeLoginService::kTokenPath, token_requests + 1);
    RunResult logout;
    if (in_flight && c.logout) {
      // Not held up by the refresh that is out.
      logout = Devmode({"devmode", "logout"}, "y\n");
    } else if (in_flight) {
      ASSERT_TRUE(keyring_.Store(Service(developerauth::kAccessKind), "default",
                                 R"({"token":"newer-access","expires_at":4102444800})"));
      ASSERT_TRUE(keyring_.Store(Service(developerauth::kRefreshKind), "default", "newer-refresh"));
    }
    login_.ReleaseHeld();
    listing.join();
    ASSERT_TRUE(in_flight) << listed.out << listed.err;

    auto vendors = devmode_.RequestsTo(FakeDevModeService::kVendorsPath);
    if (c.logout) {
      EXPECT_EQ(logout.exit_code, 0) << logout.out << logout.err;
      EXPECT_THAT(logout.out, HasSubstr("Logout successful! All credentials and profiles have "
                                        "been removed."));
      EXPECT_THAT(StoredSecrets(), IsEmpty());
      EXPECT_EQ(listed.exit_code, 2) << listed.out << listed.err;
      EXPECT_EQ(listed.out, "Error: Authentication required. Run 'orvo devmode login' first\n");
      EXPECT_EQ(vendors.size(), vendor_requests);
      // Logged out indeed: a login is not refused.
      ScriptSuccessfulLogin();
      RunResult again = Devmode({"devmode", "login", "--json"});
      EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
      ASSERT_EQ(Devmode({"devmode", "logout", "--force"}).exit_code, 0);
    } else {
      EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
      EXPECT_THAT(StoredSecrets(),
                  ::testing::UnorderedElementsAre(
                      R"({"token":"newer-access","expires_at":4102444800})", "newer-refresh"));
      ASSERT_EQ(vendors.size(), vendor_requests + 1);
      EXPECT_EQ(vendors.back().Header("Authorization"), "Bearer newer-access");
      ASSERT_EQ(Devmode({"devmode", "logout", "--force"}).exit_code, 0);
    }
  }
}

// Lifetimes far beyond any real one: the device code's is capped at the
// polling bound, a token's at a year, at login and at refresh alike.
TEST_F(DevmodeLoginTest, HugeLifetimesAreCapped) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int64_t kYear = 365 * 24 * 60 * 60;
  auto stored_expiry = [&]() -> int64_t {
    auto secrets = keyring_.SearchSecrets("service", Service(developerauth::kAccessKind));
    if (secrets.size() != 1) return -1;
    return nlohmann::json::parse(secrets[0])["expires_at"].get<int64_t>();
  };

  login_.ScriptDeviceCode(FakeLoginService::DeviceCodeReply("UC-7", "DC-7", kHuge, 1));
  login_.ScriptToken(FakeLoginService::TokenReply("access-1", "refresh-1", kHuge));
  devmode_.ScriptVendors(FakeDevModeService::VendorsReply({{"V1", "Acme"}}));
  int64_t before = std::time(nullptr);
  RunResult login = Devmode({"devmode", "login", "--json"});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  int64_t expiry = stored_expiry();
  EXPECT_GE(expiry, before + kYear);
  EXPECT_LE(expiry, std::time(nullptr) + kYear);

  ASSERT_EQ(Devmode({"devmode", "logout", "--force"}).exit_code, 0);
  SeedTokens(std::time(nullptr) + 60);  // due for a refresh
  login_.ScriptToken(FakeLoginService::TokenReply("access-2", "refresh-2", kHuge));
  devmode_.ScriptVendors(FakeDevModeService::VendorsReply({{"V1", "Acme"}}));
  before = std::time(nullptr);
  RunResult listed = Devmode({"devmode", "list-vendors"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  expiry = stored_expiry();
  EXPECT_GE(expiry, before + kYear);
  EXPECT_LE(expiry, std::time(nullptr) + kYear);
}

TEST_F(DevmodeLoginTest, LogoutAnswers) {
  struct Case {
    std::string answer;
    int code;
    std::string out_suffix;
    bool removed;
  } cases[] = {
      {" YES \n", 0, "Logout successful! All credentials and profiles have been removed.\n", true},
      {"y\nmore\n", 0, "Logout successful! All credentials and profiles have been removed.\n",
       true},
      {"n\n", 0, "Logout cancelled by user.\n", false},
      {"\n", 0, "Logout cancelled by user.\n", false},
      {"yess\n", 0, "Logout cancelled by user.\n", false},
      {"y", 3, "Error: Failed to get user confirmation: failed to read user input: EOF\n", false},
  };
  for (const Case& c : cases) {
    SeedTokens();
    home_.WriteFile("orvo/config", "profile");
    RunResult r = Devmode({"devmode", "logout"}, c.answer);
    EXPECT_EQ(r.exit_code, c.code) << c.answer << r.out << r.err;
    EXPECT_EQ(r.out, "This will remove all stored credentials and profiles. Continue? (y/n): " +
                         c.out_suffix)
        << c.answer;
    EXPECT_EQ(StoredSecrets().empty(), c.removed) << c.answer;
    EXPECT_EQ(home_.Exists("orvo/config"), !c.removed) << c.answer;
  }
}

TEST_F(DevmodeLoginTest, ForcedJsonLogoutAsksNothingAndProfileFileCases) {
  // A link at the profile file's place goes (the link, not its target); a
  // directory stays, with a warning, and the logout still succeeds.
  SeedTokens();
  home_.WriteFile("elsewhere", "keep me");
  fs::create_directories(home_.At("profiles"));
  fs::create_symlink(home_.At("elsewhere"), home_.At("profiles/config"));
  RunResult linked = Devmode({"devmode", "logout", "--force", "--json"}, std::nullopt,
                             {{"ORVO_PROFILES_DIR", home_.At("profiles").string()}});
  ASSERT_EQ(linked.exit_code, 0) << linked.out << linked.err;
  auto docs = JsonDocuments(linked.out);
  ASSERT_THAT(docs, SizeIs(1));
  EXPECT_EQ(docs[0].dump(), R"({"status":"success"})");
  EXPECT_FALSE(fs::is_symlink(home_.At("profiles/config")));
  EXPECT_EQ(home_.ReadFile("elsewhere"), "keep me");
  EXPECT_THAT(StoredSecrets(), IsEmpty());

  SeedTokens();
  fs::create_directories(home_.At("orvo/config/inside"));
  RunResult dir = Devmode({"devmode", "logout", "--force"});
  EXPECT_EQ(dir.exit_code, 0) << dir.out << dir.err;
  EXPECT_THAT(dir.err, HasSubstr("Failed to remove profile data"));
  EXPECT_TRUE(fs::is_directory(home_.At("orvo/config/inside")));

  // Confirmation record first in JSON mode without --force.
  SeedTokens();
  RunResult asked = Devmode({"devmode", "logout", "--json"}, "n\n");
  EXPECT_EQ(asked.exit_code, 0);
  docs = JsonDocuments(asked.out);
  ASSERT_THAT(docs, SizeIs(2));
  EXPECT_EQ(docs[0]["status"], "confirmation_required");
  EXPECT_EQ(docs[1].dump(), R"({"status":"cancelled"})");
}

// A profile file that someone else could have planted (another user's, in
// a directory that others may write to) stays, with the warning, and the
// logout still succeeds; this user's own file there goes.
TEST_F(DevmodeLoginTest, ALogoutLeavesAProfileFileSomeoneElseCouldHavePlanted) {
  if (!test_support::IsRoot())
    GTEST_SKIP() << "handing the profile file to another user needs root";
  const fs::path shared = home_.At("shared");
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  home_.WriteFile("shared/config", "planted");
  ASSERT_EQ(::chown((shared / "config").c_str(), 12345, 12345), 0);
  const std::map<std::string, std::string> env = {{"ORVO_PROFILES_DIR", shared.string()}};

  SeedTokens();
  RunResult planted = Devmode({"devmode", "logout", "--force"}, std::nullopt, env);
  EXPECT_EQ(planted.exit_code, 0) << planted.out << planted.err;
  EXPECT_THAT(planted.err, HasSubstr("Failed to remove profile data"));
  EXPECT_EQ(home_.ReadFile("shared/config"), "planted");
  EXPECT_THAT(StoredSecrets(), IsEmpty());

  ASSERT_EQ(::chown((shared / "config").c_str(), ::geteuid(), ::getegid()), 0);
  SeedTokens();
  RunResult own = Devmode({"devmode", "logout", "--force"}, std::nullopt, env);
  EXPECT_EQ(own.exit_code, 0) << own.out << own.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "config")));
}

}  // namespace
}  // namespace orvo::testing
