/*
 * Drives the client against a fake service whose replies are scripted before each call, then
 * inspects the requests it recorded. The tests cover what is sent, how good and bad vendor lists
 * are decoded, and how each kind of failure appears to a caller through its text, its status and
 * its sentinel. The last test needs no service, because it looks only at how the address is
 * chosen.
 */
#include "developerlogin/devmodecli/devmode_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fixtures/fake_developer_services.h"

namespace developerlogin::devmodecli {
namespace {

using orvo::fixtures::FakeDevModeService;
using orvo::fixtures::ScriptedReply;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace errors = orvo::errors;

class DevModeClientTest : public ::testing::Test {
 protected:
  // Must be declared before the client, whose initializer asks it for its address. The "/portal"
  // prefix shows that a path in the base address is kept in front of the service path.
  FakeDevModeService service_{"/portal"};
  Client client_{service_.BaseURL() + "/developer-mode/api"};
};

TEST_F(DevModeClientTest, VendorsInTheServiceOrderWithTheBearerToken) {
  // V2 is listed before V1 so that a client that sorted the vendors would fail.
  service_.ScriptVendors(FakeDevModeService::VendorsReply({{"V2", "Beta"}, {"V1", "Acme"}}));
  auto vendors = client_.GetVendors("tok-1");
  ASSERT_TRUE(vendors.has_value()) << errors::Text(vendors.error());
  EXPECT_THAT(*vendors, ElementsAre(Vendor{"V2", "Beta"}, Vendor{"V1", "Acme"}));
  auto requests = service_.RequestsTo(FakeDevModeService::kVendorsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/portal/developer-mode/api/vendors");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");

  // An empty list, a missing member and a null one all mean that there are no vendors, which is a
  // success.
  for (const char* empty : {R"({"vendors":[]})", "{}", R"({"vendors":null,"other":1})"}) {
    service_.ScriptVendors(ScriptedReply::Json(200, empty));
    auto none = client_.GetVendors("tok-1");
    ASSERT_TRUE(none.has_value()) << empty;
    EXPECT_TRUE(none->empty());
  }
}

TEST_F(DevModeClientTest, VendorFailures) {
  service_.ScriptVendors(ScriptedReply::Json(401, "token expired"));
  auto refused = client_.GetVendors("tok");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(errors::Text(refused.error()), "http 401: token expired");
  EXPECT_EQ(StatusCode(refused.error()), 401);

  // An object in place of the list, a number as identifier, cut-off JSON and an empty body. All
  // arrive with status 200, so the error comes from decoding and StatusCode finds no Error to
  // read.
  for (const char* bad : {R"({"vendors":{}})", R"({"vendors":[{"vendorId":5}]})", "[", ""}) {
    service_.ScriptVendors(ScriptedReply::Json(200, bad));
    auto got = client_.GetVendors("tok");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(errors::Text(got.error()), StartsWith("decode response: ")) << bad;
    EXPECT_EQ(StatusCode(got.error()), 0);
  }

  std::string gone;
  {
    // Exists only to obtain an address. The service is gone when the block ends, so the request
    // below fails in the transport and no status is ever received.
    FakeDevModeService closed;
    gone = closed.BaseURL();
  }
  auto offline = Client(gone + "/developer-mode/api").GetVendors("tok");
  EXPECT_THAT(errors::Text(offline.error()), StartsWith("http request: "));
}

// The reply body is not JSON on purpose: a 200 must be enough. Each header name received is then
// held against a fixed list, so a header added by the client or the transport would show up here.
TEST_F(DevModeClientTest, RegistrationSendsExactlyTheThreeHeadersAndNoBody) {
  service_.ScriptRegistration(ScriptedReply::Json(200, "ignored"));
  ASSERT_EQ(client_.EnableDevice("tok-2", {"V1", "CODE-9"}), nullptr);
  auto requests = service_.RequestsTo(FakeDevModeService::kRegistrationPath);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(r.Header("X-Vendor-Id"), "V1");
  EXPECT_EQ(r.Header("X-Validation-Code"), "CODE-9");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // Besides the three: what every HTTP client sends on its own.
  for (const std::string& n : names)
    EXPECT_THAT(n, ::testing::AnyOf("authorization", "x-vendor-id", "x-validation-code", "host",
                                    "user-agent", "accept", "content-length", "remote_addr",
                                    "remote_port", "local_addr", "local_port"))
        << n;
}

TEST_F(DevModeClientTest, RegistrationStatuses) {
  struct Case {
    int status;
    std::string want;
    int status_code;
  } cases[] = {
      {400, "http 400: bad code", 400},
      {404, "http 404: no vendor", 404},
      {500, "http 500: boom", 500},
      {409, "device registration limit exceeded: too many", 0},
  };
  for (const Case& c : cases) {
    // The body is cut out of the expected text after its last ": ", so "http 400: bad code"
    // scripts the reply "bad code". The 409 row expects status 0, as that error carries the
    // sentinel and no Error.
    std::string body = c.status == 409 ? "too many" : c.want.substr(c.want.rfind(": ") + 2);
    service_.ScriptRegistration(ScriptedReply::Json(c.status, body));
    Err e = client_.EnableDevice("tok", {"V1", "C"});
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(errors::Text(e), c.want);
    EXPECT_EQ(StatusCode(e), c.status_code);
    EXPECT_EQ(errors::Is(e, ErrDeviceLimitExceeded), c.status == 409);
  }
  // A code with a line break would forge headers: refused before sending.
  size_t before = service_.Requests().size();
  Err forged = client_.EnableDevice("tok", {"V1", "C\r\nX-Injected: yes"});
  EXPECT_THAT(errors::Text(forged), StartsWith("http request: invalid value for header"));
  // The count is unchanged, so the refusal happened on this side and no request went out.
  EXPECT_EQ(service_.Requests().size(), before);
}

TEST(DevModeClientNewTest, AddressFromTheEnvironmentMustBeAllowed) {
  ::setenv("ORVO_DEVPORTAL_BASE_URL", "http://portal.example", 1);
  // New itself reports nothing; the refused address shows only when a request is made. Plain http
  // to a named host is refused here, while the loopback address below is accepted.
  Err e = Client::New().EnableDevice("tok", {"V", "C"});
  ::unsetenv("ORVO_DEVPORTAL_BASE_URL");
  EXPECT_THAT(errors::Text(e),
              StartsWith("create request: the address in ORVO_DEVPORTAL_BASE_URL"));
  ::setenv("ORVO_DEVPORTAL_BASE_URL", "http://127.0.0.1:9/p/", 1);
  // The slash that ends the configured address does not lead to a double slash before the service
  // path.
  EXPECT_EQ(Client::New().BaseURL(), "http://127.0.0.1:9/p/developer-mode/api");
  ::unsetenv("ORVO_DEVPORTAL_BASE_URL");
}

}  // namespace
}  // namespace developerlogin::devmodecli
