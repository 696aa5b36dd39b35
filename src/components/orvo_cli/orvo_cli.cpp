/*
 * Replaces the running tool with the latest flagged release, touching the executable only after
 * the new program has proved itself. Update first calls HasUpdate, which gets the flagged version
 * from the server and the running version from the tool and compares them. DownloadOvm then
 * unpacks the release into a staging directory, ValidateOvmBinary runs it once, and its bytes are
 * written over the executable atomically. The steps share two process-wide caches and a set of
 * replaceable seams. HasUpdate has to run before Update reads the cached release version, because
 * that call fills it.
 */
#include "components/orvo_cli/orvo_cli.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "client/registry.h"
#include "fileops/context.h"
#include "fileops/interrupt.h"
#include "fileops/staging.h"
#include "fileops/temporary.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "models/release.h"
#include "models/version_info.h"
#include "version/version.h"

namespace orvo::components::orvo_cli {
namespace {

// The arguments a downloaded binary is tried with.
std::vector<std::string> TrialArgs() { return {"-v", "--json"}; }

// A list of texts in the quoted list form: ["-v" "--json"].
std::string QuotedList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& s : items) quoted.push_back(base::Quote(s));
  return "[" + base::Join(quoted, " ") + "]";
}

// The tool's environment with ORVO_CLI_VERSION_OVERRIDE set to the empty text,
// so the downloaded program reports the version it was built with.
std::vector<std::string> TrialEnvironment() {
  // The "=" is part of the prefix, so a variable whose name merely starts with the same letters is
  // kept. An inherited entry is dropped before the empty one is added: two entries with one name
  // would leave it to the child which of them counts.
  const std::string key = std::string(version::ORVO_CLI_VERSION_OVERRIDE_ENV) + "=";
  std::vector<std::string> env;
  for (auto& entry : exec::CurrentEnviron()) {
    if (!base::HasPrefix(entry, key)) env.push_back(std::move(entry));
  }
  env.push_back(key);
  return env;
}

// The size the release's metadata announces it unpacks to; 0 when the
// source gives none or the metadata cannot be read (the extraction is then
// bounded by the free space instead).
int64_t AnnouncedUnpackedSize(client::RemoteClient& client, const std::string& version) {
  auto metadata = client.GetVersionMetadata(fileops::WorkContext(), version, kOvmPackage);
  if (!metadata) {
    // A failed lookup is only logged at debug level, because the size is a bound for the
    // extraction and not a condition for the update.
    logging::Debug(fmt::format("no unpacked size of Orvo CLI {} from the release metadata: {}",
                               logging::Outside{version}, errors::Text(metadata.error())));
    return 0;
  }
  return metadata->decompressed_size;
}

}  // namespace

OrvoCliDependencies DefaultOvmDependencies() {
  // Allocated once and not freed, so the pointers handed out stay valid until the process ends,
  // and repeated calls return the same objects.
  static auto* tools = new tools::RealToolsOperations();
  static auto* executor = new exec::RealCommandExecutor();
  static auto* file_ops = new fileops::RealAtomicFileOps();
  static auto* fs = new fileops::RealFileSystem();
  return OrvoCliDependencies{.fs = fs, .tools = tools, .file_ops = file_ops, .executor = executor};
}

OrvoCliDependencies& OVM_DEPENDENCIES() {
  // Callers get a reference to the one shared set, so a test can swap a single seam by assigning a
  // member, and later steps pick it up.
  static auto* deps = new OrvoCliDependencies(DefaultOvmDependencies());
  return *deps;
}

OrvoCliMetadata& CACHED_REMOTE_OVM_INFO() {
  static auto* info = new OrvoCliMetadata();
  return *info;
}

OrvoCliMetadata& CURRENT_OVM_INFO() {
  static auto* info = new OrvoCliMetadata();
  return *info;
}

void ResetOvmGlobals() {
  // The objects are assigned in place, so references obtained earlier stay valid but now see empty
  // caches and the default seams. A seam replaced by a test has to be set again after this call.
  CACHED_REMOTE_OVM_INFO() = {};
  CURRENT_OVM_INFO() = {};
  OVM_DEPENDENCIES() = DefaultOvmDependencies();
}

Result<std::string> QueryRemoteOvmVersion(client::RemoteClient& client) {
  OrvoCliMetadata& cached = CACHED_REMOTE_OVM_INFO();
  // An empty version means "not asked yet"; nothing empty is stored below, so a failed query is
  // repeated on the next call.
  if (!cached.version.empty()) return cached.version;

  logging::Debug("Requesting latest version for Orvo CLI from remote");
  auto list =
      client.ListRemoteVersions(fileops::WorkContext(), models::ListVersionsRequest{}, kOvmPackage);
  if (!list) return errors::Fail(list.error());
  if (list->versions.empty()) {
    return errors::Fail(errors::New("received empty version list from remote"));
  }
  std::string latest;
  for (const auto& v : list->versions) {
    // The first flagged entry wins, whatever the order or size of the version numbers. A flagged
    // entry with an empty version also ends the search and leads to the error below, even if a
    // later entry is flagged too.
    if (v.is_latest) {
      latest = v.version;
      break;
    }
  }
  if (latest.empty()) {
    return errors::Fail(
        errors::New("unable to find latest version due to no explicit latest flag set by remote"));
  }
  cached.version = latest;
  return latest;
}

Result<OrvoCliMetadata> GetCurrentOvm() {
  OrvoCliMetadata& current = CURRENT_OVM_INFO();
  // Both fields are needed before the cache counts as filled. They are assigned together at the
  // end, so a failure in either lookup leaves it as it was.
  if (!current.version.empty() && !current.path.empty()) return current;

  auto path = OVM_DEPENDENCIES().fs->Executable();
  if (!path) {
    return errors::Fail(errors::Wrap(path.error(), "failed to get current executable path"));
  }
  auto ver = version::GetVersionManagerVersion();
  if (!ver) return errors::Fail(errors::Wrap(ver.error(), "failed to get current version"));
  current = OrvoCliMetadata{.version = *ver, .path = *path};
  return current;
}

Result<bool> OvmUpdate::HasUpdate(const RemoteClientPtr& client) {
  // Checked here because the client is dereferenced right below; Update relies on this check too,
  // since it calls HasUpdate before using the client itself.
  if (!client) return errors::Fail(errors::New("no remote client for the Orvo CLI update check"));
  auto remote = QueryRemoteOvmVersion(*client);
  if (!remote) {
    return errors::Fail(errors::Wrap(remote.error(), "failed to get remote versions of Orvo CLI"));
  }
  logging::Debug(fmt::format("Received remote version \"{}\" for Orvo CLI version comparisons",
                             logging::Outside{*remote}));
  auto current = GetCurrentOvm();
  if (!current) return errors::Fail(errors::Wrap(current.error(), "failed to get current version"));
  // The result is negative when the running version is the older one. The comparison is by number
  // and not by text: 1.9.0 against 1.10.0 is negative and calls for an update, while 1.10.0
  // against 1.9.0 does not.
  auto cmp = version::CompareSemver(current->version, *remote);
  if (!cmp) {
    return errors::Fail(errors::Wrap(cmp.error(), "error occurred when comparing semver versions"));
  }
  // Only an older running tool updates: a newer local build is never
  // downgraded.
  return *cmp < 0;
}

Result<std::string> DownloadOvm(client::RemoteClient& client, const std::string& version,
                                const std::string& temp_dir) {
  const OrvoCliDependencies& deps = OVM_DEPENDENCIES();
  // The archive is saved in the same directory it is unpacked into, which is why the check at the
  // end has to rule out the archive's own path.
  const std::string archive = base::JoinPath(temp_dir, kArchiveName);
  if (Err e = client.DownloadVersion(fileops::WorkContext(), "main@" + version,
                                     fileops::Place::InDirectoryOf(archive), kOvmPackage, {})) {
    return errors::Fail(
        errors::Wrap(e, fmt::format("failed to download version {}", logging::Outside{version})));
  }
  // The size is asked for only once the download has succeeded. A result of 0 stands for "unknown"
  // and does not mean that nothing may be unpacked.
  auto files = deps.tools->ExtractTarball(archive, temp_dir,
                                          AnnouncedUnpackedSize(client, "main@" + version));
  if (!files) return errors::Fail(errors::Wrap(files.error(), "failed to extract tarball"));
  if (files->empty()) {
    return errors::Fail(errors::New("Orvo CLI tarball contained no file to install"));
  }
  if (files->size() > 1) {
    logging::Warn(
        "expected Orvo CLI tarball to contain exactly 1 file but returned multiple. Taking first "
        "file in directory");
  }
  // The list is not empty here, so front() is valid. With {"bin/orvo", "README"} the first entry,
  // bin/orvo, is taken; the order within the archive decides, not the name.
  const std::string& taken = files->front();
  // The extraction refuses entries outside its target; the program must also
  // not be the downloaded archive itself.
  if (!base::IsWithin(temp_dir, taken) || base::CleanPath(taken) == base::CleanPath(archive)) {
    return errors::Fail(
        errors::New(fmt::format("Orvo CLI tarball entry {} is not a program inside the download",
                                logging::Outside{taken})));
  }
  return taken;
}

Err ValidateOvmBinary(const std::string& path, const std::string& expected_version) {
  const OrvoCliDependencies& deps = OVM_DEPENDENCIES();
  logging::Debug(fmt::format("Validating binary {}", path));
  // The archive may carry the program without execute permission, for example as 0644, and the
  // trial run below would then fail to start it.
  if (Err e = deps.fs->Chmod(path, 0755)) {
    return errors::Wrap(e, "failed to set executable permissions on downloaded binary");
  }
  exec::Command cmd = deps.executor->SetupExecCommand(path, TrialArgs());
  cmd.env = TrialEnvironment();
  // The program runs in its own directory, inside the staging area, and not in the directory the
  // user started the tool from.
  cmd.dir = base::DirName(path);
  // Descriptors handed to the tool (such as --output-fd) are not the
  // downloaded program's business.
  cmd.close_other_fds = true;
  exec::Captured out = deps.executor->ExecuteCommand(cmd);
  // A non-zero exit counts as a failure as well, even when the program printed a correct version
  // record before it.
  if (out.err) {
    return errors::Wrap(out.err, fmt::format("binary validation failed: unable to run '{}' with "
                                             "args {}",
                                             path, QuotedList(TrialArgs())));
  }
  // Shared by the two ways the output can be unusable: text that is not JSON, and JSON that is not
  // a version record.
  auto parse_failure = [&](const Err& cause) {
    return errors::Wrap(cause, fmt::format("binary validation failed: unable to parse output of "
                                           "'{}' with args {}",
                                           path, QuotedList(TrialArgs())));
  };
  auto json = base::ParseJson(out.stdout_bytes);
  if (!json) return parse_failure(json.error());
  auto info = models::VersionInfo::FromJson(*json);
  if (!info) return parse_failure(info.error());
  if (info->orvo_cli_version.empty()) {
    return errors::New("binary validation failed: version is empty");
  }
  // The texts must be equal; versions are not compared by meaning here. If 2.0.0 is expected, a
  // program reporting 2.0.1 is refused although it is newer.
  if (info->orvo_cli_version != expected_version) {
    return errors::New(
        fmt::format("binary validation failed: version mismatch - expected {}, got {}",
                    logging::Outside{expected_version}, logging::Outside{info->orvo_cli_version}));
  }
  logging::Debug("Validation complete");
  return nullptr;
}

Result<std::string> OvmUpdate::Update(const RemoteClientPtr& client) {
  // Besides deciding, this call fills both caches: the release version read below and the running
  // tool's path and version. A second check soon after the first therefore costs no further
  // request.
  auto has = HasUpdate(client);
  if (!has) return errors::Fail(has.error());
  if (!*has) return std::string();

  const OrvoCliDependencies& deps = OVM_DEPENDENCIES();
  // What an earlier run that was killed left in the same place goes first.
  fileops::RemoveStaleStaging(fileops::TempDir(), kTempDirPrefix);
  // Removed on every way out, before its lock goes.
  auto staging = fileops::MakeStagingDir(fileops::TempDir(), kTempDirPrefix);
  if (!staging) {
    return errors::Fail(errors::Wrap(staging.error(), "failed to create temporary directory"));
  }
  const std::string* temp_dir = &staging->Path();

  // Copied out of the cache, so the version that is downloaded, checked and finally returned is
  // the same one throughout.
  const std::string expected = CACHED_REMOTE_OVM_INFO().version;
  auto program = DownloadOvm(*client, expected, *temp_dir);
  if (!program) return errors::Fail(program.error());
  // The path points into the staging directory, so it names an existing file only until this
  // function returns.
  CACHED_REMOTE_OVM_INFO().path = *program;

  if (Err e = ValidateOvmBinary(*program, expected)) return errors::Fail(e);
  // Interrupted by now: the executable stays as it is.
  if (Err e = fileops::WorkContext().Error()) return errors::Fail(e);

  auto current = GetCurrentOvm();
  if (!current) {
    return errors::Fail(errors::Wrap(current.error(), "failed to read current Orvo CLI's version"));
  }

  // The program is read whole into memory, so nothing in the staging directory is needed any more
  // once the replacement starts.
  std::string contents;
  {
    auto file = deps.fs->Open(*program);
    if (!file) {
      return errors::Fail(errors::Wrap(file.error(), "failed to open downloaded remote file"));
    }
    auto data = deps.fs->ReadAll(*file);
    if (!data) {
      return errors::Fail(errors::Wrap(data.error(), "failed to read downloaded remote file"));
    }
    contents = std::move(*data);
  }  // the file closes here, on every way out

  // The mode is taken from the executable being replaced, not from the download, which was set to
  // 0755 for the trial. An executable with mode 0751 thus keeps 0751.
  auto info = deps.fs->Stat(current->path);
  if (!info) {
    return errors::Fail(errors::Wrap(info.error(), "failed to get current executable info"));
  }
  // A temporary file beside the executable, renamed over it: the running
  // image is untouched and the next start runs the new program.
  if (Err e = deps.file_ops->AtomicWriteFile(current->path, contents, info->Perm())) {
    return errors::Fail(errors::Wrap(e, "failed to override current binary"));
  }
  return expected;
}

}  // namespace orvo::components::orvo_cli
