/*
 * Runs the install handler against a package source and a metrics bridge that record what they are
 * asked, then compares exit code, printed text, recorded calls, the version directory and the
 * registry with what the run should leave. Most tests prepare a failure or an existing state, call
 * the fixture's Install, and read those records afterwards. The custom installs of telemetry and
 * the virtual device are replaced by lambdas in a registry that outlives the fixture, so SetUp and
 * TearDown have to stay paired. Two tests step past the handler: one calls InstallComponent to
 * examine its error, one checks the guidance text by code.
 */
#include "cli/sdk/install.h"

#include <signal.h>
#include <sys/stat.h>

#include "cli/sdk/post_install.h"
#include "components/registry.h"
#include "fileops/atomic.h"
#include "fileops/interrupt.h"
#include "tests/support/sdk_handler_test.h"

namespace orvo::cli::sdk {
namespace {

namespace fs = std::filesystem;

using test_support::HookedConfigManager;
using test_support::ReadText;
using test_support::SdkHandlerTest;

using ::testing::HasSubstr;

// A test picks the step at which a run fails by setting telemetry_error_ or ovd_error_ before
// Install. Telemetry comes before the SDK, so its error stops the run with nothing to undo, while
// the device's error comes after the SDK is in place and recorded.
class SdkInstallTest : public SdkHandlerTest {
 protected:
  void SetUp() override {
    SdkHandlerTest::SetUp();
    // The order matters: the source lists 2.0.0 first, and a run without a version must end up
    // with that one.
    remote_->AddVersions({"2.0.0", "1.2.3"});
    telemetry_dir_ = root_ / "telemetry";
    fs::create_directories(telemetry_dir_);
    std::ofstream(telemetry_dir_ / "telemetry") << "#!/bin/sh\n";
    // The post-install step links to whatever this seam returns, so the link's target can be
    // compared with telemetry_dir_ without a real telemetry install.
    telemetry_seam_ = std::make_unique<ScopedSeam<std::function<Result<std::string>()>>>(
        LocateTelemetryDirectory,
        [this]() -> Result<std::string> { return telemetry_dir_.string(); });
    // The two custom installs as recording stand-ins.
    components::SetCustomInstall("telemetry", [this](const models::CustomInstallArgs& a) {
      custom_calls_.push_back("telemetry " + a.version);
      // The member is read when the install runs, not when the lambda is set, so a test can still
      // change the error after SetUp.
      return telemetry_error_;
    });
    components::SetCustomInstall("orvo-virtual-device", [this](const models::CustomInstallArgs& a) {
      custom_calls_.push_back("ovd " + a.version);
      EXPECT_TRUE(a.config_manager && a.executor && a.context && a.remote_client && a.component);
      // A missing component has already failed the expectation above; this guard keeps the test
      // from dereferencing null and ending the whole test program.
      if (a.component) {
        EXPECT_EQ(a.component->name, "orvo-virtual-device");
      }
      return ovd_error_;
    });
  }
  // Both lambdas hold this fixture's pointer, so they are taken out before the fixture goes;
  // otherwise a later install in the same process would call into a destroyed object. This also
  // clears a device lambda that a test put in place of the one from SetUp.
  void TearDown() override {
    components::SetCustomInstall("telemetry", nullptr);
    components::SetCustomInstall("orvo-virtual-device", nullptr);
    telemetry_seam_.reset();
    SdkHandlerTest::TearDown();
  }

  // Goes through the same entry point as the command and hands back its exit-code carrier, which
  // tests read with ExitCode. A null `cm` means the fixture's own manager; tests that need a
  // failing registry pass a hooked one.
  Err Install(std::vector<std::string> args, config::ConfigManagerInterface* cm = nullptr,
              sdkversion::RequirementsProvider provider = nullptr) {
    InstallDeps deps;
    deps.config_manager = cm ? cm : cm_.get();
    deps.backend_manager = backends_.get();
    deps.requirements_provider = std::move(provider);
    return RunInstallWithDeps(args, InstallOptions{}, deps);
  }

  // What the package source was asked to uninstall: nothing, since every
  // removal is the tool's own, in the registry's order.
  std::vector<std::string> Uninstalled() const {
    std::vector<std::string> out;
    for (const auto& c : remote_->CallsOf("uninstall")) out.push_back(c.name + " " + c.path);
    return out;
  }

  fs::path telemetry_dir_;
  // Held by pointer because the seam is set in SetUp, when telemetry_dir_ is known, and dropped in
  // TearDown before the base class cleans up.
  std::unique_ptr<ScopedSeam<std::function<Result<std::string>()>>> telemetry_seam_;
  // Both custom installs write to this one list, so it shows their order as well as their number.
  std::vector<std::string> custom_calls_;
  Err telemetry_error_;
  Err ovd_error_;
};

TEST_F(SdkInstallTest, FreshInstallRunsTheWholeRoad) {
  SetMode(true);
  // The script appends its arguments to a file one level above its own directory: run as bin/orvo
  // it writes <version dir>/ran. Because it appends, a second run would add a second line and fail
  // the exact comparison below.
  remote_->sdk_script = "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../ran\"\nexit 0\n";
  ASSERT_EQ(Install({"1.2.3"}), nullptr) << Output();

  // Availability checked on channel main with 100 entries, for the SDK package.
  auto lists = remote_->CallsOf("list");
  // A version given as argument needs one listing, the availability check; the newest version is
  // not looked up.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].request.channel, "main");
  EXPECT_EQ(lists[0].request.page_size, 100);
  EXPECT_EQ(lists[0].name, "TavrinSDK");

  // Telemetry first, then the SDK through the package source, then the device.
  EXPECT_EQ(custom_calls_, (std::vector<std::string>{"telemetry main@1.2.3", "ovd main@1.2.3"}));
  const fs::path dir = SdkVersionDir("main", "1.2.3");
  auto installs = remote_->CallsOf("install");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].path, dir.string());
  EXPECT_EQ(installs[0].name, "TavrinSDK");
  EXPECT_TRUE(
      cm_->IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3"));

  // Post-install: mode 0755, one "exec perf" run, the telemetry link.
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadText((dir / "ran").string()), "exec perf\n");
  EXPECT_EQ(fs::read_symlink(dir / "state" / "tavrin-telemetry"), telemetry_dir_);

  // First install becomes the default.
  config::ConfigManager fresh;
  // Read through a newly made manager, so the default must have been saved and not just held in
  // cm_'s memory.
  EXPECT_EQ(fresh.GetConfig()->default_version, "main@1.2.3");

  // The whole text is compared, so the order of the keys, the indentation and the final newline
  // are part of what this test fixes.
  EXPECT_EQ(Output(),
            "{\n  \"status\": \"success\",\n  \"version\": \"main@1.2.3\",\n  "
            "\"isDefaultVersion\": true,\n  \"releaseNotes\": \"notes\"\n}\n");
  EXPECT_EQ(bridge_->Named("sdk_install_duration").size(), 1u);
  EXPECT_EQ(bridge_->Named("sdk_total_install_duration").size(), 1u);
  auto results = bridge_->Named("command_result");
  ASSERT_EQ(results.size(), 1u);
  // The metric's value is 1 for success; failed runs report 0 and name the cause under "error" in
  // the payload.
  EXPECT_EQ(results[0].value, 1);
  EXPECT_EQ(results[0].payload,
            (telemetry::StringMap{{"command", "install"}, {"status", "success"}}));
}

TEST_F(SdkInstallTest, HumanSuccessWithDefaultAlreadySet) {
  ASSERT_EQ(cm_->SetDefaultVersion("main@0.9.0"), nullptr);
  remote_->release_notes = "";
  ASSERT_EQ(Install({"main@1.2.3"}), nullptr);
  EXPECT_EQ(Output(), "Installation complete. Version 1.2.3 has been installed.\n");
  config::ConfigManager fresh;
  EXPECT_EQ(fresh.GetConfig()->default_version, "main@0.9.0");
}

TEST_F(SdkInstallTest, VersionChoice) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    sdkversion::RequirementsProvider provider;
    std::string installed;   // qualified version installed
    int64_t list_page_size;  // first listing's page size
  };
  const std::vector<Case> cases = {
      {"latest", {}, nullptr, "main@2.0.0", 1},
      {"requirements", {}, [] { return Result<std::string>("1.2.3"); }, "main@1.2.3", 100},
      {"broken requirements fall back to latest",
       {},
       [] { return Result<std::string>(errors::Fail(errors::New("bad file"))); },
       "main@2.0.0",
       1},
      {"other channel kept", {"beta@1.2.3"}, nullptr, "beta@1.2.3", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->calls.clear();
    for (const char* ch : {"main", "beta"}) {
      for (const char* v : {"1.2.3", "2.0.0"}) {
        ASSERT_EQ(cm_->MarkComponentVersionUninstalled(*components::GetComponent("orvo-sdk"),
                                                       std::string(ch) + "@" + v),
                  nullptr);
        // The directory has to go as well as the record, since an install refuses an unrecorded
        // directory that has content.
        fs::remove_all(SdkVersionDir(ch, v));
      }
    }
    ASSERT_EQ(Install(c.args, nullptr, c.provider), nullptr) << Output();
    auto installs = remote_->CallsOf("install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].version, c.installed);
    EXPECT_EQ(remote_->CallsOf("list").front().request.page_size, c.list_page_size);
  }
}

TEST_F(SdkInstallTest, FailuresBeforeAnythingIsInstalled) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    // Expected both as exit code and as errorCode in the JSON. A listing that fails gives 1, while
    // 2 is expected where the client itself cannot be made.
    int code;
    std::string message;
    std::string label;  // "" = no failure metric
  };
  const std::vector<Case> cases = {
      {"bad argument",
       [] {},
       {"main@@1.2.3"},
       1,
       "Invalid version format: ",
       "invalid_version_format"},
      {"traversal in argument",
       [] {},
       {"main@.."},
       1,
       "Invalid version format: ",
       "invalid_version_format"},
      {"backend",
       [this] { backends_->build_error = errors::New("no backend"); },
       {"1.2.3"},
       2,
       "Failed to create remote client: no backend",
       "remote_client_failed"},
      {"not offered", [] {}, {"3.0.0"}, 5, "Version not found: main@3.0.0 (channel: main)", ""},
      {"server down during check",
       [this] { remote_->list_error = errors::New("connection refused"); },
       {"1.2.3"},
       1,
       "Failed to verify version availability: connection refused",
       ""},
      {"server down for latest",
       [this] { remote_->list_error = errors::New("connection refused"); },
       {},
       1,
       "Failed to get latest version: connection refused",
       "latest_version_failed"},
      {"server lists a path as latest",
       [this] {
         // The only version on offer is now a relative path. It has to be refused while the latest
         // version is being chosen, before it could become part of a directory name.
         remote_->versions.clear();
         remote_->AddVersions({"../../escape"});
       },
       {},
       1,
       "Failed to get latest version: the server listed",
       "latest_version_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors set by one case must not reach the next: "not offered" expects code 5, but follows
    // the case that set build_error, which would give code 2.
    Reset();
    SetMode(true);
    c.arrange();
    Err err = Install(c.args);
    EXPECT_EQ(ExitCode(err), c.code);
    auto json = ResultJson();
    EXPECT_EQ(json["status"], "error");
    EXPECT_EQ(json["errorCode"], c.code);
    EXPECT_THAT(json["errorMessage"].get<std::string>(), HasSubstr(c.message));
    // Three fields: status, errorCode and errorMessage. A failure carries no version or release
    // notes.
    EXPECT_EQ(json.size(), 3u);
    EXPECT_TRUE(remote_->CallsOf("install").empty());
    EXPECT_TRUE(custom_calls_.empty());
    auto results = bridge_->Named("command_result");
    // An empty label stands for a failure that reports no command_result at all, as when the
    // version is not offered.
    if (c.label.empty()) {
      EXPECT_TRUE(results.empty());
    } else {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].payload.at("error"), c.label);
      EXPECT_EQ(results[0].value, 0);
    }
  }
}

TEST_F(SdkInstallTest, HumanErrorCarriesGuidance) {
  EXPECT_EQ(ExitCode(Install({"3.0.0"})), 5);
  EXPECT_EQ(Output(),
            "Installation failed.\n\nError: Version not found: main@3.0.0 (channel: main)\n\n"
            "Run 'orvo sdk list-remote' to see available versions.\n\n"
            "For more details, run the command again with --verbose\n\n\n");
}

// The device fails last, so the SDK is by then installed and recorded; afterwards directory,
// record and default must all be as before the run.
TEST_F(SdkInstallTest, DeviceFailureRollsBackTheSdkOnly) {
  ovd_error_ = errors::New("device broke");
  EXPECT_EQ(ExitCode(Install({"1.2.3"})), 3);
  const fs::path dir = SdkVersionDir("main", "1.2.3");
  // The rollback removes the directory itself, without asking the package source.
  EXPECT_TRUE(Uninstalled().empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(
      cm_->IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3"));
  config::ConfigManager fresh;
  // The default is still empty, so a failed run leaves no default pointing at a version that was
  // rolled back.
  EXPECT_EQ(fresh.GetConfig()->default_version, "");
  EXPECT_EQ(Output(),
            "Installation failed: Orvo Virtual Device\n\nError: Custom installation failed: "
            "device broke\n\nPlease check file permissions and available disk space, then try "
            "again.\n\nFor more details, run the command again with --verbose\n\n\n");
  auto results = bridge_->Named("command_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload.at("error"), "custom_install_failed");
}

// The rollback removes nothing the registry cannot record: with
// components.json unwritable by the time the virtual device fails, the SDK
// this run installed stays in place and recorded, as it was, and the
// failure says that the rollback removed nothing, and why.
TEST_F(SdkInstallTest, ARollbackTheRegistryCannotRecordLeavesTheVersionInstalled) {
  test_support::FailingRegistryWrites writes;
  // Writes work until the device step, so the SDK is recorded normally and it is the rollback's
  // own registry write that fails.
  writes.failing = false;
  fileops::ScopedDefaultFileOps ops(&writes);
  components::SetCustomInstall("orvo-virtual-device", [&](const models::CustomInstallArgs&) {
    writes.failing = true;
    return errors::New("device broke");
  });
  EXPECT_EQ(ExitCode(Install({"1.2.3"})), 3);
  const fs::path dir = SdkVersionDir("main", "1.2.3");
  EXPECT_TRUE(fs::exists(dir / "bin" / "orvo"));
  EXPECT_TRUE(
      cm_->IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3"));
  // No sibling with a removal name may be left, so the version is back under its own name and not
  // set aside next to it.
  for (const auto& e : fs::directory_iterator(dir.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".orvo-removing-"), std::string::npos) << e.path();
  EXPECT_EQ(Output(),
            "Installation failed: Orvo Virtual Device\n\nError: Custom installation failed: "
            "device broke; the rollback could not update the registry, so it removed nothing: "
            "configuration error in components config file: failed to write components config "
            "file (disk full)\n\nPlease check file permissions and available disk space, then "
            "try again.\n\nFor more details, run the command again with --verbose\n\n\n");
}

// An empty directory at the version's place is taken by the install, so
// the rollback after a later failure takes away what the run put there.
TEST_F(SdkInstallTest, AnEmptyDirectoryTakenByTheInstallGoesWithItsRollback) {
  const fs::path dir = SdkVersionDir("main", "1.2.3");
  // Empty on purpose: a directory with content would be refused before the install starts, as a
  // later test shows.
  fs::create_directories(dir);
  ovd_error_ = errors::New("device broke");
  EXPECT_EQ(ExitCode(Install({"1.2.3"})), 3);
  EXPECT_TRUE(Uninstalled().empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(
      cm_->IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3"));
  EXPECT_THAT(Output(), HasSubstr("Error: Custom installation failed: device broke"));
}

// A signal ends the run's context; the rollback still has to run to the end.
TEST_F(SdkInstallTest, InterruptedRunStillRollsBackTheSdk) {
  components::SetCustomInstall("orvo-virtual-device", [](const models::CustomInstallArgs&) {
    // The interrupt comes before the error is returned, so the rollback begins when the run's
    // context has already ended.
    fileops::SimulateInterruptForTesting(SIGINT);
    return errors::New("interrupted");
  });
  EXPECT_NE(ExitCode(Install({"1.2.3"})), 0);
  // The simulated interrupt is not tied to the fixture; left set, it would reach the tests that
  // run after this one.
  fileops::ResetInterruptForTesting();
  const fs::path dir = SdkVersionDir("main", "1.2.3");
  EXPECT_TRUE(Uninstalled().empty());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(
      cm_->IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3"));
}

TEST_F(SdkInstallTest, PostInstallFailureRollsBackInReverseOrder) {
  ScopedSeam<PostInstallFunc> seam(
      RunPostInstall,
      [](const std::string&, config::ConfigManagerInterface&, const models::Component& c) -> Err {
        // The SDK's post-install passes and the device's fails, so the failure comes after both
        // components were installed.
        return c.name == "orvo-virtual-device" ? errors::New("chmod refused") : nullptr;
      });
  EXPECT_EQ(ExitCode(Install({"1.2.3"})), 3);
  EXPECT_TRUE(Uninstalled().empty());
  EXPECT_FALSE(fs::exists(SdkVersionDir("main", "1.2.3")));
  EXPECT_FALSE(
      cm_->IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3"));
  EXPECT_THAT(Output(), HasSubstr("Error: Post-installation failed: chmod refused"));
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "post_install_failed");
}

// Telemetry is the first component, so the run stops before the package source is asked for
// anything.
TEST_F(SdkInstallTest, TelemetryFailureRollsBackNothing) {
  telemetry_error_ = errors::New("no telemetry");
  EXPECT_EQ(ExitCode(Install({"1.2.3"})), 3);
  EXPECT_TRUE(remote_->CallsOf("install").empty());
  EXPECT_TRUE(Uninstalled().empty());
  EXPECT_THAT(Output(), HasSubstr("Installation failed: Telemetry\n"));
}

TEST_F(SdkInstallTest, UnrecordedFilesAreRemovedWhenTheRegistryWriteFails) {
  HookedConfigManager hooked(*cm_);
  // The package source delivers the files, but recording them fails. Files without a record could
  // not be uninstalled later and would block the next install, so the install has to remove them
  // itself.
  hooked.mark_installed = [](const models::Component&, const std::string&, const std::string&) {
    return errors::New("disk full");
  };
  EXPECT_EQ(ExitCode(Install({"1.2.3"}, &hooked)), 3);
  const fs::path dir = SdkVersionDir("main", "1.2.3");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(Uninstalled().empty());
  EXPECT_THAT(Output(), HasSubstr("Error: Failed to mark version as installed: disk full"));
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "install_component_failed");
}

// A directory that was there before the run (unrecorded, holding the
// user's files) is not this run's: the install refuses it before it starts,
// names it, and leaves it as it is.
TEST_F(SdkInstallTest, ADirectoryThatExistedBeforeIsKeptWhenTheRegistryWriteFails) {
  const fs::path dir = SdkVersionDir("main", "1.2.3");
  fs::create_directories(dir);
  std::ofstream(dir / "my-notes.txt") << "keep me";
  HookedConfigManager hooked(*cm_);
  // This hook would fail the registry write, yet the run does not get that far: the error expected
  // below is about the existing directory, not "disk full".
  hooked.mark_installed = [](const models::Component&, const std::string&, const std::string&) {
    return errors::New("disk full");
  };
  EXPECT_EQ(ExitCode(Install({"1.2.3"}, &hooked)), 3);
  EXPECT_TRUE(fs::exists(dir / "my-notes.txt"));
  EXPECT_TRUE(Uninstalled().empty());
  EXPECT_TRUE(remote_->CallsOf("install").empty());
  EXPECT_THAT(Output(), HasSubstr("Error: Failed to install version: " + dir.string() +
                                  " already exists, and no finished or running install "
                                  "recorded it"));
}

// A run that looked at the registry just before another run of the same
// version recorded it, and claims the place once that run's marker is gone,
// finds the version there: it reads the registry again under its claim and
// reports the version as installed, never asking to remove it.
TEST_F(SdkInstallTest, AVersionRecordedAfterTheFirstLookIsReportedInstalled) {
  struct LateLook : HookedConfigManager {
    using HookedConfigManager::HookedConfigManager;
    int looks = 0;
    bool IsComponentVersionInstalled(const models::Component& c, const std::string& v) override {
      return ++looks > 1 && HookedConfigManager::IsComponentVersionInstalled(c, v);
    }
  };
  const fs::path dir = RecordSdk("main@2.0.0");
  std::ofstream(dir / "theirs") << "installed by the other run";
  LateLook late(*cm_);
  auto sdk = components::GetComponent("orvo-sdk");
  ASSERT_TRUE(sdk);
  // Called directly because the handler returns an exit-code carrier, while this test needs the
  // InstallError and its code.
  auto installed = InstallComponent(fileops::Context::Background(), "main@2.0.0", *remote_, late,
                                    fileops::InstallLayout(SdkDir().string()), *sdk);
  ASSERT_FALSE(installed);
  const auto* ie = errors::As<InstallError>(installed.error());
  ASSERT_NE(ie, nullptr) << errors::Text(installed.error());
  EXPECT_EQ(ie->Code(), kErrorCodeAlreadyInstalled) << errors::Text(installed.error());
  // More than one look proves that the registry was read again after the first answer.
  EXPECT_GT(late.looks, 1);
  EXPECT_TRUE(remote_->CallsOf("install").empty());
  EXPECT_EQ(ReadText((dir / "theirs").string()), "installed by the other run");
  // The marker of the claim lies beside the version directory under a hidden name; it must be gone
  // even though the install was refused.
  EXPECT_FALSE(fs::exists(dir.parent_path() / ".2.0.0.orvo-partial"));
}

// A recorded SDK does not fail the run: it is passed over, and the version still becomes the
// default because none was set.
TEST_F(SdkInstallTest, AlreadyRecordedSdkIsSkipped) {
  RecordSdk("main@1.2.3");
  ASSERT_EQ(Install({"1.2.3"}), nullptr);
  EXPECT_TRUE(remote_->CallsOf("install").empty());
  EXPECT_THAT(Log(), HasSubstr("Skipping Orvo SDK - already installed"));
  // Nothing was installed for the SDK, so no duration is reported for it.
  EXPECT_TRUE(bridge_->Named("sdk_total_install_duration").empty());
  EXPECT_EQ(Output(),
            "Installation complete. Version 1.2.3 has been installed.\nVersion 1.2.3 has been "
            "set as the default version.\n");
}

TEST_F(SdkInstallTest, SkipVirtualDeviceSetting) {
  // "true" and "1" skip the device. A value that is not a boolean counts as unset, so "nonsense"
  // installs it just as "false" does.
  for (auto [value, installs_device] : std::vector<std::pair<const char*, bool>>{
           {"true", false}, {"1", false}, {"nonsense", true}, {"false", true}}) {
    SCOPED_TRACE(value);
    custom_calls_.clear();
    ASSERT_EQ(
        cm_->MarkComponentVersionUninstalled(*components::GetComponent("orvo-sdk"), "main@1.2.3"),
        nullptr);
    fs::remove_all(SdkVersionDir("main", "1.2.3"));
    ::setenv("SKIP_OVD_INSTALL", value, 1);
    ASSERT_EQ(Install({"1.2.3"}), nullptr);
    // One call is telemetry alone, two are telemetry and the device; the setting does not affect
    // telemetry.
    EXPECT_EQ(custom_calls_.size(), installs_device ? 2u : 1u);
  }
  ::unsetenv("SKIP_OVD_INSTALL");
}

TEST(RetryGuidance, ByCode) {
  EXPECT_EQ(GetRetryGuidance(4, "main@1.2.3"),
            "To reinstall, first uninstall by running: orvo sdk uninstall main@1.2.3");
  // A version from the requirements file is shown escaped (human mode here).
  EXPECT_EQ(GetRetryGuidance(4, "main@1.2.3\x1b[2J"),
            "To reinstall, first uninstall by running: orvo sdk uninstall main@1.2.3\\x1b[2J");
  // Without a version no uninstall command can be spelled out, so the advice stays general.
  EXPECT_EQ(GetRetryGuidance(4, ""), "To reinstall, first uninstall the existing version.");
  EXPECT_EQ(GetRetryGuidance(2, ""), "This may be a temporary network issue. Please try again.");
  // A code without advice of its own falls back to the plain request to try again.
  EXPECT_EQ(GetRetryGuidance(42, ""), "Please try again.");
}

}  // namespace
}  // namespace orvo::cli::sdk
