/*
 * Starts the telemetry service executable and reads or changes its opt-in setting, mostly by
 * running that executable with flags. A start first reads the process id from the lock file and,
 * unless that process is alive, hands the launch to a background task. Opt-in calls run the
 * executable as a short command with a deadline, and reading falls back to config.json when the
 * program does not know the flag. Each of these runs passes CheckServiceProgram first and then
 * goes through a replaceable function variable. Failures are logged and, where there is a caller
 * to tell, returned.
 */
#include "telemetryclient/servicehandler/service_handler.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/lock.h"
#include "fileops/rows.h"
#include "telemetryclient/errorhandler/errorhandler.h"

namespace telemetryclient::servicehandler {

namespace errors = orvo::errors;
using Clock = std::chrono::steady_clock;
namespace exec = orvo::exec;

// Replaceable so that tests can intercept runs; the installation code runs its commands through it
// too. The command is passed by non-const reference, so a replacement may alter it, for example
// its deadline, before running it. The variable has no lock of its own, so it must not be
// reassigned while another thread may be calling it.
std::function<Err(exec::Command&)> RunCommand = exec::Run;
// Called from the background launch task, so a replacement must stay callable until that task has
// finished, which can be after StartTelemetryService has returned.
std::function<Result<pid_t>(const std::string&, const std::vector<std::string>&)> StartDetached =
    [](const std::string& program, const std::vector<std::string>& args) {
      return exec::StartDetached(exec::MakeCommand(program, args));
    };
// Asked anew on each path lookup in the installation code, so a changed HOME takes effect at once.
std::function<Result<std::string>()> UserHomeDir = DefaultUserHomeDir;

// The deadline is a point in time, not a duration, so several commands can share one budget: if an
// installation's version run uses 2 of its 5 seconds, the stop that follows has 3 left. The
// program is not checked here; that is the caller's part.
exec::Command ServiceCommand(const std::string& program, const std::vector<std::string>& args,
                             Clock::time_point deadline) {
  exec::Command cmd = exec::MakeCommand(program, args);
  cmd.close_other_fds = true;
  cmd.deadline = deadline;
  return cmd;
}

// Returns null when the program may be run, otherwise the reason behind a fixed prefix, as in
// "refusing to run the telemetry service: <path> is owned by uid 12345, neither this user nor
// root". Neither ServiceCommand nor LaunchTelemetryService's StartDetached call repeats this, so a
// new way of running the installed program has to call it first.
Err CheckServiceProgram(const std::string& program) {
  const orvo::fileops::Verdict may = orvo::fileops::MayRunServiceProgram(program);
  if (may.holds()) return nullptr;
  return errors::Wrap(may.Error(), "refusing to run the telemetry service");
}

Result<std::string> DefaultUserHomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one; otherwise the telemetry path would be built
  // without any home in front of it.
  if (home == nullptr || *home == '\0') return errors::Fail(errors::New("$HOME is not defined"));
  // Copied because a later setenv may invalidate the pointer that getenv returned.
  return std::string(home);
}

namespace {

// Limits one opt-in command, counted from just before it runs. The detached start has no such
// limit, as nobody waits for it.
constexpr auto kServiceTimeout = std::chrono::seconds(5);

std::string ArgsText(const std::vector<std::string>& args) { return orvo::base::ListV(args); }

// A free function that gets its values as arguments, so it needs no handler and can run after the
// handler is gone. A failed start is logged here and again by the task that called it, with the
// returned prefix added; a refused program is logged by the task alone.
Err LaunchTelemetryService(const std::string& dir, const LoggerPtr& logger, bool debug,
                           bool logging) {
  auto info = [&](const std::string& m) {
    if (logging && logger) logger->Info(m);
  };
  std::string program = orvo::base::JoinPath(dir, kServiceExecutable);
  std::vector<std::string> args = {"-baseDir", dir, "-sendLogsToFile"};
  if (debug) args.emplace_back("-debug");
  info(fmt::format("Spawning {} with args: {}", program, ArgsText(args)));
  if (Err e = CheckServiceProgram(program)) return e;
  auto pid = StartDetached(program, args);
  if (!pid) {
    if (logging && logger) {
      logger->Error(fmt::format("Failed to start telemetry service: {}", pid.error()->Message()));
    }
    return errors::Wrap(pid.error(), "failed to start telemetry service");
  }
  info(fmt::format("Telemetry service started with PID: {}", *pid));
  // The child is released here: nobody waits for it.
  return nullptr;
}

}  // namespace

TelemetryServiceHandler::TelemetryServiceHandler(std::string telemetry_directory, LoggerPtr logger,
                                                 bool debug)
    : telemetry_directory_(std::move(telemetry_directory)),
      logger_(std::move(logger)),
      debug_(debug) {}

// Touches no file and starts nothing, so a wrong directory shows up at the first call that uses
// it. The logger may be null.
std::shared_ptr<TelemetryServiceHandler> NewTelemetryServiceHandler(std::string telemetry_directory,
                                                                    LoggerPtr logger, bool debug) {
  return std::make_shared<TelemetryServiceHandler>(std::move(telemetry_directory),
                                                   std::move(logger), debug);
}

std::string TelemetryServiceHandler::ServicePath() const {
  return orvo::base::JoinPath(telemetry_directory_, kServiceExecutable);
}

// These helpers are silent when logging is disabled or when there is no logger, so callers need
// not test for either.
void TelemetryServiceHandler::LogInfo(const std::string& msg) {
  if (enable_logging_ && logger_) logger_->Info(msg);
}
void TelemetryServiceHandler::LogError(const std::string& msg) {
  if (enable_logging_ && logger_) logger_->Error(msg);
}
void TelemetryServiceHandler::LogDebug(const std::string& msg) {
  if (enable_logging_ && logger_) logger_->Debug(msg);
}

// Affects later messages of this handler. A launch task that already exists keeps the value it
// copied, and the warning about an unreadable PID in StartTelemetryService ignores this switch.
void TelemetryServiceHandler::DisableLogging() { enable_logging_ = false; }

// Returns once the launch has been handed over, so the service may not be running yet, and a
// failed launch is seen just in the log. A live process from the lock file stops the launch; a
// missing file, an unreadable id or a dead process lets it go ahead.
void TelemetryServiceHandler::StartTelemetryService() {
  // The start is best effort and reports to no caller: SafeExecute has logged
  // a recovered failure already.
  (void)errorhandler::SafeExecute(logger_, [this]() -> Err {
    // SetOptIn takes the same mutex, so the check here and an opt-in change through this handler
    // do not overlap. ReadPID and IsProcessAlive are called with it held and do not lock it
    // themselves.
    std::lock_guard lock(mutex_);
    auto pid = ReadPID();
    if (!pid) {
      // Written whether or not logging is enabled.
      if (logger_) logger_->Warn(fmt::format("Failed to read PID: {}", pid.error()->Message()));
    } else if (*pid != 0) {
      auto alive = IsProcessAlive(*pid);
      // A failed check counts as not alive, so doubt leads to a launch and not to a missing
      // service.
      if (alive && *alive) {
        LogInfo(fmt::format("Telemetry service already running with PID: {}", *pid));
        return nullptr;
      }
      LogDebug(
          fmt::format("Stale PID found: {}, starting new instance of telemetry service", *pid));
    }
    // The task owns copies of what it needs: it may outlive this handler.
    errorhandler::SafeGo(logger_, [dir = telemetry_directory_, logger = logger_, debug = debug_,
                                   logging = enable_logging_] {
      // The error is logged inside the task because no caller is left to receive it.
      if (Err e = errorhandler::SafeExecute(
              logger, [&] { return LaunchTelemetryService(dir, logger, debug, logging); })) {
        if (logging && logger) {
          logger->Error(fmt::format("Failed to launch telemetry service: {}", e->Message()));
        }
      }
    });
    return nullptr;
  });
}

// Has three outcomes: 0 when there is no lock file, the id when the text is valid, and an error
// when the file cannot be read or parsed. Callers must therefore treat 0 as "none recorded" and
// not as a process.
Result<int> TelemetryServiceHandler::ReadPID() {
  return errorhandler::SafeExecuteWithResult<int>(logger_, [this]() -> Result<int> {
    std::string path = orvo::base::JoinPath(telemetry_directory_, kLockFile);
    auto content = orvo::fileops::ReadRegularFile(path);
    if (!content) {
      // A missing file is the normal state before the first start, so it is a debug message and
      // not an error.
      if (errors::IsNotExist(content.error())) {
        LogDebug(fmt::format("PID file does not exist: {}", path));
        return 0;
      }
      LogError(fmt::format("Failed to read PID file: {}", content.error()->Message()));
      return errors::Fail(content.error());
    }
    // The whole content must be the number: no white space is trimmed.
    const std::string& s = *content;
    // For example, "1234" is accepted, while "1234" followed by a newline takes the error path
    // below.
    const auto pid = orvo::fileops::ReadPid(s, orvo::fileops::PidText::kWholeText);
    if (!pid) {
      Err cause = errors::New(fmt::format("not a decimal process id: {}", orvo::base::Quote(s)));
      LogError(fmt::format("Failed to parse PID from file: {}", cause->Message()));
      return errors::Fail(errors::Wrap(cause, "invalid PID in file"));
    }
    return static_cast<int>(*pid);
  });
}

// A process that does not exist is the value false, not an error.
Result<bool> TelemetryServiceHandler::IsProcessAlive(int pid) {
  return errorhandler::SafeExecuteWithResult<bool>(logger_, [this, pid]() -> Result<bool> {
    // The tool's one rule: a process of another user's exists all the same;
    // ids that are not a single process (0, negative: groups) never count.
    if (orvo::fileops::ProcessExists(pid)) {
      LogDebug(fmt::format("Process with PID {} is alive", pid));
      return true;
    }
    // The cause is built for the log alone, since the check gives just yes or no: "invalid process
    // id" for 0 or a negative number, the system's ESRCH text for a positive one.
    Err cause = pid > 0 ? errors::FromErrno(ESRCH) : errors::New("invalid process id");
    LogDebug(fmt::format("Process with PID {} is not alive: {}", pid, cause->Message()));
    LogError(fmt::format("Error checking if process is alive: {}", cause->Message()));
    return false;
  });
}

// Asks the program first, as it is the authority on its setting, and reads config.json just when
// the program rejects the flag. A refused program, a timeout or another failure is returned
// without that fallback.
Result<bool> TelemetryServiceHandler::GetOptIn() {
  return errorhandler::SafeExecuteWithResult<bool>(logger_, [this]() -> Result<bool> {
    std::string program = ServicePath();
    std::vector<std::string> args = {"-baseDir", telemetry_directory_, "-getOptIn",
                                     "-sendLogsToFile"};
    LogInfo("Getting opt-in status");
    LogDebug(fmt::format("Spawning {} with args: {}", program, ArgsText(args)));
    if (Err e = CheckServiceProgram(program)) {
      LogError(e->Message());
      return errors::Fail(e);
    }
    exec::Command cmd = ServiceCommand(program, args, Clock::now() + kServiceTimeout);
    std::string output;
    cmd.std_out = exec::Output::Buffer(&output);
    // Both streams share one buffer because the rejected-flag text is searched for in it. It also
    // means that extra text on standard error makes an otherwise good answer invalid.
    cmd.std_err = exec::Output::SameAsStdout();
    Err err = RunCommand(cmd);
    std::string text = orvo::base::TrimSpace(output);
    if (err) {
      // Tested before the timeout and the general failure, because a program without the flag also
      // ends with an error and would otherwise be reported as broken.
      if (text.find("flag provided but not defined: -getOptIn") != std::string::npos) {
        LogInfo("Telemetry service does not support -getOptIn flag. Reading config.json directly.");
        return ReadOptInFromConfigFile();
      }
      if (errors::Is(err, orvo::fileops::ErrDeadlineExceeded)) {
        LogError(fmt::format("Call to command {} timed out", program));
        return errors::Fail(errors::Wrap(err, "command timed out"));
      }
      LogError(fmt::format("Failed to get opt-in status: {}, output: {}", err->Message(), text));
      return errors::Fail(errors::Wrap(err, "failed to get opt-in status"));
    }
    // The match is exact after trimming: "true" with a newline passes, "True" or "1" does not.
    if (text == "true" || text == "false") {
      bool opt_in = text == "true";
      LogInfo(fmt::format("Retrieved opt-in status: {}", opt_in));
      return opt_in;
    }
    LogError(fmt::format("Invalid output from service: {}. Expected 'true' or 'false'", text));
    return errors::Fail(errors::New(
        fmt::format("invalid output from service: {}. Expected 'true' or 'false'", text)));
  });
}

Result<bool> TelemetryServiceHandler::ReadOptInFromConfigFile() {
  auto content =
      orvo::fileops::ReadRegularFile(orvo::base::JoinPath(telemetry_directory_, kConfigFile));
  if (!content) return errors::Fail(errors::Wrap(content.error(), "Failed to read config file"));
  auto doc = orvo::base::ParseJson(*content);
  // Stays false when the document is a bare JSON null, which is accepted as an empty
  // configuration.
  bool opt_in = false;
  Err err = doc ? nullptr : doc.error();
  // The document may be looked at just when parsing succeeded, so the error is tested first.
  if (!err && !doc->is_null()) {
    // A valid document of another kind, such as a list, is an error and does not silently read as
    // opted out.
    if (!doc->is_object()) {
      err = errors::New(
          fmt::format("cannot decode JSON {} into the configuration", doc->type_name()));
    } else {
      orvo::base::JsonReader reader(*doc, "config.json");
      reader.Read("optIn", opt_in);
      // The reader keeps its error until asked, so it has to be fetched after the read.
      err = reader.Error();
    }
  }
  if (err) return errors::Fail(errors::Wrap(err, "Failed to parse config file"));
  LogInfo(fmt::format("Retrieved opt-in status from config file: {}", opt_in));
  return opt_in;
}

// Leaves storing the value to the program and does not write config.json itself. Success means
// that the program exited without an error; its output is not examined.
Err TelemetryServiceHandler::SetOptIn(bool opt_in) {
  return errorhandler::SafeExecute(logger_, [this, opt_in]() -> Err {
    std::lock_guard lock(mutex_);
    std::string program = ServicePath();
    // The value is joined to the flag as one argument, "-optIn=true" or "-optIn=false".
    std::vector<std::string> args = {"-baseDir", telemetry_directory_,
                                     fmt::format("-optIn={}", opt_in)};
    LogInfo(fmt::format("Setting opt-in status to {}", opt_in));
    LogDebug(fmt::format("Spawning {} with args: {}", program, ArgsText(args)));
    if (Err e = CheckServiceProgram(program)) {
      LogError(e->Message());
      return e;
    }
    exec::Command cmd = ServiceCommand(program, args, Clock::now() + kServiceTimeout);
    // In a process group of its own the child does not get an interrupt typed at the terminal,
    // which goes to the foreground group, so it is not cut off in the middle of the change.
    cmd.new_process_group = true;
    Err err = RunCommand(cmd);
    if (err) {
      // After a timeout it is unknown whether the program had already stored the value, so callers
      // should not assume the old setting still holds.
      if (errors::Is(err, orvo::fileops::ErrDeadlineExceeded)) {
        LogError(fmt::format("Call to command {} timed out", program));
        return errors::Wrap(err, "command timed out");
      }
      LogError(fmt::format("Failed to set opt-in status: {}", err->Message()));
      return errors::Wrap(err, "failed to set opt-in status");
    }
    LogInfo(fmt::format("Opt-in status successfully set to {}", opt_in));
    return nullptr;
  });
}

}  // namespace telemetryclient::servicehandler
