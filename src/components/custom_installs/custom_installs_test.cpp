/*
 * Runs the virtual device's custom install for real against a temporary home, with a fake remote
 * client supplying the package bytes and a shell script playing the SDK program. The fixture fixes
 * the SDK and device paths for version 1.2.3; RecordSdk puts an SDK in place and records it, and
 * Install then builds the arguments and calls the operation. Tests judge the outcome by the
 * client's recorded calls, the files left on disk and the error text. A separate test checks which
 * registry components receive a custom install.
 */
#include "components/custom_installs/custom_installs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/registry.h"
#include "components/registry.h"
#include "config/config_manager.h"
#include "exec/exec.h"
#include "fileops/context.h"
#include "tests/support/fake_remote_client.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace orvo::components::custom_installs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test_support::ReadText;

// "<package> <version> <path>" of each download.
std::vector<std::string> Downloads(const test_support::FakeRemoteClient& remote) {
  std::vector<std::string> out;
  for (const auto& c : remote.CallsOf("download")) {
    out.push_back(c.name + " " + c.version + " " + c.path);
  }
  return out;
}

class TVDCustomInstallTest : public ::testing::Test {
 protected:
  // The config path is set before the manager is created, so the manager cannot start out with a
  // path outside the temporary home.
  void SetUp() override {
    temp_ = std::make_unique<test_support::TempHome>("orvo-tvd-test");
    home_ = temp_->Home();
    temp_->Env().Set("ORVO_CONFIG_FILE", (home_ / "orvo" / "config.json").string());
    client_.download_bytes = "device-package";
    cm_ = config::NewDefaultConfigManager();
    sdk_dir_ = home_ / "orvo" / "sdk" / "orvo-sdk" / "main" / "1.2.3";
    device_file_ = home_ / "orvo" / "sdk" / "orvo-virtual-device" / "main" / "1.2.3";
  }
  void TearDown() override { temp_.reset(); }

  // An empty body still creates the bin directory and records the SDK, but writes no program; that
  // is how the "binary not found" case is built. The file needs mode 0755 because the install
  // really executes it.
  void RecordSdk(const std::string& program_body) {
    fs::create_directories(sdk_dir_ / "bin");
    if (!program_body.empty()) {
      std::ofstream(sdk_dir_ / "bin" / "orvo") << "#!/bin/sh\n" << program_body;
      ::chmod((sdk_dir_ / "bin" / "orvo").c_str(), 0755);
    }
    ASSERT_EQ(cm_->MarkComponentVersionInstalled(*GetComponent("orvo-sdk"), "main@1.2.3",
                                                 sdk_dir_.string()),
              nullptr);
  }

  // The executor is the real one, so the script written by RecordSdk runs as a child process; only
  // the download is faked.
  Err Install() {
    models::CustomInstallArgs args;
    args.version = "main@1.2.3";
    args.config_manager = cm_.get();
    args.executor = &exec::DefaultCommandExecutor();
    args.context = &ctx_;
    args.component = *GetComponent("orvo-virtual-device");
    args.remote_client = &client_;
    return TVDCustomInstall()(args);
  }

  std::unique_ptr<test_support::TempHome> temp_;
  fs::path home_, sdk_dir_, device_file_;
  std::unique_ptr<config::ConfigManager> cm_;
  test_support::FakeRemoteClient client_;
  fileops::Context ctx_ = fileops::Context::Background();
};

TEST_F(TVDCustomInstallTest, HandsThePackageToTheSdkProgramAndRemovesIt) {
  RecordSdk("echo \"$@\" > \"" + (home_ / "args").string() + "\"; cat \"$5\" > \"" +
            (home_ / "seen").string() + "\"\n");
  ASSERT_EQ(Install(), nullptr);
  ASSERT_EQ(Downloads(client_).size(), 1u);
  EXPECT_EQ(Downloads(client_)[0], "Simulator main@1.2.3 " + device_file_.string());
  EXPECT_EQ(ReadText(home_ / "args"),
            "install --component simulator-tv --path " + device_file_.string() + "\n");
  EXPECT_EQ(ReadText(home_ / "seen"), "device-package");
  EXPECT_FALSE(fs::exists(device_file_));
  // The emptied directories above the download go too.
  EXPECT_FALSE(fs::exists(home_ / "orvo" / "sdk" / "orvo-virtual-device"));
  // Nothing recorded for the device.
  EXPECT_FALSE(
      cm_->IsComponentVersionInstalled(*GetComponent("orvo-virtual-device"), "main@1.2.3"));
}

TEST_F(TVDCustomInstallTest, ImagesAlreadyInTheSdkSkipEverything) {
  for (const char* dir : {"tvd", "ovd"}) {
    SCOPED_TRACE(dir);
    // Each round starts from an empty tree and a new manager; otherwise the tvd directory of the
    // first round would satisfy the check in the second.
    fs::remove_all(home_ / "orvo");
    cm_ = config::NewDefaultConfigManager();
    // This program fails whenever it is run, so a null error from Install shows that it was not
    // started.
    RecordSdk("exit 1\n");
    fs::create_directories(sdk_dir_ / dir / "images");
    if (std::string(dir) == "ovd") {
      // A plain file where the first place is looked for does not count.
      fs::create_directories(sdk_dir_ / "tvd");
      std::ofstream(sdk_dir_ / "tvd" / "images") << "x";
    }
    client_.calls.clear();
    ASSERT_EQ(Install(), nullptr);
    EXPECT_TRUE(Downloads(client_).empty());
  }
}

TEST_F(TVDCustomInstallTest, Failures) {
  struct Case {
    std::string name;
    std::string program;  // "" = SDK not recorded; "-" = recorded without a program
    Err download_error;
    std::string message;
  };
  // Each row breaks one step and leaves the others able to succeed: the last has a program that
  // exits 0, so its error can only come from the download. In the third, the expected text joins
  // the exit status with what the program wrote to stderr.
  const std::vector<Case> cases = {
      {"sdk not recorded", "", nullptr, "failed to get downloaded Orvo Virtual Device path: "},
      {"no program", "-", nullptr, "tavrin/orvo binary not found for Orvo Virtual Device install "},
      {"program fails", "echo no space >&2; exit 3\n", nullptr,
       "failed to install Orvo Virtual Device: exit status 3, no space"},
      {"download fails", "exit 0\n", errors::New("503"),
       "failed to download Orvo Virtual Device version: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "orvo");
    cm_ = config::NewDefaultConfigManager();
    // An empty program takes neither branch, which leaves the SDK unrecorded.
    if (c.program == "-") {
      RecordSdk("");
    } else if (!c.program.empty()) {
      RecordSdk(c.program);
    }
    // Assigned in each round, null included, so an error set for one case does not carry over to
    // the next.
    client_.download_error = c.download_error;
    Err e = Install();
    ASSERT_NE(e, nullptr);
    EXPECT_THAT(errors::Text(e), HasSubstr(c.message));
    if (c.name == "no program") {
      EXPECT_THAT(errors::Text(e), HasSubstr((sdk_dir_ / "bin" / "tavrin").string()));
    }
    // Holds for the case where the program fails after the download too: the package is removed on
    // that path as well.
    EXPECT_FALSE(fs::exists(device_file_));
  }
}

TEST_F(TVDCustomInstallTest, IncompleteArgumentsAreRefused) {
  // With only the version set, the manager, executor, context and client are missing, and the
  // operation has to report that before using them.
  models::CustomInstallArgs args;
  args.version = "main@1.2.3";
  EXPECT_THAT(errors::Text(TVDCustomInstall()(args)), HasSubstr("not parsed properly"));
}

TEST(AttachCustomInstalls, DeviceAndTelemetryGetOne) {
  // The registry is process-wide, so the attached functions stay in place for tests that run later
  // in the same process.
  AttachCustomInstalls();
  EXPECT_TRUE(GetComponent("orvo-virtual-device")->custom_install);
  EXPECT_TRUE(GetComponent("telemetry")->custom_install);
  EXPECT_FALSE(GetComponent("orvo-sdk")->custom_install);
}

}  // namespace
}  // namespace orvo::components::custom_installs
