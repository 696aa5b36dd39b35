/*
 * Tests how the handler asks the telemetry service for the opt-in, sets it and starts the service
 * when it is not running. Most tests run a fake service program written into a temporary telemetry
 * directory. They then compare its recorded command lines, the returned errors and the lines
 * caught by a recording logger with exact texts. Where a real start is unwanted or must fail, the
 * StartDetached seam is replaced after the fixture has saved it. The lock file's content decides
 * between leaving a running service alone and starting a new one.
 */
#include "telemetryclient/servicehandler/service_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/fake_telemetry_service.h"
#include "tests/support/processes.h"
#include "tests/support/unprivileged.h"

namespace telemetryclient::servicehandler {
namespace {

using namespace std::chrono_literals;
using orvo::test_support::Exists;
using orvo::test_support::ReadText;
using orvo::test_support::WaitFor;
using orvo::test_support::WriteText;

// Keeps each message with its level in front, so that a test can match level and text in one
// string, as in "INFO Spawning ...". The mutex lets a test poll the lines while another thread is
// still logging.
class RecordingLogger : public common::Logger {
 public:
  void Debug(std::string_view m) override { Add("DEBUG " + std::string(m)); }
  void Error(std::string_view m) override { Add("ERROR " + std::string(m)); }
  void Info(std::string_view m) override { Add("INFO " + std::string(m)); }
  void Warn(std::string_view m) override { Add("WARN " + std::string(m)); }
  // Returns a copy made under the lock, so callers can walk the result while more lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches whole lines, not parts. It takes the lock only through Lines(), because std::mutex
  // must not be locked twice by one thread.
  bool Has(const std::string& line) {
    auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ServiceHandlerTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  // The base set-up runs before TelemetryDir() is asked. No service program is written here, so a
  // test that never calls Service() sees a service that was never installed.
  void SetUp() override {
    TelemetryHomeTest::SetUp();
    dir_ = TelemetryDir();
    logger_ = std::make_shared<RecordingLogger>();
    handler_ = NewTelemetryServiceHandler(dir_, logger_, false);
  }
  void Service(const orvo::test_support::FakeServiceOptions& o) {
    orvo::test_support::WriteFakeService(dir_ + "/telemetry", o);
  }
  // One entry for each recorded run of the fake, oldest first, so back() is the latest command
  // line.
  std::vector<std::string> Calls() {
    return orvo::test_support::Lines(ReadText(dir_ + "/calls.log"));
  }

  // Declared first among these members and so destroyed last: replaced operations stay in place
  // until the fixture has let go of its handler, and the next test starts with the defaults.
  ScopedSeams seams_;
  std::string dir_;
  std::shared_ptr<RecordingLogger> logger_;
  std::shared_ptr<TelemetryServiceHandler> handler_;
};

// The answer must match exactly: "True" is refused like "yes", and the error quotes what the
// service printed.
TEST_F(ServiceHandlerTest, OptInAnswers) {
  struct {
    const char* answer;
    bool ok;
    bool value;
  } cases[] = {
      {"true", true, true}, {"false", true, false}, {"True", false, false}, {"yes", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Service({.opt_in = c.answer});
    auto r = handler_->GetOptIn();
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error()->Message(), std::string("invalid output from service: ") + c.answer +
                                          ". Expected 'true' or 'false'");
    }
  }
  EXPECT_EQ(Calls().back(), "-baseDir " + dir_ + " -getOptIn -sendLogsToFile");
}

// A service that does not know the opt-in query makes the handler read config.json instead. With
// no such file that fallback fails, and a missing optIn key counts as false, but a string in its
// place is a parse error.
TEST_F(ServiceHandlerTest, OldServiceFallsBackToConfigFile) {
  Service({.opt_in = "@old"});
  auto r = handler_->GetOptIn();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error()->Message().starts_with("Failed to read config file: "))
      << r.error()->Message();

  WriteText(dir_ + "/config.json", R"({"customerType": "nonsense"})");
  EXPECT_EQ(handler_->GetOptIn().value(), false);  // no optIn, no schema check
  WriteText(dir_ + "/config.json", R"({"optIn": true})");
  EXPECT_EQ(handler_->GetOptIn().value(), true);
  WriteText(dir_ + "/config.json", R"({"optIn": "yes"})");
  EXPECT_TRUE(handler_->GetOptIn().error()->Message().starts_with("Failed to parse config file: "));
}

TEST_F(ServiceHandlerTest, FailingMissingAndHangingServices) {
  // A missing program passes CheckServiceProgram, so this error comes from the run itself.
  auto r = handler_->GetOptIn();  // never installed
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error()->Message().starts_with("failed to get opt-in status: fork/exec "))
      << r.error()->Message();

  Service({.opt_in = "@fail"});
  r = handler_->GetOptIn();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error()->Message(), "failed to get opt-in status: exit status 1");

  // The deadline is shortened here; the child is really killed.
  Service({.opt_in = "@hang"});
  // The command arrives by reference, so the handler's own deadline is overwritten before the real
  // Run sees it. Without this the test would last as long as the normal time limit.
  RunCommand = [](orvo::exec::Command& cmd) {
    cmd.deadline = std::chrono::steady_clock::now() + 300ms;
    return orvo::exec::Run(cmd);
  };
  r = handler_->GetOptIn();
  ASSERT_FALSE(r.has_value());
  // A timeout has its own message, without the "failed to get opt-in status" prefix of the other
  // failures, and is logged as well.
  EXPECT_EQ(r.error()->Message(), "command timed out: context deadline exceeded");
  EXPECT_TRUE(logger_->Has("ERROR Call to command " + dir_ + "/telemetry timed out"));
}

TEST_F(ServiceHandlerTest, StartsServiceWithoutLockFileInItsOwnGroup) {
  Service({});
  handler_->StartTelemetryService();
  // The started service is never waited for, so its traces have to be polled for.
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_ + "/started.args"); }));
  EXPECT_EQ(ReadText(dir_ + "/started.args"), "-baseDir " + dir_ + " -sendLogsToFile\n");
  ASSERT_TRUE(WaitFor([&] {
    return logger_->Has("INFO Spawning " + dir_ + "/telemetry with args: [-baseDir " + dir_ +
                        " -sendLogsToFile]");
  }));
}

TEST_F(ServiceHandlerTest, LiveProcessInLockFileMeansNoStart) {
  Service({});
  // The test's own process id is certain to be alive while the test runs.
  WriteText(dir_ + "/lockfile", std::to_string(::getpid()));
  int started = 0;
  StartDetached = [&](const std::string&, const std::vector<std::string>&) -> Result<pid_t> {
    ++started;
    return 1;
  };
  handler_->StartTelemetryService();
  EXPECT_TRUE(logger_->Has("INFO Telemetry service already running with PID: " +
                           std::to_string(::getpid())));
  EXPECT_EQ(started, 0);
}

// Liveness follows the tool's one rule: the process in the lock file that
// exists but belongs to another user (signal 0 is refused with EPERM) runs,
// and no second service is started; one that has ended does not.
TEST_F(ServiceHandlerTest, AnotherUsersLiveProcessInLockFileMeansNoStart) {
  Service({});
  int started = 0;
  StartDetached = [&](const std::string&, const std::vector<std::string>&) -> Result<pid_t> {
    ++started;
    return 1;
  };
  WriteText(dir_ + "/lockfile", "1");  // init, root's
  ASSERT_NO_FATAL_FAILURE(orvo::test_support::GiveToUnprivilegedUser(root_));
  // The verdict is worked out inside the callback and handed back as text, which is all the test
  // reads from the unprivileged run.
  const auto run = orvo::test_support::RunUnprivileged([&] {
    handler_->StartTelemetryService();
    const bool running = logger_->Has("INFO Telemetry service already running with PID: 1");
    return std::string(running && started == 0 ? "running" : "started another");
  });
  // Without the means to switch user the case proves nothing, so it is skipped with the reason.
  if (!run.ran) GTEST_SKIP() << run.why;
  EXPECT_EQ(run.result, "running");

  // The id of an ended process takes the other branch: the lock file is stale and a new start
  // follows, here caught by the replaced StartDetached.
  const std::string gone = std::to_string(orvo::testing::watch::GonePid());
  WriteText(dir_ + "/lockfile", gone);
  handler_->StartTelemetryService();
  EXPECT_TRUE(logger_->Has("DEBUG Stale PID found: " + gone +
                           ", starting new instance of telemetry service"));
}

// The lock file must hold digits alone. "1234" followed by a line end is not read as 1234: the
// handler warns and goes on to start the service.
TEST_F(ServiceHandlerTest, LockFileWithLineEndIsInvalidAndStartsService) {
  Service({});
  WriteText(dir_ + "/lockfile", "1234\n");
  handler_->StartTelemetryService();
  auto lines = logger_->Lines();
  // The failure message below calls front(), which needs at least one line.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(
      logger_->Has("WARN Failed to read PID: invalid PID in file: not a decimal process id: "
                   "\"1234\\n\""))
      << lines.front();
  ASSERT_TRUE(WaitFor([&] { return Exists(dir_ + "/started.args"); }));
  // The new service wrote its own id.
  ASSERT_TRUE(WaitFor([&] { return ReadText(dir_ + "/lockfile") != "1234\n"; }));
}

TEST_F(ServiceHandlerTest, SetOptInRunsTheSettingLine) {
  Service({});
  // A null Err means success. Unlike the opt-in query, this command line carries no
  // -sendLogsToFile.
  ASSERT_EQ(handler_->SetOptIn(false), nullptr);
  EXPECT_EQ(Calls().back(), "-baseDir " + dir_ + " -optIn=false");
  std::filesystem::remove(dir_ + "/telemetry");
  Err err = handler_->SetOptIn(true);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Message().starts_with("failed to set opt-in status: ")) << err->Message();
}

// A program that someone other than this user or root could have put there
// or could change is not run by any of the service's command lines.
TEST_F(ServiceHandlerTest, ProgramOthersCanChangeIsNeverRun) {
  const std::string program = dir_ + "/telemetry";
  // The link's target is itself an acceptable program, so only the link can be the cause of the
  // refusal.
  const std::string elsewhere = home_ + "/elsewhere/telemetry";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a link to a good program",
       [&] {
         orvo::test_support::WriteFakeService(elsewhere);
         std::filesystem::create_symlink(elsewhere, program);
       },
       program + " is a symbolic link"},
      {"group-writable",
       [&] {
         Service({});
         ::chmod(program.c_str(), 0775);
       },
       program + " is writable by its group or by others"},
      {"another user's",
       [&] {
         Service({});
         // Giving a file to another uid takes the privilege to change owners, so this case needs a
         // test run as root.
         ASSERT_EQ(::chown(program.c_str(), 12345, 12345), 0);
       },
       program + " is owned by uid 12345, neither this user nor root"},
      {"in a directory others can write",
       [&] {
         Service({});
         ::chmod(dir_.c_str(), 0777);
       },
       dir_ + " is writable by its group or by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(home_ + "/elsewhere");
    // Removes a link itself, not its target, so the next case writes a fresh regular file in its
    // place.
    std::filesystem::remove(program);
    std::filesystem::remove(dir_ + "/calls.log");
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    c.make();
    // For the group-writable case this gives "refusing to run the telemetry service: ", the
    // program's path, then " is writable by its group or by others".
    const std::string refused = "refusing to run the telemetry service: " + c.why;

    auto opt_in = handler_->GetOptIn();
    ASSERT_FALSE(opt_in.has_value());
    EXPECT_EQ(opt_in.error()->Message(), refused);
    Err set = handler_->SetOptIn(true);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->Message(), refused);
    // The start returns nothing, so its refusal shows only in the log. The log is not emptied
    // between cases, but each case has a different reason, so an older line cannot satisfy the
    // wait.
    handler_->StartTelemetryService();
    ASSERT_TRUE(WaitFor(
        [&] { return logger_->Has("ERROR Failed to launch telemetry service: " + refused); }));
    // Both places are checked because a program run through the link could leave its record beside
    // the link or beside its target.
    EXPECT_FALSE(Exists(dir_ + "/calls.log"));
    EXPECT_FALSE(Exists(home_ + "/elsewhere/calls.log"));
  }
}

// Three things go wrong here: the lock file is invalid, the start fails and no program exists to
// ask. With logging disabled only the first leaves a line.
TEST_F(ServiceHandlerTest, DisabledLoggingKeepsOnlyTheReadWarning) {
  handler_->DisableLogging();
  WriteText(dir_ + "/lockfile", "x");
  StartDetached = [](const std::string&, const std::vector<std::string>&) -> Result<pid_t> {
    return orvo::errors::Fail(orvo::errors::New("no"));
  };
  handler_->StartTelemetryService();
  // Any answer will do: the test checks what the calls log.
  (void)handler_->GetOptIn();
  auto lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  EXPECT_TRUE(lines[0].starts_with("WARN Failed to read PID: "));
}

}  // namespace
}  // namespace telemetryclient::servicehandler
