// `devmode enable-device` and `devmode list-vendors` run as the built binary
// against the fake login and developer-mode services on 127.0.0.1, with the
// tokens that a scripted `devmode login` stored in a private secret store.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "fake_developer_services.h"
#include "keyring_session.h"
#include "pty_session.h"

namespace orvo::testing {
namespace {

using fixtures::FakeDevModeService;
using fixtures::FakeLoginService;
using fixtures::KeyringSession;
using fixtures::ScriptedReply;
using nlohmann::json;

// Pairs of vendor id and company name. The order counts where the list is printed, and "V2" is the
// second entry, so picking it shows that the first vendor is not simply taken.
const std::vector<std::pair<std::string, std::string>> kTwoVendors{{"V1", "Acme"}, {"V2", "Beta"}};

// Fixture that gives each test its own keyring session and pair of fake services. A test queues
// replies on the fakes, runs the binary, then compares the requests the fakes recorded with the
// output and exit code.
class DevmodeDevicesTest : public E2ETest {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test runs the binary against
  // a keyring session that failed to start.
  void SetUp() override {
    E2ETest::SetUp();
    keyring_ = std::make_unique<KeyringSession>(home_.Path().string());
    ASSERT_EQ(keyring_->Error(), "");
  }

  // Starts from the keyring session's variables and points both service addresses at the fakes.
  // Devmode() passes the map as it is, while the terminal tests lay it over BaseEnvironment()
  // themselves.
  std::map<std::string, std::string> Env() const {
    auto env = keyring_->Environment();
    env["ORVO_LOGIN_BASE_URL"] = login_.BaseURL();
    env["ORVO_DEVPORTAL_BASE_URL"] = devmode_.BaseURL();
    return env;
  }

  // Runs the binary to its end with "devmode" put in front of the arguments. An absent stdin_text
  // and an empty one are different values: the vendor choice tests pass "" to mean input that
  // holds no answer.
  RunResult Devmode(std::vector<std::string> args, std::optional<std::string> stdin_text = {}) {
    RunOptions o;
    o.args = {"devmode"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = Env();
    o.stdin_text = std::move(stdin_text);
    return Run(o);
  }

  // A scripted login that leaves access-1/refresh-1 in the secret store.
  void LogIn(int64_t expires_in = 3600) {
    // The replies have to be queued before the binary starts, because the login asks for them
    // while it runs. That includes a vendor list, which the login command fetches too.
    login_.ScriptDeviceCode(FakeLoginService::DeviceCodeReply("UC-1", "DC-1", 600, 1));
    login_.ScriptToken(FakeLoginService::TokenReply("access-1", "refresh-1", expires_in));
    devmode_.ScriptVendors(FakeDevModeService::VendorsReply({{"V1", "Acme"}}));
    auto r = Devmode({"login", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Taken once the login has ended, so that VendorRequests() can leave out what the login itself
    // asked for.
    logins_ = devmode_.RequestsTo(FakeDevModeService::kVendorsPath).size();
  }

  // Requests to the developer-mode service after the login.
  std::vector<fixtures::ServiceRequest> VendorRequests() const {
    // Drops the first logins_ entries of the full record. With logins_ at 1 and three recorded
    // requests, the last two are returned; before LogIn() the count is 0 and the whole record is
    // returned.
    auto all = devmode_.RequestsTo(FakeDevModeService::kVendorsPath);
    return {all.begin() + static_cast<long>(logins_), all.end()};
  }
  // Needs no offset like the one for vendor requests, since LogIn() queues no registration reply.
  // Tests compare the size before and after a run, or expect an exact total.
  std::vector<fixtures::ServiceRequest> Registrations() const {
    return devmode_.RequestsTo(FakeDevModeService::kRegistrationPath);
  }

  std::unique_ptr<KeyringSession> keyring_;
  FakeLoginService login_;
  FakeDevModeService devmode_;
  // Counts the vendor list requests made up to the end of LogIn(), not the number of logins.
  size_t logins_ = 0;
};

// Every failure before the registration, in human and JSON mode: the exit
// code, the one line or document shown, and no registration sent.
TEST_F(DevmodeDevicesTest, FailuresBeforeTheRegistration) {
  struct Case {
    const char* name;
    bool logged_in;
    std::vector<std::string> args;
    std::vector<ScriptedReply> vendors;  // replies to the vendor list
    int code;
    std::string message;
  };
  // Shared by both tables because the text must be the same with and without stored tokens.
  const std::string missing =
      "Missing required flag: --code\nUsage: orvo devmode enable-device --code CODE";
  // The first case has neither a code nor a login and expects exit code 1, not 2, which pins the
  // order: arguments are checked before the stored tokens.
  const std::vector<Case> before_login = {
      {"missing --code comes first", false, {"enable-device"}, {}, 1, missing},
      {"not logged in",
       false,
       {"enable-device", "--code", "ABC-123"},
       {},
       2,
       "Authentication required. Run 'orvo devmode login' first"},
  };
  // A 401 and a 500 both give exit code 3, so the message is what tells an expired session from a
  // failed fetch. The missing code is tried again here to show that being logged in does not
  // change it.
  const std::vector<Case> after_login = {
      {"missing --code", true, {"enable-device", "--vendor", "V1"}, {}, 1, missing},
      {"vendor list refused with 401",
       true,
       {"enable-device", "--code", "ABC-123"},
       {ScriptedReply::Json(401, R"({"message":"token expired"})")},
       3,
       "Session expired. Please run 'orvo devmode login' again"},
      {"vendor list fails",
       true,
       {"enable-device", "--code", "ABC-123"},
       {ScriptedReply::Json(500, "boom")},
       3,
       "Failed to fetch vendors"},
      {"no vendors",
       true,
       {"enable-device", "--code", "ABC-123"},
       {FakeDevModeService::VendorsReply({})},
       4,
       "No vendors found for your account"},
      {"--vendor differs in letter case",
       true,
       {"enable-device", "--code", "ABC-123", "--vendor", "v1"},
       {FakeDevModeService::VendorsReply(kTwoVendors)},
       5,
       "Vendor 'v1' not found in your account. Use 'orvo devmode list-vendors' to see "
       "available vendors"},
  };
  // Runs one case in both output modes. The replies are queued again inside the loop, since each
  // mode is a separate run that asks for the vendor list anew.
  auto check = [&](const Case& c) {
    for (bool json_mode : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json_mode ? " (json)" : ""));
      for (const auto& reply : c.vendors) devmode_.ScriptVendors(reply);
      size_t vendor_requests = VendorRequests().size();
      auto args = c.args;
      if (json_mode) args.push_back("--json");
      auto r = Devmode(args);
      EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
      if (json_mode) {
        auto docs = ResultDocuments(r.out);
        ASSERT_EQ(docs.size(), 1u) << r.out;
        // Parsed documents are compared, so key order and spacing do not matter, but an extra or
        // missing key fails.
        EXPECT_EQ(docs[0],
                  (json{{"status", "error"}, {"errorCode", c.code}, {"errorMessage", c.message}}));
      } else {
        // The error line is expected on standard output, not standard error, and must be the whole
        // of that output.
        EXPECT_EQ(r.out, "Error: " + c.message + "\n");
      }
      // The number of queued replies doubles as the expected number of requests: 0 for a missing
      // code, which must fail before the service is asked, and 1 where the list itself causes the
      // failure.
      EXPECT_EQ(VendorRequests().size() - vendor_requests, c.vendors.size());
    }
  };
  for (const auto& c : before_login) check(c);
  // Has to be checked before LogIn(), which makes requests to both services.
  EXPECT_TRUE(devmode_.Requests().empty());
  EXPECT_TRUE(login_.Requests().empty());
  LogIn();
  for (const auto& c : after_login) check(c);
  EXPECT_TRUE(Registrations().empty());
}

TEST_F(DevmodeDevicesTest, RegistrationWithVendorFlagAndItsFailures) {
  LogIn();
  // Maps the service's HTTP status to the exit code and message. 400 and 404 have messages of
  // their own, while 409 and 500 share the general one.
  struct Case {
    int status;
    int code;
    std::string message;
  } cases[] = {
      {200, 0, ""},
      {400, 6, "Invalid code"},
      {404, 6, "Vendor not found"},
      {409, 6, "Failed to enable device"},
      {500, 6, "Failed to enable device"},
  };
  for (const auto& c : cases) {
    for (bool json_mode : {false, true}) {
      SCOPED_TRACE(std::to_string(c.status) + (json_mode ? " (json)" : ""));
      // The list is needed even though --vendor names the id, because the command looks the id up
      // in the account's vendors before it registers.
      devmode_.ScriptVendors(FakeDevModeService::VendorsReply(kTwoVendors));
      // The reply body differs from every expected message, so the exact output checks below also
      // show that the text follows from the status and not from what the service wrote.
      devmode_.ScriptRegistration(ScriptedReply::Json(c.status, "device says no"));
      size_t before = Registrations().size();
      std::vector<std::string> args{"enable-device", "--code", "ABC-123", "--vendor", "V2"};
      if (json_mode) args.push_back("--json");
      auto r = Devmode(args);
      EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
      if (c.code == 0) {
        if (json_mode) {
          EXPECT_EQ(ResultDocuments(r.out), (std::vector<json>{{{"status", "success"}}}));
        } else {
          EXPECT_EQ(r.out, "\u2713 Device enabled successfully\n");
        }
      } else if (json_mode) {
        EXPECT_EQ(ResultDocuments(r.out),
                  (std::vector<json>{
                      {{"status", "error"}, {"errorCode", c.code}, {"errorMessage", c.message}}}));
      } else {
        EXPECT_EQ(r.out, "Error: " + c.message + "\n");
      }
      // No question was asked although the account has two vendors.
      EXPECT_EQ(r.out.find("Select a vendor"), std::string::npos);
      auto sent = Registrations();
      // A refused registration still counts as sent, so the total grows by one for each status.
      // Being fatal, the check also guards the back() call that follows.
      ASSERT_EQ(sent.size(), before + 1);
      const auto& reg = sent.back();
      EXPECT_EQ(reg.method, "PUT");
      EXPECT_EQ(reg.Header("Authorization"), "Bearer access-1");
      EXPECT_EQ(reg.Header("X-Vendor-Id"), "V2");
      EXPECT_EQ(reg.Header("X-Validation-Code"), "ABC-123");
      // The code and the vendor id travel in headers, and the PUT carries no body.
      EXPECT_EQ(reg.body, "");
      EXPECT_EQ(VendorRequests().back().Header("Authorization"), "Bearer access-1");
      // The token is never shown.
      EXPECT_EQ((r.out + r.err).find("access-1"), std::string::npos);
    }
  }
}

TEST_F(DevmodeDevicesTest, ChoosingTheVendorWithoutATerminal) {
  LogIn();
  // One table drives both modes. An empty want_vendor stands for the failing outcome and decides
  // the exit code, the registration count and the last JSON document.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vendors;
    bool json_mode;
    std::optional<std::string> answer;
    std::string want_vendor;  // "" when the command fails with 5
    std::string want_out;     // human mode only
  };
  // The doubled backslash makes this the visible text \x1b: the escape byte in the company name
  // below must reach the reader spelled out, so that a name cannot send control sequences to the
  // terminal.
  const std::string list = "Select a vendor:\n  1. Acme\n  2. Be\\x1b[31mta\nEnter number: ";
  const std::vector<std::pair<std::string, std::string>> two{{"V1", "Acme"},
                                                             {"V2", "Be\x1b[31mta"}};
  // Numbers count from 1, so for two vendors 0 and 3 are the nearest values outside the range on
  // either side. The answer " 2" shows that a leading blank is accepted, and "" stands for input
  // that ends without an answer.
  const std::vector<Case> cases = {
      {"one vendor is taken without asking",
       {{"V7", "Solo"}},
       false,
       std::nullopt,
       "V7",
       "Using vendor: Solo\n\u2713 Device enabled successfully\n"},
      {"one vendor in json mode", {{"V7", "Solo"}}, true, std::nullopt, "V7", ""},
      {"numbered list answered 2", two, false, " 2\n", "V2",
       list + "\u2713 Device enabled successfully\n"},
      {"numbered list answered 0", two, false, "0\n", "",
       list + "Error: Failed to select vendor\n"},
      {"numbered list answered 3 of 2", two, false, "3\n", "",
       list + "Error: Failed to select vendor\n"},
      {"numbered list answered with a word", two, false, "two\n", "",
       list + "Error: Failed to select vendor\n"},
      {"numbered list without an answer", two, false, "", "",
       list + "Error: Failed to select vendor\n"},
      {"json selection answered 2", two, true, "2\n", "V2", ""},
      {"json selection answered 0", two, true, "0\n", "", ""},
      {"json selection answered 3 of 2", two, true, "3\n", "", ""},
      {"json selection answered with a word", two, true, "x\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devmode_.ScriptVendors(FakeDevModeService::VendorsReply(c.vendors));
    // Queued for the failing choices as well. The reply is the same in every case, so one left
    // unused cannot change the result of a later case.
    devmode_.ScriptRegistration(ScriptedReply::Json(200, ""));
    size_t before = Registrations().size();
    std::vector<std::string> args{"enable-device", "--code", "ABC-123"};
    if (c.json_mode) args.push_back("--json");
    // A case without an answer gets empty input, so the single vendor cases would fail if the
    // command tried to read a choice.
    auto r = Devmode(args, c.answer.value_or(""));
    EXPECT_EQ(r.exit_code, c.want_vendor.empty() ? 5 : 0) << r.out << r.err;
    auto sent = Registrations();
    if (c.want_vendor.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().Header("X-Vendor-Id"), c.want_vendor);
    }
    if (!c.json_mode) {
      EXPECT_EQ(r.out, c.want_out);
      continue;
    }
    auto docs = ResultDocuments(r.out);
    std::vector<json> want;
    // With two vendors JSON mode prints two documents, first the question and then the result. A
    // single vendor gives the result alone.
    if (c.vendors.size() > 1) {
      json vendors = json::array();
      for (size_t i = 0; i < c.vendors.size(); ++i) {
        // The number is a string counted from 1, so index 0 becomes "1". The name is expected with
        // its raw escape byte once parsed, unlike the spelled-out form of human mode.
        vendors.push_back(
            {{"companyName", c.vendors[i].second}, {"number", std::to_string(i + 1)}});
      }
      // The range in the message is fixed text, which holds because the multi-vendor cases in the
      // table have exactly two vendors.
      want.push_back({{"status", "vendor_selection_required"},
                      {"message", "Enter vendor number (1-2): "},
                      {"vendors", vendors}});
    }
    if (c.want_vendor.empty()) {
      want.push_back(
          {{"status", "error"}, {"errorCode", 5}, {"errorMessage", "Failed to select vendor"}});
    } else {
      want.push_back({{"status", "success"}});
    }
    EXPECT_EQ(docs, want) << r.out;
    // The selection record's table keys come in byte order.
    if (c.vendors.size() > 1) {
      // Checked on the raw output because json objects sort their keys when parsed, which would
      // hide the order in which they were written.
      EXPECT_LT(r.out.find("\"companyName\""), r.out.find("\"number\""));
    }
  }
}

TEST_F(DevmodeDevicesTest, ChoosingTheVendorOnATerminal) {
  LogIn();
  auto env = BaseEnvironment(home_);
  // The fixture's values are written last and so win over the base environment, which keeps the
  // program on the fake services.
  for (const auto& [k, v] : Env()) env[k] = v;
  const std::vector<std::string> args{"devmode", "enable-device", "--code", "ABC-123"};
  const std::vector<std::pair<std::string, std::string>> three{
      {"V1", "Acme"}, {"V2", "Beta"}, {"V3", "Gamma"}};

  // Up from the first item wraps to the last; up again marks Beta.
  devmode_.ScriptVendors(FakeDevModeService::VendorsReply(three));
  devmode_.ScriptRegistration(ScriptedReply::Json(200, ""));
  {
    auto s = PtySession::StartProgram(binary_, args, env, home_.Path().string());
    // Gamma is the last item, so once it is visible the lines above it have been drawn and the
    // exact comparison below does not race with the program.
    ASSERT_TRUE(s->WaitForText("Gamma")) << s->Output();
    EXPECT_FALSE(s->Screen().CursorVisible());
    EXPECT_EQ(s->Screen().Lines(),
              (std::vector<std::string>{"Select a vendor:", "\u25b8 Acme", "  Beta", "  Gamma"}));
    s->Type("\x1b[A");  // from the first to the last
    // Row 0 is the heading, so row 3 is Gamma. Waiting until it is the styled text proves the wrap
    // before another key is sent.
    ASSERT_TRUE(s->WaitFor([](const VirtualScreen& v) { return v.StyledText(3) == "Gamma"; }));
    // Up and Enter go out in one write, so the program must handle two keys that arrive together.
    // From Gamma the mark moves to Beta, which Enter accepts.
    s->Type("\x1b[A\r");
    auto exit = s->Wait();
    EXPECT_EQ(exit.exit_code, 0) << s->Output();
    // The finished choice shrinks the four-line list to one line naming the vendor, with the
    // result right below it.
    EXPECT_EQ(
        s->Screen().Lines(),
        (std::vector<std::string>{"Select a vendor: Beta", "\u2713 Device enabled successfully"}));
    EXPECT_TRUE(s->Screen().CursorVisible());
    // Line editing and echo must be on again after the exit, or the user's shell would be left
    // with a terminal in raw mode.
    EXPECT_NE(s->Settings().c_lflag & ICANON, 0u);
    EXPECT_NE(s->Settings().c_lflag & ECHO, 0u);
    ASSERT_EQ(Registrations().size(), 1u);
    EXPECT_EQ(Registrations().back().Header("X-Vendor-Id"), "V2");
  }

  // Ctrl-C cancels the choice: the list is erased, nothing is registered.
  devmode_.ScriptVendors(FakeDevModeService::VendorsReply(three));
  {
    auto s = PtySession::StartProgram(binary_, args, env, home_.Path().string());
    ASSERT_TRUE(s->WaitForText("Gamma")) << s->Output();
    // Moves the mark first, so the cancel is tested on a list that has been redrawn. No
    // registration reply is queued for this run because none may be sent.
    s->Type("\x1b[B\x03");
    auto exit = s->Wait();
    // Cancelling ends with the ordinary selection failure, the same code 5 and message as an
    // invalid number.
    EXPECT_EQ(exit.exit_code, 5) << s->Output();
    EXPECT_EQ(s->Screen().Lines(), (std::vector<std::string>{"Error: Failed to select vendor"}));
    EXPECT_TRUE(s->Screen().CursorVisible());
    EXPECT_NE(s->Settings().c_lflag & ICANON, 0u);
    // The one registration is that of the first session, since the fake keeps its record across
    // all three.
    EXPECT_EQ(Registrations().size(), 1u);
  }

  // Ended by a signal while the list is shown: the terminal is given back
  // and the exit status is the signal's.
  devmode_.ScriptVendors(FakeDevModeService::VendorsReply(three));
  {
    auto s = PtySession::StartProgram(binary_, args, env, home_.Path().string());
    ASSERT_TRUE(s->WaitForText("Gamma")) << s->Output();
    // Makes sure line editing is really off before the signal, otherwise finding it on afterwards
    // would prove nothing.
    ASSERT_EQ(s->Settings().c_lflag & ICANON, 0u);
    s->Signal(SIGTERM);
    auto exit = s->Wait();
    // The process must die of SIGTERM itself, so that its parent sees a signal death and not a
    // normal exit, even though the terminal is restored first.
    EXPECT_EQ(exit.term_signal, SIGTERM);
    EXPECT_TRUE(s->Screen().CursorVisible());
    EXPECT_NE(s->Settings().c_lflag & ICANON, 0u);
    EXPECT_NE(s->Settings().c_lflag & ECHO, 0u);
    EXPECT_EQ(Registrations().size(), 1u);
  }
}

// The foreground process group of the terminal `pid` belongs to (the tpgid
// field of /proc/<pid>/stat), or -1.
pid_t ForegroundGroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, and the name may itself hold blanks or
  // parentheses. Searching for the last ")" finds its true end; a file that could not be read
  // leaves the text empty and gives -1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so reading starts at the state field. For "12
  // (a) b) S 1 12 12 34816 57" the six fields read are S, 1, 12, 12, 34816 and 57, and 57 is
  // returned.
  std::istringstream fields(stat.substr(close + 2));
  std::string state, ppid, pgrp, session, tty, tpgid;
  fields >> state >> ppid >> pgrp >> session >> tty >> tpgid;
  return tpgid.empty() ? -1 : static_cast<pid_t>(std::stol(tpgid));
}

// A stop while the list is shown (as a shell's job control sends it) gives
// the terminal back to the shell in its normal mode, the cursor shown; once
// the job is continued in the foreground, raw mode and the list come back
// with the mark where it was. The command runs as a job of a shell with job
// control, which waits for a line after the stop before it continues the
// job.
TEST_F(DevmodeDevicesTest, AStopInTheListGivesTheTerminalBackUntilContinued) {
  LogIn();
  auto env = BaseEnvironment(home_);
  for (const auto& [k, v] : Env()) env[k] = v;
  devmode_.ScriptVendors(
      FakeDevModeService::VendorsReply({{"V1", "Acme"}, {"V2", "Beta"}, {"V3", "Gamma"}}));
  devmode_.ScriptRegistration(ScriptedReply::Json(200, ""));
  // With -c, the argument after the script becomes $0, here the path of the binary. "set -m" gives
  // the job a process group of its own, and "read line" holds the shell back until the test has
  // looked at the terminal. Only the output of fg itself is discarded, as the job keeps the
  // terminal it was started with.
  const std::string script =
      "set -m; \"$0\" devmode enable-device --code ABC-123; echo \"stopped $?\"; read line; "
      "fg >/dev/null; echo \"ended $?\"";
  auto s = PtySession::StartProgram("/bin/sh", {"-c", script, binary_}, env, home_.Path().string());
  ASSERT_TRUE(s->WaitForText("Gamma")) << s->Output();
  s->Type("\x1b[B");
  ASSERT_TRUE(s->WaitFor([](const VirtualScreen& v) { return v.StyledText(2) == "Beta"; }));
  // The shell's pid is known but the job's is not. While the list is shown the job owns the
  // terminal, so the foreground group's id is the pid of the job's leader.
  const pid_t job = ForegroundGroupOf(s->Pid());
  ASSERT_GT(job, 0);
  // If the two were equal, the stop signal below would hit the shell instead of the command.
  ASSERT_NE(job, s->Pid());
  // Declared after the session and so destroyed before it. SIGKILL also ends a stopped process,
  // which would not act on a gentler signal until continued.
  struct KillJob {
    pid_t pid;
    ~KillJob() {
      if (pid > 0) ::kill(pid, SIGKILL);  // a job left stopped by a failure
    }
  } kill_job{job};

  ::kill(job, SIGTSTP);
  // The shell reports a stopped job as 128 plus the signal number; SIGTSTP is 20 on Linux, hence
  // 148.
  ASSERT_TRUE(s->WaitForText("stopped 148")) << s->Output();
  EXPECT_TRUE(s->Screen().CursorVisible());
  EXPECT_NE(s->Settings().c_lflag & ICANON, 0u);
  EXPECT_NE(s->Settings().c_lflag & ECHO, 0u);

  s->Type("\n");  // the shell continues the job in the foreground
  // The list drawn before the stop stays on the screen, so a second heading is the sign that it
  // has been drawn again.
  auto lists = [](const VirtualScreen& v) {
    std::string text = v.Text();
    size_t first = text.find("Select a vendor:");
    return first != std::string::npos &&
           text.find("Select a vendor:", first + 1) != std::string::npos;
  };
  // All three conditions are needed: the heading alone could be seen halfway through the redraw,
  // before the last item is there or the cursor is hidden.
  ASSERT_TRUE(s->WaitFor([&](const VirtualScreen& v) {
    return lists(v) && !v.CursorVisible() && v.Lines().back() == "  Gamma";
  })) << s->Output();
  EXPECT_EQ(s->Settings().c_lflag & (ICANON | ECHO), 0u);
  auto lines = s->Screen().Lines();
  ASSERT_GE(lines.size(), 4u);
  // Only the last four lines are compared, because the old list and the shell's own output stand
  // above them. Beta still carries the mark set before the stop.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"Select a vendor:", "  Acme", "\u25b8 Beta", "  Gamma"}));

  s->Type("\r");
  ASSERT_TRUE(s->WaitForText("ended 0")) << s->Output();
  // Searched for within the text, not compared as a whole screen, since the earlier list and the
  // shell's lines are still there.
  EXPECT_NE(s->Screen().Text().find("Select a vendor: Beta"), std::string::npos) << s->Output();
  EXPECT_TRUE(s->Screen().CursorVisible());
  EXPECT_NE(s->Settings().c_lflag & ICANON, 0u);
  ASSERT_EQ(Registrations().size(), 1u);
  EXPECT_EQ(Registrations().back().Header("X-Vendor-Id"), "V2");
  // Once reaped, the pid may be given to another process, so the destructor must no longer signal
  // it.
  kill_job.pid = -1;  // ended and reaped by the shell
  EXPECT_EQ(s->Wait().exit_code, 0);
}

TEST_F(DevmodeDevicesTest, ExpiringTokenIsRefreshedAndLineBreaksAreRefused) {
  // 60 seconds is below the threshold of 300, so a later command that needs the token has to
  // refresh it first.
  LogIn(/*expires_in=*/60);  // within the 5-minute threshold
  // Taken after the login, whose own token request must not be mistaken for a refresh.
  size_t token_requests = login_.RequestsTo(FakeLoginService::kTokenPath).size();

  // Refused before any request, the refresh included.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"enable-device", "--code", "ABC\r\nX-Vendor-Id: V9"},
        std::vector<std::string>{"enable-device", "--code", "ABC", "--vendor", "V1\nX: y"}}) {
    // In both argument lists a line break is followed by text shaped like a header. Code and
    // vendor id are sent as header values, so a line break let through could add a header to the
    // request.
    auto r = Devmode(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("carriage returns, line feeds and NUL characters are not allowed"),
              std::string::npos)
        << r.out;
  }
  // The stored token is already due for a refresh, so an unchanged count shows that the arguments
  // are checked before the token is looked after.
  EXPECT_EQ(login_.RequestsTo(FakeLoginService::kTokenPath).size(), token_requests);
  EXPECT_TRUE(VendorRequests().empty());

  login_.ScriptToken(FakeLoginService::TokenReply("access-2", "refresh-2", 3600));
  // A single vendor is taken without a question, so the run needs no input.
  devmode_.ScriptVendors(FakeDevModeService::VendorsReply({{"V1", "Acme"}}));
  devmode_.ScriptRegistration(ScriptedReply::Json(200, ""));
  auto r = Devmode({"enable-device", "--code", "ABC-123"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto refresh = login_.RequestsTo(FakeLoginService::kTokenPath);
  // Exactly one refresh serves the whole command, although it makes both a vendor request and a
  // registration.
  ASSERT_EQ(refresh.size(), token_requests + 1);
  EXPECT_EQ(refresh.back().Form("grant_type"), "refresh_token");
  EXPECT_EQ(refresh.back().Form("refresh_token"), "refresh-1");
  // The new token must be used in the same run that fetched it, not just stored for the next one.
  EXPECT_EQ(Registrations().back().Header("Authorization"), "Bearer access-2");
  EXPECT_EQ((r.out + r.err).find("access-2"), std::string::npos);
}

TEST_F(DevmodeDevicesTest, ListVendors) {
  // Run before LogIn(), while the secret store holds no tokens yet.
  auto r = Devmode({"list-vendors"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "Error: Authentication required. Run 'orvo devmode login' first\n");

  LogIn();
  struct Case {
    std::vector<std::pair<std::string, std::string>> vendors;
    std::string human;
  } cases[] = {
      {kTwoVendors, "{success [{V1 Acme} {V2 Beta}]}\n"},
      {{}, "{success []}\n"},
      {{{"V\n1", "Ac\x1bme"}}, "{success [{V\\x0a1 Ac\\x1bme}]}\n"},
  };
  for (const auto& c : cases) {
    // Queued twice because the human run and the JSON run each fetch the list.
    devmode_.ScriptVendors(FakeDevModeService::VendorsReply(c.vendors));
    devmode_.ScriptVendors(FakeDevModeService::VendorsReply(c.vendors));
    auto human = Devmode({"list-vendors"});
    EXPECT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out, c.human);
    auto j = Devmode({"list-vendors", "--json"});
    EXPECT_EQ(j.exit_code, 0) << j.err;
    json vendors = json::array();
    // Built from the raw strings: JSON mode must give back the id and name unchanged after
    // parsing, whatever control characters they hold.
    for (const auto& [id, name] : c.vendors) vendors.push_back({{"id", id}, {"companyName", name}});
    EXPECT_EQ(ResultDocuments(j.out),
              (std::vector<json>{{{"status", "success"}, {"vendors", vendors}}}));
  }

  devmode_.ScriptVendors(ScriptedReply::Json(401, "expired"));
  auto expired = Devmode({"list-vendors", "--json"});
  EXPECT_EQ(expired.exit_code, 3);
  EXPECT_EQ(ResultDocuments(expired.out),
            (std::vector<json>{
                {{"status", "error"},
                 {"errorCode", 3},
                 {"errorMessage", "Session expired. Please run 'orvo devmode login' again"}}}));
  // Covers every run above: listing vendors must not register a device, whether it succeeds or
  // fails.
  EXPECT_TRUE(Registrations().empty());
}

}  // namespace
}  // namespace orvo::testing
