// The production package source, backend "http": a RemoteClient that speaks
// the repository server's package interface (version lists, release
// metadata, pre-signed download links, health) over HTTPS with JSON bodies,
// downloads and verifies packages and installs them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/http/http_layer.h"
#include "client/registry.h"
#include "errors/errors.h"
#include "exec/exec.h"
#include "models/package_interface.h"
#include "models/progress.h"
#include "models/release.h"

namespace orvo::crypto {
class Sha256Pipeline;
}  // namespace orvo::crypto

namespace orvo::client::http {

class HTTPClient : public RemoteClient {
 public:
  // Use NewHTTPClient; the config must already be valid.
  HTTPClient(models::TPXClientConfig config, std::unique_ptr<HttpLayer> layer);

  // ---- RemoteClient ----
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

  // ---- beside the contract ----
  // The client's own record (not a copy).
  const models::TPXClientConfig& GetConfig() const { return config_; }
  // Replaces the three auth fields; a non-empty token is sent from now on (an
  // empty one leaves the token in use in place). Must not overlap requests.
  void UpdateAuth(const models::AuthConfig& auth);

  // Metadata, pre-signed link, transfer to dest_file, SHA-256 check. A file
  // that fails the check stays at dest_file (the caller removes it).
  Result<models::VersionMetadata> DownloadVersionWithProgress(
      const Context& ctx, const std::string& qualified_version, const std::string& package_name,
      const fileops::Place& dest_file, const models::ProgressCallback& progress);

  const HttpLayer& Layer() const { return *layer_; }

 private:
  struct PresignedLink {
    std::string url;
    int64_t size = 0;
  };
  Result<PresignedLink> GetPresignedDownloadURL(const Context& ctx, const std::string& repo,
                                                const std::string& package_name,
                                                const std::string& version);
  Err DownloadFileWithProgress(const Context& ctx, const std::string& url,
                               const fileops::Place& dest_file, int64_t expected_size,
                               const models::ProgressCallback& progress,
                               const std::string& package_name, const std::string& version,
                               crypto::Sha256Pipeline* digest);
  Err DownloadLocalFileWithProgress(const Context& ctx, const std::string& file_url,
                                    const fileops::Place& dest_file, int64_t expected_size,
                                    const models::ProgressCallback& progress,
                                    crypto::Sha256Pipeline* digest);
  // `max_unpacked_bytes`: the size the release was announced to unpack to
  // (0: none), which bounds the archive fall-back. `install_dir` is the
  // install directory as the caller holds it (reached by handle).
  Err InstallDownloaded(const Context& ctx, const std::string& download_path,
                        const fileops::Dir& install_dir, const models::ProgressCallback& progress,
                        int64_t max_unpacked_bytes);

  models::TPXClientConfig config_;
  std::unique_ptr<HttpLayer> layer_;
};

// The backend factory registered as "http": the built-in defaults, then the
// known keys of the settings map ("baseUrl", "repository", "platform",
// "timeout", "retryCount", "retryDelay", "auth"."bearerToken",
// "channelRepoMap"); values of another type are ignored.
Result<RemoteClientPtr> NewHTTPClientFromConfig(const SettingsMap& settings);
// Validates, then builds the client (the built-in defaults when absent).
Result<std::shared_ptr<HTTPClient>> NewHTTPClient(
    const std::optional<models::TPXClientConfig>& config);
// The first problem of the record (null config = "config cannot be nil").
Err ValidateConfig(const models::TPXClientConfig* config);

// ---- verification and installer helpers ----

// The "sha256" entry of `checksums` against `digest`, the digest of the file
// at `path` taken as it was written (hex, any case); the path names the file
// in the messages.
Err VerifyFileShaEqual(const std::string& path, const Result<std::string>& digest,
                       const std::map<std::string, std::string>& checksums);
Err VerifySHA256(const std::string& path, const std::string& digest,
                 const std::string& expected_hex);
// Whether the file's first line (at most 64 KiB) starts with "#!" or
// "if [[", or contains "#!/bin/bash" or "#!/bin/sh".
bool IsShellScript(const std::string& path);

// The executor installers run through (the process-wide default unless set).
exec::CommandExecutor& InstallerExecutor();
class ScopedInstallerExecutor {
 public:
  explicit ScopedInstallerExecutor(exec::CommandExecutor* executor);
  ~ScopedInstallerExecutor();
  ScopedInstallerExecutor(const ScopedInstallerExecutor&) = delete;
  ScopedInstallerExecutor& operator=(const ScopedInstallerExecutor&) = delete;

 private:
  exec::CommandExecutor* previous_;
};

}  // namespace orvo::client::http
