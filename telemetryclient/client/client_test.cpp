/*
 * Exercises the client against temporary directories, and the directory search and builder on
 * their own. ClientTest pairs a scripted service handler with the real file helper, so its tests
 * steer the opt-in answer and then read back the records on disk. CandidateTest sets environment
 * variables, files and permissions to drive the search, and its last test runs builder, service
 * executable and record file together. Both fixtures hold ScopedSeams, so a function replaced in
 * one test is put back before the next.
 */
#include "telemetryclient/client/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "telemetryclient/common/client_error.h"
#include "telemetryclient/common/generated/record.h"
#include "telemetryclient/fileutils/file_utils.h"
#include "tests/support/fake_telemetry_service.h"

namespace telemetryclient::client {
namespace {

using common::CustomerType;
using common::MetricType;
using common::StringMap;
using orvo::test_support::Exists;
using orvo::test_support::ReadRecords;
using orvo::test_support::ReadText;
using orvo::test_support::WaitFor;
using orvo::test_support::WriteText;

// Answers from its public fields, which tests change between calls. An error in opt_in_error takes
// precedence over opted_in.
class FakeHandler : public common::ServiceHandler {
 public:
  void DisableLogging() override {}
  Result<bool> GetOptIn() override {
    if (opt_in_error) return orvo::errors::Fail(opt_in_error);
    return opted_in;
  }
  // Ignores the requested value and leaves opted_in alone, so opting in or out through the client
  // does not alter what GetOptIn answers.
  Err SetOptIn(bool) override { return set_error; }
  void StartTelemetryService() override { ++starts; }

  bool opted_in = true;
  Err opt_in_error;
  Err set_error;
  // Counts start requests, which lets tests show that skipped and failed publications end before
  // the service is started.
  int starts = 0;
};

class ClientTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  // The base SetUp must run first, as the directory used here comes from it. The client gets a
  // null logger, so these tests also cover the paths that skip logging.
  void SetUp() override {
    TelemetryHomeTest::SetUp();
    dir_ = TelemetryDir();
    WriteText(dir_ + "/config.json", R"({"optIn": true, "customerType": "3P"})");
    handler_ = std::make_shared<FakeHandler>();
    client_ =
        NewTelemetryClient("orvo_version_manager", "1.4.2", "instance-1", nullptr, handler_, dir_,
                           fileutils::NewFileUtils(nullptr, dir_, "orvo_version_manager"));
  }
  std::vector<generated::TelemetryRecord> Records() { return ReadRecords(dir_ + "/metrics"); }
  // Uses the positional form with the fixed operation name "op"; args[0] is the metric type and
  // args[1] the value.
  Err Publish(std::vector<PublishArg> args) {
    return client_->SimplePublish(std::string("op"), args);
  }

  // Its destructor restores the replaceable functions when the test object goes away.
  ScopedSeams seams_;
  std::string dir_;
  std::shared_ptr<FakeHandler> handler_;
  std::shared_ptr<TelemetryClient> client_;
};

TEST_F(ClientTest, PublishWritesOneRecordWithSdkVersion) {
  EXPECT_EQ(client_->SDKVersion(), "None");  // nothing on PATH answers
  struct stat st {};
  EXPECT_EQ(::stat((dir_ + "/metrics").c_str(), &st), 0);  // made with the client

  // The caller's own sdk_version is there to be overwritten: the record must show "None", while
  // "command" comes through untouched.
  StringMap payload{{"command", "use"}, {"sdk_version", "caller's"}};
  // std::monostate fills the audience place, so no audience is set, yet the payload map and
  // sub-operation behind it are still read.
  ASSERT_EQ(Publish({MetricType::kCount, 1.0, std::string("operational"), std::monostate{}, payload,
                     std::string("sub")}),
            nullptr);
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& p = records[0].basepayload();
  EXPECT_EQ(p.operationname(), "op");
  EXPECT_EQ(p.suboperationname(), "sub");
  EXPECT_EQ(p.componentname(), "orvo_version_manager");
  EXPECT_EQ(p.componentversion(), "1.4.2");
  EXPECT_EQ(p.instanceid(), "instance-1");
  EXPECT_EQ(p.additionalproperties().at("sdk_version"), "None");
  EXPECT_EQ(p.additionalproperties().at("command"), "use");
  EXPECT_TRUE(records[0].isoperational());
  EXPECT_FALSE(records[0].isbehavioral());
  // One published record, one start request.
  EXPECT_EQ(handler_->starts, 1);
}

// Changes the configuration and the opt-in answer under a living client, which works because both
// are asked for again at each publication.
TEST_F(ClientTest, SkippedPublicationsWriteNothingAndAreNoError) {
  // Audience other than the configuration's.
  EXPECT_EQ(Publish({MetricType::kCount, 1.0, std::string(), CustomerType{"QA"}}), nullptr);
  EXPECT_TRUE(Records().empty());
  // No customerType at all: a record with an audience is skipped.
  WriteText(dir_ + "/config.json", R"({"optIn": true})");
  EXPECT_EQ(Publish({MetricType::kCount, 1.0, std::string(), CustomerType{"3P"}}), nullptr);
  EXPECT_TRUE(Records().empty());
  // Not opted in: not even the service is started.
  handler_->opted_in = false;
  EXPECT_EQ(Publish({MetricType::kCount, 1.0}), nullptr);
  EXPECT_TRUE(Records().empty());
  // Covers all three skips above: the two audience mismatches also end before the start request.
  EXPECT_EQ(handler_->starts, 0);

  // Matching audience is written.
  handler_->opted_in = true;
  WriteText(dir_ + "/config.json", R"({"optIn": true, "customerType": "3P"})");
  EXPECT_EQ(Publish({MetricType::kCount, 1.0, std::string(), CustomerType{"3P"}}), nullptr);
  // The count is one in total, which confirms again that none of the earlier calls left a record
  // behind.
  EXPECT_EQ(Records().size(), 1u);
}

// Each failure must come back as the step's prefix followed by the cause's text.
TEST_F(ClientTest, PublicationFailures) {
  handler_->opt_in_error = orvo::errors::New("exit status 1");
  EXPECT_EQ(orvo::errors::Text(Publish({MetricType::kCount, 1.0})),
            "failed to get opt-in status, not publishing metric: exit status 1");
  // Cleared so that the next publication gets past the opt-in query and fails on the empty
  // configuration file instead.
  handler_->opt_in_error = nullptr;
  WriteText(dir_ + "/config.json", "");
  EXPECT_EQ(orvo::errors::Text(Publish({MetricType::kCount, 1.0})),
            "failed to get valid configuration: Config file is empty");
  EXPECT_TRUE(Records().empty());
  // Opt-in and configuration are both settled before the service is started, so neither failure
  // may count a start.
  EXPECT_EQ(handler_->starts, 0);
}

// The table holds inputs that must be refused with an exact message; the calls after it hold odd
// but accepted inputs. The operational event differs from the other rows: its arguments parse, and
// the refusal comes from the record builder.
TEST_F(ClientTest, SimplePublishArguments) {
  struct {
    const char* name;
    PublishArg payload;
    std::vector<PublishArg> args;
    const char* error;
  } cases[] = {
      {"one argument", std::string("op"), {MetricType::kCount}, "insufficient arguments"},
      {"integer value", std::string("op"), {MetricType::kCount, int64_t{1}}, "invalid value type"},
      {"not a metric type", std::string("op"), {std::string("COUNT"), 1.0}, "invalid metric type"},
      {"capitalised mode",
       std::string("op"),
       {MetricType::kCount, 1.0, std::string("Operational")},
       "invalid buildAs value"},
      {"operational event",
       std::string("op"),
       {MetricType::kEvent, 1.0, std::string("operational")},
       "validation errors: Event metric type is not allowed for operational metrics"},
      {"payload of another type", int64_t{3}, {}, "invalid payload type for SimplePublish"},
      {"nothing", std::monostate{}, {}, "invalid payload type for SimplePublish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The messages carry no prefix, as these errors arise before PublishMetric is reached.
    EXPECT_EQ(orvo::errors::Text(client_->SimplePublish(c.payload, c.args)), c.error);
  }
  EXPECT_TRUE(Records().empty());

  // Wrong kinds in places 3 to 6 and extra arguments are ignored; an empty
  // mode means both kinds.
  ASSERT_EQ(
      Publish({MetricType::kLatency, 0.0, int64_t{1}, std::string("x"), 2.0, int64_t{4}, 5.0}),
      nullptr);
  // The finished-payload form, called without further arguments.
  common::SimplePublishPayload p;
  p.operation = "direct";
  p.type = MetricType::kValue;
  p.value = 2.5;
  p.build_as = "behavioral";
  ASSERT_EQ(client_->SimplePublish(p), nullptr);
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  // The int64_t in the mode place was ignored, so the mode stayed empty and the record carries
  // both flags.
  EXPECT_TRUE(records[0].isoperational() && records[0].isbehavioral());
  EXPECT_EQ(records[0].basepayload().metrictype(), generated::LATENCY);
  EXPECT_EQ(records[1].basepayload().operationname(), "direct");
  // "behavioral" alone must not set the operational flag.
  EXPECT_FALSE(records[1].isoperational());
}

// Unlike publishing errors, which are reduced to text, these must keep their type as well as the
// cause's message.
TEST_F(ClientTest, OptInOperationsWrapHandlerErrors) {
  EXPECT_EQ(client_->GetOptInStatus().value(), true);
  handler_->opt_in_error = orvo::errors::New("exit status 1");
  auto status = client_->GetOptInStatus();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error()->Message(), "Failed to retrieve opt-in status: exit status 1");
  // Callers can pick out the client's error type from the returned error, not just compare the
  // text.
  EXPECT_NE(orvo::errors::As<common::TelemetryClientError>(status.error()), nullptr);

  // Succeeds although opt_in_error is still set, because the fake keeps separate errors for
  // reading and for setting.
  EXPECT_EQ(client_->OptIn(), nullptr);
  handler_->set_error = orvo::errors::New("boom");
  EXPECT_EQ(orvo::errors::Text(client_->OptOut()), "Failed to opt out: boom");
  EXPECT_EQ(client_->Shutdown(), nullptr);
}

// Walks one client through the stages of the state file: absent, cut short, empty identifier,
// good. Later stages are seen only because the file is read at each call.
TEST_F(ClientTest, MachineID) {
  EXPECT_TRUE(client_->GetMachineID().error()->Message().starts_with("error reading state file: "));
  WriteText(dir_ + "/statefile.json", "{");
  EXPECT_TRUE(
      client_->GetMachineID().error()->Message().starts_with("error parsing state file JSON: "));
  // An identifier that is present but empty is reported just like a missing one.
  WriteText(dir_ + "/statefile.json", R"({"machineId": ""})");
  EXPECT_EQ(client_->GetMachineID().error()->Message(), "machineId not found in state file");
  WriteText(dir_ + "/statefile.json", R"({"machineId": "m-1"})");
  EXPECT_EQ(client_->GetMachineID().value(), "m-1");
}

// Makes no client in SetUp; each test prepares its own environment before searching or building.
class CandidateTest : public orvo::test_support::TelemetryHomeTest {
 protected:
  ScopedSeams seams_;
};

TEST_F(CandidateTest, CandidatesAndFailureMessage) {
  ::setenv("HOME", "", 1);
  ::setenv("TAVRIN_SDK_PATH", "", 1);
  // Home and custom directory are both empty here and the SDK variable counts as unset, so three
  // candidates exist but only the shared one has a path. It is therefore the only line in the
  // expected message.
  auto c = BuildCandidateDirectories("");
  auto dir = FindValidTelemetryDirectory(c);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error()->Message(),
            "Unable to find a valid Telemetry directory for telemetry. We have searched for the "
            "telemetry service in: \n- 2P static Telemetry directory: "
            "/tmp/tavrin_telemetry_2p/tavrin-telemetry \n");

  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("TAVRIN_SDK_PATH", (root_ + "/sdk/").c_str(), 1);
  // The SDK path was set with a trailing slash; the expected paths below show that joining does
  // not double it.
  c = BuildCandidateDirectories(root_ + "/custom");
  // Default, shared and custom, plus the two that come from TAVRIN_SDK_PATH.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].path, home_ + "/orvo/telemetry");
  EXPECT_EQ(c[2].path, root_ + "/custom");
  EXPECT_EQ(c[3].path, root_ + "/sdk/state/tavrin-telemetry");
  EXPECT_EQ(c[4].path, root_ + "/sdk/tavrin-telemetry");
  EXPECT_EQ(c[4].name, "TAVRIN_SDK_PATH telemetry directory");

  // An existing custom directory without config.json is passed over.
  std::filesystem::create_directories(root_ + "/custom");
  WriteText(root_ + "/sdk/tavrin-telemetry/config.json", "{}");
  // The fifth candidate is chosen because it is the one given a config.json; the custom directory
  // exists but has none.
  EXPECT_EQ(FindValidTelemetryDirectory(c).value(), root_ + "/sdk/tavrin-telemetry");
  // The home directory wins over every other candidate.
  WriteText(root_ + "/custom/config.json", "{}");
  WriteText(home_ + "/orvo/telemetry/config.json", "{}");
  // Three candidates now hold a config.json, and the order of the list decides.
  EXPECT_EQ(FindValidTelemetryDirectory(c).value(), home_ + "/orvo/telemetry");
}

// Replaces both checks, so the outcome depends on neither the real shared folder nor its
// permissions.
TEST_F(CandidateTest, SharedCandidateNeedsTrust) {
  IsValidTelemetryFolder = [](const std::string& d) {
    return d.starts_with("/tmp/tavrin_telemetry_2p");
  };
  bool trusted = false;
  // Captures the flag by reference, so setting it later changes the answer without installing the
  // function again.
  IsTrustedSharedFolder = [&](const std::string&) { return trusted; };
  ::setenv("HOME", "", 1);
  auto c = BuildCandidateDirectories("");
  // The folder counts as valid but not as trusted, and no other candidate matches, so the search
  // must fail rather than fall back to it.
  EXPECT_FALSE(FindValidTelemetryDirectory(c).has_value());
  trusted = true;
  EXPECT_EQ(FindValidTelemetryDirectory(c).value(), "/tmp/tavrin_telemetry_2p/tavrin-telemetry");
}

// Starts from a folder that is accepted and breaks one condition at a time, restoring it before
// the next, so each refusal has a single cause.
TEST_F(CandidateTest, TrustRequiresOwnedUnwritableRealEntries) {
  // A root inside the test's own directory; this is possible because IsTrustedFolderBelow takes
  // the root as an argument.
  std::string base = root_ + "/shared";
  std::string dir = base + "/a/b";
  // The modes are set explicitly afterwards, since those of new directories depend on the
  // process's umask.
  std::filesystem::create_directories(dir);
  ::chmod((base + "/a").c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(IsTrustedFolderBelow(base, dir));  // no executable yet
  orvo::test_support::WriteFakeService(dir + "/telemetry");
  EXPECT_TRUE(IsTrustedFolderBelow(base, dir));

  ::chmod((base + "/a").c_str(), 0777);  // others could swap b
  EXPECT_FALSE(IsTrustedFolderBelow(base, dir));
  ::chmod((base + "/a").c_str(), 0755);
  ::chmod((dir + "/telemetry").c_str(), 0775);
  // Mode 0775 lets the group write to the executable, which is enough to refuse the folder though
  // both directories are back at 0755.
  EXPECT_FALSE(IsTrustedFolderBelow(base, dir));
  ::chmod((dir + "/telemetry").c_str(), 0755);

  // A link in place of the directory is refused.
  std::filesystem::create_directory_symlink(dir, base + "/link");
  // The link points to the folder accepted above, with its modes restored, so only the link itself
  // can be the reason.
  EXPECT_FALSE(IsTrustedFolderBelow(base, base + "/link"));
}

TEST_F(CandidateTest, BuilderValidation) {
  // Gives the search a directory to find; without it, each case would fail there before name or
  // version were examined.
  WriteText(home_ + "/orvo/telemetry/config.json", R"({"optIn": true})");
  struct {
    std::string name, version, error;
  } cases[] = {
      {"orvo_version_manager", "1.0", ""},
      {std::string(1023, 'a'), "1.0", ""},
      {"", "1.0", "componentName is required and cannot be empty"},
      {"orvo-version-manager", "1.0",
       "componentName must be alphanumeric (with only _ accepted) and less than 1024 characters"},
      {std::string(1024, 'a'), "1.0",
       "componentName must be alphanumeric (with only _ accepted) and less than 1024 characters"},
      {"c", "", "componentVersion must not be empty, and less than 1024 characters"},
  };
  // An empty error text marks a case that must build. The lengths 1023 and 1024 sit on either side
  // of the limit.
  for (const auto& c : cases) {
    // Cut to 30 characters so that the long names do not flood a failure report.
    SCOPED_TRACE(c.name.substr(0, 30));
    auto b = NewTelemetryClientBuilder();
    auto r =
        b.WithComponentName(c.name).WithComponentVersion(c.version).WithLogger(nullptr).Build();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error()->Message();
      EXPECT_EQ((*r)->TelemetryDirectory(), home_ + "/orvo/telemetry");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error()->Message(), "Failed to build the client: " + c.error);
    }
  }
  // The fixed 4 and the [89ab] class are the version and variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(
      NewTelemetryClientBuilder().InstanceID(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Each builder draws its own identifier, so two clients built with defaults can be told apart.
  EXPECT_NE(NewTelemetryClientBuilder().InstanceID(), NewTelemetryClientBuilder().InstanceID());
}

// The whole road with the real service stand-in: opt-in asked, service
// started in the background, record appended.
TEST_F(CandidateTest, EndToEndWithServiceExecutable) {
  std::string dir = TelemetryDir();
  WriteText(dir + "/config.json", R"({"optIn": true, "customerType": "3P"})");
  orvo::test_support::WriteFakeService(dir + "/telemetry", {.opt_in = "true"});
  // Answers the SDK version probe. It has to exist before Build, because the version is read once,
  // while the client is made.
  WriteText(bin_ + "/ovman", "#!/bin/sh\necho '{\"sdkVersion\":\"0.22.4\"}'\n", 0755);
  auto client = NewTelemetryClientBuilder()
                    .WithComponentName("orvo_version_manager")
                    .WithComponentVersion("1.4.2")
                    .WithLogger(nullptr)
                    .Build();
  ASSERT_TRUE(client.has_value()) << client.error()->Message();
  ASSERT_EQ(
      (*client)->SimplePublish(std::string("command_result"),
                               {MetricType::kCount, 1.0, std::string("operational"),
                                std::monostate{}, StringMap{{"status", "success"}}, std::string()}),
      nullptr);
  auto records = ReadRecords(dir + "/metrics");
  ASSERT_EQ(records.size(), 1u);
  // Shows that the script's answer travelled from the probe through the client into the stored
  // record.
  EXPECT_EQ(records[0].basepayload().additionalproperties().at("sdk_version"), "0.22.4");
  EXPECT_EQ(records[0].basepayload().instanceid(), (*client)->InstanceID());
  // The service is started in the background and may leave its mark after SimplePublish has
  // returned, so the test polls for it.
  ASSERT_TRUE(WaitFor([&] { return Exists(dir + "/started.args"); }));
  // The log must begin with the opt-in query, which shows that it ran before any other call to the
  // service.
  EXPECT_TRUE(
      ReadText(dir + "/calls.log").starts_with("-baseDir " + dir + " -getOptIn -sendLogsToFile\n"));

  // Opted out through the service: nothing more is written.
  orvo::test_support::WriteFakeService(dir + "/telemetry", {.opt_in = "false"});
  // The same client now meets an executable that answers false. The call still returns null and
  // the record count stays at one, so the answer is not remembered from the first publication.
  ASSERT_EQ((*client)->SimplePublish(std::string("command_result"), {MetricType::kCount, 1.0}),
            nullptr);
  EXPECT_EQ(ReadRecords(dir + "/metrics").size(), 1u);
}

}  // namespace
}  // namespace telemetryclient::client
