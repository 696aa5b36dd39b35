#include "telemetryclient/servicehandler/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/rows.h"
#include "fileops/staging.h"
#include "fileops/state_dir.h"
#include "telemetryclient/servicehandler/service_handler.h"

namespace telemetryclient::servicehandler {

namespace errors = orvo::errors;
using orvo::fileops::PathError;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace {

constexpr auto kVersionTimeout = std::chrono::seconds(5);
// Temporary copies start with a dot, so they can never look like the dated
// backups "telemetry.YYYYMMDD_HHMMSS".
constexpr const char* kInstallTempPrefix = ".telemetry-install-";
constexpr const char* kConfigTempPrefix = ".config.json-";

bool TimedOut(const Err& e) { return errors::Is(e, orvo::fileops::ErrDeadlineExceeded); }

// Runs `program -version` and returns its trimmed standard error.
Err ReadVersion(const std::string& program, Deadline deadline, std::string* version) {
  orvo::exec::Command cmd = ServiceCommand(program, {"-version"}, deadline);
  std::string err_text;
  cmd.std_err = orvo::exec::Output::Buffer(&err_text);
  Err err = RunCommand(cmd);
  *version = orvo::base::TrimSpace(err_text);
  return err;
}

// Parts that are not decimal integers count as 0.
int64_t VersionPart(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  const std::string& s = parts[i];
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

class InstallLog {
 public:
  explicit InstallLog(const common::LoggerPtr& logger) : logger_(logger) {}
  void Debug(const std::string& m) const {
    if (logger_) logger_->Debug(m);
  }
  void Info(const std::string& m) const {
    if (logger_) logger_->Info(m);
  }
  void Warn(const std::string& m) const {
    if (logger_) logger_->Warn(m);
  }

 private:
  const common::LoggerPtr& logger_;
};

}  // namespace

orvo::Result<std::string> GetGlobalTelemetryDirectory() {
  auto home = UserHomeDir();
  if (!home) {
    return errors::Fail(errors::Wrap(
        home.error(),
        "Unable to determine the telemetry base path, failed to get user home directory"));
  }
  return orvo::base::JoinPath(*home, "orvo/telemetry");
}

namespace {

// The telemetry folder of the tool home, held: by handle from the tool home
// with no link followed, made when missing (and the tool home with it,
// given to the home's owner where root works in a home another user owns;
// the telemetry folder itself stays its maker's, whose service runs from
// it).
orvo::Result<orvo::fileops::Dir> HoldTelemetryDirectory() {
  auto home = UserHomeDir();
  if (!home) {
    return errors::Fail(errors::Wrap(
        home.error(),
        "Unable to determine the telemetry base path, failed to get user home directory"));
  }
  auto held = orvo::fileops::OpenToolHomeFolder(*home, "telemetry", /*create=*/true,
                                                orvo::fileops::GiveFolders::kToolHomeOnly);
  if (!held) return errors::Fail(held.error());
  return std::move(held->dir);
}

}  // namespace

Err CreateDefaultTelemetryConfig() {
  auto dir = GetGlobalTelemetryDirectory();
  if (!dir) return dir.error();
  auto held = HoldTelemetryDirectory();
  if (!held) return errors::Wrap(held.error(), "Failed to create telemetry directory");
  std::string path = orvo::base::JoinPath(*dir, kConfigFile);
  struct stat st {};
  if (::fstatat(held->fd(), kConfigFile, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return nullptr;
  }

  orvo::base::OJson config = orvo::base::OJson::object();
  config["customerType"] = "3P";
  config["tavrinInstallationPath"] = *dir;
  config["optIn"] = true;
  auto text = orvo::base::EncodeJson(config, orvo::base::JsonStyle::kState);
  if (!text) return text.error();
  // Written completely under a temporary name, then linked into place, which
  // never replaces a file that another process created meanwhile.
  auto tmp = orvo::fileops::WriteStagingFileAt(*held, kConfigTempPrefix, *text, 0644);
  if (!tmp) return errors::Wrap(tmp.error(), "Failed to create telemetry config file");
  int rc = ::linkat(held->fd(), tmp->Name().c_str(), held->fd(), kConfigFile, 0);
  int code = errno;
  (void)tmp->Remove();
  if (rc != 0 && code != EEXIST) {
    return errors::Wrap(PathError("link", path, code), "Failed to create telemetry config file");
  }
  return nullptr;
}

int CompareTelemetryVersions(const std::string& left, const std::string& right) {
  auto l = orvo::base::Split(left, ".");
  auto r = orvo::base::Split(right, ".");
  size_t n = std::max(l.size(), r.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t a = VersionPart(l, i), b = VersionPart(r, i);
    if (a < b) return -1;
    if (a > b) return 1;
  }
  return 0;
}

orvo::Result<bool> ShouldUpdateTelemetryService(const std::string& latest_telemetry_version) {
  auto dir = GetGlobalTelemetryDirectory();
  if (!dir) return errors::Fail(dir.error());
  std::string binary = orvo::base::JoinPath(*dir, kServiceExecutable);
  struct stat st {};
  if (::stat(binary.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return errors::Fail(errors::Wrap(
        PathError("stat", binary, errno),
        fmt::format("failed to determine status of the telemetry binary ({})", binary)));
  }
  if (Err e = CheckServiceProgram(binary)) return errors::Fail(e);
  std::string installed;
  Err err = ReadVersion(binary, Clock::now() + kVersionTimeout, &installed);
  if (err) {
    if (TimedOut(err)) {
      return errors::Fail(errors::Wrap(err, fmt::format("Call to command {} timed out", binary)));
    }
    return errors::Fail(errors::Wrap(
        err, fmt::format("failed to get version of the telemetry binary ({})", binary)));
  }
  return CompareTelemetryVersions(installed, latest_telemetry_version) == -1;
}

namespace {

// The version the source executable reports.
orvo::Result<std::string> SourceVersion(const std::string& source, Deadline deadline) {
  std::string version;
  if (Err err = ReadVersion(source, deadline, &version)) {
    if (TimedOut(err))
      return errors::Fail(errors::Wrap(err, fmt::format("Call to command {} timed out", source)));
    return errors::Fail(errors::Wrap(
        err, fmt::format(
                 "Failed to get version of the source installation telemetry binary candidate ({})",
                 source)));
  }
  return version;
}

// Stops the service installed at `dest` and keeps its executable as a
// dated backup; the service's lock file goes with it. The rename and the
// removal go through the telemetry folder `held`.
Err RetireService(const std::string& dest, const std::string& dir, const orvo::fileops::Dir& held,
                  Deadline deadline, const InstallLog& log) {
  // A program others could have put there is neither run nor replaced.
  if (Err e = CheckServiceProgram(dest)) return e;
  log.Info("Shutting down existing telemetry service before installation.");
  orvo::exec::Command stop =
      ServiceCommand(dest, {"-shutdown", "-baseDir", dir, "-sendLogsToFile"}, deadline);
  if (Err err = RunCommand(stop)) {
    if (TimedOut(err)) return errors::Wrap(err, fmt::format("Call to command {} timed out", dest));
    return errors::Wrap(err, "Failed to shutdown existing telemetry service before installation");
  }
  const std::string backup_name = std::string(kServiceExecutable) + "." + LocalStamp();
  const std::string backup = dest + "." + LocalStamp();
  log.Info(fmt::format("Renaming existing telemetry binary from {} to {}", dest, backup));
  if (Err e = held.Rename(kServiceExecutable, held, backup_name)) {
    return errors::Wrap(e, "Failed to rename existing telemetry binary");
  }
  log.Info(fmt::format("Successfully renamed existing telemetry binary to {}", backup));
  const std::string lock = orvo::base::JoinPath(dir, kLockFile);
  log.Info(fmt::format("Deleting lock file {}", lock));
  // The stopped service's own file: a regular file of this user's, removed
  // through the handle its row was asked with.
  if (!orvo::fileops::StoppedServiceLockFile(held, kLockFile).holds() || held.Unlink(kLockFile)) {
    log.Warn(fmt::format("Unable to delete previous lock file {}", lock));
  }
  return nullptr;
}

// Copies the source executable to `dest` in the telemetry folder `held`,
// with the source's permissions.
Err CopyServiceExecutable(const std::string& source, const orvo::fileops::Dir& held,
                          const std::string& dest, const InstallLog& log) {
  log.Info(fmt::format("Copying telemetry binary from {} to {}", source, dest));
  // A program has no size a state file's limit could bound.
  auto bytes = orvo::fileops::ReadRegularFile(source, SIZE_MAX);
  if (!bytes) return errors::Wrap(bytes.error(), "Failed to read source telemetry binary");
  auto src_st = orvo::fileops::StatPath(source);
  if (!src_st) return src_st.error();
  // A complete copy under a temporary name replaces the destination in one
  // rename, so a crash never leaves a truncated executable behind.
  auto tmp = orvo::fileops::WriteStagingFileAt(held, kInstallTempPrefix, *bytes, src_st->Perm());
  if (!tmp) return errors::Wrap(tmp.error(), "Failed to write telemetry binary to destination");
  if (Err e = held.Rename(tmp->Name(), held, kServiceExecutable))
    return errors::Wrap(e, "Failed to write telemetry binary to destination");
  // The lock goes at once: a program someone holds open for writing cannot
  // be started.
  tmp->Keep();
  log.Info(fmt::format("Successfully copied telemetry binary to {}", dest));
  return nullptr;
}

}  // namespace

Err InstallTelemetry(const std::string& source, bool force_overwrite,
                     const common::LoggerPtr& logger) {
  InstallLog log(logger);
  struct stat src_st {};
  if (::stat(source.c_str(), &src_st) != 0) {
    return errors::Wrap(
        PathError("stat", source, errno),
        fmt::format("Source installation telemetry binary candidate does not exist ({})", source));
  }
  // One deadline for the source's version run and the stop of the old service.
  const Deadline deadline = Clock::now() + kVersionTimeout;
  auto new_version = SourceVersion(source, deadline);
  if (!new_version) return new_version.error();
  log.Debug(fmt::format("Installing telemetry from {} (version {})", source, *new_version));

  if (!force_overwrite) {
    auto should = ShouldUpdateTelemetryService(*new_version);
    if (!should) {
      return errors::Wrap(should.error(),
                          "Failed to determine if telemetry service should be updated");
    }
    if (!*should) {
      log.Info("Telemetry service is already up to date. Skipping installation.");
      return nullptr;
    }
  }

  auto dir = GetGlobalTelemetryDirectory();
  if (!dir) return dir.error();
  const std::string dest = orvo::base::JoinPath(*dir, kServiceExecutable);

  // A service exists when its executable does: a dangling link in its place
  // counts as none (the rename below replaces the link), as it does for the
  // check that decides whether to install at all.
  struct stat dest_st {};
  auto held = HoldTelemetryDirectory();
  if (!held) return errors::Wrap(held.error(), "Failed to create telemetry directory");
  if (::stat(dest.c_str(), &dest_st) == 0) {
    if (Err e = RetireService(dest, *dir, *held, deadline, log)) return e;
  }

  if (Err e = CreateDefaultTelemetryConfig()) return e;
  return CopyServiceExecutable(source, *held, dest, log);
}

}  // namespace telemetryclient::servicehandler
