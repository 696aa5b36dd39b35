/*
 * Calls the start-up exports and reads the variables back from the process's own environment. Each
 * test begins with a temporary home and the three variables cleared, so an inherited value cannot
 * decide the outcome.
 */
#include "plugin/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/temp_home.h"

namespace orvo::plugin {
namespace {

class StartupTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : {kSDKManagerPathVar, kTelemetryPathVar, kProfilesDirVar}) {
      env_.Set(name, std::nullopt);
    }
  }
  static std::string Get(const char* name) {
    const char* v = std::getenv(name);
    // The marker tells an unset variable from one set to an empty string.
    return v ? v : "<unset>";
  }
};

TEST_F(StartupTest, ExportsTheToolTelemetryAndProfilesDirectories) {
  ExecutionEnvironment env = SetupBaseEnvironment();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(Get(kSDKManagerPathVar), self);
  EXPECT_EQ(Get(kTelemetryPathVar), home_ + "/orvo/telemetry");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/orvo/telemetry"));
  EXPECT_EQ(env.env_vars,
            (std::map<std::string, std::string>{{kSDKManagerPathVar, self},
                                                {kTelemetryPathVar, home_ + "/orvo/telemetry"}}));
  // The returned environment holds variables alone and asks for no PATH change.
  EXPECT_TRUE(env.path_prepend.empty());

  SetupProfilesDirEnvironment();
  EXPECT_EQ(Get(kProfilesDirVar), home_ + "/orvo");

  // Replaces the value exported by the call above; the second call must keep it rather than return
  // to the default.
  env_.Set(kProfilesDirVar, root_ + "/profiles");
  SetupProfilesDirEnvironment();
  EXPECT_EQ(Get(kProfilesDirVar), root_ + "/profiles");
}

TEST_F(StartupTest, WithoutHomeTheTelemetryDirectoryIsNotNamed) {
  env_.Set("HOME", std::nullopt);
  ExecutionEnvironment env = SetupBaseEnvironment();
  EXPECT_EQ(Get(kTelemetryPathVar), "<unset>");
  EXPECT_EQ(env.env_vars.count(kTelemetryPathVar), 0u);
  EXPECT_NE(Get(kSDKManagerPathVar), "<unset>");
  SetupProfilesDirEnvironment();
  // Unlike the telemetry path, this variable is still set without HOME, from a fallback under
  // /tmp.
  EXPECT_EQ(Get(kProfilesDirVar), "/tmp/orvo");
}

}  // namespace
}  // namespace orvo::plugin
