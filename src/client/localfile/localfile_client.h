// The "localfile" package source: packages from a folder on the local disk
// (LOCALFILE_PATH, else ~/test-sdks) for offline work and tests. The folder
// holds installer scripts ("[channel@]sdk-<version>.sh") for the SDK package,
// archives ("[channel@]sim-<version>.tar.bz2") for the virtual device, an
// optional channels.json and optional metadata files beside the packages.
#pragma once

#include <optional>
#include <string>

#include "client/registry.h"
#include "models/package_interface.h"
#include "models/progress.h"

namespace orvo::client::localfile {

// The package names this backend serves, and the file kind each one sees.
inline constexpr const char* kSDKPackage = "TavrinSDK";
inline constexpr const char* kSimulatorPackage = "Simulator";

class LocalFileClient : public RemoteClient {
 public:
  LocalFileClient(std::string base_path, models::TPXClientConfig config)
      : base_path_(std::move(base_path)), config_(std::move(config)) {}

  // InstallVersion runs the package's script with "bash" (an archive is
  // unpacked) into install_dir itself, which must then hold "bin";
  // IsVersionInstalled is whether install_dir exists; UninstallVersion
  // removes install_dir with everything below it (missing is no error).
  Err DownloadVersion(const Context& ctx, const std::string& version,
                      const fileops::Place& dest_file, const std::string& package_name,
                      const models::ProgressCallback& progress) override;
  Result<models::VersionMetadata> GetVersionMetadata(const Context& ctx, const std::string& version,
                                                     const std::string& package_name) override;
  Result<std::optional<models::VersionMetadata>> InstallVersion(
      const Context& ctx, const std::string& version, const fileops::InstallDir& install_dir,
      const std::string& package_name, const models::ProgressCallback& progress) override;
  Result<bool> IsVersionInstalled(const Context& ctx, const std::string& version,
                                  const fileops::Place& install_dir,
                                  const std::string& component_name) override;
  Result<models::ChannelListResponse> ListChannels(const Context& ctx) override;
  Result<models::VersionListResponse> ListRemoteVersions(const Context& ctx,
                                                         const models::ListVersionsRequest& request,
                                                         const std::string& package_name) override;
  Err Ping(const Context& ctx) override;
  Err UninstallVersion(const Context& ctx, const std::string& version,
                       const fileops::Place& install_dir,
                       const std::string& component_name) override;

  // The copy of the package file of `version` to dest_file, with progress.
  Err DownloadVersionWithProgress(const std::string& version, const fileops::Place& dest_file,
                                  const std::string& package_name,
                                  const models::ProgressCallback& progress);

  const models::TPXClientConfig& GetConfig() const { return config_; }
  void UpdateAuth(const models::AuthConfig& auth) { config_.auth = auth; }

 private:
  Result<std::string> FindPackageFile(const std::string& version, const std::string& package_name);

  std::string base_path_;
  models::TPXClientConfig config_;  // the built-in defaults; not read
};

// Base folder from LOCALFILE_PATH (else "~/test-sdks", "~/" expanded when
// the home directory is known).
std::shared_ptr<LocalFileClient> NewLocalFileClient(
    const std::optional<models::TPXClientConfig>& config = std::nullopt);
// The factory registered as "localfile": ignores the map; never fails.
Result<RemoteClientPtr> NewLocalFileClientFromConfig(const SettingsMap& settings);

// The channel and bare version named by a package file name (first match of
// "(?:([a-zA-Z0-9]+)@)?(?:sdk|sim)-(\d+\.\d+\.\d+(?:-[a-zA-Z0-9]+)?)\."),
// or nothing when the name holds no version.
struct PackageFileVersion {
  std::string channel;  // "main" when absent
  std::string version;
  bool is_simulator = false;  // "sim-" rather than "sdk-"
};
std::optional<PackageFileVersion> ParsePackageFileName(const std::string& name);

// Copies `source` to dest_file through dest_file + ".tmp" with progress
// records ("Starting local file copy...", "Copying... %.1f%%", "Local file
// copy completed successfully"); expected_size 0 takes the file's size.
Err CopyFileWithProgress(const std::string& source, const fileops::Place& dest_file,
                         int64_t expected_size, const models::ProgressCallback& progress);

}  // namespace orvo::client::localfile
