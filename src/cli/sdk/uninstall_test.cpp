#include "cli/sdk/handlers.h"
#include "components/registry.h"
#include "tests/support/sdk_handler_test.h"

namespace orvo::cli::sdk {
namespace {

namespace fs = std::filesystem;

using test_support::HookedConfigManager;
using test_support::SdkHandlerTest;

using ::testing::HasSubstr;

class UninstallTest : public SdkHandlerTest {
 protected:
  Err Uninstall(const std::string& v, config::ConfigManagerInterface* cm = nullptr) {
    return RunUninstallWithDeps({v}, cm ? *cm : *cm_, *backends_);
  }
  bool Recorded(const std::string& q) {
    config::ConfigManager fresh;
    return fresh.IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), q);
  }
  std::string DefaultVersion() {
    config::ConfigManager fresh;
    return fresh.GetConfig()->default_version;
  }
};

TEST_F(UninstallTest, BareVersionOfTheDefaultChannel) {
  SetMode(true);
  fs::path main_dir = RecordSdk("main@1.2.3");
  fs::path beta_dir = RecordSdk("beta@1.2.3");
  ASSERT_EQ(Uninstall("1.2.3"), nullptr) << Output();
  EXPECT_EQ(Output(), "{\n  \"status\": \"success\",\n  \"version\": \"main@1.2.3\"\n}\n");
  auto calls = remote_->CallsOf("uninstall");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, main_dir.string());
  EXPECT_EQ(calls[0].name, "orvo-sdk");
  EXPECT_FALSE(fs::exists(main_dir));
  EXPECT_TRUE(fs::exists(beta_dir));
  EXPECT_FALSE(Recorded("main@1.2.3"));
  EXPECT_TRUE(Recorded("beta@1.2.3"));
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("status"), "success");
}

TEST_F(UninstallTest, DefaultSuccessorMessages) {
  // Removing the default with others left: the most recent one follows.
  RecordSdk("main@1.0.0");
  RecordSdk("main@2.0.0");
  RecordSdk("main@1.5.0");
  ASSERT_EQ(cm_->SetDefaultVersion("main@2.0.0"), nullptr);
  ASSERT_EQ(Uninstall("2.0.0"), nullptr);
  EXPECT_EQ(Output(),
            "Uninstallation complete.\nDefault version has been automatically updated to "
            "main@1.5.0.\nIf you would like to use a different version, run: orvo sdk use "
            "<version>\n");
  EXPECT_EQ(DefaultVersion(), "main@1.5.0");
}

TEST_F(UninstallTest, LastVersionLeavesNoDefault) {
  SetMode(true);
  RecordSdk("main@1.0.0");
  ASSERT_EQ(cm_->SetDefaultVersion("main@1.0.0"), nullptr);
  ASSERT_EQ(Uninstall("main@1.0.0"), nullptr);
  auto json = ResultJson();
  EXPECT_EQ(json["wasDefaultVersion"], true);
  EXPECT_EQ(json["defaultVersionUnset"], true);
  EXPECT_EQ(DefaultVersion(), "");
}

TEST_F(UninstallTest, LastVersionHumanHint) {
  RecordSdk("main@1.0.0");
  ASSERT_EQ(cm_->SetDefaultVersion("main@1.0.0"), nullptr);
  ASSERT_EQ(Uninstall("1.0.0"), nullptr);
  EXPECT_EQ(Output(),
            "Uninstallation complete.\nWarning: The default version has been unset. No other "
            "versions are installed.\nTo install a version, run: orvo sdk install <version>\n");
}

TEST_F(UninstallTest, NonDefaultKeepsTheDefault) {
  RecordSdk("main@1.0.0");
  RecordSdk("main@2.0.0");
  ASSERT_EQ(cm_->SetDefaultVersion("main@2.0.0"), nullptr);
  ASSERT_EQ(Uninstall("1.0.0"), nullptr);
  EXPECT_EQ(Output(), "Uninstallation complete.\n");
  EXPECT_EQ(DefaultVersion(), "main@2.0.0");
}

TEST_F(UninstallTest, NotRecordedFailsBeforeTheSourceIsBuilt) {
  SetMode(true);
  fs::create_directories(SdkVersionDir("main", "1.2.3"));
  EXPECT_EQ(ExitCode(Uninstall("1.2.3")), 1);
  EXPECT_EQ(backends_->builds, 0);
  EXPECT_TRUE(fs::exists(SdkVersionDir("main", "1.2.3")));
  EXPECT_EQ(Output(),
            "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"Version "
            "main@1.2.3 is not installed\"\n}\n");
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "version_not_installed");
}

TEST_F(UninstallTest, RegistryUpdateFailureIsReported) {
  RecordSdk("main@1.2.3");
  HookedConfigManager hooked(*cm_);
  // Accepts the removal but leaves the record in place, as a failed write of
  // components.json would.
  hooked.mark_uninstalled = [](const models::Component&, const std::string&) -> Err {
    return nullptr;
  };
  EXPECT_EQ(ExitCode(Uninstall("1.2.3", &hooked)), 2);
  EXPECT_THAT(Output(), HasSubstr("Error: Failed to update configuration: "));
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "config_update_failed");
}

TEST_F(UninstallTest, LinkedSdkLosesOnlyItsLink) {
  fs::path own = root_ / "legacy" / "1.2.3";
  fs::create_directories(own / "bin");
  std::ofstream(own / "bin" / "orvo") << "x";
  fs::path link = SdkVersionDir("main", "1.2.3");
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(own, link);
  ASSERT_EQ(cm_->MarkComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3",
                                               link.string()),
            nullptr);
  ASSERT_EQ(Uninstall("1.2.3"), nullptr) << Output();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(own / "bin" / "orvo"));
  EXPECT_TRUE(remote_->CallsOf("uninstall").empty());
  EXPECT_FALSE(Recorded("main@1.2.3"));
}

TEST_F(UninstallTest, RecordPointingOutsideTheTreeIsNotRemoved) {
  fs::path elsewhere = root_ / "precious";
  fs::create_directories(elsewhere);
  ASSERT_EQ(cm_->MarkComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3",
                                               elsewhere.string()),
            nullptr);
  EXPECT_EQ(ExitCode(Uninstall("1.2.3")), 2);
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(remote_->CallsOf("uninstall").empty());
  EXPECT_TRUE(Recorded("main@1.2.3"));
  EXPECT_THAT(Output(), HasSubstr("Error: Failed to uninstall version: "));
}

TEST_F(UninstallTest, SourceFailureKeepsTheRecord) {
  RecordSdk("main@1.2.3");
  remote_->uninstall_error = errors::New("busy");
  EXPECT_EQ(ExitCode(Uninstall("1.2.3")), 2);
  EXPECT_TRUE(Recorded("main@1.2.3"));
  EXPECT_EQ(Output(), "Error: Failed to uninstall version: busy\n");
}

}  // namespace
}  // namespace orvo::cli::sdk
