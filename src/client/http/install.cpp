// Installing a downloaded release: an installer script through "bash", else
// the file run directly, else unpacked as a bzip2 tar archive.
#include <fcntl.h>
#include <fmt/format.h>

#include <vector>

#include "base/paths.h"
#include "base/strfmt.h"
#include "base/time.h"
#include "client/http/http_client.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/rows.h"
#include "fileops/staging.h"
#include "fileops/temporary.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "logging/outside.h"
#include "tools/tools.h"

namespace orvo::client::http {
namespace {

exec::CommandExecutor*& InstallerExecutorSlot() {
  static exec::CommandExecutor* slot = nullptr;
  return slot;
}

models::ProgressUpdate InstallRecord(double percent, std::string message,
                                     const std::string& platform, const std::string& install_dir,
                                     const std::string& download_path) {
  models::ProgressUpdate u;
  u.type = models::kStatusTypeProgress;
  u.phase = models::kPhaseExtract;
  u.progress_percent = percent;
  u.message = std::move(message);
  u.timestamp = base::Time::Now();
  u.context.operation = "install";
  u.context.platform = platform;
  u.context.sdk_path = install_dir;
  u.context.temp_path = download_path;
  return u;
}

// Runs an installer: its standard output is a human-only stream (standard
// output, or standard error in JSON mode), passed on through a pipe unless
// that stream is a terminal, and its standard error is captured.
exec::CapturedStderr RunInstaller(const std::string& program,
                                  const std::vector<std::string>& args) {
  exec::CapturedStderr out;
  // The runners' row: an installer a package brings runs as it is.
  if ((out.err = fileops::MayRunAsGiven(program).Error())) return out;
  out.err =
      InstallerExecutor().ExecuteWithStream(exec::Output::PassedOnTo(logging::HumanFD()),
                                            exec::Output::Buffer(&out.stderr_bytes), program, args);
  return out;
}

// An installer's own words: outside text of several lines.
std::string TrimmedStderr(const std::string& s) {
  return fmt::format("{}", logging::OutsideLines{base::TrimSpace(s)});
}

// The shared extractor reads gzip and bzip2 and words its errors for gzip;
// here only the tar stream's own failure is reported, as a bzip2 reader would.
Err BzipExtractionError(const Err& err) {
  const auto* w = dynamic_cast<const errors::WrappedError*>(err.get());
  if (w && w->Prefix() == "gzip extraction failed") return w->Unwrap();
  if (w && w->Prefix() == "failed to create gzip reader")
    return errors::Wrap(errors::New("bzip2 data invalid: bad magic value"), "tar reading error");
  return err;
}

// The install directory, made through the handle its install holds when
// missing. What a failed install leaves there is taken back by that
// install, not here.
Result<fileops::Dir> MakeInstallDir(const fileops::InstallDir& install_dir) {
  auto dir = install_dir.Make();
  if (!dir) return errors::Fail(errors::Wrap(dir.error(), "failed to create install directory"));
  return dir;
}

}  // namespace

exec::CommandExecutor& InstallerExecutor() {
  exec::CommandExecutor* e = InstallerExecutorSlot();
  return e ? *e : exec::DefaultCommandExecutor();
}

ScopedInstallerExecutor::ScopedInstallerExecutor(exec::CommandExecutor* executor)
    : previous_(InstallerExecutorSlot()) {
  InstallerExecutorSlot() = executor;
}
ScopedInstallerExecutor::~ScopedInstallerExecutor() { InstallerExecutorSlot() = previous_; }

bool IsShellScript(const std::string& path) {
  auto f = fileops::File::Open(path, O_RDONLY);
  if (!f) return false;
  constexpr size_t kMax = 64 * 1024;
  std::string line;
  char buf[4096];
  bool found_end = false;
  while (line.size() <= kMax) {
    auto n = f->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::string_view chunk(buf, *n);
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl));
      found_end = true;
      break;
    }
    line.append(chunk);
  }
  if (line.size() > kMax) return false;
  if (!found_end && line.empty()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return base::HasPrefix(line, "#!") || base::HasPrefix(line, "if [[") ||
         line.find("#!/bin/bash") != std::string::npos ||
         line.find("#!/bin/sh") != std::string::npos;
}

Result<std::optional<models::VersionMetadata>> HTTPClient::InstallVersion(
    const Context& ctx, const std::string& version, const fileops::InstallDir& install_dir,
    const std::string& package_name, const models::ProgressCallback& progress) {
  // What a killed earlier run left in the same place goes first; this run's
  // directory carries its process id, so a later run can do the same.
  fileops::RemoveStaleStaging(fileops::TempDir(), "tavrin-install-");
  auto made = fileops::MakeStagingDir(fileops::TempDir(), "tavrin-install-");
  if (!made) return errors::Fail(errors::Wrap(made.error(), "failed to create temp directory"));
  // Removed on every way out.
  const fileops::Temporary staged = std::move(*made);
  const std::string tmp = staged.Path();

  // Nothing is run or unpacked unless the download matched its digest.
  std::string installer = base::JoinPath(tmp, "installer");
  auto metadata = DownloadVersionWithProgress(ctx, version, package_name,
                                              fileops::Place::InDirectoryOf(installer), progress);
  if (!metadata) return errors::Fail(errors::Wrap(metadata.error(), "failed to download version"));
  if (Err e = fileops::DefaultFS().Chmod(installer, 0755))
    return errors::Fail(errors::Wrap(e, "failed to make installer executable"));
  auto dir = MakeInstallDir(install_dir);
  if (!dir) return errors::Fail(dir.error());
  if (Err e = InstallDownloaded(ctx, installer, *dir, progress, metadata->decompressed_size))
    return errors::Fail(errors::Wrap(e, "failed to extract version"));
  return std::optional<models::VersionMetadata>(*metadata);
}

Err HTTPClient::InstallDownloaded(const Context&, const std::string& download_path,
                                  const fileops::Dir& install_handle,
                                  const models::ProgressCallback& progress,
                                  int64_t max_unpacked_bytes) {
  // An installer is given the path (a program outside the tool's own
  // writes); the archive fall-back unpacks through the handle.
  const std::string& install_dir = install_handle.Path();
  if (!fileops::PathExists(download_path))
    return errors::New(fmt::format("downloaded component not found at {}", download_path));
  if (progress)
    progress(
        InstallRecord(0, "Starting installation...", config_.platform, install_dir, download_path));

  if (IsShellScript(download_path)) {
    logging::Debug("Detected shell script, attempting to execute with bash");
    exec::CapturedStderr run = RunInstaller("bash", {download_path, "-d", install_dir});
    if (run.err)
      return errors::WithCause(fmt::format("shell script execution failed: {}: {}",
                                           TrimmedStderr(run.stderr_bytes), errors::Text(run.err)),
                               run.err);
  } else {
    std::vector<Err> failures;
    // Started on its own path: a file that is not a program fails to start.
    exec::CapturedStderr run = RunInstaller(download_path, {"-d", install_dir});
    if (run.err) {
      failures.push_back(
          errors::WithCause(fmt::format("direct execution failed: {}: {}",
                                        TrimmedStderr(run.stderr_bytes), errors::Text(run.err)),
                            run.err));
      bool fallback_ok = false;
      if (fileops::File::Open(download_path, O_RDONLY)) {
        logging::HumanLine("Installing component... ");
        auto files = tools::ExtractTarballInto(download_path, install_handle, max_unpacked_bytes);
        if (files) {
          fallback_ok = true;
        } else {
          failures.push_back(
              errors::Wrap(BzipExtractionError(files.error()), "bzip2 extraction failed"));
        }
      }
      if (!fallback_ok) {
        std::vector<std::string> texts;
        for (const auto& f : failures) texts.push_back(errors::Text(f));
        return errors::WithCause(
            fmt::format("all extraction methods failed: {}", base::ListV(texts)), failures.back());
      }
    }
  }
  if (progress)
    progress(InstallRecord(100, "Installation completed successfully", config_.platform,
                           install_dir, download_path));
  return nullptr;
}

}  // namespace orvo::client::http
