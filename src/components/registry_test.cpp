#include "components/registry.h"

#include <gtest/gtest.h>

namespace orvo::components {
namespace {

TEST(ComponentRegistryTest, HoldsTheThreeKnownComponents) {
  ASSERT_EQ(ComponentRegistry().size(), 3u);

  auto sdk = GetComponent("orvo-sdk");
  ASSERT_TRUE(sdk);
  EXPECT_EQ(sdk->package_name, "TavrinSDK");
  EXPECT_TRUE(sdk->executable);
  EXPECT_FALSE(sdk->config_omit);
  EXPECT_EQ(sdk->GetPublicDirectoryName(), "orvo-sdk");
  EXPECT_EQ(sdk->public_display_name, "Orvo SDK");
  EXPECT_EQ(sdk->default_channel, "main");

  auto device = GetComponent("orvo-virtual-device");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->package_name, "Simulator");
  EXPECT_FALSE(device->executable);
  EXPECT_EQ(device->public_display_name, "Orvo Virtual Device");

  auto telemetry = GetComponent("telemetry");
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->package_name, "Telemetry");
  EXPECT_TRUE(telemetry->config_omit);
  EXPECT_EQ(telemetry->public_directory_name, "");
  EXPECT_EQ(telemetry->GetPublicDirectoryName(), "telemetry");

  EXPECT_FALSE(GetComponent("nope"));
}

TEST(ComponentRegistryTest, InstallationOrderPutsTelemetryFirstAndDeviceAfterSDK) {
  EXPECT_EQ(InstallationOrder(),
            (std::vector<std::string>{"telemetry", "orvo-sdk", "orvo-virtual-device"}));
  for (const auto& name : InstallationOrder()) EXPECT_TRUE(GetComponent(name)) << name;
}

TEST(ComponentRegistryTest, ShouldInstallComponent) {
  for (const auto& name : InstallationOrder()) {
    for (bool can_ask : {false, true}) {
      InstallDecision d = ShouldInstallComponent(name, can_ask);
      EXPECT_FALSE(d.ask) << name;
      EXPECT_TRUE(d.install) << name;
    }
  }
  InstallDecision unknown = ShouldInstallComponent("unknown", true);
  EXPECT_FALSE(unknown.ask);
  EXPECT_FALSE(unknown.install);
}

TEST(ComponentRegistryTest, LookupsHandOutCopies) {
  auto sdk = GetComponent("orvo-sdk");
  ASSERT_TRUE(sdk);
  sdk->package_name = "changed";
  sdk->custom_install = [](const auto&) { return Err(); };
  auto again = GetComponent("orvo-sdk");
  EXPECT_EQ(again->package_name, "TavrinSDK");
  EXPECT_FALSE(again->custom_install);
}

TEST(ComponentRegistryTest, SetCustomInstallAttachesToKnownNamesOnly) {
  EXPECT_FALSE(SetCustomInstall("unknown", [](const auto&) { return Err(); }));
  ASSERT_TRUE(SetCustomInstall("orvo-virtual-device", [](const auto&) { return Err(); }));
  EXPECT_TRUE(GetComponent("orvo-virtual-device")->custom_install);
  EXPECT_FALSE(GetComponent("orvo-sdk")->custom_install);
  SetCustomInstall("orvo-virtual-device", nullptr);
}

}  // namespace
}  // namespace orvo::components
