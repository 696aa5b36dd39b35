// Self-update of the tool: the update implementation of the "orvo-cli" entry
// of the update registry. It compares the running tool's version with the
// latest release of the package "TavrinVersionManager" and, when the release
// is newer, downloads it, proves that the program in it runs and reports the
// expected version, and only then puts it in place of the running executable.
#pragma once

#include <string>
#include <vector>

#include "client/update_implementation.h"
#include "errors/errors.h"
#include "exec/exec.h"
#include "fileops/atomic.h"
#include "fileops/filesystem.h"
#include "tools/tools.h"

namespace orvo::components::orvo_cli {

using client::RemoteClientPtr;

inline constexpr const char* kOvmPackage = "TavrinVersionManager";
// The temporary directory's name: this prefix, the process id, a random part.
inline constexpr const char* kTempDirPrefix = "orvoCli-update-";
inline constexpr const char* kArchiveName = "ocli-temp.tar.gz";

struct OrvoCliMetadata {
  std::string version;
  std::string path;  // empty until known
};

// The seams the self-update uses; none is owned.
struct OrvoCliDependencies {
  fileops::FileSystem* fs = nullptr;
  tools::ToolsOperations* tools = nullptr;
  fileops::AtomicFileOps* file_ops = nullptr;
  exec::CommandExecutor* executor = nullptr;
};

// The real file system, archive tools, atomic file operations and command
// executor.
OrvoCliDependencies DefaultOvmDependencies();

// The process-wide seams (OVM_DEPENDENCIES) and caches. The caches are
// written by one task at a time (the check, then the update after every
// check finished), so they carry no lock.
OrvoCliDependencies& OVM_DEPENDENCIES();
OrvoCliMetadata& CACHED_REMOTE_OVM_INFO();
OrvoCliMetadata& CURRENT_OVM_INFO();
// Empties both caches and installs the default seams.
void ResetOvmGlobals();

class OvmUpdate : public client::UpdateImplementation {
 public:
  // True when the running tool is older than the latest remote release.
  Result<bool> HasUpdate(const RemoteClientPtr& client) override;
  // The version installed, or "" when there was nothing to update. Every
  // failure leaves the running executable as it was.
  Result<std::string> Update(const RemoteClientPtr& client) override;
};

// ---- the steps, exposed for tests ----

// The latest release flagged by the server (cached after the first success).
Result<std::string> QueryRemoteOvmVersion(client::RemoteClient& client);
// The running tool's executable path and version (cached after the first
// success).
Result<OrvoCliMetadata> GetCurrentOvm();
// Downloads "main@<version>" into `temp_dir`, extracts it there and returns
// the path of the program taken from it.
Result<std::string> DownloadOvm(client::RemoteClient& client, const std::string& version,
                                const std::string& temp_dir);
// The trial run: "<path> -v --json" with ORVO_CLI_VERSION_OVERRIDE empty in
// the child's environment must report exactly `expected_version`.
Err ValidateOvmBinary(const std::string& path, const std::string& expected_version);

}  // namespace orvo::components::orvo_cli
