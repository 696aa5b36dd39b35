// The sdk group's listings and defaults through the built binary, against the
// fake repository server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "fake_repo_server.h"

namespace orvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built binary against a fake server that belongs to the fixture. The override file
// written in SetUp leads the binary to that server, and Orvo() passes its path on each run, so
// releases and faults added to server_ shape what a command prints. Runs within one test share the
// home directory, so a later command sees the config an earlier one left.
class SdkListingsE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    override_path_ = home_.At("backend.json").string();
    // A fatal failure in SetUp makes gtest skip the test body, so no command runs without the
    // override file.
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
  }
  RunResult Orvo(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    return Run(o);
  }
  fixtures::FakeRepoServer server_;
  std::string override_path_;
};

TEST_F(SdkListingsE2ETest, ListRemoteMarksInstalledAndDefault) {
  // 1741132800 = 2025-03-05 UTC; the older release is listed first by the server.
  server_.AddRelease("TavrinSDK", "main", "1.0.0", {.bytes = "a", .created_at = 1741132800});
  // One day earlier, 2025-03-04, despite the higher version number: the expected output below puts
  // 1.0.0 first and tags it [LATEST], so release time decides, not the version.
  server_.AddRelease("TavrinSDK", "main", "1.1.0",
                     {.bytes = "b", .created_at = 1741132800 - 86400});
  InstallFakeSdk(home_, "1.0.0", "exit 0\n");
  WriteConfig(home_, "main@1.0.0");

  // The page size is above what the tool sends on: 500 here must reach the server as n=100,
  // checked below.
  RunResult r = Orvo({"sdk", "list-remote", "--page-size", "500"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Available remote versions (channel: main):\n\n  1.0.0 [LATEST] "
                               "[INSTALLED] [DEFAULT]\n    Released: March 5, 2025\n"));
  auto lists = server_.RequestsMatching("/metadata/TavrinSDK");
  // Counted before the second listing runs, which would add its own request. The assert is fatal
  // because lists[0] is read next.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("n"), "100");

  RunResult j = Orvo({"sdk", "lr", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  ASSERT_EQ(doc["versions"].size(), 2u);
  EXPECT_EQ(doc["versions"][0]["version"], "1.0.0");
  EXPECT_EQ(doc["versions"][0]["isInstalled"], true);
  EXPECT_EQ(doc["versions"][1]["isInstalled"], false);
}

TEST_F(SdkListingsE2ETest, ListRemoteFailureIsOneErrorDocument) {
  server_.AddFault(
      {.kind = fixtures::FaultKind::kStatus, .path_contains = "/metadata/", .status = 500});
  RunResult r = Orvo({"sdk", "list-remote", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  // parse() throws on trailing text, so a second document or a stray line on stdout fails the
  // test.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_THAT(doc["errorMessage"].get<std::string>(),
              HasSubstr("failed to list remote versions: "));
}

TEST_F(SdkListingsE2ETest, ListChannelsStartsWithMain) {
  RunResult r = Orvo({"sdk", "list-channels"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the beginning is pinned, so further channels may follow main.
  EXPECT_THAT(r.out, ::testing::StartsWith("Available SDK Channels:\n* main (default) - Main "
                                           "channel with latest stable builds\n"));
}

TEST_F(SdkListingsE2ETest, UseAndSetChannel) {
  InstallFakeSdk(home_, "1.2.3", "exit 0\n");
  RunResult use = Orvo({"sdk", "use", "1.2.3", "--json"});
  ASSERT_EQ(use.exit_code, 0) << use.err;
  EXPECT_EQ(nlohmann::json::parse(use.out)["message"], "Default SDK version set to 1.2.3");
  // The bare 1.2.3 from the command line is stored together with its channel.
  EXPECT_EQ(nlohmann::json::parse(home_.ReadFile("orvo/config.json"))["defaultVersion"],
            "main@1.2.3");

  RunResult missing = Orvo({"sdk", "sv", "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  // Even with --json, a missing version gives this plain text on stdout, compared in full.
  EXPECT_EQ(missing.out,
            "Setting default version requires a version.\nTo see locally installed versions, "
            "run:\n\torvo sdk list-installed\n");

  RunResult sc = Orvo({"sdk", "sc", "beta"});
  ASSERT_EQ(sc.exit_code, 0);
  EXPECT_EQ(sc.out, "Default channel changed from 'main' to 'beta'.\n");

  RunResult ls = Orvo({"sdk", "ls"});
  ASSERT_EQ(ls.exit_code, 0);
  EXPECT_THAT(ls.out, HasSubstr("\u2192 1.2.3 - Active SDK Version\n"));
}

TEST_F(SdkListingsE2ETest, HelpPageHidesHiddenCommands) {
  RunResult r = Orvo({"sdk"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith(
                         "The 'sdk' command provides functionality to manage Orvo SDKs\n\n"
                         "Usage:\n  orvo sdk [flags]\n\nAvailable Commands:\n"));
  // Hidden from the help only: ListChannelsStartsWithMain runs the same command successfully.
  EXPECT_THAT(r.out, Not(HasSubstr("list-channels")));
  EXPECT_THAT(r.out, HasSubstr("    (aliases: lr, list-remotes)\n"));
  EXPECT_THAT(r.out, HasSubstr("\nUse \"orvo sdk [command] --help\" for more information about a "
                               "command.\n"));
}

}  // namespace
}  // namespace orvo::testing
