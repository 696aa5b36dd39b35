/*
 * Serves SDK scripts and simulator archives from a local folder through the client interface.
 * FindPackageFile turns a version and a package name into a path, and metadata, download and
 * install all start from it; ListRemoteVersions goes the other way and reads versions out of the
 * file names. InstallVersion makes the install directory, copies the package into it, unpacks or
 * runs the copy there, deletes it and then looks for "bin". The channels come from channels.json
 * in the folder or from a built-in list.
 */
#include "client/localfile/localfile_client.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "base/time.h"
#include "exec/exec.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/rows.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "tools/tools.h"

namespace orvo::client::localfile {
namespace {

using logging::String;

// Takes an optional channel, the kind and the version up to the dot before the extension:
// "beta@sdk-1.2.3-rc1.sh" gives "beta", "sdk" and "1.2.3-rc1". The pattern is compiled once, on
// first use, and never freed, so it stays usable while the program shuts down.
const RE2& FileNamePattern() {
  static const RE2* re =
      new RE2(R"((?:([a-zA-Z0-9]+)@)?(sdk|sim)-(\d+\.\d+\.\d+(?:-[a-zA-Z0-9]+)?)\.)");
  return *re;
}

// Which files a package name sees: the SDK its scripts, the virtual device its
// archives; any other package is not served from the folder.
enum class Kind { kSDK, kSimulator };

// Names are compared exactly. Any other package is a not-found error that names the folder, and
// callers return it before they touch a file.
Result<Kind> KindOf(const std::string& package_name, const std::string& base) {
  if (package_name == kSDKPackage) return Kind::kSDK;
  if (package_name == kSimulatorPackage) return Kind::kSimulator;
  return errors::Fail(errors::NewNotFoundError(
      fmt::format("package {} (the local package folder serves only {} and {})",
                  base::Quote(package_name), base::Quote(kSDKPackage),
                  base::Quote(kSimulatorPackage)),
      base, nullptr));
}

struct SplitVersion {
  std::string channel;
  std::string version;
};
SplitVersion Split(const std::string& arg) {
  if (arg.find('@') != std::string::npos) {
    auto parts = base::Split(arg, "@");
    if (parts.size() == 2) return {parts[0], parts[1]};
  }
  return {"main", arg};
}

std::shared_ptr<logging::LoggerI> InstallLog() { return logging::WithOperation("install"); }

// Fills what the install records have in common; speed and eta are set by the caller where they
// apply.
models::ProgressUpdate InstallRecord(std::string phase, double percent, std::string message,
                                     const std::string& version, const std::string& install_dir) {
  models::ProgressUpdate u;
  u.phase = std::move(phase);
  u.progress_percent = percent;
  u.message = std::move(message);
  u.timestamp = base::Time::Now();
  u.context.version = version;
  u.context.operation = "install";
  u.context.sdk_path = install_dir;
  return u;
}

}  // namespace

// A name without a channel counts as "main", and a name that does not match gives nothing. The
// extension is not looked at here, so ListRemoteVersions checks it first.
std::optional<PackageFileVersion> ParsePackageFileName(const std::string& name) {
  std::string channel, kind, version;
  if (!RE2::PartialMatch(name, FileNamePattern(), &channel, &kind, &version)) return std::nullopt;
  PackageFileVersion v;
  v.channel = channel.empty() ? "main" : channel;
  v.version = version;
  v.is_simulator = kind == "sim";
  return v;
}

std::shared_ptr<LocalFileClient> NewLocalFileClient(
    const std::optional<models::TPXClientConfig>& config) {
  models::TPXClientConfig c = config ? *config : models::DefaultTPXClientConfig();
  const char* env = std::getenv("LOCALFILE_PATH");
  // An empty LOCALFILE_PATH counts as unset. No shell expands "~/" here, so it is done by hand:
  // with home /home/u the default becomes /home/u/test-sdks. If the home directory is unknown, the
  // text keeps its "~".
  std::string base = env && *env ? env : "~/test-sdks";
  if (base::HasPrefix(base, "~/")) {
    auto home = fileops::DefaultFS().UserHomeDir();
    if (home && !home->empty()) base = base::JoinPath(*home, base.substr(2));
  }
  return std::make_shared<LocalFileClient>(base, std::move(c));
}

// The settings map is not read; the folder comes from LOCALFILE_PATH or the default.
Result<RemoteClientPtr> NewLocalFileClientFromConfig(const SettingsMap&) {
  return RemoteClientPtr(NewLocalFileClient());
}

Result<models::ChannelListResponse> LocalFileClient::ListChannels(const Context&) {
  std::string path = base::JoinPath(base_path_, "channels.json");
  // A folder without channels.json is a normal case and gets the three channels below. A file that
  // exists but cannot be read or parsed is an error and does not fall back to them.
  if (!fileops::PathExists(path)) {
    models::ChannelListResponse r;
    r.status = "success";
    r.default_channel = "main";
    r.channels = {{"main", false, "Main release channel"},
                  {"stable", false, "Stable release channel"},
                  {"beta", false, "Beta release channel"}};
    return r;
  }
  auto data = fileops::ReadFile(path);
  if (!data) return errors::Fail(errors::Wrap(data.error(), "failed to read channels file"));
  auto j = base::ParseJson(*data);
  if (!j) return errors::Fail(errors::Wrap(j.error(), "failed to parse channels file"));
  auto r = models::ChannelListResponse::FromJson(*j);
  if (!r) return errors::Fail(errors::Wrap(r.error(), "failed to parse channels file"));
  // Overrides whatever status the file holds: it was read, so the answer is a success.
  r->status = "success";
  return r;
}

// Checks the package first, then the channel, then tries the file names in order and returns the
// first that exists.
Result<std::string> LocalFileClient::FindPackageFile(const std::string& version,
                                                     const std::string& package_name) {
  auto kind = KindOf(package_name, base_path_);
  if (!kind) return errors::Fail(kind.error());
  SplitVersion v = Split(version);
  // The channel is checked only when the caller wrote one. A bare version skips this, so it can be
  // found even while channels.json is broken.
  if (version.find('@') != std::string::npos) {
    auto channels = ListChannels(fileops::Context::Background());
    Err inner;
    if (!channels) {
      inner = errors::Wrap(channels.error(), "failed to list channels");
    } else {
      std::vector<std::string> names;
      bool found = false;
      for (const auto& c : channels->channels) {
        names.push_back(c.name);
        found = found || c.name == v.channel;
      }
      if (!found)
        inner = errors::New(fmt::format("channel '{}' does not exist. Available channels: {}",
                                        v.channel, base::ListV(names)));
    }
    if (inner)
      return errors::Fail(errors::Wrap(inner, fmt::format("invalid channel '{}'", v.channel)));
  }
  std::vector<std::string> names;
  if (*kind == Kind::kSDK) {
    names = {fmt::format("{}@sdk-{}.sh", v.channel, v.version),
             fmt::format("sdk-{}.sh", v.version)};
  } else {
    names = {fmt::format("{}@sim-{}.tar.bz2", v.channel, v.version),
             fmt::format("sim-{}.tar.bz2", v.version)};
  }
  for (const auto& name : names) {
    // A version text never names a file outside the folder.
    if (base::CheckPathElement("package file", name)) continue;
    std::string path = base::JoinPath(base_path_, name);
    if (fileops::PathExists(path)) return path;
  }
  return errors::Fail(
      errors::New(fmt::format("no SDK found for version {} (channel: {}, cleaned: {}) in {}",
                              version, v.channel, v.version, base_path_)));
}

// Reads the folder on each call and builds the list from the file names; the packages themselves
// are not opened.
Result<models::VersionListResponse> LocalFileClient::ListRemoteVersions(
    const Context& ctx, const models::ListVersionsRequest& request,
    const std::string& package_name) {
  auto kind = KindOf(package_name, base_path_);
  if (!kind) return errors::Fail(kind.error());
  auto channels = ListChannels(ctx);
  if (!channels)
    return errors::Fail(errors::Wrap(errors::Wrap(channels.error(), "failed to list channels"),
                                     "failed to get valid channels"));
  auto entries = fileops::DefaultFS().ReadDir(base_path_);
  if (!entries)
    return errors::Fail(
        errors::Wrap(entries.error(), fmt::format("failed to read base path {}", base_path_)));
  std::string channel = request.channel.empty() ? "main" : request.channel;
  // An unknown channel is no error: `valid` stays false, the loop skips every file and the caller
  // gets a successful, empty list.
  bool valid = false;
  for (const auto& c : channels->channels) valid = valid || c.name == channel;
  const char* suffix = *kind == Kind::kSDK ? ".sh" : ".tar.bz2";
  models::VersionListResponse r;
  r.status = "success";
  r.channel = channel;
  for (const auto& e : *entries) {
    if (e.IsDir() || !base::HasSuffix(e.name, suffix)) continue;
    auto parsed = ParsePackageFileName(e.name);
    // The suffix and the kind in the name must agree: "sim-1.2.3.sh" passes the suffix test for
    // the SDK but is left out here.
    if (!parsed || parsed->is_simulator != (*kind == Kind::kSimulator)) continue;
    if (!valid || parsed->channel != channel) continue;
    auto info = fileops::DefaultFS().Stat(base::JoinPath(base_path_, e.name));
    if (!info || info->IsDir()) continue;  // unreadable entries are left out
    models::Version v;
    v.version = parsed->version;
    v.release_notes = fmt::format("Local SDK version {} (channel: {})", parsed->version, channel);
    // The folder records no release date, so the file's modification time stands in for it.
    v.release_date = info->mod_time;
    r.versions.push_back(std::move(v));
  }
  // The file that sorts last by name, not the highest version.
  if (!r.versions.empty()) r.versions.back().is_latest = true;
  return r;
}

// Prefers a JSON file beside the package and otherwise describes the package file itself.
Result<models::VersionMetadata> LocalFileClient::GetVersionMetadata(
    const Context&, const std::string& version, const std::string& package_name) {
  auto file = FindPackageFile(version, package_name);
  if (!file)
    return errors::Fail(errors::Wrap(file.error(), fmt::format("version {} not found", version)));
  // The script's extension is replaced, the archive's is kept: "sdk-1.2.3.sh" goes with
  // "sdk-1.2.3.json", but "sim-1.2.3.tar.bz2" with "sim-1.2.3.tar.bz2.json".
  std::string meta = *file;
  if (base::HasSuffix(meta, ".sh")) meta.resize(meta.size() - 3);
  meta += ".json";
  // A JSON file that is missing, unreadable or malformed is passed over without an error, and the
  // file's own size and time are used.
  if (auto data = fileops::ReadFile(meta)) {
    if (auto j = base::ParseJson(*data)) {
      if (auto rec = models::TPXMetadataResponse::FromJson(*j)) return rec->ToVersionMetadata();
    }
  }
  auto info = fileops::DefaultFS().Stat(*file);
  if (!info) return errors::Fail(errors::Wrap(info.error(), "failed to get file info"));
  models::VersionMetadata m;
  m.version = version;
  m.release_notes = fmt::format("Local SDK version {}", version);
  m.release_date = info->mod_time;
  m.size = info->size;
  return m;
}

Err LocalFileClient::DownloadVersion(const Context&, const std::string& version,
                                     const fileops::Place& dest_file,
                                     const std::string& package_name,
                                     const models::ProgressCallback& progress) {
  return DownloadVersionWithProgress(version, dest_file, package_name, progress);
}

// The size is taken before the copy so that the progress records can carry percentages; an empty
// file gives 0, which CopyFileWithProgress treats as unknown.
Err LocalFileClient::DownloadVersionWithProgress(const std::string& version,
                                                 const fileops::Place& dest_file,
                                                 const std::string& package_name,
                                                 const models::ProgressCallback& progress) {
  auto file = FindPackageFile(version, package_name);
  if (!file)
    return errors::Wrap(file.error(), fmt::format("failed to find SDK for version {}", version));
  auto info = fileops::DefaultFS().Stat(*file);
  if (!info) return errors::Wrap(info.error(), "failed to get file info");
  return CopyFileWithProgress(*file, dest_file, info->size, progress);
}

namespace {

// The package copied into the version's directory `dir` as `copy_name`,
// unpacked there.
Err ExtractLocalArchive(const fileops::Dir& dir, const std::string& copy_name) {
  // A local file announces no unpacked size: the free space bounds it.
  auto files = tools::ExtractTarballInto(dir.PathOf(copy_name), dir, 0);
  if (!files) return errors::Wrap(files.error(), "failed to extract SDK archive");
  return nullptr;
}

// The installer script copied into the version's directory `dir` as
// `copy_name`, run to install there.
Err RunLocalScript(const fileops::Dir& dir, const std::string& copy_name) {
  const std::string copy = dir.PathOf(copy_name);
  const std::string& target = dir.Path();
  // Goes through the directory's handle, so it reaches the copy in the directory this install
  // holds even if the path has since come to name another one.
  if (::fchmodat(dir.fd(), copy_name.c_str(), 0755, 0) != 0) {
    return errors::Wrap(fileops::PathError("chmod", copy, errno),
                        "failed to make SDK file executable");
  }
  auto log = InstallLog();
  if (log)
    log->Info("Executing SDK script", {String("script", copy), String("destination", target)});
  // Both streams are the user's to read; through a pipe of the run's
  // unless they are a terminal, so what the script leaves running does not
  // hold the caller's.
  // The runners' row: the script a local file brings runs as it is.
  Err run = fileops::MayRunAsGiven(copy).Error();
  if (!run) {
    // bash is named outright, so the script's own first line does not choose the interpreter. It
    // receives the install directory through -d.
    run = exec::DefaultCommandExecutor().ExecuteWithStream(
        exec::Output::PassedOnTo(logging::HumanFD()), exec::Output::PassedOnTo(2), "bash",
        {copy, "-d", target});
  }
  if (run)
    return errors::Wrap(errors::Wrap(run, "SDK execution failed"), "failed to execute SDK file");
  if (log) log->Info("SDK script execution completed successfully");
  return nullptr;
}

}  // namespace

// The steps depend on their order: the directory must exist before the copy, the copy before it is
// unpacked or run, and "bin" is looked for last. The first failure ends the install, and no
// "complete" record is sent.
Result<std::optional<models::VersionMetadata>> LocalFileClient::InstallVersion(
    const Context&, const std::string& version, const fileops::InstallDir& install_dir,
    const std::string& package_name, const models::ProgressCallback& progress) {
  auto file = FindPackageFile(version, package_name);
  if (!file)
    return errors::Fail(
        errors::Wrap(file.error(), fmt::format("failed to find SDK for version {}", version)));
  auto log = InstallLog();
  const std::string& target = install_dir.Path();
  if (log)
    log->Info("Installing SDK from local file with progress",
              {String("version", version), String("source", *file), String("destination", target)});
  // The callback may be empty; the check sits here so that the steps below can report without
  // asking.
  auto report = [&](models::ProgressUpdate u) {
    if (progress) progress(std::move(u));
  };
  // FindPackageFile returns only names ending in ".sh" or ".tar.bz2", so this one test settles
  // which way the install goes.
  bool archive = base::HasSuffix(*file, ".tar.bz2");
  // The version goes straight into the install directory, so the recorded
  // path holds "bin" as with every other source. It is made through the
  // handle its install holds; the copy of the package and the unpacking go
  // through it, and what a failure leaves there is the install's to take
  // back.
  auto held = install_dir.Make();
  if (!held)
    return errors::Fail(errors::Wrap(held.error(), "failed to create installation directory"));
  const fileops::Dir& dir = *held;
  const std::string copy_name = archive ? "sim-temp.tar.bz2" : "sdk-temp.sh";

  auto start =
      InstallRecord(models::kPhaseDownload, 0, "Starting SDK download...", version, target);
  start.speed = "0 B/s";
  report(start);
  // Size 0 makes the copy look up the size itself. It sends its own download records, up to 100
  // percent.
  if (Err e = CopyFileWithProgress(*file, fileops::Place::In(dir, copy_name), 0, progress))
    return errors::Fail(errors::Wrap(e, "failed to download SDK"));
  // The percentage starts again at 0 with the new phase, so a reader of the records must take it
  // together with the phase.
  report(InstallRecord(models::kPhaseExtract, 0, "Extracting SDK...", version, target));
  if (Err e = archive ? ExtractLocalArchive(dir, copy_name) : RunLocalScript(dir, copy_name)) {
    return errors::Fail(std::move(e));
  }
  report(InstallRecord("configure", 90, "Configuring SDK...", version, target));
  // The install is done; a copy left behind costs only disk space.
  (void)dir.Unlink(copy_name);
  // A script can exit with 0, or an archive unpack without an error, and still bring no "bin"; the
  // check below turns that into a failed install.
  report(InstallRecord("verify", 95, "Verifying installation...", version, target));
  // Looked for in what this install made, through its handle.
  if (!dir.Stat("bin"))
    return errors::Fail(errors::New("installation verification failed: bin directory not found"));
  auto done =
      InstallRecord("complete", 100, "SDK installation completed successfully", version, target);
  done.eta = "0s";
  report(done);
  if (log) log->Info("SDK installation completed successfully", {String("version", version)});
  // Success carries an empty optional, so callers must test for a value before they read metadata
  // from it.
  return std::optional<models::VersionMetadata>();
}

// Version and package are ignored: the install directory alone says what is removed. An empty path
// is refused before anything is deleted.
Err LocalFileClient::UninstallVersion(const Context&, const std::string&,
                                      const fileops::Place& install_dir, const std::string&) {
  if (install_dir.path.empty())
    return errors::New("failed to remove version directory: no install path");
  if (Err e = fileops::DefaultFS().RemoveAllIn(install_dir.tree, install_dir.path))
    return errors::Wrap(e, "failed to remove version directory");
  return nullptr;
}

// Whether the path exists is the whole test; its contents are not looked at. Only "does not exist"
// means false. Another failure, such as a denied permission, leaves the question open and is
// returned as an error.
Result<bool> LocalFileClient::IsVersionInstalled(const Context&, const std::string&,
                                                 const fileops::Place& install_dir,
                                                 const std::string&) {
  auto st = fileops::DefaultFS().Stat(install_dir.path);
  if (st) return true;
  if (errors::IsNotExist(st.error())) return false;
  return errors::Fail(errors::Wrap(st.error(), "failed to check version directory"));
}

// Succeeds when the folder can be stat'ed; whether it holds packages or can be listed is not
// checked.
Err LocalFileClient::Ping(const Context&) {
  auto st = fileops::DefaultFS().Stat(base_path_);
  if (!st) return errors::Wrap(st.error(), "base path not accessible");
  return nullptr;
}

}  // namespace orvo::client::localfile
