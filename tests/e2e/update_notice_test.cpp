// The background update checks and the 24-hour update notice of the built
// binary: ordinary commands against the fake repository server with and
// without a newer release of the tool, servers that are down, silent or
// answer garbage, the commands that never check, and the metadata file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "e2e_harness.h"
#include "fake_repo_server.h"
#include "pty_session.h"

namespace orvo::testing {
namespace {

using fixtures::FakeRepoServer;
using fixtures::Fault;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToolList = "/metadata/TavrinVersionManager";

constexpr const char* kNotice =
    "There is an update for Orvo Version Manager. To stay up to date, run \"orvo update\" to "
    "update\n";

// RFC 3339 in UTC, whole seconds, `hours` before now.
std::string HoursAgo(int hours) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours) * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string MetadataWith(const std::string& time) {
  return "{\n  \"lastNotified\": \"" + time + "\"\n}";
}

class UpdateNoticeTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    override_path_ = home_.At("backend.json").string();
    ASSERT_TRUE(server_.WriteBackendOverride(override_path_));
    // The forwarded command holds the tool until the server has answered
    // the background check, so the check is done before the post-run's
    // 100 ms wait. Runs that never check get a program that does not wait.
    InstallSdk(/*waits=*/true);
    WriteConfig(home_, "main@1.2.3");
    // The last notice was long ago unless a test says otherwise.
    home_.WriteFile("orvo/.metadata.json", MetadataWith(HoursAgo(48)));
  }

  // The forwarded program: waits for the tool-list request to be answered
  // (since the last ClearRequests) first when `waits`, then exits with `code`.
  void InstallSdk(bool waits, int code = 0) {
    InstallFakeSdk(
        home_, "1.2.3",
        (waits ? server_.AwaitCommand(kToolList) : std::string()) + "exit " + std::to_string(code));
  }

  void AddToolRelease(const std::string& version) {
    server_.AddRelease("TavrinVersionManager", "main", version, {.bytes = "unused archive"});
  }

  // An ordinary command, forwarded to the installed SDK's program.
  RunResult Orvo(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    o.env["ORVO_CLI_VERSION_OVERRIDE"] = "1.0.0";
    o.timeout = std::chrono::seconds(60);
    return Run(o);
  }

  size_t ToolListRequests() const { return server_.RequestsMatching(kToolList).size(); }
  std::string Metadata() const { return home_.ReadFile("orvo/.metadata.json"); }

  FakeRepoServer server_;
  std::string override_path_;
};

TEST_F(UpdateNoticeTest, NewerReleaseShowsTheNoticeOnceAndRecordsIt) {
  AddToolRelease("2.0.0");
  const std::string before = Metadata();
  RunResult r = Orvo({"build"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, kNotice);  // plain: standard error is no terminal
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ToolListRequests(), 1u);
  const auto meta = nlohmann::json::parse(Metadata());
  ASSERT_TRUE(meta.contains("lastNotified")) << Metadata();
  EXPECT_NE(Metadata(), before);

  // Right after a notice nothing is checked and nothing is shown.
  RunResult again = Orvo({"build"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ToolListRequests(), 1u);
}

TEST_F(UpdateNoticeTest, NoticeIsAJsonLogRecordInJsonMode) {
  AddToolRelease("2.0.0");
  RunResult r = Orvo({"build", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto rec = nlohmann::json::parse(r.err);
  EXPECT_EQ(rec["level"], "info");
  EXPECT_EQ(rec["message"], std::string(kNotice).substr(0, std::string(kNotice).size() - 1));
}

TEST_F(UpdateNoticeTest, NoticeColourFollowsStandardErrorAndNeverEntersAJsonRecord) {
  // Standard output is a terminal in every case: the colour is decided by
  // standard error, where the notice goes, and a JSON record carries the
  // text alone.
  AddToolRelease("2.0.0");
  const std::string text = std::string(kNotice).substr(0, std::string(kNotice).size() - 1);
  struct Case {
    std::string what;
    bool json;
    bool stderr_to_file;
    std::string no_color;
    bool want_colour;
  };
  for (const Case& c : {Case{"standard error a file", false, true, "", false},
                        Case{"a JSON record in a file", true, true, "", false},
                        Case{"standard error the terminal", false, false, "", true},
                        Case{"a JSON record on the terminal", true, false, "", false},
                        Case{"NO_COLOR on the terminal", false, false, "1", false}}) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    InstallSdk(/*waits=*/true);
    home_.WriteFile("orvo/.metadata.json", MetadataWith(HoursAgo(48)));
    auto env = BaseEnvironment(home_);
    env["ORVO_BACKEND_CONFIG_OVERRIDE_PATH"] = override_path_;
    env["ORVO_CLI_VERSION_OVERRIDE"] = "1.0.0";
    env["TERM"] = "xterm";
    if (!c.no_color.empty()) env["NO_COLOR"] = c.no_color;
    std::vector<std::string> args{"build"};
    if (c.json) args.push_back("--json");
    const std::string err_file = home_.At("stderr").string();
    auto session = PtySession::StartProgram(binary_, args, env, home_.Path().string(),
                                            c.stderr_to_file ? err_file : "");
    PtyExit exit = session->Wait(std::chrono::seconds(60));
    ASSERT_EQ(exit.exit_code, 0) << session->Output();
    const std::string err = c.stderr_to_file ? home_.ReadFile("stderr") : session->Output();
    if (c.stderr_to_file) {
      EXPECT_THAT(session->Output(), Not(HasSubstr("There is an update")));
    }
    EXPECT_EQ(ToolListRequests(), 1u);
    if (c.json) {
      std::string line = err.substr(0, err.find('\n'));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto rec = nlohmann::json::parse(line);
      EXPECT_EQ(rec["message"], text);
      EXPECT_THAT(err, Not(HasSubstr("\\u001b")));
    } else {
      EXPECT_THAT(err, HasSubstr(text));
    }
    EXPECT_EQ(err.find("\x1b[33m" + text + "\x1b[0m") != std::string::npos, c.want_colour) << err;
    if (!c.want_colour) {
      EXPECT_THAT(err, Not(HasSubstr("\x1b")));
    }
  }
}

TEST_F(UpdateNoticeTest, NoticeIntervalDecidesWhetherToCheck) {
  AddToolRelease("2.0.0");
  struct Case {
    std::string what;
    std::optional<std::string> metadata;  // nullopt: no file
    bool want_notice;
  };
  // A time ahead by more than one period (a run under a wrong clock) counts
  // as no notice, so it cannot hold the checks off for good.
  for (const Case& c :
       {Case{"23 hours ago", MetadataWith(HoursAgo(23)), false},
        Case{"25 hours ago", MetadataWith(HoursAgo(25)), true},
        Case{"no metadata file", std::nullopt, true},
        Case{"23 hours ahead", MetadataWith(HoursAgo(-23)), false},
        Case{"25 hours ahead", MetadataWith(HoursAgo(-25)), true},
        Case{"at the end of year 9999", MetadataWith("9999-12-31T23:59:59Z"), true}}) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    InstallSdk(/*waits=*/c.want_notice);
    std::filesystem::remove(home_.At("orvo/.metadata.json"));
    if (c.metadata) home_.WriteFile("orvo/.metadata.json", *c.metadata);
    RunResult r = Orvo({"build"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.want_notice ? kNotice : "");
    EXPECT_EQ(ToolListRequests(), c.want_notice ? 1u : 0u);
    if (c.want_notice) {
      ASSERT_TRUE(home_.Exists("orvo/.metadata.json"));
      if (c.metadata) {
        EXPECT_NE(Metadata(), *c.metadata) << "the notice rewrites the time";
      }
    } else {
      EXPECT_EQ(Metadata(), *c.metadata);
    }
  }
}

TEST_F(UpdateNoticeTest, UpToDateToolShowsNothingAndKeepsTheTime) {
  for (const std::string latest : {"1.0.0", "0.9.0"}) {
    SCOPED_TRACE(latest);
    server_.AddRelease("TavrinVersionManager", "main", latest, {.bytes = "x"});
    server_.ClearRequests();
    const std::string before = Metadata();
    RunResult r = Orvo({"build"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Metadata(), before);  // checked again before the next command
    EXPECT_EQ(ToolListRequests(), 1u);
  }
}

TEST_F(UpdateNoticeTest, CommandsThatNeverCheck) {
  const std::string before = Metadata();
  InstallSdk(/*waits=*/false, 3);  // a failing forwarded command
  struct Case {
    std::vector<std::string> args;
    int want_code;
  };
  for (const Case& c : {Case{{"-v"}, 0}, Case{{"--version"}, 0}, Case{{"--v"}, 0},
                        Case{{"build"}, 3}, Case{{"sdk", "install", "9.9.9"}, -2}}) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // A server of its own per run: a check the failed command abandoned may
    // still reach its server after the tool ended, and must not be counted
    // against the next command.
    FakeRepoServer server;
    server.AddRelease("TavrinVersionManager", "main", "2.0.0", {.bytes = "unused archive"});
    ASSERT_TRUE(server.WriteBackendOverride(override_path_));
    RunResult r = Orvo(c.args);
    if (c.want_code >= 0) {
      EXPECT_EQ(r.exit_code, c.want_code) << r.err;
    }
    EXPECT_THAT(r.err, Not(HasSubstr("There is an update")));
    EXPECT_THAT(r.out, Not(HasSubstr("There is an update")));
    EXPECT_EQ(Metadata(), before);
    // A failed command may have started the checks, but shows no notice;
    // the others never ask for the tool's releases.
    if (c.args.front() != "build") {
      EXPECT_EQ(server.RequestsMatching(kToolList).size(), 0u);
    }
  }
}

TEST_F(UpdateNoticeTest, BadServersNeverDelayOrFailACommand) {
  AddToolRelease("2.0.0");
  const std::string before = Metadata();
  const std::vector<std::pair<std::string, Fault>> faults = {
      {"500", Fault::Status("/metadata/", 500)},
      {"not JSON", Fault::NonJson("/metadata/", 200)},
      {"broken JSON", Fault::BrokenJson("/metadata/")},
      {"dropped connection", Fault::Drop("/metadata/")},
  };
  for (const auto& [what, fault] : faults) {
    SCOPED_TRACE(what);
    server_.ClearFaults();
    server_.ClearRequests();
    server_.AddFault(fault);
    RunResult r = Orvo({"build"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Metadata(), before);
  }
}

TEST_F(UpdateNoticeTest, ServerThatIsDownLeavesNoNotice) {
  fixtures::RefusingPort down;
  std::string doc = server_.BackendOverrideJson();
  const std::string from = "127.0.0.1:" + std::to_string(server_.Port());
  const std::string to = "127.0.0.1:" + std::to_string(down.Port());
  for (size_t at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size())) {
    doc.replace(at, from.size(), to);
  }
  home_.WriteFile("backend.json", doc);
  InstallSdk(/*waits=*/false);  // the check never reaches server_
  const std::string before = Metadata();
  RunResult r = Orvo({"build"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Metadata(), before);
}

TEST_F(UpdateNoticeTest, SilentServerDoesNotHoldTheCommand) {
  AddToolRelease("2.0.0");
  // The server takes the request and keeps the connection without an
  // answer far longer than the command may take.
  server_.AddFault(Fault::Slow("/metadata/", 120000));
  // The program holds the tool until the check's request has arrived.
  InstallFakeSdk(home_, "1.2.3", server_.AwaitCommand(kToolList, /*answered=*/false) + "exit 0");
  const std::string before = Metadata();
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Orvo({"build"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Metadata(), before);
  EXPECT_EQ(ToolListRequests(), 1u);  // the check did reach the server
  // Generous: the post-run waits 100 ms; a wait for the answer would take
  // two minutes.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(UpdateNoticeTest, CorruptMetadataIsReportedAndOnlyReplacedByAValidRecord) {
  const std::string garbage = "{ this is not json";
  home_.WriteFile("orvo/.metadata.json", garbage);
  const std::string path = home_.At("orvo/.metadata.json").string();

  // Nothing to notify: the file is reported and left alone.
  server_.AddRelease("TavrinVersionManager", "main", "1.0.0", {.bytes = "x"});
  RunResult quiet = Orvo({"build"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_THAT(quiet.err, HasSubstr("Error: Failed parsing metadata in " + path));
  EXPECT_EQ(Metadata(), garbage);

  // A notice: the next write replaces it with a readable record.
  AddToolRelease("2.0.0");
  server_.ClearRequests();
  RunResult shown = Orvo({"build"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.err, HasSubstr(kNotice));
  EXPECT_TRUE(nlohmann::json::parse(Metadata()).contains("lastNotified")) << Metadata();
}

}  // namespace
}  // namespace orvo::testing
