#include "client/backend_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strfmt.h"
#include "config/config.h"
#include "logging/logger.h"
#include "tests/support/capture.h"
#include "tests/support/temp_home.h"

namespace orvo::config {
namespace {

using test_support::CaptureFD;
using ::testing::HasSubstr;
using ::testing::Not;

class BackendSettingsTest : public test_support::TempHomeTest {
 protected:
  std::string Override(const std::string& text) {
    std::string path = root_ + "/override.json";
    test_support::WriteText(path, text);
    env_.Set(client::kBackendOverrideEnv, path);
    return path;
  }
  void TearDown() override {
    client::SetArgumentsForWarnings({});
    logging::InitializeDefaults();
    TempHomeTest::TearDown();
  }
};

// A stand-in registry table for the start-up check.
class FakeBackends : public client::BackendManagerInterface {
 public:
  explicit FakeBackends(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> GetRegisteredBackends() const override { return names_; }
  Result<client::RemoteClientPtr> NewRemoteClient(
      const std::string&, const std::optional<client::SettingsMap>&) const override {
    return errors::Fail(errors::New("unused"));
  }
  void RegisterBackend(const std::string&, client::BackendFactory) override {}

 private:
  std::vector<std::string> names_;
};

const FakeBackends kStandard({"http", "localfile", "mock", "simulator"});

TEST_F(BackendSettingsTest, WithoutOverrideUsesTheBuiltInDocument) {
  client::BackendConfig b = Config{}.GetBackendConfig();
  EXPECT_EQ(b.type, "http");
  ASSERT_TRUE(b.config.has_value());
  const auto& m = *b.config;
  EXPECT_EQ(m["repository"], "tpx-default-prod-local");
  EXPECT_THAT(m["baseUrl"].get<std::string>(), ::testing::StartsWith("https://"));
  EXPECT_THAT(m["baseUrl"].get<std::string>(), ::testing::EndsWith("/artifactory/api/tpx/"));
  EXPECT_TRUE(m["timeout"].is_number_float());
  EXPECT_EQ(m["timeout"].get<double>(), 7200.0);
  EXPECT_EQ(m["channelRepoMap"]["zandor"], "tpx-zandor-prod-local");
  EXPECT_EQ(m["auth"]["bearerToken"], "");
  EXPECT_EQ(client::ValidateBuildConfig(kStandard), nullptr);
  // The start-up check names the built-in document's own type.
  auto doc = client::ParseBuildConfigFull(client::EmbeddedConfigBytes());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->backend.type, "http");
  EXPECT_THAT(errors::Text(client::ValidateBuildConfig(FakeBackends({"mock"}))),
              ::testing::StartsWith("Build-time validation failed: Backend type 'http' is not "
                                    "registered.\nAvailable backends: [mock]"));
}

TEST_F(BackendSettingsTest, EmptyBytesGiveTheFallbackMap) {
  auto b = client::ParseBuildConfig("");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->type, "http");
  const auto& map = (*b->config)["channelRepoMap"];
  EXPECT_EQ(map.size(), 4u);
  EXPECT_FALSE(map.contains("zandor"));
  EXPECT_EQ(map["latest"], "tpx-default-prod-local");
  EXPECT_TRUE((*b->config)["retryCount"].is_number_float());
}

TEST_F(BackendSettingsTest, OverrideWithOnlyABackendTypeAndCapitalKeys) {
  Override(R"({"Backend": {"Type": "localfile"}})");
  client::BackendConfig b = Config{}.GetBackendConfig();
  EXPECT_EQ(b.type, "localfile");
  EXPECT_FALSE(b.config.has_value());
  EXPECT_EQ(client::ValidateBuildConfig(kStandard), nullptr);
}

TEST_F(BackendSettingsTest, InMemoryBackendComesAfterTheOverride) {
  Config c;
  c.SetBackendConfig({"mock", std::nullopt});
  EXPECT_EQ(c.GetBackendConfig().type, "mock");
  Override(R"({"backend": {"type": "simulator"}})");
  EXPECT_EQ(c.GetBackendConfig().type, "simulator");
}

// A broken override file stops the start with one line that names the
// file, the variable and the fault (its line and column, the field of the
// wrong type, or the unknown backend type and the known ones), then the
// start-up check's own text unchanged.
TEST_F(BackendSettingsTest, StartUpCheckMessages) {
  struct Case {
    const char* doc;
    std::string fault;  // what the first line says of the file
    const char* want;   // how the check's own text begins
  };
  const std::string known = "[http localfile mock simulator]";
  const Case cases[] = {
      {R"({"backend": {"type": "HTTP"}})",
       "asks for the backend type \"HTTP\", which this build does not have (it has " + known + ")",
       "Build-time validation failed: Backend type 'HTTP' is not registered.\nAvailable "
       "backends: [http localfile mock simulator]\nPlease register the 'HTTP' backend in "
       "internal/register/backends or update the configuration to use an available backend."},
      {"{}",
       "asks for the backend type \"\", which this build does not have (it has " + known + ")",
       "Build-time validation failed: Backend type '' is not registered."},
      {"", "is empty",
       "Failed to parse build-time configuration: failed to parse embedded build config: "},
      {"{\n  \"backend\": ", "is not valid JSON at line 2, column 13",
       "Failed to parse build-time configuration: failed to parse embedded build config: json: "
       "syntax error at offset 15 "},
      {R"({"debug": "yes"})",
       "has a value of the wrong type (json: cannot read string as field BuildConfig.debug of type "
       "boolean)",
       "Failed to parse build-time configuration: failed to parse embedded build config: "},
      {R"({"backend": {"type": "http", "config": [1]}})", "has a value of the wrong type (",
       "Failed to parse build-time configuration: failed to parse embedded build config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string path = Override(c.doc);
    const std::string text = errors::Text(client::ValidateBuildConfig(kStandard));
    const size_t line_end = text.find('\n');
    ASSERT_NE(line_end, std::string::npos) << text;
    const std::string first = text.substr(0, line_end);
    EXPECT_THAT(first,
                ::testing::StartsWith("The backend settings file " + path +
                                      " (from ORVO_BACKEND_CONFIG_OVERRIDE_PATH) " + c.fault));
    EXPECT_THAT(first, ::testing::EndsWith("; mend the file or unset the variable."));
    EXPECT_THAT(text.substr(line_end + 1), ::testing::StartsWith(c.want));
  }
}

TEST_F(BackendSettingsTest, UnreadableOverrideWarnsOnStandardOutputAndFallsBack) {
  env_.Set(client::kBackendOverrideEnv, root_ + "/missing.json");
  CaptureFD out(1);
  client::BackendConfig b = Config{}.GetBackendConfig();
  std::string text = out.Finish();
  EXPECT_EQ(b.type, "http");
  EXPECT_EQ((*b.config)["channelRepoMap"]["zandor"], "tpx-zandor-prod-local");
  // Once for the override step and once more for the build-time step.
  const std::string warning =
      "Warning: Could not read override file: open " + root_ + "/missing.json";
  size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(warning, first + 1), std::string::npos) << text;
}

TEST_F(BackendSettingsTest, WarningsGoToStandardErrorWhenJsonWasAskedFor) {
  env_.Set(client::kBackendOverrideEnv, root_ + "/missing.json");
  client::SetArgumentsForWarnings({"orvo", "sdk", "list-installed", "--json"});
  CaptureFD out(1);
  CaptureFD err(2);
  client::TryGetOverrideBackendConfig();
  std::string err_text = err.Finish();
  std::string out_text = out.Finish();
  EXPECT_EQ(out_text, "");
  EXPECT_THAT(err_text, HasSubstr("Warning: Could not read override file: "));
}

TEST_F(BackendSettingsTest, UnparsableOverrideWarnsAndIsSkipped) {
  Override("{not json");
  CaptureFD out(1);
  auto found = client::TryGetOverrideBackendConfig();
  std::string text = out.Finish();
  EXPECT_FALSE(found.has_value());
  EXPECT_THAT(text, HasSubstr("Warning: Could not parse override config: failed to parse "
                              "embedded build config: "));
}

TEST(MaskBearerTokensTest, NeverShowsTheToken) {
  const char* cases[] = {
      R"({"auth": {"bearerToken": "s3cr3t-value"}})",
      R"({"auth": {"BEARERTOKEN": "s3cr3t-value", "x": 1}})",
      R"({"auth": {"bearerToken" :  "s3cr3t-value\"quoted"}})",
      R"({"auth": {"bearerToken": "s3cr3t-value)",  // unterminated, does not parse
      R"({"bearertoken": s3cr3t-value, "a": {"bearerToken": "s3cr3t-value"}})",
  };
  for (const char* c : cases) {
    std::string masked = client::MaskBearerTokens(c);
    EXPECT_THAT(masked, Not(HasSubstr("s3cr3t"))) << c;
    EXPECT_THAT(base::ToLower(masked), HasSubstr("bearertoken")) << c;
  }
  EXPECT_EQ(client::MaskBearerTokens(R"({"repository": "x"})"), R"({"repository": "x"})");
}

TEST(MaskBearerTokensTest, BaseURLKeepsHostAndPathButNotUserInfoOrQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"baseUrl": "https://h.example/api"})", R"({"baseUrl": "https://h.example/api"})"},
      {R"({"baseUrl": "https://user:s3cr3t@h.example:8443/api?sig=s3cr3t#f"})",
       R"({"baseUrl": "https://********@h.example:8443/api?********"})"},
      {R"({"BASEURL" : "http://s3cr3t@h/x)", R"({"BASEURL" : "http://********@h/x)"},
      {R"({"a": {"baseUrl": "https://h/?t=s3cr3t"}, "b": {"baseUrl": "https://u@h"}})",
       R"({"a": {"baseUrl": "https://h/?********"}, "b": {"baseUrl": "https://********@h"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::MaskBearerTokens(c.in), c.out) << c.in;
}

TEST_F(BackendSettingsTest, DebugRecordOfTheOverrideMasksTheToken) {
  Override(R"({"backend": {"type": "http", "config": {"auth": {"BearerToken": "tok-123456"}}}})");
  logging::Initialize(false, true);
  CaptureFD err(2);
  auto found = client::TryGetOverrideBackendConfig();
  std::string text = err.Finish();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found->config)["auth"]["BearerToken"], "tok-123456");
  EXPECT_THAT(text, HasSubstr("Override config data from "));
  EXPECT_THAT(text, Not(HasSubstr("tok-123456")));
}

}  // namespace
}  // namespace orvo::config
