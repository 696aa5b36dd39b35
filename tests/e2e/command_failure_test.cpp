// How a failed command ends, in each group, as the built binary shows it: one
// result on standard output (in human mode "Error: <message>", the devmode
// group's with its control characters escaped, `sdk install` and `sdk link`
// in layouts of their own; in JSON mode a document of "status", "errorCode"
// and "errorMessage" alone), the exit status its code, and on standard error
// only what the group logs there (`devmode login` and `logout` log the
// failure in JSON mode).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_developer_services.h"
#include "fake_repo_server.h"
#include "keyring_session.h"

namespace orvo::testing {
namespace {

using fixtures::FakeLoginService;

// The error document exactly as the result writer prints it.
std::string ErrorDocument(int code, const std::string& message) {
  return "{\n  \"status\": \"error\",\n  \"errorCode\": " + std::to_string(code) +
         ",\n  \"errorMessage\": " + nlohmann::json(message).dump() + "\n}\n";
}

class CommandFailureTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_EQ(keyring_.Error(), "") << "the keyring session is required";
    ASSERT_TRUE(server_.WriteBackendOverride(home_.At("backend.json").string()));
    server_.AddRelease("TavrinSDK", "main", "1.2.3", {.bytes = "never fetched"});
  }

  RunResult Orvo(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = keyring_.Environment();
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = home_.At("backend.json").string();
    o.env["SKIP_OVD_INSTALL"] = "true";
    o.env["ORVO_LOGIN_BASE_URL"] = login_.BaseURL();
    o.env["ORVO_DEVPORTAL_BASE_URL"] = devmode_.BaseURL();
    return Run(std::move(o));
  }

  fixtures::KeyringSession keyring_{home_.Path().string()};
  fixtures::FakeRepoServer server_;
  FakeLoginService login_{"/login"};
  fixtures::FakeDevModeService devmode_{"/portal"};
};

TEST_F(CommandFailureTest, EachGroupShowsItsFailureOnceAndEndsWithItsCode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
    // Standard output in human mode; empty: "Error: <message>\n".
    std::string human = "";
    // JSON mode logs the failure at Error level on standard error.
    bool logged = false;
    // Runs before each of the two runs.
    std::function<void()> prepare = nullptr;
    // A file of the home (path, content) that the case alone sees.
    std::pair<std::string, std::string> file = {};
  };
  const std::string missing_code =
      "Missing required flag: --code\nUsage: orvo devmode enable-device --code CODE";
  const std::string refused_client =
      "Failed to start device authorization: Zelt error invalid_client: unknown\x1b[31m client "
      "(HTTP 400): failed to parse authentication response from Zelt";
  const std::vector<Case> cases = {
      {"sdk uninstall", {"sdk", "uninstall", "9.9.9"}, 1, "Version main@9.9.9 is not installed"},
      {"sdk use",
       {"sdk", "use", "9.9.9"},
       1,
       "version 9.9.9 is not installed. Please run 'orvo sdk install 9.9.9' first"},
      {"sdk config doctor",
       {"sdk", "config", "doctor"},
       1,
       "failed to load components configuration: configuration error in components config file: "
       "failed to parse components config file (json: cannot read array as ComponentsConfig)",
       "",
       false,
       nullptr,
       {"orvo/sdk/components.json", "[]"}},
      {"sdk link",
       {"sdk", "link", "--path", "/nonexistent/sdk"},
       1,
       "path does not exist: /nonexistent/sdk",
       "\u2717 SDK link operation failed: path does not exist: /nonexistent/sdk\n\n"},
      {"sdk install",
       {"sdk", "install", "9.9.9"},
       5,
       "Version not found: main@9.9.9 (channel: main)",
       "Installation failed.\n\nError: Version not found: main@9.9.9 (channel: main)\n\n"
       "Run 'orvo sdk list-remote' to see available versions.\n\n"
       "For more details, run the command again with --verbose\n\n\n"},
      {"component info",
       {"component", "info", "nosuch"},
       13,
       "nosuch is not installed locally.\n\nTo view remote details:\n  orvo component view nosuch"},
      {"component use",
       {"component", "use", "nosuch", "1.0.0"},
       1,
       "nosuch 1.0.0 is not installed. Run 'orvo component install nosuch 1.0.0' first."},
      {"devmode enable-device", {"devmode", "enable-device"}, 1, missing_code},
      {"devmode enable-device, not logged in",
       {"devmode", "enable-device", "--code", "ABC-123"},
       2,
       "Authentication required. Run 'orvo devmode login' first"},
      {"devmode logout", {"devmode", "logout", "--force"}, 2, "Not currently logged in", "", true},
      {"devmode login",
       {"devmode", "login"},
       3,
       refused_client,
       "Error: Failed to start device authorization: Zelt error invalid_client: unknown\\x1b[31m "
       "client (HTTP 400): failed to parse authentication response from Zelt\n",
       true,
       [&] {
         login_.ScriptDeviceCode(
             FakeLoginService::ErrorReply(400, "invalid_client", "unknown\x1b[31m client"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.first.empty()) home_.WriteFile(c.file.first, c.file.second);
    if (c.prepare) c.prepare();
    RunResult human = Orvo(c.args);
    EXPECT_EQ(human.exit_code, c.code) << human.out << human.err;
    EXPECT_EQ(human.out, c.human.empty() ? "Error: " + c.message + "\n" : c.human);
    EXPECT_EQ(human.err, "");

    if (c.prepare) c.prepare();
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult json = Orvo(args);
    EXPECT_EQ(json.exit_code, c.code) << json.out << json.err;
    EXPECT_EQ(json.out, ErrorDocument(c.code, c.message));
    if (!c.file.first.empty()) std::filesystem::remove(home_.At(c.file.first));
    if (!c.logged) {
      EXPECT_EQ(json.err, "");
      continue;
    }
    std::vector<std::string> lines;
    std::istringstream err(json.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << json.err;
    auto record = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(record["level"], "error");
    EXPECT_EQ(record["message"], "Command failed");
    EXPECT_EQ(record["context"], (nlohmann::json{{"error", c.message}, {"exit_code", c.code}}));
  }
}

}  // namespace
}  // namespace orvo::testing
