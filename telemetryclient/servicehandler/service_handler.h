// Control of the telemetry service executable "telemetry" in a telemetry
// directory: start it when it is not running, ask and set the opt-in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/scoped_override.h"
#include "errors/errors.h"
#include "exec/exec.h"
#include "telemetryclient/common/logger.h"
#include "telemetryclient/common/service_handler.h"

namespace telemetryclient::servicehandler {

using common::LoggerPtr;
using orvo::Err;
using orvo::Result;

inline constexpr const char* kServiceExecutable = "telemetry";
inline constexpr const char* kLockFile = "lockfile";
inline constexpr const char* kConfigFile = "config.json";

// Replaceable process and home-directory operations (ScopedSeams restores
// them). RunCommand runs a child to its end (with its deadline);
// StartDetached starts one that is never waited for.
extern std::function<Err(orvo::exec::Command&)> RunCommand;
extern std::function<Result<pid_t>(const std::string&, const std::vector<std::string>&)>
    StartDetached;
// The user's home directory: $HOME, an error when it is empty.
extern std::function<Result<std::string>()> UserHomeDir;

struct ScopedSeams {
  orvo::base::ScopedOverride<decltype(RunCommand)> run{RunCommand};
  orvo::base::ScopedOverride<decltype(StartDetached)> start{StartDetached};
  orvo::base::ScopedOverride<decltype(UserHomeDir)> home{UserHomeDir};
};

// A command for one of the service's own runs: `program` (a path) with
// `args`, standard streams on the null device, no descriptor of ours
// inherited, killed when `deadline` passes.
orvo::exec::Command ServiceCommand(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::steady_clock::time_point deadline);

// Null when the service program at `program` may be run (the row
// fileops::MayRunServiceProgram): no file there (the run itself then
// fails), or a regular file, not a link, owned by this user or root and
// writable by nobody else, in a directory (links to it followed) that only
// this user or root can change, so that nobody else can swap the file after
// the check. Else why not, wrapped as "refusing to run the telemetry
// service".
Err CheckServiceProgram(const std::string& program);

// The platform's home directory lookup (the default of UserHomeDir).
Result<std::string> DefaultUserHomeDir();

class TelemetryServiceHandler : public common::ServiceHandler {
 public:
  TelemetryServiceHandler(std::string telemetry_directory, LoggerPtr logger, bool debug);

  void DisableLogging() override;
  Result<bool> GetOptIn() override;
  Err SetOptIn(bool opt_in) override;
  void StartTelemetryService() override;

  const std::string& TelemetryDirectory() const { return telemetry_directory_; }

 private:
  std::string ServicePath() const;
  Result<int> ReadPID();
  Result<bool> IsProcessAlive(int pid);
  Result<bool> ReadOptInFromConfigFile();
  void LogInfo(const std::string& msg);
  void LogError(const std::string& msg);
  void LogDebug(const std::string& msg);

  const std::string telemetry_directory_;
  const LoggerPtr logger_;
  const bool debug_;
  std::mutex mutex_;
  bool enable_logging_ = true;
};

std::shared_ptr<TelemetryServiceHandler> NewTelemetryServiceHandler(std::string telemetry_directory,
                                                                    LoggerPtr logger, bool debug);

}  // namespace telemetryclient::servicehandler
