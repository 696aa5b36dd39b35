/*
 * Checks version extraction, the SDK version lookup, the configuration record, the client error
 * and the stored schema. The lookup tests write small shell scripts into the test's bin directory,
 * and each script appends its arguments to a ".calls" file. From that file a test can tell whether
 * a program ran, how often and with which arguments. Log lines are collected in a vector through
 * the writer set in SetUp.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "telemetryclient/common/client_error.h"
#include "telemetryclient/common/generated/telemetry_configuration.h"
#include "telemetryclient/common/schema.h"
#include "telemetryclient/common/sdk_version.h"
#include "telemetryclient/common/std_log.h"
#include "tests/support/fake_telemetry_service.h"

namespace telemetryclient::common {
namespace {

using namespace std::chrono_literals;
using orvo::test_support::ReadText;
using orvo::test_support::WriteText;

TEST(ExtractVersionTest, LeftmostMatch) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"release-1.2.3-rc1", "1.2.3"},
               {"10.0.1.5", "10.0.1"},
               {"SDK 0.21.0 (build 7)", "0.21.0"},
               {"1.2", ""},
               {"latest", ""},
               {"a1.2x3.4.5", "3.4.5"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ExtractVersion(c.in), c.want) << c.in;
}

class SDKVersionTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  void SetUp() override {
    TelemetryHomeTest::SetUp();
    SetStdLogWriter([this](std::string_view m) { log_.push_back(std::string(m)); });
  }
  void TearDown() override {
    // The writer captures this fixture, so it must be gone before the fixture is destroyed.
    SetStdLogWriter(nullptr);
    TelemetryHomeTest::TearDown();
  }
  void Program(const std::string& name, const std::string& body) {
    // The arguments are recorded before the body runs, so a script that fails or hangs still
    // leaves its mark.
    WriteText(bin_ + "/" + name,
              "#!/bin/sh\necho \"$@\" >> " + root_ + "/" + name + ".calls\n" + body, 0755);
  }
  bool Ran(const std::string& name) {
    return orvo::test_support::Exists(root_ + "/" + name + ".calls");
  }
  std::vector<std::string> log_;
};

TEST_F(SDKVersionTest, OvmanAnswerWins) {
  Program("ovman", "echo '{\"sdkVersion\": \"0.22.4\", \"other\": 1}'\n");
  Program("tavrin", "echo 9.9.9\n");
  EXPECT_EQ(GetSDKVersion(), "0.22.4");
  EXPECT_EQ(ReadText(root_ + "/ovman.calls"), "--version --json\n");
  EXPECT_FALSE(Ran("tavrin"));
}

TEST_F(SDKVersionTest, FallsBackToTavrin) {
  struct {
    const char* name;
    const char* ovman;  // nullptr: not installed
  } cases[] = {{"missing", nullptr},
               {"no version in answer", "echo '{\"sdkVersion\": \"latest\"}'\n"},
               {"not JSON", "echo 'sdk 1.2.3'\n"},
               {"failing exit", "echo '{\"sdkVersion\": \"1.2.3\"}'; exit 1\n"}};
  // The cases share one directory. The ovman script is removed first so that "missing" holds, and
  // tavrin.calls is removed last because the scripts append to it: a leftover line would break the
  // exact comparison in the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((bin_ + "/ovman").c_str());
    if (c.ovman) Program("ovman", c.ovman);
    Program("tavrin", "echo 'SDK 0.21.0 (build 7)'\n");
    EXPECT_EQ(GetSDKVersion(), "0.21.0");
    EXPECT_EQ(ReadText(root_ + "/tavrin.calls"), "--v\n");
    ::unlink((root_ + "/tavrin.calls").c_str());
  }
}

TEST_F(SDKVersionTest, NeitherProgramGivesNoneWithTheirLines) {
  EXPECT_EQ(GetSDKVersion(), "None");
  // The order matters: the ovman warning, the notice of the fallback, then the tavrin warning.
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_TRUE(log_[0].starts_with("[WARN] ovman command not found or failed: ")) << log_[0];
  EXPECT_EQ(log_[1], "[INFO] Attempting fallback to tavrin --v command");
  EXPECT_TRUE(log_[2].starts_with("[WARN] tavrin command also failed: ")) << log_[2];
}

// One deadline covers both programs. The sleep outlasts the 300 ms, so tavrin is not started and
// the result is "None", although its script would have answered 1.2.3.
TEST_F(SDKVersionTest, SlowOvmanUsesTheWholeDeadline) {
  // With exec the sleep replaces the shell, so ending the started process leaves no sleeper
  // behind.
  Program("ovman", "exec sleep 30\n");
  Program("tavrin", "echo 1.2.3\n");
  EXPECT_EQ(GetSDKVersionWithin(300ms), "None");
  EXPECT_FALSE(Ran("tavrin"));
}

TEST(ConfigRecordTest, MarshalAndDecode) {
  generated::TelemetryConfiguration c;
  c.customer_type = "3P";
  c.tavrin_installation_path = "/h/orvo/telemetry";
  EXPECT_EQ(c.Marshal().value(),
            R"({"customerType":"3P","tavrinInstallationPath":"/h/orvo/telemetry","optIn":false})");

  // The unknown key "x" must not make decoding fail.
  auto back = generated::TelemetryConfiguration::FromJson(
      orvo::base::ParseJson(R"({"optIn": true, "endpointLevel": "PROD", "x": 1})").value());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->opt_in);
  EXPECT_EQ(back->endpoint_level, "PROD");
  EXPECT_FALSE(back->customer_type.has_value());  // absent stays absent
}

TEST(ClientErrorTest, MessageWithAndWithoutCause) {
  EXPECT_EQ(NewTelemetryClientError("Failed to opt in", nullptr)->Message(), "Failed to opt in");
  Err cause = orvo::errors::New("exit status 1");
  Err err = NewTelemetryClientError("Failed to opt in", cause);
  EXPECT_EQ(err->Message(), "Failed to opt in: exit status 1");
  // Compares the pointers: the cause comes back as the same object, not a copy.
  EXPECT_EQ(err->Unwrap(), cause);
}

TEST(SchemaFSTest, HoldsTheConfigSchema) {
  auto schema = SchemaFS::ReadFile(kConfigSchemaPath);
  ASSERT_TRUE(schema.has_value());
  auto doc = orvo::base::ParseJson(*schema);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["title"], "TelemetryConfig");
  // An unknown name must give an error that IsNotExist recognises, as a missing file would.
  EXPECT_TRUE(orvo::errors::IsNotExist(SchemaFS::ReadFile("other.json").error()));
}

}  // namespace
}  // namespace telemetryclient::common
