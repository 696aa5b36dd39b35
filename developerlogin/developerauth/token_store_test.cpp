/*
 * Runs the token store against an in-memory keyring with a fixed current user, so neither the
 * machine's account nor its credential store takes part. The tests save through the store and look
 * at the raw keyring entries, or put raw entries in and read them through the store. Failures are
 * provoked through the keyring's failure fields and through nested replacements of the current
 * user. Error texts are compared together with the sentinels that callers match.
 */
#include "developerlogin/developerauth/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace developerlogin::developerauth {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
namespace errors = orvo::errors;

class TokenStoreTest : public ::testing::Test {
 protected:
  // The empty default becomes "default" in New, which is also the default profile of Service
  // below, so a plain MakeStore and a plain Service refer to the same entries.
  TokenStore MakeStore(const std::string& profile = "") {
    auto store = TokenStore::New("client-1", profile, keyring_);
    EXPECT_TRUE(store.has_value());
    return std::move(*store);
  }
  // Uses the current user in force at the moment of the call, so the same arguments give another
  // name inside a scope that replaces the user.
  std::string Service(const char* kind, const std::string& profile = "default") {
    auto s = DeriveServiceName("client-1", profile, kind);
    EXPECT_TRUE(s.has_value());
    return s.value_or("");
  }

  // Put in place before each test body and restored after it, which keeps the derived names the
  // same on every machine.
  ScopedCurrentUserForTesting user_{[] { return Result<std::string>("dev"); }};
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
};

// Covers both sides of the length limit, 128 bytes accepted and 129 refused. The profile with
// U+0000 is built with an explicit length of 3, because a plain C string would end after "a" and
// be accepted.
TEST_F(TokenStoreTest, ClientIdentifierAndProfileRules) {
  struct Case {
    std::string client_id;
    std::string profile;
    const char* error_prefix;  // nullptr: accepted
  } cases[] = {
      {"client-1", "", nullptr},
      {"client-1", std::string(128, 'p'), nullptr},
      {"client-1", "\xc3\xa9t\xc3\xa9", nullptr},
      {"client-1", std::string(129, 'p'), "invalid profile name: "},
      {"client-1", std::string("a\0b", 3), "invalid profile name: "},
      {"client-1", "bad\xff", "invalid profile name: "},
      {"", "default", "clientID is required: "},
  };
  for (const Case& c : cases) {
    auto store = TokenStore::New(c.client_id, c.profile, keyring_);
    if (!c.error_prefix) {
      ASSERT_TRUE(store.has_value()) << c.profile;
      EXPECT_EQ(store->Profile(), c.profile.empty() ? "default" : c.profile);
      continue;
    }
    ASSERT_FALSE(store.has_value()) << c.profile;
    EXPECT_THAT(errors::Text(store.error()), StartsWith(c.error_prefix));
    EXPECT_TRUE(errors::Is(store.error(), ErrInvalidInput));
  }
}

// The names are what finds a user's entries again after an upgrade: they
// must not change for the same user, client, profile and kind.
TEST_F(TokenStoreTest, ServiceNamesAreStableAndKeepEntriesApart) {
  // These literals hold for user "dev", client "client-1", profile "default" and the base key of
  // the build. If they fail, the key or the layout of the derived message has changed, and entries
  // stored earlier would be out of reach.
  EXPECT_EQ(Service(kAccessKind), "c54b1fc73a584ddf");
  EXPECT_EQ(Service(kRefreshKind), "91af6b1a89e7ff90");

  // Starts with two names and adds three for each kind, one with another profile, one with another
  // client and one with another user: 2 + 2 * 3 = 8. A set drops duplicates, so any two equal
  // names would make the count smaller.
  std::set<std::string> names = {Service(kAccessKind), Service(kRefreshKind)};
  for (const char* kind : {kAccessKind, kRefreshKind}) {
    names.insert(Service(kind, "other"));
    names.insert(DeriveServiceName("client-2", "default", kind).value());
    // Must come after the two insertions above, which are meant to run as "dev". It ends with the
    // loop pass, so the next kind starts as "dev" again.
    ScopedCurrentUserForTesting other_user([] { return Result<std::string>("dev2"); });
    names.insert(Service(kind));
  }
  EXPECT_EQ(names.size(), 8u);
  for (const std::string& n : names) EXPECT_THAT(n, MatchesRegex("[0-9a-f]{16}"));

  // Stays in force to the end of the test. The base name checked last does not depend on the user
  // and still opens.
  ScopedCurrentUserForTesting no_user(
      [] { return Result<std::string>(errors::Fail(errors::New("user: unknown userid 4242"))); });
  auto failed = DeriveServiceName("client-1", "default", kAccessKind);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(errors::Text(failed.error()),
              StartsWith("failed to get current user: user: unknown userid 4242: "));
  EXPECT_TRUE(errors::Is(failed.error(), ErrKeyringServiceNameFailed));
  EXPECT_EQ(GetKeyringBaseName().value().size(), 18u);
}

// The access token contains each punctuation character the rule allows. The refresh token holds
// blanks and markup characters, which an access token may not, and has to come back unchanged.
TEST_F(TokenStoreTest, AccessEntryIsCompactJsonUnderTheProfileAccount) {
  TokenStore store = MakeStore();
  ASSERT_EQ(store.SaveAccessToken("sample|abc.DEF-_+/=", 1700000000), nullptr);
  ASSERT_EQ(store.SaveRefreshToken("refresh token with blanks & <stuff>"), nullptr);
  auto entries = keyring_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  // Compares the exact text: token first, no blanks, and the slash not escaped.
  EXPECT_EQ(entries.at({Service(kAccessKind), "default"}),
            R"({"token":"sample|abc.DEF-_+/=","expires_at":1700000000})");
  EXPECT_EQ(entries.at({Service(kRefreshKind), "default"}), "refresh token with blanks & <stuff>");

  auto access = store.GetAccessToken();
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->token, "sample|abc.DEF-_+/=");
  EXPECT_EQ(access->expires_at, 1700000000);
  EXPECT_EQ(store.GetRefreshToken().value(), "refresh token with blanks & <stuff>");
}

// An expiry of 0 fails as "required" and -5 as "min", so the two messages tell a missing value
// from a negative one. The keyring is looked at once at the end, which covers all cases because
// nothing in between empties it.
TEST_F(TokenStoreTest, SavingRefusesBadTokensAndWritesNothing) {
  TokenStore store = MakeStore();
  struct Case {
    std::string token;
    int64_t expires_at;
    const char* want;
  } cases[] = {
      {"has blank", 10, "access token contains invalid characters: "},
      {"a<b", 10, "access token contains invalid characters: "},
      {"a&b", 10, "access token contains invalid characters: "},
      {"tok\xc3\xa9", 10, "access token contains invalid characters: "},
      {"", 10,
       "invalid access token data: Key: 'accessToken.Token' Error:Field validation for 'Token' "
       "failed on the 'required' tag: "},
      {"tok", 0,
       "invalid access token data: Key: 'accessToken.ExpiresAt' Error:Field validation for "
       "'ExpiresAt' failed on the 'required' tag: "},
      {"tok", -5,
       "invalid access token data: Key: 'accessToken.ExpiresAt' Error:Field "
       "validation for 'ExpiresAt' failed on the 'min' tag: "},
  };
  for (const Case& c : cases) {
    Err e = store.SaveAccessToken(c.token, c.expires_at);
    ASSERT_NE(e, nullptr) << c.token;
    EXPECT_THAT(errors::Text(e), StartsWith(c.want));
    EXPECT_TRUE(errors::Is(e, ErrInvalidInput));
  }
  Err e = store.SaveRefreshToken("");
  EXPECT_EQ(errors::Text(e), "refresh token is required: " + ErrInvalidInput->Message());
  EXPECT_TRUE(keyring_->Entries().empty());
}

// The bodies are put straight into the keyring, since SaveAccessToken would not write them.
// SECRET-PART stands where a token would be, and no error text may quote it. Reading must not
// remove or repair the entry either.
TEST_F(TokenStoreTest, DamagedAccessEntriesAreReportedAndLeftInPlace) {
  TokenStore store = MakeStore();
  const char* bodies[] = {
      "not json SECRET-PART",
      R"({"token":"SECRET-PART"})",
      R"({"token":"SECRET-PART","expires_at":0})",
      R"({"expires_at":5})",
      R"({"token":5,"expires_at":5})",
      R"(["SECRET-PART"])",
  };
  for (const char* body : bodies) {
    keyring_->Put(Service(kAccessKind), "default", body);
    auto got = store.GetAccessToken();
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(errors::Is(got.error(), ErrCredentialsParsingFailed)) << body;
    EXPECT_THAT(errors::Text(got.error()), Not(HasSubstr("SECRET-PART")));
    EXPECT_EQ(keyring_->Entries().at({Service(kAccessKind), "default"}), body);
  }

  // This body parses, so the error has to come from the field rules and not from the JSON reader,
  // which the different opening of the message shows.
  keyring_->Put(Service(kAccessKind), "default", R"({"token":"SECRET-PART","expires_at":0})");
  EXPECT_THAT(errors::Text(store.GetAccessToken().error()),
              StartsWith("invalid stored access token data: Key: 'accessToken.ExpiresAt'"));
}

// Reading a missing entry is an error, whereas deleting one is a success. The failure set on the
// keyring stays in force, so both the access and the refresh save run into it.
TEST_F(TokenStoreTest, MissingEntriesAndStoreFailures) {
  TokenStore store = MakeStore();
  auto access = store.GetAccessToken();
  ASSERT_FALSE(access.has_value());
  EXPECT_THAT(errors::Text(access.error()),
              StartsWith("failed to get access token data: secret not found in keyring: "));
  EXPECT_TRUE(errors::Is(access.error(), ErrKeyringGetFailed));
  EXPECT_TRUE(errors::Is(store.GetRefreshToken().error(), ErrKeyringGetFailed));

  keyring_->fail_set = errors::New("the collection is locked");
  Err e = store.SaveAccessToken("tok", 10);
  EXPECT_EQ(errors::Text(e), "failed to save access token data: the collection is locked: " +
                                 ErrKeyringSetFailed->Message());
  EXPECT_TRUE(errors::Is(store.SaveRefreshToken("r"), ErrKeyringSetFailed));
}

TEST_F(TokenStoreTest, ClearRemovesEveryRefreshEntryThenTheAccessEntry) {
  TokenStore store = MakeStore();
  EXPECT_EQ(store.Clear(), nullptr);  // nothing stored: still a success

  ASSERT_EQ(store.SaveAccessToken("tok", 10), nullptr);
  ASSERT_EQ(store.SaveRefreshToken("r1"), nullptr);
  // Same service but another account: a deletion by service and profile would leave this entry
  // behind. The unrelated one shows that the clearing does not reach beyond the store's own
  // services.
  keyring_->Put(Service(kRefreshKind), "another-account", "r2");
  keyring_->Put("unrelated-service", "default", "keep");
  EXPECT_EQ(store.Clear(), nullptr);
  auto left = keyring_->Entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first.first, "unrelated-service");

  // The first Clear removed the access entry, so it is saved again to show below that a failed
  // refresh deletion leaves it alone.
  ASSERT_EQ(store.SaveAccessToken("tok", 10), nullptr);
  keyring_->fail_delete_all = errors::New("no D-Bus session");
  Err e = store.Clear();
  EXPECT_EQ(errors::Text(e), "failed to delete refresh tokens: no D-Bus session: " +
                                 ErrKeyringDeleteFailed->Message());
  EXPECT_TRUE(store.GetAccessToken().has_value());  // the clearing stopped there
}

}  // namespace
}  // namespace developerlogin::developerauth
