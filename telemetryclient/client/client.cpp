/*
 * Finds a telemetry directory, builds a client bound to it and writes metrics there as records.
 * The builder collects settings, searches the candidate directories in a fixed order, validates,
 * then hands the service handler and file helper to a constructor. SimplePublish turns loose
 * arguments into a payload, DoSimplePublish builds a record from it, and PublishMetric takes the
 * client's mutex and runs the opt-in, configuration and audience checks before the write. The
 * opt-in calls go straight to the service handler and do not take that mutex.
 */
#include "telemetryclient/client/client.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/rows.h"
#include "telemetryclient/common/client_error.h"
#include "telemetryclient/common/sdk_version.h"
#include "telemetryclient/errorhandler/errorhandler.h"
#include "telemetryclient/fileutils/file_utils.h"
#include "telemetryclient/logger/default_logger.h"
#include "telemetryclient/recordbuilder/record_builder.h"
#include "telemetryclient/servicehandler/service_handler.h"
#include "telemetryclient/transformer/transformer.h"

namespace telemetryclient::client {

namespace errors = orvo::errors;
using common::MetricType;
using common::SimplePublishPayload;
using common::StringMap;

namespace {

// Used both to build the shared candidate's path and as the root of its trust check, so the two
// must keep using the same value.
constexpr const char* kSharedRoot = "/tmp";
// An exclusive limit counted in bytes: 1023 is the longest accepted length and 1024 is refused.
constexpr size_t kMaxNameBytes = 1024;

bool DefaultIsTrustedSharedFolder(const std::string& dir) {
  return IsTrustedFolderBelow(kSharedRoot, dir);
}

// Looks only for an entry called config.json; its content is not read here, so an empty or
// malformed file still makes the folder a match and shows up later, when a metric is published.
bool DefaultIsValidTelemetryFolder(const std::string& dir) {
  struct stat st {};
  return ::stat(orvo::base::JoinPath(dir, "config.json").c_str(), &st) == 0;
}

// An empty name passes, because the loop has nothing to refuse; Validate tests for that case
// first. The ranges are written out rather than left to the locale, so a hyphen, a space or a byte
// of a non-ASCII letter fails.
bool ValidComponentName(const std::string& name) {
  if (name.size() >= kMaxNameBytes) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The cause's message only; the cause is not kept in the chain.
Err Flatten(const std::string& prefix, const Err& cause) {
  return errors::New(prefix + ": " + errors::Text(cause));
}

}  // namespace

// The executable's name goes into the check along with the folder, so a folder that does not
// contain the service program is refused too.
bool IsTrustedFolderBelow(const std::string& root, const std::string& dir) {
  return orvo::fileops::TrustedSharedFolder(root, dir, servicehandler::kServiceExecutable).holds();
}

// Callers below go through these objects and not the Default functions, so a replacement takes
// effect at the next search. They are plain globals without a lock: replace them only while no
// other thread is searching.
std::function<Result<std::string>()> UserHomeDir = servicehandler::DefaultUserHomeDir;
std::function<bool(const std::string&)> IsValidTelemetryFolder = DefaultIsValidTelemetryFolder;
std::function<bool(const std::string&)> IsTrustedSharedFolder = DefaultIsTrustedSharedFolder;

// Order is priority, since the search stops at the first usable entry. The result has three
// entries, or five when TAVRIN_SDK_PATH is set and not empty.
std::vector<TelemetryDirectoryCandidate> BuildCandidateDirectories(
    const std::string& custom_directory) {
  std::vector<TelemetryDirectoryCandidate> out;
  // Without a home directory the entry stays in the list with an empty path, which the search
  // skips; the positions of the later entries do not change.
  auto home = UserHomeDir();
  out.push_back(
      {home ? orvo::base::JoinPath(*home, "orvo/telemetry") : "", "Default telemetry directory"});
  out.push_back({orvo::base::JoinPath(kSharedRoot, "tavrin_telemetry_2p", "tavrin-telemetry"),
                 "2P static Telemetry directory", /*shared=*/true});
  out.push_back({custom_directory, "Custom Telemetry directory"});
  const char* sdk = std::getenv("TAVRIN_SDK_PATH");
  if (sdk != nullptr && *sdk != '\0') {
    out.push_back(
        {orvo::base::JoinPath(sdk, "state", "tavrin-telemetry"), "vNext state directory"});
    out.push_back(
        {orvo::base::JoinPath(sdk, "tavrin-telemetry"), "TAVRIN_SDK_PATH telemetry directory"});
  }
  return out;
}

Result<std::string> FindValidTelemetryDirectory(
    const std::vector<TelemetryDirectoryCandidate>& candidates) {
  std::string searched;
  for (const auto& c : candidates) {
    if (c.path.empty()) continue;
    // Added before the checks, so the final error also names places that were found but refused.
    // Empty paths are left out of it.
    searched += fmt::format("- {}: {} \n", c.name, c.path);
    if (!IsValidTelemetryFolder(c.path)) continue;
    // A folder under the shared temporary root could have been prepared by
    // any local user; its program is run only when nobody else controls it.
    if (c.shared && !IsTrustedSharedFolder(c.path)) continue;
    return c.path;
  }
  return errors::Fail(errors::New(
      "Unable to find a valid Telemetry directory for telemetry. We have searched for the "
      "telemetry service in: \n" +
      searched));
}

// ---- client ----

TelemetryClient::TelemetryClient(std::string component_name, std::string component_version,
                                 std::string instance_id, LoggerPtr logger,
                                 std::shared_ptr<common::ServiceHandler> service_handler,
                                 std::string telemetry_directory,
                                 std::shared_ptr<common::FileUtils> file_utils,
                                 std::string sdk_version)
    : component_name_(std::move(component_name)),
      component_version_(std::move(component_version)),
      instance_id_(std::move(instance_id)),
      logger_(std::move(logger)),
      service_handler_(std::move(service_handler)),
      telemetry_directory_(std::move(telemetry_directory)),
      file_utils_(std::move(file_utils)),
      sdk_version_(std::move(sdk_version)) {}

std::shared_ptr<TelemetryClient> NewTelemetryClient(
    std::string component_name, std::string component_version, std::string instance_id,
    LoggerPtr logger, std::shared_ptr<common::ServiceHandler> service_handler,
    std::string telemetry_directory, std::shared_ptr<common::FileUtils> file_utils) {
  // Read once here and stored, so all records of one client carry the same version even if the
  // installed SDK changes meanwhile.
  std::string sdk_version = common::GetSDKVersion();
  auto client = std::make_shared<TelemetryClient>(
      std::move(component_name), std::move(component_version), std::move(instance_id),
      std::move(logger), std::move(service_handler), std::move(telemetry_directory), file_utils,
      std::move(sdk_version));
  // Needs file_utils after the client was made, which is why that pointer is copied into the
  // client above while the other arguments are moved.
  if (file_utils) file_utils->CreateSubdirectories();
  return client;
}

// The lock is taken inside the guarded function, so it is released on each way out of it. It
// covers the whole sequence from opt-in check to write, and so publishers sharing this client run
// one after another; another client has its own mutex.
Err TelemetryClient::PublishMetric(common::TelemetryRecord record) {
  return errorhandler::SafeExecute(logger_, [&]() -> Err {
    std::lock_guard lock(mutex_);
    return PublishLocked(std::move(record));
  });
}

// The caller must hold mutex_. The steps run from refusal to effect: until opt-in, configuration
// and audience have passed, the service is not started and nothing is written.
Err TelemetryClient::PublishLocked(common::TelemetryRecord record) {
  if (!service_handler_ || !file_utils_) {
    return errors::New("telemetry client is not fully initialised");
  }
  // Two different tests follow: the first asks whether the query itself failed, which is an error,
  // the second whether the answer was no, which ends quietly with null.
  auto opted_in = service_handler_->GetOptIn();
  if (!opted_in)
    return Flatten("failed to get opt-in status, not publishing metric", opted_in.error());
  if (!*opted_in) return nullptr;

  auto config = file_utils_->GetValidConfig();
  if (!config) return Flatten("failed to get valid configuration", config.error());

  const auto& scope = record.base_payload.scope_audience;
  // A record without an audience passes whatever the configuration says. With one, the texts must
  // be equal: "QA" against a configured "3P" is skipped, and so is "3P" when the configuration has
  // no customer type.
  if (scope && (!config->customer_type || *config->customer_type != scope->value)) return nullptr;

  // Reached once for each record that passes the checks. It returns nothing, so publishing goes on
  // to the write without learning whether the start worked.
  service_handler_->StartTelemetryService();

  // A reference into the record, so the change below reaches the transformer. The map is created
  // when absent, and the assignment after it replaces an sdk_version the caller supplied.
  auto& payload = record.base_payload.metric_additional_payload;
  if (!payload) payload = StringMap{};
  (*payload)["sdk_version"] = sdk_version_;

  auto message = transformer::TransformTelemetryRecord(record, component_name_, component_version_,
                                                       instance_id_);
  auto path = file_utils_->GetFilePath(common::kFileTypeMetric);
  if (!path) return Flatten("failed to generate file path", path.error());
  if (logger_) logger_->Debug(fmt::format("Writing metric to file: {}", *path));
  // An Err is null on success, so the branch is taken only on failure.
  if (Err e = file_utils_->WriteRecordToFile(*path, message, common::kFileTypeMetric)) {
    return Flatten("failed to write metric to file", e);
  }
  return nullptr;
}

// Accepts either a finished payload or an operation name with positional arguments. The first two
// arguments are required and strictly typed; the later ones are optional, and one of the wrong
// type is ignored without an error.
Err TelemetryClient::SimplePublish(const PublishArg& payload, const std::vector<PublishArg>& args) {
  return errorhandler::SafeExecute(logger_, [&]() -> Err {
    // With a finished payload, args is not looked at.
    if (std::holds_alternative<SimplePublishPayload>(payload)) return DoSimplePublish(payload);
    const auto* operation = std::get_if<std::string>(&payload);
    if (operation == nullptr) return errors::New("invalid payload type for SimplePublish");
    // Must come before args[0] and args[1] are read.
    if (args.size() < 2) return errors::New("insufficient arguments");
    const auto* type = std::get_if<MetricType>(&args[0]);
    if (type == nullptr) return errors::New("invalid metric type");
    // get_if matches the exact alternative and converts nothing: 1.0 is accepted, an int64_t 1 is
    // refused.
    const auto* value = std::get_if<double>(&args[1]);
    if (value == nullptr) return errors::New("invalid value type");
    SimplePublishPayload p;
    p.operation = *operation;
    p.type = *type;
    p.value = *value;
    // Each optional place is read only if the list reaches it, and a mismatch leaves the payload's
    // default. A std::monostate can therefore fill a gap, for example to give a payload map at
    // index 4 without an audience at index 3.
    if (args.size() > 2) {
      if (const auto* s = std::get_if<std::string>(&args[2])) p.build_as = *s;
    }
    if (args.size() > 3) {
      if (const auto* c = std::get_if<common::CustomerType>(&args[3])) p.scope = *c;
    }
    if (args.size() > 4) {
      if (const auto* m = std::get_if<StringMap>(&args[4])) p.additional_payload = *m;
    }
    if (args.size() > 5) {
      if (const auto* s = std::get_if<std::string>(&args[5])) p.sub_operation = *s;
    }
    return DoSimplePublish(PublishArg(std::move(p)));
  });
}

// Both forms of SimplePublish end here. The mode picks the builder's final call, and the finished
// record goes to PublishMetric, which takes the mutex; this method must not hold it already, as
// std::mutex is not recursive.
Err TelemetryClient::DoSimplePublish(const PublishArg& arg) {
  return errorhandler::SafeExecute(logger_, [&]() -> Err {
    const auto* payload = std::get_if<SimplePublishPayload>(&arg);
    if (payload == nullptr) return errors::New("invalid payload type for SimplePublish");
    // An empty mode means both kinds.
    std::string mode =
        payload->build_as.empty() ? common::kBuildOperationalAndBehavioral : payload->build_as;
    auto builder = recordbuilder::NewTelemetryRecordBuilder();
    builder.WithOperationName(payload->operation)
        .WithMetricType(payload->type)
        .WithMetricValue(payload->value)
        .WithSubOperationName(payload->sub_operation)
        .WithMetricAdditionalPayload(payload->additional_payload);
    // Set only when given, because a record with an audience is compared with the configuration
    // and may be skipped.
    if (payload->scope) builder.WithScope(*payload->scope);
    Result<common::TelemetryRecord> record;
    // The comparison is exact, including case, so "Operational" falls through to the error.
    if (mode == common::kBuildOperational) {
      record = builder.BuildOperational();
    } else if (mode == common::kBuildBehavioral) {
      record = builder.BuildBehavioral();
    } else if (mode == common::kBuildOperationalAndBehavioral) {
      record = builder.BuildBehavioralAndOperational();
    } else {
      return errors::New("invalid buildAs value");
    }
    // The builder's own validation errors are passed on unchanged, before any opt-in query or file
    // access.
    if (!record) return record.error();
    return PublishMetric(std::move(*record));
  });
}

// A missing handler and a failed call give the same error type and leading text; only the second
// has a cause to attach. OptOut mirrors this with false.
Err TelemetryClient::OptIn() {
  if (logger_) logger_->Info("Opting in to telemetry");
  if (!service_handler_) return common::NewTelemetryClientError("Failed to opt in", nullptr);
  if (Err e = service_handler_->SetOptIn(true)) {
    return common::NewTelemetryClientError("Failed to opt in", e);
  }
  return nullptr;
}

Err TelemetryClient::OptOut() {
  if (logger_) logger_->Info("Opting out of telemetry");
  if (!service_handler_) return common::NewTelemetryClientError("Failed to opt out", nullptr);
  if (Err e = service_handler_->SetOptIn(false)) {
    return common::NewTelemetryClientError("Failed to opt out", e);
  }
  return nullptr;
}

// Keeps a failed query apart from an answer of false, so callers must test the result before
// reading the value.
Result<bool> TelemetryClient::GetOptInStatus() {
  if (!service_handler_) {
    return errors::Fail(
        common::NewTelemetryClientError("Failed to retrieve opt-in status", nullptr));
  }
  auto opted_in = service_handler_->GetOptIn();
  if (!opted_in) {
    return errors::Fail(
        common::NewTelemetryClientError("Failed to retrieve opt-in status", opted_in.error()));
  }
  return *opted_in;
}

// Logs and returns null. No member is changed, so the client's other methods behave the same
// afterwards.
Err TelemetryClient::Shutdown() {
  if (logger_) logger_->Info("Shutting down telemetry client");
  return nullptr;
}

// Reads the state file at each call and keeps no copy, so a file written after the client was made
// is seen by the next call.
Result<std::string> TelemetryClient::GetMachineID() {
  auto bytes =
      orvo::fileops::ReadRegularFile(orvo::base::JoinPath(telemetry_directory_, "statefile.json"));
  if (!bytes) return errors::Fail(errors::Wrap(bytes.error(), "error reading state file"));
  auto doc = orvo::base::ParseJson(*bytes);
  if (!doc) return errors::Fail(errors::Wrap(doc.error(), "error parsing state file JSON"));
  std::string id;
  // A document that is not an object, a missing key, a value that is not text and an empty text
  // all leave id empty and share the one error below.
  if (doc->is_object()) {
    auto it = doc->find("machineId");
    if (it != doc->end() && it->is_string()) id = it->get<std::string>();
  }
  if (id.empty()) return errors::Fail(errors::New("machineId not found in state file"));
  return id;
}

// ---- builder ----

std::string NewUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text plus the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Both defaults can be replaced through the setters. A null logger is accepted too, since the
// client tests the pointer before it logs.
TelemetryClientBuilder::TelemetryClientBuilder()
    : logger_(logger::NewDefaultLogger()), instance_id_(NewUUID()) {}

TelemetryClientBuilder& TelemetryClientBuilder::WithComponentName(std::string name) {
  component_name_ = std::move(name);
  return *this;
}
TelemetryClientBuilder& TelemetryClientBuilder::WithComponentVersion(std::string version) {
  component_version_ = std::move(version);
  return *this;
}
TelemetryClientBuilder& TelemetryClientBuilder::WithLogger(LoggerPtr logger) {
  logger_ = std::move(logger);
  return *this;
}
TelemetryClientBuilder& TelemetryClientBuilder::WithDebug(bool debug) {
  debug_ = debug;
  return *this;
}
TelemetryClientBuilder& TelemetryClientBuilder::WithInstanceID(std::string id) {
  instance_id_ = std::move(id);
  return *this;
}
// Adds a candidate rather than forcing the choice: the default directory and the shared one are
// tried before it. WithSDKDirectory sets the same field, so the later of the two calls wins.
TelemetryClientBuilder& TelemetryClientBuilder::WithTelemetryDirectory(std::string directory) {
  telemetry_directory_ = std::move(directory);
  return *this;
}
TelemetryClientBuilder& TelemetryClientBuilder::WithSDKDirectory(std::string directory) {
  telemetry_directory_ = std::move(directory);
  return *this;
}

// Returns the first problem found, in the order name, version, directory. The empty name is tested
// on its own because ValidComponentName would accept it.
Err TelemetryClientBuilder::Validate() const {
  if (component_name_.empty()) return errors::New("componentName is required and cannot be empty");
  if (!ValidComponentName(component_name_)) {
    return errors::New(
        "componentName must be alphanumeric (with only _ accepted) and less than 1024 characters");
  }
  if (component_version_.empty() || component_version_.size() >= kMaxNameBytes) {
    return errors::New("componentVersion must not be empty, and less than 1024 characters");
  }
  if (telemetry_directory_.empty()) {
    return errors::New("No valid telemetry directory found in any of the checked locations");
  }
  return nullptr;
}

// The directory search comes first, so when no directory is found that error is reported even if
// the name is bad too. The handler and the file helper are created only after validation and share
// the directory that was found.
Result<std::shared_ptr<TelemetryClient>> TelemetryClientBuilder::BuildClient(
    const Constructor& constructor) {
  auto dir = FindValidTelemetryDirectory(BuildCandidateDirectories(telemetry_directory_));
  if (!dir) return errors::Fail(dir.error());
  // Replaces the caller's custom directory with the one found, which TelemetryDirectory() then
  // reports and a second build would search as its custom candidate.
  telemetry_directory_ = *dir;
  if (Err e = Validate()) return errors::Fail(e);
  auto handler = servicehandler::NewTelemetryServiceHandler(telemetry_directory_, logger_, debug_);
  auto files = fileutils::NewFileUtils(logger_, telemetry_directory_, component_name_);
  auto client = constructor(component_name_, component_version_, instance_id_, logger_, handler,
                            telemetry_directory_, files);
  // A Constructor is supplied by the caller and may return null; turning that into an error keeps
  // a successful result from holding a null client.
  if (!client) return errors::Fail(errors::New("the client constructor returned no client"));
  return client;
}

// Supplies NewTelemetryClient as the constructor and puts one prefix before any failure. Flatten
// keeps only the text, so callers cannot recover the type of the underlying error here.
Result<std::shared_ptr<TelemetryClient>> TelemetryClientBuilder::Build() {
  auto client =
      BuildClient([](const std::string& name, const std::string& version, const std::string& id,
                     LoggerPtr logger, std::shared_ptr<common::ServiceHandler> handler,
                     const std::string& dir, std::shared_ptr<common::FileUtils> files) {
        return NewTelemetryClient(name, version, id, std::move(logger), std::move(handler), dir,
                                  std::move(files));
      });
  if (!client) return errors::Fail(Flatten("Failed to build the client", client.error()));
  return client;
}

}  // namespace telemetryclient::client
