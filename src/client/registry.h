// The package-source interface and the process-wide registry that turns a
// backend type plus its settings into a client. Backends register their
// factories explicitly at start-up; the configuration manager builds clients
// through this registry without depending on any backend.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/tree.h"
#include "models/progress.h"
#include "models/release.h"

namespace orvo::client {

using Context = fileops::Context;

// The backend settings map: a JSON object exactly as decoded from the backend
// settings document (numbers as 64-bit floats). The registry passes it through
// untouched; each factory reads the keys it knows.
using SettingsMap = base::Json;

// One package source. Every operation takes the caller's context first; one
// instance may be used by several threads at once, so implementations keep no
// mutable state between calls beyond their settings.
// A place (fileops::Place, fileops/dir.h) is a path with the tree it lies
// in, so that everything the source makes, renames or removes there goes
// by handle from the tree's root down: a download's file, and the install
// directory of a version that is checked or removed. InstallVersion is
// given the directory the version's install holds instead (fileops::
// InstallDir, fileops/tree.h): the source writes through it and takes
// nothing back when it fails; the install does.
class RemoteClient {
 public:
  virtual ~RemoteClient() = default;

  // True for a source that only imitates a server and touches no disk (the
  // simulator, the mock). Such a source takes a version out itself
  // (UninstallVersion: its own lines, nothing removed), and only the
  // record goes after it; the versions of any other source are removed by
  // the tool (config::VersionRemoval).
  virtual bool TouchesNoDisk() const { return false; }

  // On success the complete package file lies at exactly `dest_file`
  // (missing parent directories are created); `progress` may be empty.
  virtual Err DownloadVersion(const Context& ctx, const std::string& version,
                              const fileops::Place& dest_file, const std::string& package_name,
                              const models::ProgressCallback& progress) = 0;
  virtual Result<models::VersionMetadata> GetVersionMetadata(const Context& ctx,
                                                             const std::string& version,
                                                             const std::string& package_name) = 0;
  // An empty optional with no error is a success without release details.
  virtual Result<std::optional<models::VersionMetadata>> InstallVersion(
      const Context& ctx, const std::string& version, const fileops::InstallDir& install_dir,
      const std::string& package_name, const models::ProgressCallback& progress) = 0;
  virtual Result<bool> IsVersionInstalled(const Context& ctx, const std::string& version,
                                          const fileops::Place& install_dir,
                                          const std::string& component_name) = 0;
  virtual Result<models::ChannelListResponse> ListChannels(const Context& ctx) = 0;
  virtual Result<models::VersionListResponse> ListRemoteVersions(
      const Context& ctx, const models::ListVersionsRequest& request,
      const std::string& package_name) = 0;
  virtual Err Ping(const Context& ctx) = 0;
  // `component_name` only labels log records.
  virtual Err UninstallVersion(const Context& ctx, const std::string& version,
                               const fileops::Place& install_dir,
                               const std::string& component_name) = 0;
};

using RemoteClientPtr = std::shared_ptr<RemoteClient>;

// Builds a client from one settings map (always an object, possibly empty).
using BackendFactory = std::function<Result<RemoteClientPtr>(const SettingsMap& settings)>;

// The seam through which commands reach the registry.
class BackendManagerInterface {
 public:
  virtual ~BackendManagerInterface() = default;
  // Registered type names, sorted ascending byte-wise.
  virtual std::vector<std::string> GetRegisteredBackends() const = 0;
  // "unknown backend type: %s" for an unregistered type (compared exactly);
  // an absent settings map reaches the factory as an empty object. The
  // factory's own error is returned unchanged.
  virtual Result<RemoteClientPtr> NewRemoteClient(
      const std::string& backend_type, const std::optional<SettingsMap>& settings) const = 0;
  // Stores the factory under the name, replacing an earlier one.
  virtual void RegisterBackend(const std::string& name, BackendFactory factory) = 0;
};

// Works on the one process-wide table; instances are interchangeable.
class BackendManager : public BackendManagerInterface {
 public:
  std::vector<std::string> GetRegisteredBackends() const override;
  Result<RemoteClientPtr> NewRemoteClient(
      const std::string& backend_type, const std::optional<SettingsMap>& settings) const override;
  void RegisterBackend(const std::string& name, BackendFactory factory) override;
};

// The process-wide instance (defaultBackendManager).
BackendManager& DefaultBackendManager();

// Module-level forms acting on DefaultBackendManager().
std::vector<std::string> GetRegisteredBackends();
Result<RemoteClientPtr> NewRemoteClient(const std::string& backend_type,
                                        const std::optional<SettingsMap>& settings);
void RegisterBackend(const std::string& name, BackendFactory factory);

// For tests: removes every registered factory.
void ResetRegistryForTesting();

}  // namespace orvo::client
