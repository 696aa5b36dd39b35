// `orvo sdk install` and `orvo sdk uninstall` of the built binary against the
// fake repository server with real packages: an installer script run by
// bash, a .tar.bz2 SDK, a virtual-device package and a telemetry service
// executable; progress records read from a real --status-fd descriptor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "tests/support/processes.h"
#include "tests/support/telemetry_package.h"

namespace orvo::testing {
namespace {

namespace fs = std::filesystem;
using fixtures::FakeRepoServer;
using fixtures::PackageSpec;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::kTelemetryScript;

// Makes the fake SDK program record every command line it gets in
// <install dir>/calls.
const char* kRecordCalls =
    "sed -i '2i echo \"$*\" >> \"$(dirname \"$0\")/../calls\"' \"$dest/bin/orvo\"";

// Google Test builds a new fixture for each test, so a server and a published release set are
// never shared between tests. The binary runs as a separate process; the tests judge it by its
// exit code and output, by the requests the server saw and by the files it left under home_.
class SdkInstallE2ETest : public E2ETest {
 protected:
  // The base SetUp comes first because home_ is used right after it. An install of the SDK also
  // fetches the telemetry package and a Simulator package of the SDK's own version, so all three
  // are published here; a test that adds another SDK version and expects it to install has to add
  // the matching Simulator too.
  void SetUp() override {
    E2ETest::SetUp();
    override_path_ = home_.At("backend.json").string();
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = kTelemetryScript});
    fixtures::InstallerOptions rec;
    rec.extra_commands = kRecordCalls;
    // Tests that need a different 1.2.3 publish it again under the same name and channel, and rely
    // on the later call taking the place of this one.
    server_.AddRelease(
        "TavrinSDK", "main", "1.2.3",
        {.bytes = fixtures::SdkInstallerScript("1.2.3", rec), .release_notes = "First release"});
    // The bytes are no real package. That is enough because the fake SDK program, which is handed
    // the downloaded path, only records the call.
    server_.AddRelease("Simulator", "main", "1.2.3", {.bytes = "device package"});
  }

  // Runs the binary to its end with the override file in its environment, which is what points it
  // at server_. Descriptors named in fds come back in fd_output under their own number: passing
  // {3} fills fd_output[3].
  RunResult Orvo(std::vector<std::string> args, std::vector<int> fds = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.capture_fds = std::move(fds);
    return Run(o);
  }

  // On disk the SDK is filed as orvo-sdk, although the server publishes it as TavrinSDK. For
  // "2.0.0" the path ends in sdk/orvo-sdk/main/2.0.0.
  fs::path SdkDir(const std::string& v = "1.2.3") const {
    return home_.OrvoDir() / "sdk" / "orvo-sdk" / "main" / v;
  }
  // Read from disk on each call, so it shows the state after the latest run of the tool. Malformed
  // JSON makes parse throw, and the test with the killed install depends on that to notice a
  // half-written file.
  nlohmann::json Registry() const {
    return nlohmann::json::parse(home_.ReadFile("orvo/sdk/components.json"));
  }
  nlohmann::json Config() const {
    return nlohmann::json::parse(home_.ReadFile("orvo/config.json"));
  }
  // Follows installedComponents, orvo-sdk, channels, main, versions down to v. Working on a
  // non-const copy matters: operator[] then turns a missing key into null, and contains() on null
  // is false, so an incomplete registry gives false. The keys added this way stay in the local
  // copy and never reach the file.
  bool Recorded(const std::string& v) const {
    auto reg = Registry();
    auto it = reg.find("installedComponents");
    if (it == reg.end()) return false;
    return it->contains("orvo-sdk") && (*it)["orvo-sdk"]["channels"].contains("main") &&
           (*it)["orvo-sdk"]["channels"]["main"]["versions"].contains(v);
  }

  FakeRepoServer server_;
  // Holds the path of the file naming the server the tool talks to. Rewriting that file redirects
  // the next run without a change to its environment, as the unreachable-server case does.
  std::string override_path_;
};

TEST_F(SdkInstallE2ETest, FreshInstallInJsonWithProgressRecords) {
  // The number given to --status-fd and the one in the capture list must agree, or the records
  // would go to a descriptor nobody reads.
  RunResult r = Orvo({"sdk", "install", "1.2.3", "--json", "--status-fd", "3"}, {3});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Exactly one JSON document on standard output.
  nlohmann::json result = nlohmann::json::parse(r.out);
  // The parse above rejects text after the first document, so a stray log line on standard output
  // would throw. Comparing whole documents ignores key order but fails on an extra or missing key.
  // The version is the default because it is the first one installed in this home.
  EXPECT_EQ(result, nlohmann::json::parse(R"({"status":"success","version":"main@1.2.3",
      "isDefaultVersion":true,"releaseNotes":"First release"})"));

  // Progress records, one compact JSON object per line, some of them downloads.
  std::istringstream lines(r.fd_output[3]);
  std::string line;
  int downloads = 0, total = 0;
  while (std::getline(lines, line)) {
    // Parsing line by line also checks the framing: a record spread over several lines, or an
    // empty line between records, would make parse throw.
    auto rec = nlohmann::json::parse(line);
    EXPECT_EQ(rec["type"], "progress");
    ++total;
    if (rec["phase"] == "download") ++downloads;
  }
  EXPECT_GT(downloads, 0) << r.fd_output[3];

  // The telemetry service, the SDK with its post-install steps, the device.
  EXPECT_TRUE(home_.Exists("orvo/telemetry/telemetry"));
  struct stat st {};
  ASSERT_EQ(::stat(SdkDir().c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in st_mode, leaving only the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // read_symlink returns the stored target without following it, so the link must hold this exact
  // path and not merely lead to the same directory.
  EXPECT_EQ(fs::read_symlink(SdkDir() / "state" / "tavrin-telemetry"),
            home_.OrvoDir() / "telemetry");
  const fs::path device = home_.OrvoDir() / "sdk" / "orvo-virtual-device" / "main" / "1.2.3";
  // Vector equality fixes the number and the order of the calls: "exec perf" comes first, then the
  // device component with the path it was downloaded to.
  EXPECT_EQ(ReadLines(SdkDir() / "calls"),
            (std::vector<std::string>{
                "exec perf", "install --component simulator-tv --path " + device.string()}));
  EXPECT_FALSE(fs::exists(device));  // the download is removed again
  // The device path is gone by now, so the request log is what proves that the package was really
  // fetched and not skipped.
  EXPECT_FALSE(server_.RequestsMatching("/dl/tpx-default-prod-local/Simulator/").empty());

  EXPECT_TRUE(Recorded("1.2.3"));
  // Only the SDK gets a registry entry. The device and the telemetry service were handled in the
  // same run, yet neither may be listed as a component.
  EXPECT_FALSE(Registry()["installedComponents"].contains("orvo-virtual-device"));
  EXPECT_FALSE(Registry()["installedComponents"].contains("telemetry"));
  EXPECT_EQ(Config()["defaultVersion"], "main@1.2.3");
}

TEST_F(SdkInstallE2ETest, HumanInstallOfTheLatestArchiveSdk) {
  std::string archive = home_.At("sdk.tar.bz2").string();
  std::string error;
  // Names ending in a slash with empty content are directories. The archive has no top-level
  // directory of its own, so bin/orvo is expected directly under the version directory. The
  // program exits 0 whatever it is asked, which lets the SDK's follow-up steps succeed.
  ASSERT_TRUE(fixtures::MakeTarBz2(
      archive, {{"bin/", ""}, {"bin/orvo", "#!/bin/sh\nexit 0\n"}, {"lib/", ""}}, &error))
      << error;
  std::ifstream in(archive, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = bytes.str(), .created_at = 1800000000});
  server_.AddRelease("Simulator", "main", "2.0.0", {.bytes = "device"});

  // With no version given the tool has to choose between 1.2.3 from SetUp and the 2.0.0 added
  // here.
  RunResult r = Orvo({"sdk", "install"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Human mode also shows the installers' own lines before the result.
  EXPECT_THAT(r.out, EndsWith("Installation complete. Version 2.0.0 has been installed.\n"
                              "Version 2.0.0 has been set as the default version.\n"));
  EXPECT_TRUE(fs::exists(SdkDir("2.0.0") / "bin" / "orvo"));
  EXPECT_TRUE(Recorded("2.0.0"));
}

// A size the server announces that is negative makes its reply malformed:
// the install stops before the download instead of running unbounded.
TEST_F(SdkInstallE2ETest, ANegativeAnnouncedSizeIsRefused) {
  server_.AddRelease("Simulator", "main", "2.0.0", {.bytes = "device"});
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = fixtures::SdkInstallerScript("2.0.0")});
  const std::string type = " of type size in bytes (a whole number, 0 or more)";
  // Each case spoils one of the two replies that lead up to a download, the release metadata and
  // the presigned link; shown names the reply and the field the error has to point at.
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::string shown;
  } cases[] = {
      {"the unpacked size of the release", "/distribution/release/tpx-default-prod-local/TavrinSDK",
       R"({"metadata": {"version": "2.0.0", "decompressed_size_bytes": -1, "created_at": 1700000000}})",
       "TPXMetadataResponse.decompressed_size_bytes" + type},
      {"the size of the link", "/tpx-default-prod-local/TavrinSDK",
       R"({"qorb_link": "http://127.0.0.1:1/x", "file_size_bytes": -20, "version": "2.0.0"})",
       "TPXPresharedLinkResponse.file_size_bytes" + type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case's fault has to go before the second runs. Otherwise the install would stop at
    // the metadata again and never ask for the link.
    server_.ClearFaults();
    server_.AddFault(fixtures::Fault::Status(c.path, 200, -1, c.body));
    server_.ClearRequests();
    RunResult r = Orvo({"sdk", "install", "2.0.0"});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.shown)) << r.out << r.err;
    // The log was emptied just before this run, so no request under /dl/ means that the refusal
    // came before any package byte was asked for.
    EXPECT_TRUE(server_.RequestsMatching("/dl/tpx-default-prod-local/TavrinSDK").empty());
    EXPECT_FALSE(fs::exists(SdkDir("2.0.0")));
    // The registry may not exist when nothing has been installed; the && keeps Recorded from
    // parsing it in that case.
    EXPECT_FALSE(home_.Exists("orvo/sdk/components.json") && Recorded("2.0.0"));
  }
}

// A listed release whose sizes are no sizes only counts them as not
// announced: the list and the install of another release stand, and the
// release being downloaded is judged by its own metadata and link.
TEST_F(SdkInstallE2ETest, AListedSizeThatIsNoSizeSpoilsNoOtherRelease) {
  server_.AddRelease("Simulator", "main", "2.0.0", {.bytes = "device"});
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = fixtures::SdkInstallerScript("2.0.0"), .created_at = 1800000000});
  // Publishes 1.2.3 again with a bad size in the listing only; 2.0.0, the release installed below,
  // keeps proper values throughout.
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3"), .listed_size = -1});

  RunResult listed = Orvo({"sdk", "list-remote", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  const nlohmann::json doc = nlohmann::json::parse(listed.out);
  std::vector<std::string> versions;
  for (const auto& v : doc["versions"]) versions.push_back(v["version"]);
  EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "1.2.3"})) << listed.out;
  RunResult human = Orvo({"sdk", "list-remote"});
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  // The line breaks on both sides pin the whole line, so the entry must be shown with no marker or
  // note after the version.
  EXPECT_THAT(human.out, HasSubstr("\n  1.2.3\n"));

  RunResult r = Orvo({"sdk", "install", "2.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // This is the text shown when the listing cannot be used to check a version, so its absence
  // shows that the odd entry did not spoil that step.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Failed to verify version availability")));
  EXPECT_TRUE(fs::exists(SdkDir("2.0.0") / "bin" / "orvo"));
  EXPECT_TRUE(Recorded("2.0.0"));
}

// A listed release whose size is a text or whose date lies outside the years
// 1 to 9999 reads as if the server had left those out: the list and the
// install of another release stand. The release being downloaded is judged
// by its own metadata: such a size there stops the install before the
// download.
TEST_F(SdkInstallE2ETest, AListedFieldThatCannotBeReadSpoilsNoOtherRelease) {
  server_.AddRelease("Simulator", "main", "2.0.0", {.bytes = "device"});
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = fixtures::SdkInstallerScript("2.0.0"), .created_at = 1800000000});
  // 253402300799 is the last second of the year 9999 in UTC, so 253402300800 is one second too
  // late, and 1e300 is beyond what a 64-bit integer holds. The 2.0.0 entry is well formed, and
  // 1.1.0 exists only in this reply.
  const auto odd_list = fixtures::Fault::Status("/metadata/TavrinSDK", 200, -1, R"({"versions": [
      {"version": "2.0.0", "created_at": 1800000000},
      {"version": "1.2.3", "file_size_bytes": "big", "created_at": 1e300},
      {"version": "1.1.0", "decompressed_size_bytes": "big", "created_at": 253402300800}]})");
  server_.AddFault(odd_list);

  RunResult listed = Orvo({"sdk", "list-remote", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  const nlohmann::json doc = nlohmann::json::parse(listed.out);
  std::vector<std::string> versions;
  for (const auto& v : doc["versions"]) versions.push_back(v["version"]);
  EXPECT_EQ(versions, (std::vector<std::string>{"2.0.0", "1.2.3", "1.1.0"})) << listed.out;
  RunResult human = Orvo({"sdk", "list-remote"});
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  EXPECT_THAT(human.out, HasSubstr("\n  1.2.3\n"));

  // Added beside the list fault, which stays active. The field name in the expected error then
  // tells that the release's own metadata was refused and not the list.
  server_.AddFault(fixtures::Fault::Status(
      "/distribution/release/tpx-default-prod-local/TavrinSDK", 200, -1,
      R"({"metadata": {"version": "2.0.0", "file_size_bytes": "big", "created_at": 1800000000}})"));
  server_.ClearRequests();
  RunResult refused = Orvo({"sdk", "install", "2.0.0"});
  EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
  EXPECT_THAT(refused.out + refused.err, HasSubstr("TPXMetadataResponse.file_size_bytes"));
  EXPECT_TRUE(server_.RequestsMatching("/dl/tpx-default-prod-local/TavrinSDK").empty());
  EXPECT_FALSE(fs::exists(SdkDir("2.0.0")));

  server_.ClearFaults();
  // Clearing removed both faults, so the odd list is put back: the install that succeeds must do
  // so against the same list as before.
  server_.AddFault(odd_list);
  RunResult r = Orvo({"sdk", "install", "2.0.0"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(SdkDir("2.0.0") / "bin" / "orvo"));
  EXPECT_TRUE(Recorded("2.0.0"));
}

// The SDK's lists leave out, by the rule of the component lists, a release
// whose version the tool could never install (empty, not one directory name,
// holding ":"), each with a Debug line; the entries after it stand, the
// first of them the latest. Such a version named on the command line is
// refused before anything is fetched.
TEST_F(SdkInstallE2ETest, ReleasesTheToolCouldNeverInstallAreLeftOut) {
  // The version is also published as a real release, so the refusal further down comes from the
  // rule on version names and not from a package that cannot be found.
  server_.AddRelease("TavrinSDK", "main", "3:0.0",
                     {.bytes = fixtures::SdkInstallerScript("3:0.0")});
  server_.AddFault(fixtures::Fault::Status("/metadata/TavrinSDK", 200, -1, R"({"versions": [
      {"version": ""}, {"version": "3:0.0"}, {"version": "../../x"}, {"version": "1.2.3"}]})"));
  RunResult listed = Orvo({"sdk", "list-remote", "--verbose"});
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  // 1.2.3 stands last in the reply and still gets the marker, because the three entries before it
  // are dropped before the latest is chosen.
  EXPECT_THAT(listed.out, HasSubstr("\n  1.2.3 [LATEST]\n"));
  // Only standard output is searched, since --verbose puts the dropped names on standard error.
  // "[DEFAULT]" must be missing too, as no version has been installed in this home.
  for (const char* gone : {"3:0.0", "../../x", "[DEFAULT]"}) {
    EXPECT_THAT(listed.out, Not(HasSubstr(gone))) << listed.out;
  }
  const std::string shown = server_.BaseURL() + " listed version ";
  EXPECT_THAT(listed.err, HasSubstr(shown + "\"3:0.0\" for TavrinSDK: must not contain \":\"; "
                                            "the entry is left out"));
  EXPECT_THAT(listed.err, HasSubstr(shown + "\"../../x\" for TavrinSDK: must not contain "
                                            "\"/\"; the entry is left out"));
  EXPECT_THAT(listed.err, HasSubstr(shown + "\"\" for TavrinSDK: version string cannot be "
                                            "empty; the entry is left out"));
  RunResult json = Orvo({"sdk", "list-remote", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["versions"].size(), 1u) << json.out;

  server_.ClearRequests();
  RunResult r = Orvo({"sdk", "install", "3:0.0"});
  // Exit code 1 marks a request turned down up front; an install that starts and then fails ends
  // with 3 in these tests.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("invalid version \"3:0.0\": must not contain \":\""));
  EXPECT_TRUE(server_.RequestsMatching("/distribution/release/").empty());
  EXPECT_TRUE(server_.RequestsMatching("/dl/").empty());
  EXPECT_FALSE(fs::exists(SdkDir("3:0.0")));
}

TEST_F(SdkInstallE2ETest, UninstallRemovesDirectoriesLockedSinceTheInstall) {
  std::string archive = home_.At("sdk.tar.bz2").string();
  std::string error;
  ASSERT_TRUE(fixtures::MakeTarBz2(archive,
                                   {{"bin/", ""},
                                    {"bin/orvo", "#!/bin/sh\nexit 0\n"},
                                    {"lib/", ""},
                                    {"lib/inner/", ""},
                                    {"lib/inner/data", "d"}},
                                   &error))
      << error;
  server_.AddRelease("TavrinSDK", "main", "2.0.0", {.bytes = home_.ReadFile("sdk.tar.bz2")});
  server_.AddRelease("Simulator", "main", "2.0.0", {.bytes = "device"});
  ASSERT_EQ(Orvo({"sdk", "install", "2.0.0"}).exit_code, 0);
  // The inner directory is locked before its parent: once lib has no permissions, a path through
  // it can no longer be resolved and the call for lib/inner would fail.
  fs::permissions(SdkDir("2.0.0") / "lib" / "inner", fs::perms::none);
  fs::permissions(SdkDir("2.0.0") / "lib", fs::perms::none);
  // With read and execute but no write permission, the entries of bin can be listed but not
  // removed until the tool changes the mode.
  fs::permissions(SdkDir("2.0.0") / "bin", fs::perms::owner_read | fs::perms::owner_exec);

  RunResult r = Orvo({"sdk", "uninstall", "2.0.0"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(SdkDir("2.0.0")));
  EXPECT_FALSE(Recorded("2.0.0"));
  std::error_code ec;  // what a failed run left must not outlive the test home
  // The order is the reverse of the locking, parent before child, so that lib/inner can be
  // reached. After a passing run these paths are gone; the overload taking ec reports that in ec
  // where the other would throw.
  for (const char* d : {"lib", "lib/inner", "bin"})
    fs::permissions(SdkDir("2.0.0") / d, fs::perms::owner_all, ec);
}

TEST_F(SdkInstallE2ETest, AnArchiveLargerUnpackedThanAnnouncedIsRefused) {
  std::string archive = home_.At("sdk.tar.bz2").string();
  std::string error;
  ASSERT_TRUE(fixtures::MakeTarBz2(archive,
                                   {{"bin/", ""},
                                    {"bin/orvo", "#!/bin/sh\nexit 0\n"},
                                    {"lib/", ""},
                                    {"lib/fill", std::string(20000, 'z')}},
                                   &error))
      << error;
  // The metadata says 1,000 bytes; the entries hold over 20,000.
  server_.AddRelease("TavrinSDK", "main", "2.0.0",
                     {.bytes = home_.ReadFile("sdk.tar.bz2"), .announced_unpacked_size = 1000});
  server_.AddRelease("Simulator", "main", "2.0.0", {.bytes = "device"});
  RunResult r = Orvo({"sdk", "install", "2.0.0"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  // Only the 17 bytes of bin/orvo come before lib/fill, well under 1000, so lib/fill is the entry
  // that passes the limit and the one the message has to name.
  EXPECT_THAT(r.out, HasSubstr("bzip2 extraction failed: the archive's entries add up to more "
                               "than the announced decompressed size of 1000 bytes (at "
                               "\"lib/fill\")"));
  EXPECT_FALSE(fs::exists(SdkDir("2.0.0")));
  EXPECT_FALSE(Recorded("2.0.0"));

  // A release that announces no unpacked size sets no limit: the same
  // archive installs whole.
  server_.AddRelease("TavrinSDK", "main", "2.1.0",
                     {.bytes = home_.ReadFile("sdk.tar.bz2"), .announced_unpacked_size = 0});
  server_.AddRelease("Simulator", "main", "2.1.0", {.bytes = "device"});
  RunResult plain = Orvo({"sdk", "install", "2.1.0"});
  EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  EXPECT_TRUE(fs::exists(SdkDir("2.1.0") / "lib" / "fill"));
}

TEST_F(SdkInstallE2ETest, DeviceFailureRollsBackTheSdk) {
  // The fault matches only paths holding /Simulator, so the SDK itself downloads and installs
  // normally. The failure comes after that, when there is something to roll back.
  server_.AddFault({.kind = fixtures::FaultKind::kStatus,
                    .path_contains = "/Simulator",
                    .status = 404,
                    .body = R"({"message":"no such package"})"});
  ASSERT_EQ(Orvo({"sdk", "ls"}).exit_code, 0);  // creates the state files
  const std::string config_before = home_.ReadFile("orvo/config.json");

  RunResult r = Orvo({"sdk", "install", "1.2.3"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Installation failed: Orvo Virtual Device\n\nError: Custom "
                               "installation failed: failed to download Orvo Virtual Device"));
  EXPECT_THAT(r.out,
              HasSubstr("Please check file permissions and available disk space, then try again."));
  EXPECT_FALSE(fs::exists(SdkDir()));
  EXPECT_FALSE(Recorded("1.2.3"));
  // Compares the file's text and not its parsed values, so even a rewrite with the same settings
  // in another layout would fail.
  EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
  EXPECT_TRUE(home_.Exists("orvo/telemetry/telemetry"));  // never rolled back

  // The same in JSON mode: one document, nothing else on standard output.
  RunResult j = Orvo({"sdk", "install", "1.2.3", "--json"});
  EXPECT_EQ(j.exit_code, 3);
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["errorCode"], 3);
  // Three keys leave room for status, errorCode and the message, and for nothing else.
  EXPECT_EQ(doc.size(), 3u);
}

TEST_F(SdkInstallE2ETest, FailuresLeaveTheStateAsItWas) {
  // arrange spoils the server, the home or the override file for one case. The loop calls it after
  // the state files exist and before they are copied, so whatever it changes is part of the state
  // the run must preserve.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"digest mismatch",
       [this] {
         server_.AddRelease(
             "TavrinSDK", "main", "1.2.3",
             {.bytes = fixtures::SdkInstallerScript("1.2.3"), .sha256 = std::string(64, '0')});
       },
       {"sdk", "install", "1.2.3", "--json"},
       3,
       "Failed to install version: "},
      {"failing installer",
       [this] {
         fixtures::InstallerOptions o;
         // The installer's own code 7 is not passed on: the tool is expected to end with 3, its
         // code for a failed install.
         o.exit_code = 7;
         server_.AddRelease("TavrinSDK", "main", "1.2.3",
                            {.bytes = fixtures::SdkInstallerScript("1.2.3", o)});
       },
       {"sdk", "install", "1.2.3", "--json"},
       3,
       "Failed to install version: "},
      {"broken telemetry executable",
       [this] {
         // Telemetry survives failed installs, so a copy from an earlier case may be present. It
         // is removed to make the tool fetch the broken one published next.
         fs::remove(home_.At("orvo/telemetry/telemetry"));
         server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = "#!/bin/sh\nexit 9\n"});
       },
       {"sdk", "install", "1.2.3", "--json"},
       3,
       "Custom installation failed: "},
      {"version not listed",
       [] {},
       {"sdk", "install", "9.9.9", "--json"},
       5,
       "Version not found: main@9.9.9 (channel: main)"},
      {"bad version",
       [] {},
       {"sdk", "install", "main@@1", "--json"},
       1,
       "Invalid version format: "},
      {"server unreachable",
       [this] {
         // The second server lives only inside this lambda. Its address stays in the override file
         // after it is destroyed, so the tool is sent to a port where that server no longer
         // listens.
         FakeRepoServer gone;
         gone.WriteBackendOverride(override_path_);
       },
       {"sdk", "install", "1.2.3", "--json"},
       1,
       "Failed to verify version availability: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so a case that redirects the tool cannot affect the one after
    // it. The `sdk ls` that follows makes sure both state files exist to be copied.
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
    ASSERT_EQ(Orvo({"sdk", "ls"}).exit_code, 0);
    c.arrange();
    const std::string config_before = home_.ReadFile("orvo/config.json");
    const std::string registry_before = home_.ReadFile("orvo/sdk/components.json");
    RunResult r = Orvo(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    auto doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["errorCode"], c.code);
    EXPECT_THAT(doc["errorMessage"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(home_.ReadFile("orvo/config.json"), config_before);
    EXPECT_EQ(home_.ReadFile("orvo/sdk/components.json"), registry_before);
    EXPECT_FALSE(fs::exists(SdkDir()));
    // Publishes the working packages again, since a case may have replaced them, so that the next
    // case fails for its own reason only.
    server_.AddRelease("TavrinSDK", "main", "1.2.3",
                       {.bytes = fixtures::SdkInstallerScript("1.2.3")});
    server_.AddRelease("Telemetry", "main", "0.5.0", {.bytes = kTelemetryScript});
  }
}

TEST_F(SdkInstallE2ETest, AlreadyInstalledIsANotice) {
  ASSERT_EQ(Orvo({"sdk", "install", "1.2.3"}).exit_code, 0);
  RunResult r = Orvo({"sdk", "install", "1.2.3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Skipping Orvo SDK - already installed"));
  // Ending on this line also means that no default-version line follows it: 1.2.3 became the
  // default in the first install and is not set again.
  EXPECT_THAT(r.out, EndsWith("\nInstallation complete. Version 1.2.3 has been installed.\n"));
}

TEST_F(SdkInstallE2ETest, KilledDuringTheDownloadThenRunAgain) {
  // The reply is held for 120 seconds, twice the 60 the killer thread waits for the request, so
  // the download is still open when the signal arrives. The fault applies once.
  server_.AddFault({.kind = fixtures::FaultKind::kSlow,
                    .path_contains = "/dl/tpx-default-prod-local/TavrinSDK/",
                    .times = 1,
                    .delay_ms = 120000});
  // Killed once the download has reached the server (which holds it).
  std::promise<pid_t> started;
  // Run returns only when the tool has ended, so the kill has to come from another thread, which
  // receives the process id through the promise.
  std::thread killer([&, pid = started.get_future()]() mutable {
    const pid_t tool = pid.get();
    // The check keeps -1, the value for a tool that never started, away from kill(), where it
    // would mean every process the user may signal.
    if (tool > 0 &&
        server_.WaitForRequest("/dl/tpx-default-prod-local/TavrinSDK/", std::chrono::seconds(60))) {
      ::kill(tool, SIGKILL);
    }
  });
  bool ran = false;
  RunOptions o;
  o.args = {"sdk", "install", "1.2.3"};
  o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
  o.on_started = [&](pid_t pid) {
    ran = true;
    started.set_value(pid);
  };
  RunResult first = Run(o);
  // If the tool never started, the callback did not run and the promise is still empty. Without
  // this value the thread would wait in get() and join() would never return.
  if (!ran) started.set_value(-1);
  killer.join();
  EXPECT_EQ(first.term_signal, SIGKILL) << first.out << first.err;

  server_.ClearFaults();
  RunResult second = Orvo({"sdk", "install", "1.2.3", "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(nlohmann::json::parse(second.out)["status"], "success");
  // SIGKILL gives the tool no chance to tidy up, so both state files must still parse after the
  // second run has worked with whatever the first one left.
  EXPECT_NO_THROW(Registry());
  EXPECT_NO_THROW(Config());
  EXPECT_TRUE(Recorded("1.2.3"));
}

// A download cut part way, after blocks of it were written and hashed, is
// tried again from its first byte: the file and its digest both begin
// again, so the package matches its digest and installs.
TEST_F(SdkInstallE2ETest, ADownloadCutPartWayIsTriedAgainWhole) {
  // The padding after the installer's last line spans several blocks.
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3") + "# " +
                               std::string(300 * 1024, 'p') + "\n"});
  // The cut falls after 204803 bytes of a body of more than 307200, three bytes past a multiple of
  // 1024, so it does not land on a block boundary. It happens once, and so exactly two requests
  // are expected below. The "# " before the padding makes it a comment to bash.
  server_.AddFault(
      fixtures::Fault::CutBody("/dl/tpx-default-prod-local/TavrinSDK/", 200 * 1024 + 3, 1));
  RunResult r = Orvo({"sdk", "install", "1.2.3", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["status"], "success");
  EXPECT_EQ(server_.RequestsMatching("/dl/tpx-default-prod-local/TavrinSDK/").size(), 2u);
  EXPECT_TRUE(Recorded("1.2.3"));
}

// An installer that leaves a background process holding its output (here
// `sleep 30 &`, as a daemon that keeps standard error open would): the
// install ends with the installer, and the background process is left
// running.
TEST_F(SdkInstallE2ETest, AnInstallersBackgroundProcessDoesNotHoldTheInstall) {
  const fs::path left = home_.At("left-running");
  fixtures::InstallerOptions o;
  // $! is the process id of the sleep just started; writing it to a file lets the test find that
  // process after the installer has gone.
  o.extra_commands = "sleep 30 &\necho $! > '" + left.string() + "'";
  server_.AddRelease("TavrinSDK", "main", "1.2.3",
                     {.bytes = fixtures::SdkInstallerScript("1.2.3", o)});
  const auto started = std::chrono::steady_clock::now();
  RunResult r = Orvo({"sdk", "install", "1.2.3", "--json"});
  const auto took = std::chrono::steady_clock::now() - started;
  pid_t sleeper = 0;
  std::ifstream(left) >> sleeper;
  // The limit is half of the sleep's 30 seconds, so an install that waited for the process to
  // close its output would exceed it clearly, while a slow machine still has some room.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Recorded("1.2.3"));
  // The id stays 0 if the file is missing, and kill(0, ...) would signal the test's own process
  // group, so the test has to stop here in that case.
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(watch::ProcessGone(sleeper)) << "the installer's background process was stopped";
  ::kill(sleeper, SIGKILL);
}

TEST_F(SdkInstallE2ETest, UninstallWithSuccessorDefault) {
  server_.AddRelease("TavrinSDK", "main", "1.3.0",
                     {.bytes = fixtures::SdkInstallerScript("1.3.0")});
  server_.AddRelease("Simulator", "main", "1.3.0", {.bytes = "device"});
  // The order of the two installs matters: 1.3.0 becomes the default by being first, and
  // installing 1.2.3 afterwards does not take that place.
  ASSERT_EQ(Orvo({"sdk", "install", "1.3.0"}).exit_code, 0);
  ASSERT_EQ(Orvo({"sdk", "install", "1.2.3"}).exit_code, 0);
  ASSERT_EQ(Config()["defaultVersion"], "main@1.3.0");

  RunResult r = Orvo({"sdk", "uninstall", "1.3.0", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // defaultVersionUnset reports that the removed version lost its place as default. It is true
  // even though the configuration then names 1.2.3, the one version left.
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::parse(R"({"status":"success","version":"main@1.3.0",
                "wasDefaultVersion":true,"defaultVersionUnset":true})"));
  EXPECT_FALSE(fs::exists(SdkDir("1.3.0")));
  EXPECT_EQ(Config()["defaultVersion"], "main@1.2.3");

  RunResult again = Orvo({"sdk", "uninstall", "1.3.0"});
  EXPECT_EQ(again.exit_code, 1);
  // Compared as a whole, so the error must be the only thing on standard output.
  EXPECT_EQ(again.out, "Error: Version main@1.3.0 is not installed\n");

  RunResult hint = Orvo({"sdk", "uninstall"});
  EXPECT_EQ(hint.exit_code, 1);
  EXPECT_THAT(hint.out, HasSubstr("Uninstall requires a version string."));
}

}  // namespace
}  // namespace orvo::testing
