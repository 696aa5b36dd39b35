// Fixture for end-to-end tests of SDK installs and removals: the fake
// repository server offers the SDK main 1.2.3 (an installer script) and the
// telemetry service 0.5.0, and the backend settings at <home>/backend.json
// point at it; helpers name a version's directory and whether the registry
// records it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/telemetry_package.h"

namespace orvo::test_support {

class SdkReleaseE2ETest : public testing::E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    override_path_ = home_.At("backend.json").string();
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
    server_.AddRelease("TavrinSDK", "main", "1.2.3",
                       {.bytes = fixtures::SdkInstallerScript("1.2.3")});
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = kTelemetryScript});
  }
  // Where version `v` of the SDK on channel main is installed.
  std::filesystem::path SdkDir(const std::string& v = "1.2.3") const {
    return home_.OrvoDir() / "sdk" / "orvo-sdk" / "main" / v;
  }
  // Whether components.json records version `v` of the SDK on channel main.
  bool Recorded(const std::string& v) const {
    auto reg = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    auto* versions = &reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
    return versions->is_object() && versions->contains(v);
  }

  fixtures::FakeRepoServer server_;
  std::string override_path_;
};

}  // namespace orvo::test_support
