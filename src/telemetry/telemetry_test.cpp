/*
 * Checks the bridge from GetClient down to the metric records on disk and the Debug lines in the
 * log. The fixture gives each test a telemetry directory, a fixed version and a JSON logger that
 * writes to a temporary file. Most tests call UseFakeBuilder before the first GetClient, which
 * puts a real library client over a fake service handler; the others run the production builder
 * against a fake service executable. Because the bridge is process-wide state, ResetDependencies
 * runs before and after each test.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "logging/logger.h"
#include "telemetryclient/common/generated/record.h"
#include "telemetryclient/fileutils/file_utils.h"
#include "tests/support/capture.h"
#include "tests/support/fake_telemetry_service.h"

namespace orvo::telemetry {
namespace {

namespace tc = telemetryclient;
using orvo::test_support::ReadRecords;
using orvo::test_support::ReadText;
using orvo::test_support::WriteText;

// Answers the opt-in query with true until a test sets error. The client and the fixture share
// this object, so a test can make the query fail through handler_.
class FakeHandler : public tc::common::ServiceHandler {
 public:
  void DisableLogging() override {}
  Result<bool> GetOptIn() override {
    if (error) return errors::Fail(error);
    return true;
  }
  Err SetOptIn(bool) override { return nullptr; }
  void StartTelemetryService() override {}
  Err error;
};

// Hands out a client over a fake service handler and the real files.
class FakeBuilder : public TelemetryClientBuilder {
 public:
  // builds points at the fixture's counter, which must outlive the builder.
  FakeBuilder(std::string dir, std::shared_ptr<FakeHandler> handler, int* builds, bool fail)
      : dir_(std::move(dir)), handler_(std::move(handler)), builds_(builds), fail_(fail) {}
  Result<std::shared_ptr<tc::client::TelemetryClient>> Build() override {
    // Counted before the failure check, so failed builds count too.
    ++*builds_;
    if (fail_) return errors::Fail(errors::New("Failed to build the client: no directory"));
    // The name and logger also go into the file utilities, so the With calls must come before
    // Build.
    return tc::client::NewTelemetryClient(name_, version_, "id", logger_, handler_, dir_,
                                          tc::fileutils::NewFileUtils(logger_, dir_, name_));
  }
  TelemetryClientBuilder& WithComponentName(const std::string& n) override {
    name_ = n;
    return *this;
  }
  TelemetryClientBuilder& WithComponentVersion(const std::string& v) override {
    version_ = v;
    return *this;
  }
  TelemetryClientBuilder& WithLogger(tc::common::LoggerPtr l) override {
    logger_ = std::move(l);
    return *this;
  }

 private:
  std::string dir_, name_, version_;
  tc::common::LoggerPtr logger_;
  std::shared_ptr<FakeHandler> handler_;
  int* builds_;
  bool fail_;
};

class BridgeTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  void SetUp() override {
    TelemetryHomeTest::SetUp();
    // The bridge left by an earlier test in the same process must not be reused.
    ResetDependencies();
    dir_ = TelemetryDir();
    WriteText(dir_ + "/config.json", R"({"optIn": true})");
    handler_ = std::make_shared<FakeHandler>();
    GetCurrentCliVersion = [] { return Result<std::string>("1.4.2"); };
    // Debug records as JSON lines into a file.
    logging::SetGlobalLogger(logging::New(
        logging::NewTavrinLogHandler(logging::kLevelDebug, logging::kModeJSON, log_.fd()),
        logging::kModeJSON));
  }
  void TearDown() override {
    // Drops the builder function set by UseFakeBuilder, which captures this fixture and must not
    // outlive it.
    ResetDependencies();
    // The logger was given the descriptor of log_, which goes away with the fixture.
    logging::SetGlobalLogger(nullptr);
    TelemetryHomeTest::TearDown();
  }
  // Takes effect at the next build, so it belongs before the first GetClient of a test. Each
  // builder made shares the fixture's handler and counter.
  void UseFakeBuilder(bool fail) {
    NewTelemetryClientBuilder = [this, fail] {
      return std::make_unique<FakeBuilder>(dir_, handler_, &builds_, fail);
    };
  }
  // Expects every line to be one JSON record, which holds while the logger from SetUp is in place.
  std::vector<base::Json> LogLines() {
    std::vector<base::Json> out;
    for (const auto& l : orvo::test_support::Lines(log_.Contents()))
      out.push_back(base::ParseJson(l).value());
    return out;
  }
  // Copied into an ordered std::map so that a test can compare the whole set of properties at
  // once.
  std::map<std::string, std::string> Props(const ::generated::TelemetryRecord& r) {
    const auto& m = r.basepayload().additionalproperties();
    return {m.begin(), m.end()};
  }

  std::string dir_;
  std::shared_ptr<FakeHandler> handler_;
  int builds_ = 0;
  test_support::TempFile log_;
};

TEST_F(BridgeTest, BuiltOnceEvenWhenTheBuildFails) {
  UseFakeBuilder(/*fail=*/true);
  auto first = GetClient();
  EXPECT_EQ(GetClient(), first);
  EXPECT_EQ(builds_, 1);
  first->EmitMetric("command_result", MetricType::kCount, 1);
  auto opt = first->GetOptIn();
  ASSERT_FALSE(opt.has_value());
  EXPECT_EQ(opt.error()->Message(), "telemetry client failed to initialize");

  auto lines = LogLines();
  // One line comes from the single build and one from the skipped metric. The second GetClient and
  // the failed GetOptIn log nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["message"],
            "Failed to build the telemetry client: Failed to build the client: no directory");
  EXPECT_EQ(lines[1]["message"], "Telemetry client is not initialized. Skipping metric emission.");
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "debug");
    EXPECT_EQ(l["operation_type"], "metrics");
  }
}

TEST_F(BridgeTest, VersionFailureLeavesNoClient) {
  UseFakeBuilder(false);
  GetCurrentCliVersion = [] {
    return Result<std::string>(errors::Fail(errors::New("no version")));
  };
  EXPECT_FALSE(GetClient()->GetOptIn().has_value());
  // The version is asked for first, so its failure means the builder is never reached.
  EXPECT_EQ(builds_, 0);
  EXPECT_EQ(LogLines().at(0)["message"],
            "Failed to get build configuration for the metrics client: no version");
}

TEST_F(BridgeTest, OnlyTheFirstPayloadMapIsPublished) {
  UseFakeBuilder(false);
  StringMap first{{"command", "use"}, {"status", "success"}};
  StringMap second{{"extra", "x"}};
  auto bridge = GetClient();
  // The four calls cover no payload, two maps, a null first map, and another metric type with a
  // fractional value.
  bridge->EmitMetric("command_result", MetricType::kCount, 1);
  bridge->EmitMetric("command_result", MetricType::kCount, 0, {&first, &second});
  bridge->EmitMetric("command_result", MetricType::kCount, 1, {nullptr, &second});
  bridge->EmitMetric("sdk_install_duration", MetricType::kLatency, 2.5);

  EXPECT_EQ(first, (StringMap{{"command", "use"}, {"status", "success"}}));  // untouched
  auto records = ReadRecords(dir_ + "/metrics");
  ASSERT_EQ(records.size(), 4u);
  using Map = std::map<std::string, std::string>;
  // The caller gave no properties here; sdk_version is added below the bridge.
  EXPECT_EQ(Props(records[0]), (Map{{"sdk_version", "None"}}));
  EXPECT_EQ(Props(records[1]),
            (Map{{"command", "use"}, {"sdk_version", "None"}, {"status", "success"}}));
  // The null first entry counts as an absent map, and the "extra" key of the second map does not
  // take its place.
  EXPECT_EQ(Props(records[2]), (Map{{"sdk_version", "None"}}));
  for (const auto& r : records) {
    EXPECT_EQ(r.basepayload().componentname(), "orvo_version_manager");
    EXPECT_EQ(r.basepayload().componentversion(), "1.4.2");
    EXPECT_TRUE(r.isoperational());
    EXPECT_FALSE(r.isbehavioral());
  }
  // A value of 0 is published like any other, not taken as missing.
  EXPECT_EQ(records[1].basepayload().metricvalue(), 0);
  EXPECT_EQ(records[3].basepayload().metrictype(), ::generated::LATENCY);
}

TEST_F(BridgeTest, FailedOptInQueryIsWrapped) {
  UseFakeBuilder(false);
  handler_->error = errors::New("exit status 1");
  auto opt = GetClient()->GetOptIn();
  ASSERT_FALSE(opt.has_value());
  // Three layers make up this text: the handler gives "exit status 1", the library puts "Failed to
  // retrieve opt-in status: " before it, and the bridge adds the rest.
  EXPECT_EQ(opt.error()->Message(),
            "error getting opt in status from telemetry: Failed to retrieve opt-in status: exit "
            "status 1");
  // A failed publication changes nothing for the caller.
  GetClient()->EmitMetric("command_result", MetricType::kCount, 1);
  // The config says opted in, but the handler still fails, so no record is written.
  EXPECT_TRUE(ReadRecords(dir_ + "/metrics").empty());
}

TEST_F(BridgeTest, AdaptorWritesEveryLevelAsDebug) {
  TelemetryLoggerAdaptor adaptor;
  // The percent sign shows that the message is passed on as text and not read as a format.
  adaptor.Error("bad 100%");
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["message"], "Telemetry Client: bad 100%");
  // The adaptor logs without WithOperation, so the field is absent, unlike in the bridge's own
  // lines.
  EXPECT_FALSE(lines[0].contains("operation_type"));

  test_support::TempFile info_log;
  // At Info level a Warn from the library must vanish, because the adaptor has turned it into a
  // Debug record.
  logging::SetGlobalLogger(logging::New(
      logging::NewTavrinLogHandler(logging::kLevelInfo, logging::kModeHuman, info_log.fd()),
      logging::kModeHuman));
  adaptor.Warn("hidden");
  EXPECT_EQ(info_log.Contents(), "");
}

// The production road: the library's builder finds the home telemetry
// directory, asks the service executable and appends the record.
TEST_F(BridgeTest, RealClientWritesMetricsWhenOptedIn) {
  // UseFakeBuilder is not called, so the production builder runs and the opt-in answer comes from
  // this executable.
  orvo::test_support::WriteFakeService(dir_ + "/telemetry", {.opt_in = "true"});
  auto bridge = GetClient();
  EXPECT_EQ(bridge->GetOptIn().value(), true);
  StringMap payload{{"command", "install"}, {"status", "success"}};
  bridge->EmitMetric("command_result", MetricType::kCount, 1, {&payload});
  auto records = ReadRecords(dir_ + "/metrics");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].basepayload().operationname(), "command_result");
  EXPECT_EQ(records[0].basepayload().componentname(), "orvo_version_manager");
  EXPECT_EQ(Props(records[0]).at("command"), "install");
}

// Whatever is wrong with the telemetry set-up, a metric is dropped quietly:
// nothing is written and the caller carries on.
TEST_F(BridgeTest, BrokenSetUpsWriteNoMetricAndNeverFail) {
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.json
    const char* opt_in;  // the service's answer; nullptr: no service installed
  };
  // The config cases pair a bad or missing file with a service that says "true", so the service's
  // word alone is not enough. "opted out" is the reverse: the config agrees and the service
  // refuses.
  const Case cases[] = {
      {"missing config", nullptr, "true"},
      {"empty config", "", "true"},
      {"config not JSON", "{\"optIn\": tru", "true"},
      {"config against the schema", R"({"optIn": "yes"})", "true"},
      {"opted out", R"({"optIn": true})", "false"},
      {"service prints garbage", R"({"optIn": false})", "maybe?"},
      {"service never installed", R"({"optIn": false})", nullptr},
  };
  for (const auto& c : cases) {
    // Without this, later cases would reuse the bridge built for the first one and test nothing
    // new.
    ResetDependencies();
    GetCurrentCliVersion = [] { return Result<std::string>("1.4.2"); };
    // Clears the config, service and metrics of the previous case, so a record found below can
    // only come from this one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (c.config) WriteText(dir_ + "/config.json", c.config);
    if (c.opt_in) orvo::test_support::WriteFakeService(dir_ + "/telemetry", {.opt_in = c.opt_in});
    StringMap payload{{"command", "install"}};
    GetClient()->EmitMetric("command_result", MetricType::kCount, 1, {&payload});
    EXPECT_TRUE(ReadRecords(dir_ + "/metrics").empty()) << c.name;
  }
}

TEST_F(BridgeTest, OverrideReplacesTheBridge) {
  // Makes the build after the override a cheap failure that still yields a new bridge.
  UseFakeBuilder(true);
  auto fake = std::make_shared<RealClientBridge>(nullptr);
  {
    ScopedClientOverride o(fake);
    EXPECT_EQ(GetClient(), fake);
  }
  // The state was unbuilt before the override and is so again, so this call builds. fake is still
  // alive here, so the new bridge cannot have its address.
  EXPECT_NE(GetClient(), fake);
}

}  // namespace
}  // namespace orvo::telemetry
