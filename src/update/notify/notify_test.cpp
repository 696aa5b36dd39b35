/*
 * Tests when the notifier starts update checks, when it shows its notice and when it records the
 * notice time. A fake update manager counts the calls and returns prepared results, so no check
 * threads run. The fixture fixes the clock at kNow and points the process-wide metadata store at a
 * temporary home. That store outlives a single test, so tests that depend on the last notice time
 * set it first.
 */
#include "update/notify/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "logging/logger.h"
#include "metadata/metadata.h"
#include "tests/support/capture.h"
#include "tests/support/temp_home.h"

namespace orvo::update::notify {
namespace {

// Records what the notifier asks for and answers at once with `results`. Unlike the real manager
// it has no once-guard, so repeated starts are counted one by one.
class FakeUpdateManager : public UpdateManager {
 public:
  CheckResults HandleUpdateChecks(int64_t wait_ms) override {
    waits.push_back(wait_ms);
    return results;
  }
  void StartUpdateChecks(const client::RemoteClientPtr& client) override {
    ++starts;
    last_client = client;
  }
  UpdateResults UpdateComponents(const client::RemoteClientPtr&) override { return {}; }

  CheckResults results;
  std::vector<int64_t> waits;
  int starts = 0;
  client::RemoteClientPtr last_client;
};

// Any non-null client will do: the manager only hands it on.
client::RemoteClientPtr SomeClient() {
  struct Dummy : client::RemoteClient {
    Err DownloadVersion(const client::Context&, const std::string&, const fileops::Place&,
                        const std::string&, const models::ProgressCallback&) override {
      return nullptr;
    }
    Result<models::VersionMetadata> GetVersionMetadata(const client::Context&, const std::string&,
                                                       const std::string&) override {
      return models::VersionMetadata{};
    }
    Result<std::optional<models::VersionMetadata>> InstallVersion(
        const client::Context&, const std::string&, const fileops::InstallDir&, const std::string&,
        const models::ProgressCallback&) override {
      return std::nullopt;
    }
    Result<bool> IsVersionInstalled(const client::Context&, const std::string&,
                                    const fileops::Place&, const std::string&) override {
      return false;
    }
    Result<models::ChannelListResponse> ListChannels(const client::Context&) override {
      return models::ChannelListResponse{};
    }
    Result<models::VersionListResponse> ListRemoteVersions(const client::Context&,
                                                           const models::ListVersionsRequest&,
                                                           const std::string&) override {
      return models::VersionListResponse{};
    }
    Err Ping(const client::Context&) override { return nullptr; }
    Err UninstallVersion(const client::Context&, const std::string&, const fileops::Place&,
                         const std::string&) override {
      return nullptr;
    }
  };
  return std::make_shared<Dummy>();
}

// The instant that Now returns during the tests; the times of the last notice are set relative to
// it.
const base::Time kNow = *base::Time::Parse("2025-03-10T12:00:00Z");

class NotifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The metadata store is process-wide and fixes its path at first use:
    // point HOME at a throw-away directory before that.
    home_ = std::make_unique<test_support::TempHome>("orvo-notify-test");
  }
  // Releases the directory at the end of the suite instead of leaving it to static destruction.
  static void TearDownTestSuite() { home_.reset(); }

  void SetUp() override {
    logging::Initialize(false, false);
    // Now is a namespace-level variable shared by the whole process, so the previous clock is kept
    // here and put back in TearDown.
    saved_now_ = Now;
    Now = [] { return kNow; };
    // ColorsEnabled treats an empty NO_COLOR like an unset one, so a value from the developer's
    // shell does not decide the outcome.
    env_.Set("NO_COLOR", "");
  }
  void TearDown() override {
    Now = saved_now_;
    logging::SetGlobalLogger(nullptr);
  }

  static void SetLastNotified(const base::Time& t) {
    metadata::GetManager().UpdateCache([&](metadata::MetadataContents& m) { m.last_notified = t; });
  }
  static base::Time LastNotified() { return metadata::GetManager().Get().last_notified; }

  static inline std::unique_ptr<test_support::TempHome> home_;
  test_support::EnvGuard env_;
  std::function<base::Time()> saved_now_;
  FakeUpdateManager updates_;
};

// Tries both sides of the 24-hour limit. At 23 h 59 min the notice falls due at 12:01, one minute
// after kNow, so nothing starts; at exactly 24 hours due equals now, which counts as due.
TEST_F(NotifyTest, ChecksStartOnlyOnceTheIntervalHasPassed) {
  struct Case {
    std::string what;
    std::optional<std::chrono::minutes> ago;  // nullopt: never notified
    bool want_start;
  };
  for (const Case& c :
       {Case{"never notified", std::nullopt, true},
        Case{"23 hours ago", std::chrono::hours(23), false},
        Case{"a minute short", std::chrono::hours(24) - std::chrono::minutes(1), false},
        Case{"exactly 24 hours", std::chrono::hours(24), true},
        Case{"two days", std::chrono::hours(48), true}}) {
    SCOPED_TRACE(c.what);
    // A default base::Time stands for "never notified"; its due time lies far before kNow.
    SetLastNotified(c.ago ? kNow.Add(-*c.ago) : base::Time());
    FakeUpdateManager updates;
    RealNotifyManager m(&updates, SomeClient());
    m.StartNotifyChecks();
    EXPECT_EQ(updates.starts, c.want_start ? 1 : 0);

    // A manager that builds its client on demand builds it only when due.
    FakeUpdateManager lazy_updates;
    int built = 0;
    RealNotifyManager lazy(&lazy_updates, [&built]() -> client::RemoteClientPtr {
      ++built;
      return SomeClient();
    });
    // The second call shows that the client is kept: the factory has run once, yet the checks are
    // started twice. When no notice is due the factory does not run at all.
    lazy.StartNotifyChecks();
    lazy.StartNotifyChecks();
    EXPECT_EQ(built, c.want_start ? 1 : 0);
    EXPECT_EQ(lazy_updates.starts, c.want_start ? 2 : 0);
  }
}

TEST_F(NotifyTest, NoClientMeansNoChecks) {
  // The zero time makes the checks due, so the missing client is the one thing left that can stop
  // them.
  SetLastNotified(base::Time());
  RealNotifyManager m(&updates_, client::RemoteClientPtr());
  m.StartNotifyChecks();
  EXPECT_EQ(updates_.starts, 0);
  RealNotifyManager lazy(&updates_, []() -> client::RemoteClientPtr { return nullptr; });
  lazy.StartNotifyChecks();
  EXPECT_EQ(updates_.starts, 0);
}

// Covers the full path of HandleNotify: one wait of 100 ms, one line on standard error, nothing on
// standard output, and the new time in the store.
TEST_F(NotifyTest, FoundUpdateShowsThePlainNoticeOnStderrAndRecordsTheTime) {
  SetLastNotified(base::Time());
  updates_.results.need_update = {"telemetry"};  // whichever component: same notice
  RealNotifyManager m(&updates_, SomeClient());
  test_support::CaptureFD out(1);
  test_support::CaptureFD err(2);
  m.HandleNotify();
  // Both captures are finished before the first expectation, since gtest prints its failures to
  // standard output.
  std::string e = err.Finish();
  std::string o = out.Finish();
  EXPECT_EQ(e, std::string(kNoticeText) + "\n");  // stdout is no terminal: no colour
  EXPECT_EQ(o, "");
  EXPECT_EQ(updates_.waits, std::vector<int64_t>{100});
  // HandleNotify stores the local form of the clock's time, so this expects the same instant,
  // whatever the zone.
  EXPECT_EQ(LastNotified(), kNow);
}

TEST_F(NotifyTest, NoticeIsAJsonLogRecordInJsonMode) {
  // Replaces the plain logger that SetUp installed; NoticeMessage asks the logger for its mode and
  // then leaves out the colour codes.
  logging::Initialize(true, false);
  SetLastNotified(base::Time());
  updates_.results.need_update = {"orvo-cli"};
  RealNotifyManager m(&updates_, SomeClient());
  test_support::CaptureFD err(2);
  m.HandleNotify();
  std::string e = err.Finish();
  EXPECT_NE(e.find("\"level\":\"info\""), std::string::npos) << e;
  EXPECT_NE(e.find("There is an update for Orvo Version Manager"), std::string::npos) << e;
  EXPECT_EQ(e.find("\x1b["), std::string::npos) << e;
}

// The "not due" case has an update waiting in its results, so the due test alone must hold the
// notice back. It expects 0 waits because HandleNotify returns before it asks the manager; the
// other two cases wait once and find need_update empty.
TEST_F(NotifyTest, NothingFoundOrNotDueShowsNothingAndKeepsTheTime) {
  struct Case {
    std::string what;
    base::Time last;
    CheckResults results;
    size_t want_waits;
  };
  CheckResults only_failures;
  only_failures.failed = {ComponentError{.name = "Orvo CLI", .error = "timeout"}};
  CheckResults found;
  found.need_update = {"orvo-cli"};
  for (const Case& c : {Case{"failures only", base::Time(), only_failures, 1},
                        Case{"nothing found", base::Time(), CheckResults{}, 1},
                        Case{"not due", kNow.Add(-std::chrono::hours(1)), found, 0}}) {
    SCOPED_TRACE(c.what);
    SetLastNotified(c.last);
    // A fresh fake for each case, so that the recorded waits start from none.
    FakeUpdateManager updates;
    updates.results = c.results;
    RealNotifyManager m(&updates, SomeClient());
    test_support::CaptureFD err(2);
    m.HandleNotify();
    EXPECT_EQ(err.Finish(), "");
    EXPECT_EQ(updates.waits.size(), c.want_waits);
    EXPECT_EQ(LastNotified(), c.last);
  }
}

TEST_F(NotifyTest, NoColorTurnsColourOff) {
  ::setenv("NO_COLOR", "1", 1);
  // NO_COLOR is looked at before TERM and the terminal test, so the result does not depend on
  // where the tests run.
  EXPECT_FALSE(ColorsEnabled());
  EXPECT_EQ(NoticeMessage(), kNoticeText);
}

}  // namespace
}  // namespace orvo::update::notify
