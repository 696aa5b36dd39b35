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

namespace orvo::components::custom_installs {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A package source whose download writes a small file (or fails).
class DownloadingClient : public client::RemoteClient {
 public:
  Err download_error;
  std::vector<std::string> downloads;  // "<package> <version> <path>"

  Err DownloadVersion(const client::Context&, const std::string& version, const std::string& dest,
                      const std::string& package, const models::ProgressCallback&) override {
    downloads.push_back(package + " " + version + " " + dest);
    if (download_error) return download_error;
    fs::create_directories(fs::path(dest).parent_path());
    std::ofstream(dest) << "device-package";
    return nullptr;
  }
  Result<models::VersionMetadata> GetVersionMetadata(const client::Context&, const std::string&,
                                                     const std::string&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<std::optional<models::VersionMetadata>> InstallVersion(
      const client::Context&, const std::string&, const std::string&, const std::string&,
      const models::ProgressCallback&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<bool> IsVersionInstalled(const client::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return false;
  }
  Result<models::ChannelListResponse> ListChannels(const client::Context&) override {
    return errors::Fail(errors::New("unused"));
  }
  Result<models::VersionListResponse> ListRemoteVersions(const client::Context&,
                                                         const models::ListVersionsRequest&,
                                                         const std::string&) override {
    return errors::Fail(errors::New("unused"));
  }
  Err Ping(const client::Context&) override { return nullptr; }
  Err UninstallVersion(const client::Context&, const std::string&, const std::string&,
                       const std::string&) override {
    return nullptr;
  }
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TVDCustomInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvo-tvd-test-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ORVO_CONFIG_FILE", (home_ / "orvo" / "config.json").c_str(), 1);
    cm_ = config::NewDefaultConfigManager();
    sdk_dir_ = home_ / "orvo" / "sdk" / "orvo-sdk" / "main" / "1.2.3";
    device_file_ = home_ / "orvo" / "sdk" / "orvo-virtual-device" / "main" / "1.2.3";
  }
  void TearDown() override { fs::remove_all(home_); }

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

  fs::path home_, sdk_dir_, device_file_;
  std::unique_ptr<config::ConfigManager> cm_;
  DownloadingClient client_;
  fileops::Context ctx_ = fileops::Context::Background();
};

TEST_F(TVDCustomInstallTest, HandsThePackageToTheSdkProgramAndRemovesIt) {
  RecordSdk("echo \"$@\" > \"" + (home_ / "args").string() + "\"; cat \"$5\" > \"" +
            (home_ / "seen").string() + "\"\n");
  ASSERT_EQ(Install(), nullptr);
  ASSERT_EQ(client_.downloads.size(), 1u);
  EXPECT_EQ(client_.downloads[0], "Simulator main@1.2.3 " + device_file_.string());
  EXPECT_EQ(Read(home_ / "args"),
            "install --component simulator-tv --path " + device_file_.string() + "\n");
  EXPECT_EQ(Read(home_ / "seen"), "device-package");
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
    fs::remove_all(home_ / "orvo");
    cm_ = config::NewDefaultConfigManager();
    RecordSdk("exit 1\n");
    fs::create_directories(sdk_dir_ / dir / "images");
    if (std::string(dir) == "ovd") {
      // A plain file where the first place is looked for does not count.
      fs::create_directories(sdk_dir_ / "tvd");
      std::ofstream(sdk_dir_ / "tvd" / "images") << "x";
    }
    client_.downloads.clear();
    ASSERT_EQ(Install(), nullptr);
    EXPECT_TRUE(client_.downloads.empty());
  }
}

TEST_F(TVDCustomInstallTest, Failures) {
  struct Case {
    std::string name;
    std::string program;  // "" = SDK not recorded; "-" = recorded without a program
    Err download_error;
    std::string message;
  };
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
    if (c.program == "-") {
      RecordSdk("");
    } else if (!c.program.empty()) {
      RecordSdk(c.program);
    }
    client_.download_error = c.download_error;
    Err e = Install();
    ASSERT_NE(e, nullptr);
    EXPECT_THAT(errors::Text(e), HasSubstr(c.message));
    if (c.name == "no program") {
      EXPECT_THAT(errors::Text(e), HasSubstr((sdk_dir_ / "bin" / "tavrin").string()));
    }
    EXPECT_FALSE(fs::exists(device_file_));
  }
}

TEST_F(TVDCustomInstallTest, IncompleteArgumentsAreRefused) {
  models::CustomInstallArgs args;
  args.version = "main@1.2.3";
  EXPECT_THAT(errors::Text(TVDCustomInstall()(args)), HasSubstr("not parsed properly"));
}

TEST(AttachCustomInstalls, DeviceAndTelemetryGetOne) {
  AttachCustomInstalls();
  EXPECT_TRUE(GetComponent("orvo-virtual-device")->custom_install);
  EXPECT_TRUE(GetComponent("telemetry")->custom_install);
  EXPECT_FALSE(GetComponent("orvo-sdk")->custom_install);
}

}  // namespace
}  // namespace orvo::components::custom_installs
