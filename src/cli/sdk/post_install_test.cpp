/*
 * Runs the post-install step on a real directory tree under a temporary root, with small shell
 * scripts as the installed program, and checks what it leaves on disk and in the log. SetUp
 * prepares the version directory and redirects the telemetry lookup to a test directory; a test
 * then writes its script, calls Run and inspects modes, entries and links. The pre-warm and link
 * failures tried here end in a logged warning, while Run still returns nullptr.
 */
#include "cli/sdk/post_install.h"

#include <sys/stat.h>

#include "components/registry.h"
#include "tests/support/sdk_handler_test.h"

namespace orvo::cli::sdk {
namespace {

namespace fs = std::filesystem;

using test_support::ReadText;
using test_support::SdkHandlerTest;

using ::testing::HasSubstr;

class PostInstallTest : public SdkHandlerTest {
 protected:
  void SetUp() override {
    SdkHandlerTest::SetUp();
    telemetry_dir_ = root_ / "telemetry";
    fs::create_directories(telemetry_dir_);
    seam_ = std::make_unique<ScopedSeam<std::function<Result<std::string>()>>>(
        LocateTelemetryDirectory,
        [this]() -> Result<std::string> { return telemetry_dir_.string(); });
    // The directory starts at mode 0700, so a later 0755 can only come from the step under test
    // and an unchanged 0700 shows that it kept away.
    dir_ = SdkVersionDir("main", "1.2.3");
    fs::create_directories(dir_ / "bin");
    ::chmod(dir_.c_str(), 0700);
  }
  void TearDown() override {
    // The seam's lambda reads this fixture's telemetry_dir_, so it is withdrawn before the base
    // class deletes the tree.
    seam_.reset();
    SdkHandlerTest::TearDown();
  }
  void WriteProgram(const std::string& body) {
    // The temporary stream closes at the end of the statement, so the whole script is on disk
    // before it is made executable.
    std::ofstream(dir_ / "bin" / "orvo") << "#!/bin/sh\n" << body;
    ::chmod((dir_ / "bin" / "orvo").c_str(), 0755);
  }
  Err Run(const std::string& name = "orvo-sdk") {
    return RunPostInstallWithDeps("main@1.2.3", *cm_, fileops::DefaultFS(),
                                  exec::DefaultCommandExecutor(), *components::GetComponent(name));
  }
  mode_t Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which matches
    // none of the expected modes.
    return st.st_mode & 0777;
  }

  fs::path telemetry_dir_, dir_;
  std::unique_ptr<ScopedSeam<std::function<Result<std::string>()>>> seam_;
};

TEST_F(PostInstallTest, PrewarmStateIsMovedAsideAndLinked) {
  std::ofstream(telemetry_dir_ / "telemetry") << "x";
  // The pre-warm run writes its own state directory.
  WriteProgram("d=$(dirname \"$0\")/..; mkdir -p \"$d/state\"; echo \"$@\" > \"$d/state/ran\"\n");
  ASSERT_EQ(Run(), nullptr);
  EXPECT_EQ(Mode(dir_), 0755u);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename());
  // Starting rfind at position 0 makes it a prefix test; whatever follows "state.backup." is left
  // open.
  auto backup = std::find_if(entries.begin(), entries.end(),
                             [](const std::string& n) { return n.rfind("state.backup.", 0) == 0; });
  // Must stop the test here, since the next check dereferences the iterator.
  ASSERT_NE(backup, entries.end());
  // The script stored its own arguments, so this proves both that the program ran as "exec perf"
  // and that its state was moved, not deleted.
  EXPECT_EQ(ReadText((dir_ / *backup / "ran").string()), "exec perf\n");
  std::vector<std::string> state;
  for (const auto& e : fs::directory_iterator(dir_ / "state")) state.push_back(e.path().filename());
  EXPECT_EQ(state, std::vector<std::string>{"tavrin-telemetry"});
  EXPECT_EQ(fs::read_symlink(dir_ / "state" / "tavrin-telemetry"), telemetry_dir_);
}

TEST_F(PostInstallTest, MissingTelemetryProgramOnlyWarns) {
  // No telemetry file is created here, unlike in the test above, so there is nothing to link to
  // and the state directory must stay where it is.
  WriteProgram("mkdir -p \"$(dirname \"$0\")/../state\"\n");
  ASSERT_EQ(Run(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "state" / "tavrin-telemetry"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind("state.backup", 0), std::string::npos);
  }
  EXPECT_THAT(Log(),
              HasSubstr("Warning: Failed to create symlink to the global telemetry folder."));
}

TEST_F(PostInstallTest, FailingPrewarmWarnsWithItsStderr) {
  std::ofstream(telemetry_dir_ / "telemetry") << "x";
  WriteProgram("echo broken deps >&2\nexit 4\n");
  ASSERT_EQ(Run(), nullptr);
  EXPECT_THAT(Log(), HasSubstr("Warning: Failed to pre-warm dependencies: exit status 4\n "
                               "Captured failure: broken deps"));
  // The script creates no state directory, so one found here would have come from the link step
  // running after a failed pre-warm.
  EXPECT_FALSE(fs::exists(dir_ / "state"));
}

TEST_F(PostInstallTest, OtherComponentsChangeNothing) {
  const fs::path ovd = SdkDir() / "orvo-virtual-device" / "main" / "1.2.3";
  fs::create_directories(ovd);
  ::chmod(ovd.c_str(), 0700);
  ASSERT_EQ(Run("orvo-virtual-device"), nullptr);
  EXPECT_EQ(Mode(ovd), 0700u);
  EXPECT_EQ(Mode(dir_), 0700u);
}

}  // namespace
}  // namespace orvo::cli::sdk
