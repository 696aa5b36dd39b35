// The choices and failures of enable-device as its usage metric records
// them, driven through the seams; what the user sees is covered end to end
// in tests/e2e/devmode_devices_test.cpp.
#include "cli/developer/device_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "cli/developer/command_error.h"
#include "framework/prompt/select.h"
#include "telemetry/telemetry.h"
#include "tests/support/recording_bridge.h"

namespace orvo::cli::developer {
namespace {

// Its failure is a plain error, not a KeyringUnavailableError, so FetchVendors answers with the
// general "Authentication required" message and code 2.
class FakeAuth : public developerauth::TokenProvider {
 public:
  Result<std::string> GetAccessToken() override {
    if (fail) return errors::Fail(errors::New("failed to refresh access token: no entry"));
    return std::string("access-1");
  }
  bool fail = false;
};

// Stands in for the service. A request is recorded before enable_error is returned, so `enabled`
// shows refused attempts as well; vendors_error takes precedence over the list.
class FakeService : public DeviceEnabler {
 public:
  Err EnableDevice(const std::string& token, const devmodecli::EnableRequest& request) override {
    enabled.push_back({token, request.vendor_id, request.code});
    return enable_error;
  }
  Result<std::vector<devmodecli::Vendor>> GetVendors(const std::string&) override {
    if (vendors_error) return errors::Fail(vendors_error);
    return vendors;
  }
  std::vector<devmodecli::Vendor> vendors;
  Err vendors_error;
  Err enable_error;
  std::vector<std::vector<std::string>> enabled;
};

using test_support::RecordingBridge;

// Gives the typed error from which devmodecli::StatusCode reads the status, so a case can pick the
// 400, 401, 404 or default branch.
Err HttpError(int status) { return std::make_shared<devmodecli::Error>(status, "refused"); }

// Two entries, so that the shortcut for a single vendor does not apply.
const std::vector<devmodecli::Vendor> kTwo{{"V1", "Acme"}, {"V2", "Beta"}};

// Runs the whole command once per row and checks the error and the metric side by side, because
// their texts differ: an expired session shows the full advice but is counted as "Session
// expired".
TEST(EnableDeviceMetricTest, EachOutcomeCodeMessageAndMetric) {
  struct Case {
    const char* name;
    bool token_fails;
    std::vector<devmodecli::Vendor> vendors;
    Err vendors_error;
    std::string vendor_flag;
    Err enable_error;
    int want_code;  // 0: success
    std::string want_message;
    std::string want_metric_error;
    std::string want_vendor_count;  // "" when the payload has none
  } cases[] = {
      {"not logged in", true, kTwo, nullptr, "", nullptr, 2,
       "Authentication required. Run 'orvo devmode login' first", "Authentication required", ""},
      {"session expired",
       false,
       {},
       HttpError(401),
       "",
       nullptr,
       3,
       "Session expired. Please run 'orvo devmode login' again",
       "Session expired",
       ""},
      {"vendor list fails",
       false,
       {},
       HttpError(500),
       "",
       nullptr,
       3,
       "Failed to fetch vendors",
       "Failed to fetch vendors",
       ""},
      {"no vendors",
       false,
       {},
       nullptr,
       "",
       nullptr,
       4,
       "No vendors found for your account",
       "Failed to select vendor",
       ""},
      {"vendor flag differs in case", false, kTwo, nullptr, "v1", nullptr, 5,
       "Vendor 'v1' not found in your account. Use 'orvo devmode list-vendors' to see available "
       "vendors",
       "Invalid vendor flag", "2"},
      {"invalid code", false, kTwo, nullptr, "V2", HttpError(400), 6, "Invalid code",
       "Failed to enable device", "2"},
      {"unknown vendor", false, kTwo, nullptr, "V2", HttpError(404), 6, "Vendor not found",
       "Failed to enable device", "2"},
      {"device limit", false, kTwo, nullptr, "V2",
       errors::WithCause("device registration limit exceeded: full",
                         devmodecli::ErrDeviceLimitExceeded),
       6, "Failed to enable device", "Failed to enable device", "2"},
      {"service error", false, kTwo, nullptr, "V1", HttpError(500), 6, "Failed to enable device",
       "Failed to enable device", "2"},
      {"success", false, kTwo, nullptr, "V2", nullptr, 0, "", "", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bridge and the fakes are new for each row, so the checks for exactly one metric and one
    // request concern that row alone.
    auto bridge = std::make_shared<RecordingBridge>();
    telemetry::ScopedClientOverride metrics(bridge);
    FakeAuth auth;
    auth.fail = c.token_fails;
    FakeService service;
    service.vendors = c.vendors;
    service.vendors_error = c.vendors_error;
    service.enable_error = c.enable_error;

    // Standard input is the default for the answer, but no row gets as far as reading it: each one
    // names a vendor, fails while fetching or has an empty list.
    auto result = EnableDeviceCommand(auth, service).Run({"CODE-1", c.vendor_flag});

    if (c.want_code == 0) {
      EXPECT_TRUE(result.has_value());
      ASSERT_EQ(service.enabled.size(), 1u);
      // Shows that the token from the login fake, the chosen vendor and the code arrive in their
      // proper places.
      EXPECT_EQ(service.enabled[0],
                (std::vector<std::string>{"access-1", c.vendor_flag, "CODE-1"}));
    } else {
      ASSERT_FALSE(result.has_value());
      const auto* dev = errors::As<DevmodeError>(result.error());
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(dev->Code(), c.want_code);
      EXPECT_EQ(dev->UserMessage(), c.want_message);
    }
    auto recorded = bridge->Metrics();
    // Exactly one metric is expected on success and on failure alike; a second emit on some path
    // would fail here.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].operation, "command_result");
    EXPECT_EQ(recorded[0].type, telemetry::MetricType::kCount);
    const auto& p = recorded[0].payload;
    EXPECT_EQ(recorded[0].value, c.want_code == 0 ? 1 : 0);
    EXPECT_EQ(p.at("command"), "dev-enable-device");
    EXPECT_EQ(p.at("auth_stage"), "production");
    EXPECT_EQ(p.at("status"), c.want_code == 0 ? "success" : "failure");
    // A missing key is compared as "", which is how the rows state that they expect none.
    EXPECT_EQ(p.contains("error") ? p.at("error") : "", c.want_metric_error);
    EXPECT_EQ(p.contains("vendor_count") ? p.at("vendor_count") : "", c.want_vendor_count);
  }
}

TEST(EnableDeviceMetricTest, CancelledTerminalSelectionFailsWithFive) {
  auto bridge = std::make_shared<RecordingBridge>();
  telemetry::ScopedClientOverride metrics(bridge);
  // SelectItem is global to the process. It is put back right after the run, before the first
  // ASSERT, since a failing ASSERT leaves the function and later tests would inherit the fake.
  auto saved = SelectItem;
  SelectItem = [](std::string_view label, const std::vector<std::string>& items) -> Result<int> {
    EXPECT_EQ(label, "Select a vendor:");
    // Control characters of the service's names never reach the terminal.
    EXPECT_EQ(items, (std::vector<std::string>{"Acme", "Be\\x1b[2Jta"}));
    // ErrAborted is not ErrNotInteractive, so the command must stop here and not move on to the
    // numbered list, which would read standard input.
    return errors::Fail(framework::prompt::ErrAborted);
  };
  FakeAuth auth;
  FakeService service;
  // This name holds a real escape byte, while the expected item above holds the four visible
  // characters \x1b in its place.
  service.vendors = {{"V1", "Acme"}, {"V2", "Be\x1b[2Jta"}};
  auto result = EnableDeviceCommand(auth, service).Run({"CODE-1", ""});
  SelectItem = saved;
  ASSERT_FALSE(result.has_value());
  const auto* dev = errors::As<DevmodeError>(result.error());
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Code(), 5);
  EXPECT_EQ(dev->UserMessage(), "Failed to select vendor");
  // The wrapped error must still reveal its cause, though the user message does not mention it.
  EXPECT_TRUE(errors::Is(result.error(), framework::prompt::ErrAborted));
  EXPECT_TRUE(service.enabled.empty());
  auto recorded = bridge->Named("command_result");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].payload.at("error"), "Failed to select vendor");
}

// Covers the sign, blanks, end of input and trailing characters. -1 is a valid reading, as the
// range is left to VendorAt; "1.5" fails because parsing stops at the dot, and the long run of
// nines fails on the 20-character limit.
TEST(ReadNumberTest, OneDecimalNumberAfterBlanks) {
  struct Case {
    std::string input;
    std::optional<int64_t> want;
  } cases[] = {
      {"2\n", 2},
      {"  \n 3 trailing", 3},
      {"+1\n", 1},
      {"-1\n", -1},
      {"7", 7},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"two\n", std::nullopt},
      {"2x\n", std::nullopt},
      {"1.5\n", std::nullopt},
      {"+\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The short input fits the pipe's buffer, so writing it before anyone reads does not block.
    // The write end is then closed to give end of input; without that, "7" and the empty input
    // would wait forever.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    EXPECT_EQ(ReadNumber(fds[0]), c.want) << ::testing::PrintToString(c.input);
    ::close(fds[0]);
  }
}

TEST(CheckHeaderValueTest, RefusesLineBreaksAndNul) {
  // The length 3 is needed for the last string: without it the literal would end at the NUL,
  // leaving just "A", which is accepted.
  for (std::string bad : {std::string("A\rB"), std::string("A\nB"), std::string("A\0B", 3)}) {
    Err e = CheckHeaderValue("--code", bad);
    ASSERT_NE(e, nullptr);
    const auto* dev = errors::As<DevmodeError>(e);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->Code(), 1);
    EXPECT_EQ(dev->UserMessage(),
              "Invalid value for --code: carriage returns, line feeds and NUL characters are not "
              "allowed");
  }
  // Spaces and tabs pass, since only the three listed bytes are refused.
  EXPECT_EQ(CheckHeaderValue("--vendor", "MABC 1234\t-x"), nullptr);
}

}  // namespace
}  // namespace orvo::cli::developer
