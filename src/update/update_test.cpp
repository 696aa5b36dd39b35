/*
 * Exercises the update manager, the update registry and the printing of update results without
 * touching real components. The manager tests put scripted fakes into a component map, let the
 * manager run their checks and updates on other threads, and then compare the returned lists and
 * the fakes' call counters. A gate holds a chosen check back, so waits that give up early can be
 * tested without depending on a slow check. The logger is process-wide state that selects human or
 * JSON output, so tests set it before the call under test and clear it afterwards.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "components/registry.h"
#include "logging/logger.h"
#include "tests/support/capture.h"

namespace orvo::update {
namespace {

// A gate a fake check can wait at until the test opens it.
struct Gate {
  // Guards open, which the test thread writes and a check thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    // Notifying after the lock is released lets a woken waiter take mu at once instead of blocking
    // on it again.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate covers both orders: a check arriving after Open returns without sleeping, and
    // a spurious wake-up goes back to waiting. Nothing closes the gate again, so one Open serves
    // later waiters too.
    cv.wait(lock, [this] { return open; });
  }
};

// An update implementation whose outcome is set through its fields. The tests fill in the plain
// fields before the manager starts, because its tasks read them from other threads without a lock;
// the two counters are atomic since the test may read them while a task runs.
class FakeImpl : public client::UpdateImplementation {
 public:
  Result<bool> HasUpdate(const client::RemoteClientPtr&) override {
    // Counted before the gate and the throw, so a check that hangs or throws still shows up as
    // started.
    ++checks;
    if (gate) gate->Wait();
    if (throw_in_check) throw std::runtime_error("check exploded");
    return check;
  }
  Result<std::string> Update(const client::RemoteClientPtr&) override {
    ++updates;
    if (throw_in_update) throw std::runtime_error("update exploded");
    return update;
  }

  // By default a fake is up to date, so a test sets this to true, or to an error, for the
  // components it wants to act on.
  Result<bool> check = false;
  Result<std::string> update = std::string();
  bool throw_in_check = false;
  bool throw_in_update = false;
  // Null means the check doesn't wait. Shared ownership keeps the gate alive for as long as the
  // fake that may be blocked on it.
  std::shared_ptr<Gate> gate;
  std::atomic<int> checks{0};
  std::atomic<int> updates{0};
};

// Wraps a fake in a registry entry. Callers pass a copy of their pointer and keep their own to
// read the counters later. The tests use a lower-case map key and an upper-case display name, so a
// result shows which of the two was reported.
components::UpdateComponent Entry(const std::string& display, std::shared_ptr<FakeImpl> impl) {
  components::UpdateComponent c;
  c.component.name = display;
  c.component.public_display_name = display;
  c.update = std::move(impl);
  return c;
}

// Flattens failures to "B: server said 500" and sorts them, because tasks running in parallel may
// report in a different order on each run.
std::vector<std::string> Names(const std::vector<ComponentError>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.name + ": " + e.error);
  std::sort(out.begin(), out.end());
  return out;
}

class UpdateManagerTest : public ::testing::Test {
 protected:
  // Human mode is the starting point for each test of this fixture; a test that needs JSON
  // initializes the logger again.
  void SetUp() override { logging::Initialize(false, false); }
  void TearDown() override { logging::SetGlobalLogger(nullptr); }
};

// One component for each outcome of a check: update available, error returned, exception thrown,
// up to date. A thrown exception must end up as a failure with the text "panic: " plus its
// message, and the up-to-date component must appear in neither list.
TEST_F(UpdateManagerTest, ChecksCollectUpdatesFailuresAndPanicsOnce) {
  auto newer = std::make_shared<FakeImpl>();
  newer->check = true;
  auto broken = std::make_shared<FakeImpl>();
  broken->check = errors::Fail(errors::New("server said 500"));
  auto panicking = std::make_shared<FakeImpl>();
  panicking->throw_in_check = true;
  auto current = std::make_shared<FakeImpl>();
  RealUpdateManager m({{"a", Entry("A", newer)},
                       {"b", Entry("B", broken)},
                       {"c", Entry("C", panicking)},
                       {"d", Entry("D", current)}});
  m.StartUpdateChecks(nullptr);
  m.StartUpdateChecks(nullptr);  // at most once per manager
  CheckResults r = m.HandleUpdateChecks(0);
  EXPECT_EQ(r.need_update, std::vector<std::string>{"a"});
  EXPECT_EQ(Names(r.failed),
            (std::vector<std::string>{"B: server said 500", "C: panic: check exploded"}));
  // A count of exactly 1 shows that the second start launched no further checks, and that the
  // throwing check wasn't retried.
  for (auto* impl : {newer.get(), broken.get(), panicking.get(), current.get()}) {
    EXPECT_EQ(impl->checks.load(), 1);
  }
}

TEST_F(UpdateManagerTest, WaitWithoutStartedChecksEndsAtOnce) {
  RealUpdateManager m({{"a", Entry("A", std::make_shared<FakeImpl>())}});
  CheckResults r = m.HandleUpdateChecks(0);  // would block forever if it waited
  EXPECT_TRUE(r.need_update.empty());
  EXPECT_TRUE(r.failed.empty());
}

TEST_F(UpdateManagerTest, BoundedWaitLeavesAHangingCheckBehind) {
  auto gate = std::make_shared<Gate>();
  auto hanging = std::make_shared<FakeImpl>();
  hanging->check = true;
  hanging->gate = gate;
  auto quick = std::make_shared<FakeImpl>();
  quick->check = true;
  // The map type is spelled out because make_unique can't deduce it from a braced list.
  auto m = std::make_unique<RealUpdateManager>(
      components::UpdateComponentMap{{"a", Entry("A", hanging)}, {"b", Entry("B", quick)}});
  m->StartUpdateChecks(nullptr);
  // Returns although one check never finishes while we wait.
  CheckResults r = m->HandleUpdateChecks(100);
  // The gated check can't have finished, while the quick one may or may not have done so within
  // 100 ms, so zero and one entries are both correct.
  EXPECT_LE(r.need_update.size(), 1u);
  // Has to come before the unlimited wait below, which would otherwise never return.
  gate->Open();
  // A second wait without a new start returns the complete lists again: "b" is expected here even
  // if the first call already returned it.
  r = m->HandleUpdateChecks(0);
  std::sort(r.need_update.begin(), r.need_update.end());
  EXPECT_EQ(r.need_update, (std::vector<std::string>{"a", "b"}));
}

TEST_F(UpdateManagerTest, AbandonedCheckOutlivesItsManager) {
  auto gate = std::make_shared<Gate>();
  auto hanging = std::make_shared<FakeImpl>();
  hanging->gate = gate;
  {
    // The inner scope destroys the manager while its check can still be blocked at the gate, since
    // the wait below gives up after 1 ms.
    RealUpdateManager m({{"a", Entry("A", hanging)}});
    m.StartUpdateChecks(nullptr);
    (void)m.HandleUpdateChecks(1);
  }
  gate->Open();  // the detached task finishes on state it shares, not the manager's
  while (hanging->checks.load() == 0) std::this_thread::yield();
  // The abandoned check ran to its end exactly once (a sanitizer build also
  // catches a task that touched the freed manager).
  EXPECT_EQ(hanging->checks.load(), 1);
}

TEST_F(UpdateManagerTest, UpdateComponentsListsCheckFailuresFirst) {
  auto ok = std::make_shared<FakeImpl>();
  ok->check = true;
  ok->update = std::string("2.0.0");
  auto check_fails = std::make_shared<FakeImpl>();
  check_fails->check = errors::Fail(errors::New("unreachable"));
  auto update_fails = std::make_shared<FakeImpl>();
  update_fails->check = true;
  update_fails->update = errors::Fail(errors::New("binary validation failed: version is empty"));
  auto update_panics = std::make_shared<FakeImpl>();
  update_panics->check = true;
  update_panics->throw_in_update = true;
  auto current = std::make_shared<FakeImpl>();
  RealUpdateManager m({{"a", Entry("A", ok)},
                       {"b", Entry("B", check_fails)},
                       {"c", Entry("C", update_fails)},
                       {"d", Entry("D", update_panics)},
                       {"e", Entry("E", current)}});
  UpdateResults r = m.UpdateComponents(nullptr);
  ASSERT_EQ(r.updated.size(), 1u);
  EXPECT_EQ(r.updated[0].name, "A");
  EXPECT_EQ(r.updated[0].version, "2.0.0");
  // B failed in its check, C and D in their updates.
  ASSERT_EQ(r.failed.size(), 3u);
  // Only the first position is compared by index; C and D update in parallel and may fail in
  // either order, so the full list is compared sorted.
  EXPECT_EQ(r.failed[0].name, "B");  // the check failure comes first
  EXPECT_EQ(Names(r.failed), (std::vector<std::string>{
                                 "B: unreachable", "C: binary validation failed: version is empty",
                                 "D: panic: update exploded"}));
  // Update must not be called for a component that is current, nor for one whose check failed.
  EXPECT_EQ(current->updates.load(), 0);
  EXPECT_EQ(check_fails->updates.load(), 0);
}

// A thread that cannot be created fails that component's update; the
// process goes on and the other updates finish.
TEST_F(UpdateManagerTest, AThreadThatCannotStartFailsOnlyItsUpdate) {
  auto a = std::make_shared<FakeImpl>();
  a->check = true;
  a->update = std::string("2.0.0");
  auto b = std::make_shared<FakeImpl>();
  b->check = true;
  b->update = std::string("3.0.0");
  int started = 0;
  ScopedUpdateThreadStarterForTesting starter([&](std::function<void()> fn) {
    // The first start throws and raises the counter to 1; the second sees 1 and returns a real
    // thread.
    if (started++ == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  });
  RealUpdateManager m({{"a", Entry("A", a)}, {"b", Entry("B", b)}});
  UpdateResults r = m.UpdateComponents(nullptr);
  EXPECT_EQ(r.updated.size(), 1u);
  ASSERT_EQ(r.failed.size(), 1u);
  // Which component meets the failing start isn't assumed, so the test adds both counters: one
  // update ran and the other never began.
  EXPECT_EQ(a->updates.load() + b->updates.load(), 1);
}

TEST_F(UpdateManagerTest, UpdateWritesProgressRecordsInJsonMode) {
  // Replaces the human-mode logger from SetUp.
  logging::Initialize(true, false);
  auto a = std::make_shared<FakeImpl>();
  a->check = true;
  a->update = std::string("2.0.0");
  RealUpdateManager m({{"a", Entry("Orvo CLI", a)}});
  // Progress records are expected on standard error, descriptor 2, whereas the output test below
  // reads the command's result from descriptor 1.
  test_support::CaptureFD err(2);
  UpdateResults r = m.UpdateComponents(nullptr);
  std::string log = err.Finish();
  EXPECT_EQ(r.updated.size(), 1u);
  EXPECT_NE(log.find("\"message\":\"Updating 1 components...\""), std::string::npos) << log;
  // With a single component to update, its completion is 1 of 1, hence 100 percent.
  EXPECT_NE(log.find("\"progressPercent\":100"), std::string::npos) << log;
  EXPECT_NE(log.find("\"message\":\"Updated Orvo CLI (1/1)\""), std::string::npos) << log;
}

TEST(UpdateRegistryTest, HoldsTheToolAndTheTelemetryServiceWithoutCustomInstall) {
  // Attached before the registry is first built: the copy must still drop it.
  components::SetCustomInstall(components::kTelemetryComponent,
                               [](const models::CustomInstallArgs&) -> Err { return nullptr; });
  const auto& reg = UpdateRegistry();
  // Stops the test on a wrong size, before the lookups below, where at() would throw for a missing
  // key.
  ASSERT_EQ(reg.size(), 2u);
  const auto& cli = reg.at("orvo-cli").component;
  EXPECT_EQ(cli.package_name, "TavrinVersionManager");
  EXPECT_EQ(cli.public_display_name, "Orvo CLI");
  EXPECT_EQ(cli.default_channel, "main");
  EXPECT_TRUE(cli.config_omit);
  const auto& tel = reg.at("telemetry");
  EXPECT_EQ(tel.component.package_name, "Telemetry");
  EXPECT_FALSE(static_cast<bool>(tel.component.custom_install));
  EXPECT_TRUE(tel.update != nullptr);
  EXPECT_TRUE(reg.at("orvo-cli").update != nullptr);
}

// One row of the output table: the lists to print, the mode, and the exact text and exit code
// expected.
struct OutputCase {
  std::string what;
  bool json;
  std::vector<ComponentSuccess> updated;
  std::vector<ComponentError> failed;
  std::string want;
  int want_code;  // 0: success
};

TEST(UpdateOutputTest, HumanAndJsonResults) {
  const ComponentSuccess cli{.name = "Orvo CLI", .version = "2.0.0"};
  const ComponentError tel{.name = "Telemetry", .error = "unreachable"};
  // Both modes run through the same four combinations of empty and filled lists. One failure makes
  // the whole result an error with code 1 even when another component was updated, and the JSON
  // form then carries errorMessage instead of message. Empty lists are left out, and the human
  // form puts a blank line between the sections only when both are present.
  const std::vector<OutputCase> cases = {
      {"human, nothing", false, {}, {}, "All components are up to date\n", 0},
      {"human, updated",
       false,
       {cli},
       {},
       "Updated components:\n- Orvo CLI updated to version 2.0.0\n",
       0},
      {"human, mixed",
       false,
       {cli},
       {tel},
       "Updated components:\n- Orvo CLI updated to version 2.0.0\n\nFailed component "
       "updates:\n- Telemetry failed: unreachable\n",
       1},
      {"human, failed only",
       false,
       {},
       {tel},
       "Failed component updates:\n- Telemetry failed: unreachable\n",
       1},
      {"json, nothing",
       true,
       {},
       {},
       "{\n  \"status\": \"success\",\n  \"message\": \"All components are up to date\"\n}\n",
       0},
      {"json, updated",
       true,
       {cli},
       {},
       "{\n  \"status\": \"success\",\n  \"updatedComponents\": [\n    {\n      \"Name\": \"Orvo "
       "CLI\",\n      \"version\": \"2.0.0\"\n    }\n  ],\n  \"message\": \"Successfully updated "
       "1 component(s)\"\n}\n",
       0},
      {"json, mixed",
       true,
       {cli},
       {tel},
       "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"One or more "
       "components failed to update\",\n  \"updatedComponents\": [\n    {\n      \"Name\": "
       "\"Orvo CLI\",\n      \"version\": \"2.0.0\"\n    }\n  ],\n  \"failedComponents\": "
       "[\n    {\n      \"Name\": \"Telemetry\",\n      \"error\": \"unreachable\"\n    "
       "}\n  ]\n}\n",
       1},
      {"json, failed only",
       true,
       {},
       {tel},
       "{\n  \"status\": \"error\",\n  \"errorCode\": 1,\n  \"errorMessage\": \"One or more "
       "components failed to update\",\n  \"failedComponents\": [\n    {\n      \"Name\": "
       "\"Telemetry\",\n      \"error\": \"unreachable\"\n    }\n  ]\n}\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode belongs to the logger, not to the arguments of the call, so it is set anew for each
    // row.
    logging::Initialize(c.json, false);
    test_support::CaptureFD out(1);
    Err err = HandleComponentUpdatesOutput(c.updated, c.failed);
    std::string printed = out.Finish();
    EXPECT_EQ(printed, c.want);
    if (c.want_code == 0) {
      EXPECT_EQ(err, nullptr);
    } else {
      const auto* ce = errors::FindCommandError(err);
      // Must stop here on null, as the next line dereferences the pointer.
      ASSERT_NE(ce, nullptr);
      EXPECT_EQ(ce->ErrorCode(), c.want_code);
      EXPECT_EQ(errors::Text(err), "");  // printed already: Execute adds nothing
    }
  }
  // These cases don't use the fixture, so its TearDown doesn't clear the logger for them.
  logging::SetGlobalLogger(nullptr);
}

}  // namespace
}  // namespace orvo::update
