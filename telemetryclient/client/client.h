// The telemetry library's front door: a builder that finds the telemetry
// directory, and the client that validates metrics, asks the service for
// the opt-in, checks the configuration and appends records.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/scoped_override.h"
#include "errors/errors.h"
#include "telemetryclient/common/file_utils.h"
#include "telemetryclient/common/logger.h"
#include "telemetryclient/common/service_handler.h"
#include "telemetryclient/common/types.h"

namespace telemetryclient::client {

using common::LoggerPtr;
using common::PublishArg;
using orvo::Err;
using orvo::Result;

// Replaceable module functions (ScopedSeams restores them).
// The user's home directory, or an error.
extern std::function<Result<std::string>()> UserHomeDir;
// True when <dir>/config.json exists (links followed).
extern std::function<bool(const std::string&)> IsValidTelemetryFolder;
// Whether a candidate outside the user's home may be used: it and every
// directory of it below its fixed root, and the service executable in it,
// must be real (not links), owned by the user or root, and writable by
// neither group nor others.
extern std::function<bool(const std::string&)> IsTrustedSharedFolder;

// The default of IsTrustedSharedFolder for a folder below `root`.
bool IsTrustedFolderBelow(const std::string& root, const std::string& dir);

struct ScopedSeams {
  orvo::base::ScopedOverride<decltype(UserHomeDir)> home{UserHomeDir};
  orvo::base::ScopedOverride<decltype(IsValidTelemetryFolder)> valid{IsValidTelemetryFolder};
  orvo::base::ScopedOverride<decltype(IsTrustedSharedFolder)> trusted{IsTrustedSharedFolder};
};

struct TelemetryDirectoryCandidate {
  std::string path;  // empty when it cannot be computed
  std::string name;
  // A place outside the user's home that any local user could prepare: used
  // only when IsTrustedSharedFolder accepts it.
  bool shared = false;
};

// The candidates in search order.
std::vector<TelemetryDirectoryCandidate> BuildCandidateDirectories(
    const std::string& custom_directory);
// The first usable candidate, or the error listing the searched places.
Result<std::string> FindValidTelemetryDirectory(
    const std::vector<TelemetryDirectoryCandidate>& candidates);

class TelemetryClient {
 public:
  TelemetryClient(std::string component_name, std::string component_version,
                  std::string instance_id, LoggerPtr logger,
                  std::shared_ptr<common::ServiceHandler> service_handler,
                  std::string telemetry_directory, std::shared_ptr<common::FileUtils> file_utils,
                  std::string sdk_version);

  // Skipped records (opted out, other audience) are no error.
  Err PublishMetric(common::TelemetryRecord record);
  // `payload` is a SimplePublishPayload, or the operation name followed by
  // positional arguments: MetricType, double value, build mode (text),
  // audience (CustomerType), payload map (StringMap), sub-operation (text).
  Err SimplePublish(const PublishArg& payload, const std::vector<PublishArg>& args = {});

  Err OptIn();
  Err OptOut();
  // On failure a TelemetryClientError "Failed to retrieve opt-in status".
  Result<bool> GetOptInStatus();
  Err Shutdown();
  Result<std::string> GetMachineID();

  const std::string& TelemetryDirectory() const { return telemetry_directory_; }
  const std::string& SDKVersion() const { return sdk_version_; }
  const std::string& InstanceID() const { return instance_id_; }

 private:
  Err DoSimplePublish(const PublishArg& payload);
  Err PublishLocked(common::TelemetryRecord record);

  std::string component_name_;
  std::string component_version_;
  std::string instance_id_;
  LoggerPtr logger_;
  std::mutex mutex_;
  std::shared_ptr<common::ServiceHandler> service_handler_;
  std::string telemetry_directory_;
  std::shared_ptr<common::FileUtils> file_utils_;
  std::string sdk_version_;
};

// Runs the SDK-version probe, makes the client and its "metrics" folder.
std::shared_ptr<TelemetryClient> NewTelemetryClient(
    std::string component_name, std::string component_version, std::string instance_id,
    LoggerPtr logger, std::shared_ptr<common::ServiceHandler> service_handler,
    std::string telemetry_directory, std::shared_ptr<common::FileUtils> file_utils);

using Constructor = std::function<std::shared_ptr<TelemetryClient>(
    const std::string& component_name, const std::string& component_version,
    const std::string& instance_id, LoggerPtr logger,
    std::shared_ptr<common::ServiceHandler> service_handler, const std::string& telemetry_directory,
    std::shared_ptr<common::FileUtils> file_utils)>;

class TelemetryClientBuilder {
 public:
  // A fresh random instance identifier and a DefaultLogger.
  TelemetryClientBuilder();

  TelemetryClientBuilder& WithComponentName(std::string name);
  TelemetryClientBuilder& WithComponentVersion(std::string version);
  TelemetryClientBuilder& WithLogger(LoggerPtr logger);
  TelemetryClientBuilder& WithDebug(bool debug);
  TelemetryClientBuilder& WithInstanceID(std::string id);
  TelemetryClientBuilder& WithTelemetryDirectory(std::string directory);
  TelemetryClientBuilder& WithSDKDirectory(std::string directory);

  // "Failed to build the client: %v".
  Result<std::shared_ptr<TelemetryClient>> Build();
  Result<std::shared_ptr<TelemetryClient>> BuildClient(const Constructor& constructor);

  const std::string& InstanceID() const { return instance_id_; }
  const std::string& TelemetryDirectory() const { return telemetry_directory_; }

 private:
  Err Validate() const;

  std::string component_name_;
  std::string component_version_;
  std::string telemetry_directory_;
  LoggerPtr logger_;
  bool debug_ = false;
  std::string instance_id_;
};

inline TelemetryClientBuilder NewTelemetryClientBuilder() { return TelemetryClientBuilder{}; }

// A new random UUID in its 36-character text form.
std::string NewUUID();

}  // namespace telemetryclient::client
