/*
 * Exercises the backend registry and GetLatestVersion with a recording client, so no server is
 * needed. The RegistryTest cases register factories by name, build clients through NewRemoteClient
 * and look at the names, settings or errors that come back. The GetLatestVersionTest cases bypass
 * the registry: they hand a CannedClient with a prepared list or error straight to the query.
 * Registrations outlive a single test, which is why the fixture resets them on both sides of each
 * case.
 */
#include "client/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/remote_operations.h"
#include "tests/support/fake_remote_client.h"

namespace orvo::client {
namespace {

using ::testing::ElementsAre;

// The recording source, remembering the settings it was built with.
class CannedClient : public test_support::FakeRemoteClient {
 public:
  explicit CannedClient(SettingsMap settings, std::vector<models::Version> listed = {},
                        Err listing_error = nullptr)
      : settings_(std::move(settings)) {
    versions = std::move(listed);
    list_error = std::move(listing_error);
  }
  // Needs at least one recorded "list" call, since back() on an empty vector is undefined.
  models::ListVersionsRequest LastRequest() const { return CallsOf("list").back().request; }
  std::string LastPackage() const { return CallsOf("list").back().name; }

  SettingsMap settings_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegistryForTesting(); }
  void TearDown() override { ResetRegistryForTesting(); }
  static BackendFactory Canned() {
    return [](const SettingsMap& s) -> Result<RemoteClientPtr> {
      return std::make_shared<CannedClient>(s);
    };
  }
};

TEST_F(RegistryTest, NamesAreSortedAndReplacedByName) {
  EXPECT_TRUE(GetRegisteredBackends().empty());
  // "mock" is registered twice, so five registrations must leave four names.
  for (const char* name : {"simulator", "mock", "http", "localfile", "mock"}) {
    RegisterBackend(name, Canned());
  }
  EXPECT_THAT(GetRegisteredBackends(), ElementsAre("http", "localfile", "mock", "simulator"));
  RegisterBackend("mock", [](const SettingsMap&) -> Result<RemoteClientPtr> {
    return errors::Fail(errors::New("second factory"));
  });
  EXPECT_EQ(errors::Text(NewRemoteClient("mock", std::nullopt).error()), "second factory");
}

TEST_F(RegistryTest, SettingsReachTheFactoryUnchanged) {
  RegisterBackend("http", Canned());
  auto absent = NewRemoteClient("http", std::nullopt);
  ASSERT_TRUE(absent.has_value());
  // The cast holds because Canned() builds nothing but CannedClient. Settings passed as nullopt
  // must arrive as an empty object, not as JSON null, so a factory can search them without a
  // special case.
  const auto& empty = static_cast<CannedClient&>(**absent).settings_;
  EXPECT_TRUE(empty.is_object());
  EXPECT_TRUE(empty.empty());
  SettingsMap s = {{"baseUrl", "https://x/"}, {"timeout", 5.0}};
  auto given = DefaultBackendManager().NewRemoteClient("http", s);
  EXPECT_EQ(static_cast<CannedClient&>(**given).settings_, s);
}

TEST_F(RegistryTest, UnknownTypesAreComparedExactly) {
  RegisterBackend("http", Canned());
  EXPECT_EQ(errors::Text(NewRemoteClient("HTTP", std::nullopt).error()),
            "unknown backend type: HTTP");
  EXPECT_EQ(errors::Text(NewRemoteClient("", std::nullopt).error()), "unknown backend type: ");
}

TEST_F(RegistryTest, AFactoryMayUseTheRegistry) {
  RegisterBackend("inner", Canned());
  // The outer factory calls back into the registry while it is being run itself. A registry that
  // held a non-recursive lock during the factory call would hang here.
  RegisterBackend("outer", [](const SettingsMap& s) { return NewRemoteClient("inner", s); });
  EXPECT_TRUE(NewRemoteClient("outer", std::nullopt).has_value());
}

models::Version V(const std::string& v, bool latest) {
  models::Version out;
  out.version = v;
  out.is_latest = latest;
  return out;
}

TEST(GetLatestVersionTest, TakesOnlyTheFlaggedEntry) {
  // The newest entry stands first without the flag, and two entries carry it: the first flagged
  // one, 1.0.0, must win.
  CannedClient c({}, {V("3.0.0", false), V("2.0.0", false), V("1.0.0", true), V("0.9", true)});
  auto v = GetLatestVersion(c, "Telemetry");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->version, "1.0.0");
  EXPECT_EQ(c.LastPackage(), "Telemetry");
  EXPECT_EQ(c.LastRequest().channel, "");
  EXPECT_EQ(c.LastRequest().page_size, 0);
}

TEST(GetLatestVersionTest, Failures) {
  const std::string no_flag =
      "unable to find latest version due to no explicit latest flag set by remote";
  CannedClient unflagged({}, {V("3.0.0", false), V("2.0.0", false)});
  EXPECT_EQ(errors::Text(GetLatestVersion(unflagged, "Telemetry").error()), no_flag);
  // A flagged entry without text ends the search, so the flagged 2.0.0 behind it is not used.
  CannedClient empty_text({}, {V("", true), V("2.0.0", true)});
  EXPECT_EQ(errors::Text(GetLatestVersion(empty_text, "Telemetry").error()), no_flag);
  CannedClient none({}, {});
  EXPECT_EQ(errors::Text(GetLatestVersion(none, "Telemetry").error()),
            "no results returned for remote versions of Telemetry");
  Err listing = errors::New("listing failed");
  CannedClient failing({}, {}, listing);
  EXPECT_TRUE(errors::Is(GetLatestVersion(failing, "Telemetry").error(), listing));
}

}  // namespace
}  // namespace orvo::client
