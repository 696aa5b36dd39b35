// Which package source takes an SDK version out, through the built binary:
// the simulator and the mock imitate a server and touch no disk, so `sdk
// uninstall` and `sdk config doctor` leave the version's files to them
// (their own lines, nothing removed) and drop only the record; with the
// HTTP and local-file sources the tool's own removal takes the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "tests/support/files.h"
#include "tests/support/sdk_release_e2e.h"
#include "tests/support/unprivileged.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The lines of the tool's own removal (as the HTTP source words them).
constexpr const char* kOwnRemovalStart = "Uninstalling version main@2.0.0 from ";
constexpr const char* kOwnRemovalEnd = "Successfully uninstalled version main@2.0.0";
// The mock's lines, on standard output.
constexpr const char* kMockLines =
    "Uninstalling orvo-sdk version main@2.0.0 from {}...\n"
    "Removing files...\n";
// The simulator's, as log records: its start, its six steps, its end.
const std::vector<std::string> kSimulatorLines = {"Starting component uninstallation process",
                                                  "Stopping SDK processes",
                                                  "Removing SDK binaries",
                                                  "Cleaning up configuration files",
                                                  "Removing simulator components",
                                                  "Cleaning up temporary files",
                                                  "Updating SDK registry",
                                                  "SDK uninstallation completed successfully"};

struct Source {
  const char* type;
  const char* settings;  // the backend settings document; empty: the fake server's
  bool touches_disk;
};

const Source kSources[] = {
    {"http", "", true},
    {"localfile", R"({"backend":{"type":"localfile","config":{}}})", true},
    {"simulator", R"({"backend":{"type":"simulator","config":{"phase_delay_milliseconds":"60"}}})",
     false},
    {"mock", R"({"backend":{"type":"mock"}})", false},
};

class SourceRemovalTest : public test_support::SdkReleaseE2ETest {
 protected:
  void Use(const Source& source) {
    if (*source.settings) {
      override_path_ =
          home_.WriteFile("backend-" + std::string(source.type) + ".json", source.settings)
              .string();
    } else {
      override_path_ = home_.At("backend.json").string();  // written by the fixture
    }
  }
  // The SDK 1.0.0 and the default 2.0.0, on disk and recorded; returns the
  // directory of 2.0.0.
  fs::path InstallTwo() {
    std::error_code ec;
    fs::remove_all(home_.OrvoDir() / "sdk", ec);
    InstallFakeSdk(home_, "1.0.0", "exit 0\n");
    fs::path dir = InstallFakeSdk(home_, "2.0.0", "exit 0\n");
    home_.WriteFile("orvo/sdk/orvo-sdk/main/2.0.0/lib/data", "payload");
    WriteConfig(home_, "main@2.0.0");
    return dir;
  }
  static std::string Mock(const fs::path& dir) {
    std::string lines = kMockLines;
    return lines.replace(lines.find("{}"), 2, dir.string());
  }
  void ExpectOwnLines(const Source& source, const fs::path& dir, const RunResult& r) {
    const std::string all = r.out + r.err;
    if (source.touches_disk) {
      EXPECT_THAT(r.err, HasSubstr(kOwnRemovalStart + dir.string()));
      EXPECT_THAT(r.err, HasSubstr(kOwnRemovalEnd));
    } else {
      EXPECT_THAT(all, Not(HasSubstr(kOwnRemovalStart)));
      EXPECT_THAT(all, Not(HasSubstr(kOwnRemovalEnd)));
    }
    const bool mock = std::string(source.type) == "mock";
    const bool simulator = std::string(source.type) == "simulator";
    EXPECT_EQ(r.out.find(Mock(dir)) != std::string::npos, mock) << r.out;
    size_t at = 0;
    for (const std::string& line : kSimulatorLines) {
      const size_t found = r.err.find(line + "\n", at);
      if (!simulator) {
        EXPECT_EQ(r.err.find(line), std::string::npos) << line;
        continue;
      }
      ASSERT_NE(found, std::string::npos) << line << " in order in:\n" << r.err;
      at = found + line.size();
    }
  }
};

// `sdk uninstall` of the default version: the record goes with every source
// (and the newest version left becomes the default); the files go only with
// a source that touches disk, and the lines are that source's.
TEST_F(SourceRemovalTest, UninstallLeavesTheFilesToASourceThatTouchesNoDisk) {
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.type);
    Use(source);
    const fs::path dir = InstallTwo();
    RunResult r = Orvo({"sdk", "uninstall", "2.0.0"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Uninstallation complete.\nDefault version has been "
                                 "automatically updated to main@1.0.0.\n"));
    EXPECT_FALSE(Recorded("2.0.0"));
    EXPECT_TRUE(Recorded("1.0.0"));
    EXPECT_THAT(home_.ReadFile("orvo/config.json"), HasSubstr("\"main@1.0.0\""));
    EXPECT_EQ(fs::exists(dir / "bin/orvo"), !source.touches_disk);
    EXPECT_EQ(fs::exists(dir / "lib/data"), !source.touches_disk);
    EXPECT_TRUE(fs::exists(SdkDir("1.0.0") / "bin/orvo"));
    ExpectOwnLines(source, dir, r);
  }
}

// `sdk config doctor`, answered "y" for a version whose program is gone: the
// record goes with every source; what is left of the files goes only with a
// source that touches disk.
TEST_F(SourceRemovalTest, DoctorLeavesTheFilesToASourceThatTouchesNoDisk) {
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.type);
    Use(source);
    const fs::path dir = InstallTwo();
    fs::remove(dir / "bin/orvo");
    RunOptions o = Options({"sdk", "config", "doctor"});
    o.stdin_text = "y\n";
    RunResult r = RunProgram(binary_, o, Env());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("  Corrupted components: 1\n  Removed components: 1\n"));
    EXPECT_THAT(r.err, HasSubstr("Successfully removed corrupted component"));
    EXPECT_FALSE(Recorded("2.0.0"));
    EXPECT_TRUE(Recorded("1.0.0"));
    EXPECT_EQ(fs::exists(dir / "lib/data"), !source.touches_disk);
    EXPECT_TRUE(fs::exists(SdkDir("1.0.0") / "bin/orvo"));
    // The doctor's removal names no uninstall lines of its own.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kOwnRemovalStart)));
    EXPECT_EQ(r.out.find(Mock(dir)) != std::string::npos, std::string(source.type) == "mock")
        << r.out;
    EXPECT_EQ(r.err.find(kSimulatorLines.back()) != std::string::npos,
              std::string(source.type) == "simulator")
        << r.err;
  }
}

// A removal the user confirmed in `sdk config doctor` whose record cannot be
// written (as a normal user, with the installation directory, which holds
// components.json, at mode 0555, its lock cannot be made): nothing is
// removed, the command still ends with status 0, and the warning ends with
// why, on either road.
TEST_F(SourceRemovalTest, ADoctorRemovalThatCannotBeRecordedSaysWhy) {
  if (const std::string why = test_support::WhyNoUnprivilegedCommand(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const fs::path sdk = home_.OrvoDir() / "sdk";
  const std::string lock = (sdk / "components.json.lock").string();
  constexpr const char* kWarning =
      "Warning: Failed to mark component as uninstalled in configuration: ";
  for (const Source& source : {kSources[0], kSources[3]}) {
    SCOPED_TRACE(source.type);
    Use(source);
    const fs::path dir = InstallTwo();
    fs::remove(dir / "bin/orvo");
    test_support::GiveToUnprivilegedUser(home_.Path().string());
    const auto before = test_support::TreeSnapshot(sdk.string());
    fs::permissions(sdk, static_cast<fs::perms>(0555));
    test_support::Command command =
        test_support::UnprivilegedCommand(binary_, {"sdk", "config", "doctor"});
    RunOptions o = Options(command.args);
    o.stdin_text = "y\n";
    RunResult r = RunProgram(command.program, o, Env());
    fs::permissions(sdk, static_cast<fs::perms>(0755));

    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(test_support::TreeSnapshot(sdk.string()), before);
    EXPECT_TRUE(Recorded("2.0.0"));
    EXPECT_THAT(r.out, HasSubstr("  Removed components: 0\n"));
    const size_t at = r.err.find(kWarning);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr(lock));
    EXPECT_THAT(line, HasSubstr("permission denied"));
    EXPECT_THAT(r.err, Not(HasSubstr("Successfully removed corrupted component")));
  }
}

}  // namespace
}  // namespace orvo::testing
