// The package source for unit tests: answers from fields the test sets and
// records every call. Safe for concurrent use while the code under test runs;
// read `calls` once it is done (or through Calls()/CallsOf()).
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/registry.h"

namespace orvo::test_support {

struct RemoteCall {
  // "download", "install", "uninstall", "list", "channels", "metadata",
  // "installed" or "ping"
  std::string op;
  std::string version;
  std::string path;                     // the destination file or install folder
  std::string name;                     // the package or component name
  models::ListVersionsRequest request;  // for "list"
};

class FakeRemoteClient : public client::RemoteClient {
 public:
  // ListRemoteVersions answers these for every channel and page.
  std::vector<models::Version> versions;
  Err list_error;
  models::ChannelListResponse channels;
  Err channels_error;
  // DownloadVersion writes these bytes at the destination file...
  std::string download_bytes = "package";
  Err download_error;
  // ...unless this is set: it is called with (version, dest_file, package).
  std::function<Err(const std::string&, const std::string&, const std::string&)> on_download;
  // InstallVersion writes this script as <install folder>/bin/orvo ("" writes
  // none) and answers these release notes.
  std::string sdk_script = "#!/bin/sh\nexit 0\n";
  std::string release_notes = "notes";
  Err install_error;
  // UninstallVersion removes the folder; a missing one is an error, and so
  // is an ended context (nothing is removed then, as the simulator does).
  Err uninstall_error;
  // Whether it stands for a source that touches no disk (the mock).
  bool touches_no_disk = false;
  // GetVersionMetadata answers this; unset, it fails.
  std::optional<models::VersionMetadata> metadata;

  std::vector<RemoteCall> calls;

  // Appends plain versions to `versions`.
  void AddVersions(std::initializer_list<const char*> list);
  // A listing whose newest release is `latest`, listed after `older`, which
  // is not flagged (so code that takes the first entry is caught).
  void SetLatest(const std::string& latest, const std::string& older = "0.0.1");
  std::vector<RemoteCall> Calls() const;
  std::vector<RemoteCall> CallsOf(const std::string& op) const;

  using Context = client::Context;
  bool TouchesNoDisk() const override { return touches_no_disk; }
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
  void Record(RemoteCall call);
  mutable std::mutex mu_;
};

}  // namespace orvo::test_support
