/*
 * Runs the uninstall handler against the fixture's configuration manager, package source and
 * backends, and checks what is left afterwards: output, exit code, command result event, registry
 * record and files. Cases record versions first, uninstall one, then read the stored state back
 * through a new manager. Together they cover the choice of a new default, the failures that must
 * keep the record, linked versions, and a source that does the removal itself.
 */
#include "cli/sdk/handlers.h"
#include "components/registry.h"
#include "fileops/atomic.h"
#include "tests/support/files.h"
#include "tests/support/sdk_handler_test.h"

namespace orvo::cli::sdk {
namespace {

namespace fs = std::filesystem;

using test_support::HookedConfigManager;
using test_support::SdkHandlerTest;

using ::testing::HasSubstr;
using ::testing::Not;

class UninstallTest : public SdkHandlerTest {
 protected:
  // Calls the handler below the command layer, so neither the argument rule nor the install tree
  // lock takes part. A null `cm` means the fixture's own manager; a test passes another one to
  // change how the registry behaves.
  Err Uninstall(const std::string& v, config::ConfigManagerInterface* cm = nullptr) {
    return RunUninstallWithDeps({v}, cm ? *cm : *cm_, *backends_);
  }
  // A new manager on each call makes the answer come from what was stored, not from anything cm_
  // may hold in memory.
  bool Recorded(const std::string& q) {
    config::ConfigManager fresh;
    return fresh.IsComponentVersionInstalled(*components::GetComponent("orvo-sdk"), q);
  }
  // Dereferences the configuration unchecked, so it has to be loadable when a test calls this.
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
  // The exact text also fixes that both default-version flags are left out of the JSON when they
  // are false.
  EXPECT_EQ(Output(), "{\n  \"status\": \"success\",\n  \"version\": \"main@1.2.3\"\n}\n");
  // The removal is the tool's own, in the registry's order; the package
  // source has no part in it.
  EXPECT_TRUE(remote_->CallsOf("uninstall").empty());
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
  // No SetMode(true) here, so the text form is printed. Of the remaining 1.0.0 and 1.5.0 the
  // latter is chosen, and the wording is the one for a successor that was stored.
  EXPECT_EQ(Output(),
            "Uninstallation complete.\nDefault version has been automatically updated to "
            "main@1.5.0.\nIf you would like to use a different version, run: orvo sdk use "
            "<version>\n");
  EXPECT_EQ(DefaultVersion(), "main@1.5.0");
}

// With no version left ReplaceDefault finds no successor and returns before storing one, so the
// default stays empty and both flags are true.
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

// The same situation in text form, which reaches the last branch of RenderUninstall.
TEST_F(UninstallTest, LastVersionHumanHint) {
  RecordSdk("main@1.0.0");
  ASSERT_EQ(cm_->SetDefaultVersion("main@1.0.0"), nullptr);
  ASSERT_EQ(Uninstall("1.0.0"), nullptr);
  EXPECT_EQ(Output(),
            "Uninstallation complete.\nWarning: The default version has been unset. No other "
            "versions are installed.\nTo install a version, run: orvo sdk install <version>\n");
}

// Removing 1.0.0 while 2.0.0 is the default leaves was_default false, so no successor is looked
// for and only the first line is printed.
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
  // The directory exists but has no record. Being installed is decided by the registry, so the
  // uninstall must fail and leave the directory alone.
  fs::create_directories(SdkVersionDir("main", "1.2.3"));
  EXPECT_EQ(ExitCode(Uninstall("1.2.3")), 1);
  // No build of the source means that the failure came from FindTarget, ahead of ConnectSource.
  EXPECT_EQ(backends_->builds, 0);
  EXPECT_TRUE(fs::exists(SdkVersionDir("main", "1.2.3")));
  EXPECT_EQ(Output(),
            "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"Version "
            "main@1.2.3 is not installed\"\n}\n");
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "version_not_installed");
}

TEST_F(UninstallTest, RegistryUpdateFailureIsReported) {
  const fs::path dir = RecordSdk("main@1.2.3");
  HookedConfigManager hooked(*cm_);
  // Accepts the removal but leaves the record in place, as a failed write of
  // components.json would.
  hooked.mark_uninstalled = [](const models::Component&, const std::string&) -> Err {
    return nullptr;
  };
  // The hook reported success, so exit code 2 shows that its word is not enough: a record that is
  // still there afterwards counts as a failed update.
  EXPECT_EQ(ExitCode(Uninstall("1.2.3", &hooked)), 2);
  EXPECT_THAT(Output(), HasSubstr("Error: Failed to update configuration: "));
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "config_update_failed");
  // The record stays, so the files do too.
  EXPECT_TRUE(fs::exists(dir / "bin" / "orvo"));
}

// The registry is locked and read but its write fails: the version's entry,
// moved aside for the removal, is back at its place as it was (a link as
// the same link), the record stays, and the error says that nothing was
// removed; nothing claims the uninstall succeeded.
TEST_F(UninstallTest, ARegistryWriteThatFailsPutsTheVersionBack) {
  struct Case {
    const char* what;
    bool link;
  };
  for (const Case& c : {Case{"a directory", false}, Case{"a link of sdk link", true}}) {
    SCOPED_TRACE(c.what);
    // Both cases run in one test body and use the same version and path, so the state of the first
    // has to be cleared before the second is set up.
    Reset();
    const fs::path own = root_ / "legacy" / "1.2.3";
    fs::path dir = SdkVersionDir("main", "1.2.3");
    if (c.link) {
      fs::create_directories(own / "bin");
      std::ofstream(own / "bin" / "orvo") << "x";
      fs::create_directories(dir.parent_path());
      fs::create_directory_symlink(own, dir);
      // The version's directory is itself the link, and the record names the link, not the
      // directory it leads to.
      ASSERT_EQ(cm_->MarkComponentVersionInstalled(*components::GetComponent("orvo-sdk"),
                                                   "main@1.2.3", dir.string()),
                nullptr);
    } else {
      dir = RecordSdk("main@1.2.3");
      // An additional file, so that the snapshot comparison covers content beyond what RecordSdk
      // created.
      std::ofstream(dir / "notes") << "kept";
    }
    // Taken of the parent directory, after the setup and before writes begin to fail. An entry
    // left behind next to the version would therefore show up as a difference too.
    const auto before = test_support::TreeSnapshot(dir.parent_path().string());
    test_support::FailingRegistryWrites writes;
    // Both objects end with the loop pass, so the next case can write its registry again. `writes`
    // is declared first because it must outlive the scope that points to it.
    fileops::ScopedDefaultFileOps failing(&writes);

    EXPECT_EQ(ExitCode(Uninstall("1.2.3")), 2);
    EXPECT_EQ(test_support::TreeSnapshot(dir.parent_path().string()), before);
    if (c.link) {
      EXPECT_TRUE(fs::exists(own / "bin" / "orvo"));
    }
    EXPECT_TRUE(Recorded("main@1.2.3"));
    EXPECT_THAT(Output(), HasSubstr("Error: Failed to update configuration: "));
    EXPECT_THAT(Output(), HasSubstr("disk full"));
    EXPECT_THAT(Output(), HasSubstr("; nothing was removed\n"));
    // Remove logs that line only after Judge has accepted the outcome, so its absence shows that
    // the failure was caught in time.
    EXPECT_THAT(Log(), Not(HasSubstr("Successfully uninstalled")));
  }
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
  // symlink_status looks at the link itself and does not follow it, so this checks that the entry
  // is gone, while the next line checks that its target is not.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(own / "bin" / "orvo"));
  EXPECT_TRUE(remote_->CallsOf("uninstall").empty());
  EXPECT_FALSE(Recorded("main@1.2.3"));
}

// The path to remove is read from the registry, so a wrong row could name a directory that has
// nothing to do with the SDK. The uninstall must fail and keep both that directory and the record.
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

TEST_F(UninstallTest, ARemovalThatFailsKeepsTheRecord) {
  fs::path dir = RecordSdk("main@1.2.3");
  // Takes the files away behind the registry's back. This is the case Remove sets Gone::kFails
  // for: the error names the version and the recorded path, and the record stays.
  fs::remove_all(dir);
  EXPECT_EQ(ExitCode(Uninstall("1.2.3")), 2);
  EXPECT_TRUE(Recorded("main@1.2.3"));
  EXPECT_EQ(Output(),
            "Error: Failed to uninstall version: version main@1.2.3 is not installed at " +
                dir.string() + "\n");
}

// A source that touches no disk is asked to remove the version (the
// recorded path, the component's name), and only once it has is the record
// dropped; when it fails, the record stays.
TEST_F(UninstallTest, ASourceThatTouchesNoDiskIsAskedFirst) {
  // Makes Remove hand the removal to the source through its options, where the other tests leave
  // it to the tool.
  remote_->touches_no_disk = true;
  const fs::path dir = RecordSdk("main@1.2.3");
  remote_->uninstall_error = errors::New("context canceled");
  EXPECT_EQ(ExitCode(Uninstall("1.2.3")), 2);
  EXPECT_EQ(Output(), "Error: Failed to uninstall version: context canceled\n");
  EXPECT_EQ(bridge_->Named("command_result").at(0).payload.at("error"), "uninstall_failed");
  EXPECT_TRUE(Recorded("main@1.2.3"));

  // The second attempt can succeed only because the failed one kept the record; otherwise
  // FindTarget would report the version as not installed.
  remote_->uninstall_error = nullptr;
  ASSERT_EQ(Uninstall("1.2.3"), nullptr);
  const auto calls = remote_->CallsOf("uninstall");
  // The failed attempt was recorded as a call too, which makes two, and index 1 is the one that
  // succeeded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].version, "main@1.2.3");
  EXPECT_EQ(calls[1].path, dir.string());
  EXPECT_EQ(calls[1].name, "orvo-sdk");
  EXPECT_FALSE(Recorded("main@1.2.3"));
}

}  // namespace
}  // namespace orvo::cli::sdk
