// The "mock" package source: canned answers at once, a few fixed lines in
// place of installing anything, nothing on disk.
#pragma once

#include <string>

#include "base/json.h"  // the client keeps its settings map
#include "client/registry.h"

namespace orvo::client::mock {

class MockClient : public RemoteClient {
 public:
  explicit MockClient(SettingsMap config) : config_(std::move(config)) {}

  // InstallVersion prints "Installing %s version %s to %s...", the download
  // line, "Extracting files..." and "Setting up %s..." as human-only lines.
  bool TouchesNoDisk() const override { return true; }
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

 private:
  SettingsMap config_;  // kept, never read
};

// The factory registered as "mock"; never fails.
Result<RemoteClientPtr> NewMockClient(const SettingsMap& settings);

}  // namespace orvo::client::mock
