// `orvo update` of a copy of the built binary against the fake repository
// server: a real self-update from a gzip release archive whose program is a
// small script printing its version record, the telemetry service's update,
// the up-to-date case, and failed downloads, digests, archives and trial
// runs that must leave the executable and the service as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/files.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeRepoServer;
using fixtures::Fault;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string ReadBytes(const fs::path& p) { return test_support::ReadText(p.string()); }

// The release's program: its version record for "-v --json", but only when
// the override variable reached it empty, as the tool's own binary would
// report the version it was built with.
std::string ReleaseProgram(const std::string& version, int exit_code = 0) {
  return "#!/bin/sh\n"
         "if [ -n \"${ORVO_CLI_VERSION_OVERRIDE+set}\" ] && [ -z \"$ORVO_CLI_VERSION_OVERRIDE\" ] "
         "&& [ \"$1 $2\" = \"-v --json\" ]; then\n"
         "  printf '%s\\n' '{\"status\":\"success\",\"orvoCLIVersion\":\"" +
         version +
         "\",\"sdkInstalled\":false}'\n"
         "  exit " +
         std::to_string(exit_code) +
         "\n"
         "fi\n"
         "echo 'unexpected call' >&2\n"
         "exit 7\n";
}

// A telemetry service stand-in: -version on standard error, -getOptIn
// answered "true", -shutdown succeeds; every call recorded beside it.
std::string TelemetryService(const std::string& version) {
  return "#!/bin/sh\n"
         "dir=$(dirname \"$0\")\n"
         "printf '%s\\n' \"$*\" >> \"$dir/calls.log\"\n"
         "case \" $* \" in\n"
         "  *' -version '*) printf '%s\\n' '" +
         version +
         "' >&2; exit 0 ;;\n"
         "  *' -getOptIn '*) echo true; exit 0 ;;\n"
         "  *' -shutdown '*) exit 0 ;;\n"
         "esac\n"
         "exit 0\n";
}

class UpdateCommandTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    override_path_ = home_.At("backend.json").string();
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
    // The executable the self-update replaces: a copy of the built binary.
    exe_ = home_.At("bin/orvo");
    fs::create_directories(exe_.parent_path());
    fs::copy_file(binary_, exe_);
    ::chmod(exe_.c_str(), 0755);
    original_ = ReadBytes(exe_);
    binary_ = exe_.string();
  }

  // A gzip tar archive holding `program` as "orvo", made with tar(1).
  std::string ReleaseArchive(const std::string& program) {
    const fs::path dir = home_.At("release-src");
    fs::remove_all(dir);
    fs::create_directories(dir);
    { std::ofstream(dir / "orvo", std::ios::binary) << program; }
    ::chmod((dir / "orvo").c_str(), 0755);
    const fs::path out = home_.At("release.tar.gz");
    EXPECT_EQ(fixtures::RunProgram({"/bin/tar", "-czf", out.string(), "-C", dir.string(), "orvo"}),
              0);
    std::string bytes = ReadBytes(out);
    fs::remove_all(dir);
    fs::remove(out);
    return bytes;
  }

  void AddToolRelease(const std::string& version, fixtures::PackageSpec spec) {
    server_.AddRelease("TavrinVersionManager", "main", version, std::move(spec));
  }

  // Sets up an installed, opted-in telemetry service of `version`.
  void InstallTelemetry(const std::string& version) {
    const fs::path dir = home_.OrvoDir() / "telemetry";
    home_.WriteFile("orvo/telemetry/telemetry", TelemetryService(version), 0755);
    nlohmann::ordered_json cfg = {
        {"customerType", "3P"}, {"tavrinInstallationPath", dir.string()}, {"optIn", true}};
    home_.WriteFile("orvo/telemetry/config.json", cfg.dump(2));
  }

  RunResult Update(std::vector<std::string> extra = {}) {
    RunOptions o;
    o.args = {"update"};
    for (auto& a : extra) o.args.push_back(std::move(a));
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.env["ORVO_CLI_VERSION_OVERRIDE"] = "1.0.0";
    return Run(o);
  }

  bool TempDirsLeft() const {
    for (const auto& e : fs::directory_iterator(home_.Path())) {
      if (e.path().filename().string().rfind("orvoCli-update-", 0) == 0) return true;
      if (e.path().filename().string().rfind("telemetry-update-", 0) == 0) return true;
    }
    return false;
  }

  FakeRepoServer server_;
  std::string override_path_;
  fs::path exe_;
  std::string original_;
};

TEST_F(UpdateCommandTest, SelfUpdateReplacesTheExecutable) {
  const std::string program = ReleaseProgram("2.0.0");
  AddToolRelease("2.0.0", {.bytes = ReleaseArchive(program)});
  server_.AddRelease("TavrinVersionManager", "main", "1.5.0", {.bytes = "older", .created_at = 1});
  ::chmod(exe_.c_str(), 0750);

  RunResult r = Update();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Updated components:\n- Orvo CLI updated to version 2.0.0\n");
  EXPECT_EQ(ReadBytes(exe_), program);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(TempDirsLeft());
  // Only the executable beside it: the replacement was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(exe_.parent_path()), fs::directory_iterator()), 1);
  // `update` never shows the notice nor writes the notice time.
  EXPECT_THAT(r.err, Not(HasSubstr("There is an update")));
  // The release was fetched from the "main" channel through its digest check.
  EXPECT_FALSE(
      server_.RequestsMatching("/dl/tpx-default-prod-local/TavrinVersionManager/2.0.0").empty());
}

TEST_F(UpdateCommandTest, JsonResultOfASelfUpdate) {
  AddToolRelease("2.0.0", {.bytes = ReleaseArchive(ReleaseProgram("2.0.0"))});
  RunResult r = Update({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"j({
      "status": "success",
      "updatedComponents": [{"Name": "Orvo CLI", "version": "2.0.0"}],
      "message": "Successfully updated 1 component(s)"})j"));
  // Progress records of the update go to standard error in JSON mode.
  EXPECT_THAT(r.err, HasSubstr("\"message\":\"Updated Orvo CLI (1/1)\""));
  EXPECT_EQ(ReadBytes(exe_), ReleaseProgram("2.0.0"));
}

TEST_F(UpdateCommandTest, NothingToUpdate) {
  AddToolRelease("1.0.0", {.bytes = ReleaseArchive(ReleaseProgram("1.0.0"))});
  RunResult human = Update();
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out, "All components are up to date\n");
  RunResult json = Update({"--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(
      nlohmann::json::parse(json.out),
      nlohmann::json::parse(R"({"status":"success","message":"All components are up to date"})"));
  EXPECT_EQ(ReadBytes(exe_), original_);
  EXPECT_TRUE(server_.RequestsMatching("/dl/").empty());
  EXPECT_FALSE(TempDirsLeft());
}

// A self-update that fails at any step leaves the executable as it was and
// no temporary directory behind. One case a test: each runs the built
// binary, which a sanitizer build makes slow.
struct SelfUpdateFailure {
  std::string what;
  std::string program;  // the program the release archive holds
  // How the release is published otherwise than as that archive.
  std::function<void(fixtures::PackageSpec&)> publish;
  std::optional<Fault> fault;
  std::string want;  // start of the failure's message
};

void PrintTo(const SelfUpdateFailure& c, std::ostream* os) { *os << c.what; }

class FailedSelfUpdateTest : public UpdateCommandTest,
                             public ::testing::WithParamInterface<SelfUpdateFailure> {};

TEST_P(FailedSelfUpdateTest, LeavesTheExecutableAsItWas) {
  const SelfUpdateFailure& c = GetParam();
  fixtures::PackageSpec spec{.bytes = ReleaseArchive(c.program)};
  if (c.publish) c.publish(spec);
  if (c.fault) server_.AddFault(*c.fault);
  AddToolRelease("2.0.0", std::move(spec));
  RunResult r = Update();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.out, StartsWith("Failed component updates:\n- Orvo CLI failed: " + c.want));
  EXPECT_EQ(ReadBytes(exe_), original_);
  EXPECT_FALSE(TempDirsLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedSelfUpdateTest,
    ::testing::Values(
        SelfUpdateFailure{"DigestMismatch", ReleaseProgram("2.0.0"),
                          [](fixtures::PackageSpec& s) { s.sha256 = std::string(64, '0'); },
                          std::nullopt, "failed to download version 2.0.0: "},
        SelfUpdateFailure{"DownloadRefused", ReleaseProgram("2.0.0"), nullptr,
                          Fault::Status("/dl/", 404), "failed to download version 2.0.0: "},
        SelfUpdateFailure{"NotAnArchive", ReleaseProgram("2.0.0"),
                          [](fixtures::PackageSpec& s) { s.bytes = "just some text"; },
                          std::nullopt, "failed to extract tarball: "},
        // The archive published with its gzip CRC damaged (the digest is of
        // the damaged file).
        SelfUpdateFailure{"DamagedArchive", ReleaseProgram("2.0.0"),
                          [](fixtures::PackageSpec& s) { s.bytes[s.bytes.size() - 8] ^= 0x5a; },
                          std::nullopt,
                          "failed to extract tarball: gzip extraction failed: tar reading error: "
                          "damaged archive: invalid gzip data (incorrect data check)"},
        SelfUpdateFailure{"LargerUnpackedThanItsMetadataAnnounces", ReleaseProgram("2.0.0"),
                          [](fixtures::PackageSpec& s) { s.announced_unpacked_size = 10; },
                          std::nullopt,
                          "failed to extract tarball: gzip extraction failed: the archive's "
                          "entries add up to more than the announced decompressed size of 10 "
                          "bytes (at \"orvo\")"},
        SelfUpdateFailure{"TrialRunFails", ReleaseProgram("2.0.0", 4), nullptr, std::nullopt,
                          "binary validation failed: unable to run '"},
        SelfUpdateFailure{"ReportsAnotherVersion", ReleaseProgram("2.0.1"), nullptr, std::nullopt,
                          "binary validation failed: version mismatch - expected 2.0.0, got 2.0.1"},
        SelfUpdateFailure{"PrintsNoRecord", "#!/bin/sh\necho hello\n", nullptr, std::nullopt,
                          "binary validation failed: unable to parse output of '"}),
    [](const ::testing::TestParamInfo<SelfUpdateFailure>& info) { return info.param.what; });

// A signal during the release's download ends the update through its
// failure path: the executable stays, the temporary directory goes, and
// the exit status names the signal.
TEST_F(UpdateCommandTest, SignalDuringTheDownloadLeavesTheExecutable) {
  AddToolRelease("2.0.0", {.bytes = ReleaseArchive(ReleaseProgram("2.0.0"))});
  const std::string link = "/dl/tpx-default-prod-local/TavrinVersionManager/2.0.0";
  server_.AddFault(Fault::StallBody(link, 10, 120000));
  RunOptions o;
  o.args = {"update"};
  o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
  o.env["ORVO_CLI_VERSION_OVERRIDE"] = "1.0.0";
  std::thread signaller;
  o.on_started = [&](pid_t pid) {
    signaller = std::thread([this, pid, link] {
      if (server_.WaitForRequest(link, std::chrono::seconds(60))) ::kill(pid, SIGINT);
    });
  };
  RunResult r = Run(o);
  if (signaller.joinable()) signaller.join();
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("- Orvo CLI failed: failed to download version 2.0.0: "));
  EXPECT_THAT(r.out, HasSubstr("interrupted"));
  EXPECT_EQ(ReadBytes(exe_), original_);
  EXPECT_FALSE(TempDirsLeft());
}

TEST_F(UpdateCommandTest, JsonFailureHasNoUpdatedComponents) {
  AddToolRelease("2.0.0", {.bytes = "just some text"});
  RunResult r = Update({"--json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["errorCode"], 1);
  EXPECT_EQ(doc["errorMessage"], "One or more components failed to update");
  EXPECT_FALSE(doc.contains("updatedComponents"));
  ASSERT_EQ(doc["failedComponents"].size(), 1u);
  EXPECT_EQ(doc["failedComponents"][0]["Name"], "Orvo CLI");
  EXPECT_THAT(doc["failedComponents"][0]["error"].get<std::string>(),
              StartsWith("failed to extract tarball: "));
  EXPECT_EQ(ReadBytes(exe_), original_);
}

TEST_F(UpdateCommandTest, UpdatesTheTelemetryServiceToo) {
  InstallTelemetry("0.5.0");
  server_.AddRelease("Telemetry", "main", "0.6.0", {.bytes = TelemetryService("0.6.0")});
  AddToolRelease("2.0.0", {.bytes = ReleaseArchive(ReleaseProgram("2.0.0"))});
  RunResult r = Update({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["message"], "Successfully updated 2 component(s)");
  std::set<std::string> names;
  for (const auto& c : doc["updatedComponents"]) {
    names.insert(c["Name"].get<std::string>() + "@" + c["version"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Orvo CLI@2.0.0", "Telemetry@0.6.0"}));
  EXPECT_EQ(home_.ReadFile("orvo/telemetry/telemetry"), TelemetryService("0.6.0"));
  EXPECT_EQ(ReadBytes(exe_), ReleaseProgram("2.0.0"));
  EXPECT_FALSE(TempDirsLeft());
}

TEST_F(UpdateCommandTest, TelemetryCheckFailureBesideASuccessfulSelfUpdate) {
  InstallTelemetry("0.5.0");
  server_.AddFault(Fault::Status("/metadata/Telemetry", 500));
  AddToolRelease("2.0.0", {.bytes = ReleaseArchive(ReleaseProgram("2.0.0"))});
  RunResult r = Update();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.out, StartsWith("Updated components:\n- Orvo CLI updated to version 2.0.0\n\n"
                                "Failed component updates:\n- Telemetry failed: "));
  EXPECT_EQ(home_.ReadFile("orvo/telemetry/telemetry"), TelemetryService("0.5.0"));
  EXPECT_EQ(ReadBytes(exe_), ReleaseProgram("2.0.0"));
}

TEST_F(UpdateCommandTest, UnreadableConfigurationFailsTheCommand) {
  home_.WriteFile("orvo/config.json", "{ not json");
  RunOptions o;
  o.args = {"update"};
  o.env["ORVO_CLI_VERSION_OVERRIDE"] = "1.0.0";
  o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
  RunResult r = Run(o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: failed to create remote client: "));
  EXPECT_EQ(ReadBytes(exe_), original_);
}

}  // namespace
}  // namespace orvo::testing
