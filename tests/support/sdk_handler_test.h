// Substitutes and a fixture for the sdk handler tests: a backend registry
// handing out the recording package source, a configuration manager that can
// fail chosen operations, and a temporary HOME with the recording metrics
// bridge installed and the result writer and the log captured.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/registry.h"
#include "config/config_manager.h"
#include "fileops/atomic.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "logging/status.h"
#include "telemetry/telemetry.h"
#include "tests/support/failing_writes.h"
#include "tests/support/fake_remote_client.h"
#include "tests/support/recording_bridge.h"
#include "tests/support/temp_home.h"

namespace orvo::test_support {

namespace fs = std::filesystem;

// ---- package source ----

class FakeBackendManager : public client::BackendManagerInterface {
 public:
  // The client is shared with the test, which can therefore prepare answers on the same object the
  // handler receives.
  explicit FakeBackendManager(std::shared_ptr<FakeRemoteClient> c) : client_(std::move(c)) {}
  // Unset by default. Once set, each request for a client fails with this error until the test
  // clears it.
  Err build_error;
  // Counts attempts, failed ones included; mutable because NewRemoteClient is const.
  mutable int builds = 0;

  std::vector<std::string> GetRegisteredBackends() const override { return {"fake"}; }
  // The backend name and the settings are ignored, so this fake cannot show whether the caller
  // chose the right ones.
  Result<client::RemoteClientPtr> NewRemoteClient(
      const std::string&, const std::optional<client::SettingsMap>&) const override {
    ++builds;
    if (build_error) return errors::Fail(build_error);
    // Each build returns the same client, so what it has recorded or been told carries over from
    // one build to the next.
    return client::RemoteClientPtr(client_);
  }
  void RegisterBackend(const std::string&, client::BackendFactory) override {}

 private:
  std::shared_ptr<FakeRemoteClient> client_;
};

// ---- configuration manager with chosen failures ----

class HookedConfigManager : public config::ConfigManagerInterface {
 public:
  // Only a reference is kept: the real manager must outlive this one, which matters when the
  // fixture's Reset replaces cm_.
  explicit HookedConfigManager(config::ConfigManagerInterface& real) : real_(real) {}
  // Receives the component, version and install path in place of the real manager. Nothing is
  // recorded unless the hook does so itself, so a hook that returns null reports success with the
  // registry unchanged.
  std::function<Err(const models::Component&, const std::string&, const std::string&)>
      mark_installed;
  // The same for removals: while it is set, the real manager keeps its record of the version.
  std::function<Err(const models::Component&, const std::string&)> mark_uninstalled;

  // Calls without a hook go straight to the real manager, so after a chosen failure a test still
  // reads the true state of the configuration.
  Result<std::string> GetActiveComponentVersion(const std::string& n) override {
    return real_.GetActiveComponentVersion(n);
  }
  Result<std::string> GetComponentInstallPath(const models::Component& c,
                                              const std::string& v) override {
    return real_.GetComponentInstallPath(c, v);
  }
  Result<std::string> GetComponentInstallPathWithCustomPath(const models::Component& c,
                                                            const std::string& v,
                                                            const std::string& b) override {
    return real_.GetComponentInstallPathWithCustomPath(c, v, b);
  }
  Result<config::Config> GetConfig() override { return real_.GetConfig(); }
  std::string GetConfigPath() const override { return real_.GetConfigPath(); }
  Result<client::RemoteClientPtr> GetDefaultRemoteClient() override {
    return real_.GetDefaultRemoteClient();
  }
  std::string GetDefaultSDKPath() const override { return real_.GetDefaultSDKPath(); }
  Result<std::string> GetInstalledComponentPath(const models::Component& c,
                                                const std::string& v) override {
    return real_.GetInstalledComponentPath(c, v);
  }
  Result<std::vector<std::string>> GetInstalledComponentVersions(
      const models::Component& c) override {
    return real_.GetInstalledComponentVersions(c);
  }
  Result<std::string> GetLatestInstalledComponentVersion(const models::Component& c) override {
    return real_.GetLatestInstalledComponentVersion(c);
  }
  std::string GetSDKPath(const std::string& v) override { return real_.GetSDKPath(v); }
  bool IsComponentVersionInstalled(const models::Component& c, const std::string& v) override {
    return real_.IsComponentVersionInstalled(c, v);
  }
  Result<config::ComponentsConfig> LoadComponentsConfig() override {
    return real_.LoadComponentsConfig();
  }
  Err MarkComponentVersionInstalled(const models::Component& c, const std::string& v,
                                    const std::string& p) override {
    // The hook is looked up on each call, so a test can let one install through and fail the next.
    if (mark_installed) return mark_installed(c, v, p);
    return real_.MarkComponentVersionInstalled(c, v, p);
  }
  Err MarkComponentVersionUninstalled(const models::Component& c, const std::string& v) override {
    if (mark_uninstalled) return mark_uninstalled(c, v);
    return real_.MarkComponentVersionUninstalled(c, v);
  }
  Err SetComponentChannel(const std::string& n, const std::optional<std::string>& c) override {
    return real_.SetComponentChannel(n, c);
  }
  Err SetComponentTrack(const std::string& n, const std::string& c, const std::string& t) override {
    return real_.SetComponentTrack(n, c, t);
  }
  Err SetComponentVersion(const std::string& n, const std::string& c,
                          const std::string& v) override {
    return real_.SetComponentVersion(n, c, v);
  }
  Err SetDefaultChannel(const std::string& c) override { return real_.SetDefaultChannel(c); }
  Err SetDefaultVersion(const std::string& v) override { return real_.SetDefaultVersion(v); }
  Result<bool> SetDefaultVersionIfUnset(const std::string& v) override {
    return real_.SetDefaultVersionIfUnset(v);
  }
  Err UpdateComponentLastUsed(const models::Component& c, const std::string& v) override {
    return real_.UpdateComponentLastUsed(c, v);
  }

 private:
  config::ConfigManagerInterface& real_;
};

// ---- fixture ----

class SdkHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<TempHome>("orvo-sdk-test");
    root_ = temp_->Root();
    home_ = temp_->Home();
    // Must follow the creation of TempHome, which unsets the ORVO_ variables and would clear this
    // one too.
    temp_->Env().Set("ORVO_CONFIG_FILE", (home_ / "orvo" / "config.json").string());
    // This name lacks the ORVO_ prefix, so TempHome leaves it alone and a value from the
    // developer's shell would reach the test.
    temp_->Env().Set("SKIP_OVD_INSTALL", std::nullopt);
    result_path_ = (root_ / "result").string();
    log_path_ = (root_ / "log").string();
    // Both files are closed on exec, so programs a handler starts do not inherit them. Output()
    // and Log() read them back by path, which leaves the write position of these descriptors
    // alone.
    result_fd_ = ::open(result_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log_fd_ = ::open(log_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(logging::InitializeOutputFD(result_fd_), nullptr);
    // Needs log_fd_ open, since the new log handler is given that descriptor.
    SetMode(false);
    bridge_ = std::make_shared<RecordingBridge>();
    metrics_override_ = std::make_unique<telemetry::ScopedClientOverride>(bridge_);
    // Created once the environment points into the temporary home, so the manager does not pick up
    // the developer's own configuration.
    cm_ = config::NewDefaultConfigManager();
    remote_ = std::make_shared<FakeRemoteClient>();
    backends_ = std::make_unique<FakeBackendManager>(remote_);
  }

  void TearDown() override {
    // The order matters: the metrics override, the output descriptors and the logger are let go
    // before the files are closed, so that nothing writes to a closed descriptor. The temporary
    // home goes last, as it holds those files.
    metrics_override_.reset();
    logging::ResetOutputFD();
    logging::ResetStatusFD();
    logging::SetGlobalLogger(nullptr);
    ::close(result_fd_);
    ::close(log_fd_);
    temp_.reset();
  }

  // A fresh home and fresh substitutes within one test.
  void Reset() {
    // TearDown comes first so that the old home puts the environment back before the new one
    // changes it. Paths, and references to cm_ or the substitutes, taken before this call must be
    // fetched again.
    TearDown();
    SetUp();
  }

  // Human or JSON mode, Debug level, log records into the log file.
  void SetMode(bool json) {
    const char* mode = json ? logging::kModeJSON : logging::kModeHuman;
    // The handler and the logger must be given the same mode. The log file is not truncated here,
    // so records from before a switch stay in Log().
    logging::SetGlobalLogger(
        logging::New(logging::NewTavrinLogHandler(logging::kLevelDebug, mode, log_fd_), mode));
  }

  std::string Output() const { return ReadText(result_path_); }
  std::string Log() const { return ReadText(log_path_); }
  base::Json ResultJson() const {
    // The whole output is parsed as one JSON text. If that fails, the test is marked failed with
    // the raw output shown, and an empty value lets it run on.
    auto parsed = base::ParseJson(Output());
    EXPECT_TRUE(parsed.has_value()) << Output();
    return parsed ? *parsed : base::Json();
  }
  // No error gives 0, a command error its own code, and an error without a command error in it -1.
  static int ExitCode(const Err& err) {
    if (!err) return 0;
    const auto* c = errors::FindCommandError(err);
    return c ? static_cast<int>(c->ErrorCode()) : -1;
  }

  fs::path SdkDir() const { return home_ / "orvo" / "sdk"; }
  fs::path SdkVersionDir(const std::string& channel, const std::string& version) const {
    return SdkDir() / "orvo-sdk" / channel / version;
  }

  // Records an installed SDK version whose directory holds bin/orvo.
  fs::path RecordSdk(const std::string& qualified, bool with_program = true) {
    auto parsed_at = qualified.find('@');
    fs::path dir = SdkVersionDir(qualified.substr(0, parsed_at), qualified.substr(parsed_at + 1));
    fs::create_directories(dir / "bin");
    // Without the program the version is still recorded, which gives a test an installed SDK whose
    // binary is missing.
    if (with_program) {
      // The temporary stream closes at the end of this statement, so the script is fully written
      // before it is made executable.
      std::ofstream(dir / "bin" / "orvo") << "#!/bin/sh\nexit 0\n";
      ::chmod((dir / "bin" / "orvo").c_str(), 0755);
    }
    models::Component sdk;
    sdk.name = "orvo-sdk";
    sdk.public_directory_name = "orvo-sdk";
    sdk.public_display_name = "Orvo SDK";
    // Uses the real manager, so hooks set on a HookedConfigManager do not disturb this
    // preparation.
    EXPECT_EQ(cm_->MarkComponentVersionInstalled(sdk, qualified, dir.string()), nullptr);
    return dir;
  }

  std::unique_ptr<TempHome> temp_;
  fs::path root_, home_;
  std::string result_path_, log_path_;
  int result_fd_ = -1, log_fd_ = -1;
  std::shared_ptr<RecordingBridge> bridge_;
  std::unique_ptr<telemetry::ScopedClientOverride> metrics_override_;
  std::unique_ptr<config::ConfigManager> cm_;
  std::shared_ptr<FakeRemoteClient> remote_;
  std::unique_ptr<FakeBackendManager> backends_;
};

}  // namespace orvo::test_support
