// Fixture for end-to-end tests of SDK installs and removals: the fake
// repository server offers one SDK release on channel main (an installer
// script; 1.2.3 unless the test names another) and the telemetry service
// 0.5.0, and the backend settings at <home>/backend.json point at it;
// helpers run the binary against it and name a version's directory and
// whether the registry records it.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/telemetry_package.h"

namespace orvo::test_support {

class SdkReleaseE2ETest : public testing::E2ETest {
 protected:
  explicit SdkReleaseE2ETest(std::string version = "1.2.3") : version_(std::move(version)) {}
  void SetUp() override {
    E2ETest::SetUp();
    override_path_ = home_.At("backend.json").string();
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
    server_.AddRelease("TavrinSDK", "main", version_,
                       {.bytes = fixtures::SdkInstallerScript(version_)});
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = kTelemetryScript});
  }
  // The base environment with the backend settings, and no virtual device
  // installed along with the SDK.
  std::map<std::string, std::string> Env() {
    auto env = testing::BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["SKIP_OVD_INSTALL"] = "true";
    return env;
  }
  // `args`, run in the home.
  testing::RunOptions Options(std::vector<std::string> args) {
    testing::RunOptions o;
    o.args = std::move(args);
    o.cwd = home_.Path().string();
    return o;
  }
  testing::RunResult Orvo(std::vector<std::string> args) {
    return testing::RunProgram(binary_, Options(std::move(args)), Env());
  }
  // Where version `v` of the SDK on channel main is installed (the offered
  // release's when no version is named).
  std::filesystem::path SdkDir() const { return SdkDir(version_); }
  std::filesystem::path SdkDir(const std::string& v) const {
    return home_.OrvoDir() / "sdk" / "orvo-sdk" / "main" / v;
  }
  // Whether components.json records version `v` of the SDK on channel main.
  bool Recorded(const std::string& v) const {
    auto reg = nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
    auto* versions = &reg["installedComponents"]["orvo-sdk"]["channels"]["main"]["versions"];
    return versions->is_object() && versions->contains(v);
  }

  const std::string version_;
  fixtures::FakeRepoServer server_;
  std::string override_path_;
};

}  // namespace orvo::test_support
