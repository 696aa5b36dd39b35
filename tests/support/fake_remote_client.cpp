/*
 * Plays the package source from public fields that a test fills in beforehand. Each remote
 * operation first records its arguments, then returns the scripted error if one is set, and
 * otherwise builds its answer or touches the disk. Thus a call that fails is still found by
 * Calls() and CallsOf(). The mutex guards only the list of calls; the scripted fields are read
 * without it, so set them before the code under test starts threads.
 */
#include "tests/support/fake_remote_client.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orvo::test_support {

namespace fs = std::filesystem;

void FakeRemoteClient::Record(RemoteCall call) {
  std::lock_guard lock(mu_);
  calls.push_back(std::move(call));
}

void FakeRemoteClient::AddVersions(std::initializer_list<const char*> list) {
  for (const char* v : list) {
    models::Version item;
    item.version = v;
    versions.push_back(item);
  }
}

// Replaces the whole listing, unlike AddVersions. SetLatest("2.0.0") with the default second
// argument leaves 0.0.1 and then 2.0.0, with only the second flagged as latest.
void FakeRemoteClient::SetLatest(const std::string& latest, const std::string& older) {
  models::Version first;
  first.version = older;
  models::Version newest;
  newest.version = latest;
  newest.is_latest = true;
  versions = {first, newest};
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<RemoteCall> FakeRemoteClient::Calls() const {
  std::lock_guard lock(mu_);
  return calls;
}

std::vector<RemoteCall> FakeRemoteClient::CallsOf(const std::string& op) const {
  std::lock_guard lock(mu_);
  std::vector<RemoteCall> out;
  for (const auto& c : calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

Err FakeRemoteClient::DownloadVersion(const client::Context&, const std::string& version,
                                      const fileops::Place& dest, const std::string& package_name,
                                      const models::ProgressCallback&) {
  const std::string& dest_file = dest.path;
  Record({"download", version, dest_file, package_name, {}});
  // The order decides which script wins: an error hides on_download, and on_download replaces the
  // default write entirely, so it must create the destination itself if the test needs one.
  if (download_error) return download_error;
  if (on_download) return on_download(version, dest_file, package_name);
  std::error_code ec;
  fs::create_directories(fs::path(dest_file).parent_path(), ec);
  std::ofstream(dest_file, std::ios::binary | std::ios::trunc) << download_bytes;
  return nullptr;
}

Result<models::VersionMetadata> FakeRemoteClient::GetVersionMetadata(
    const client::Context&, const std::string& version, const std::string& package_name) {
  Record({"metadata", version, "", package_name, {}});
  if (!metadata) return errors::Fail(errors::New("fake: version metadata not scripted"));
  return *metadata;
}

Result<std::optional<models::VersionMetadata>> FakeRemoteClient::InstallVersion(
    const client::Context&, const std::string& version, const fileops::InstallDir& place,
    const std::string& package_name, const models::ProgressCallback& progress) {
  const std::string& install_dir = place.Path();
  Record({"install", version, install_dir, package_name, {}});
  if (install_error) return errors::Fail(install_error);
  // The callback may be empty. When given, it gets a single update that is already at 100 percent,
  // before anything is written to the install folder.
  if (progress) {
    models::ProgressUpdate u;
    u.phase = "download";
    u.progress_percent = 100;
    u.message = "done";
    progress(u);
  }
  // The bin folder is made even when no script is wanted. This overload throws when the folder
  // cannot be created.
  fs::create_directories(fs::path(install_dir) / "bin");
  if (!sdk_script.empty()) {
    std::string program = (fs::path(install_dir) / "bin" / "orvo").string();
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable.
    std::ofstream(program) << sdk_script;
    ::chmod(program.c_str(), 0755);
  }
  models::VersionMetadata md;
  md.version = version;
  md.release_notes = release_notes;
  return std::optional<models::VersionMetadata>(md);
}

Result<bool> FakeRemoteClient::IsVersionInstalled(const client::Context&,
                                                  const std::string& version,
                                                  const fileops::Place& install_dir,
                                                  const std::string& component_name) {
  Record({"installed", version, install_dir.path, component_name, {}});
  // The answer does not depend on the disk or on earlier InstallVersion calls.
  return false;
}

Result<models::ChannelListResponse> FakeRemoteClient::ListChannels(const client::Context&) {
  Record({"channels", "", "", "", {}});
  if (channels_error) return errors::Fail(channels_error);
  return channels;
}

Result<models::VersionListResponse> FakeRemoteClient::ListRemoteVersions(
    const client::Context&, const models::ListVersionsRequest& request,
    const std::string& package_name) {
  Record({"list", "", "", package_name, request});
  if (list_error) return errors::Fail(list_error);
  models::VersionListResponse r;
  r.status = "success";
  // An empty channel in the request is answered as "main"; another name is echoed back. The
  // versions are the same either way.
  r.channel = request.channel.empty() ? "main" : request.channel;
  r.versions = versions;
  r.total_count = static_cast<int64_t>(versions.size());
  return r;
}

Err FakeRemoteClient::Ping(const client::Context&) {
  Record({"ping", "", "", "", {}});
  return nullptr;
}

Err FakeRemoteClient::UninstallVersion(const client::Context& ctx, const std::string& version,
                                       const fileops::Place& place, const std::string& name) {
  const std::string& install_dir = place.path;
  Record({"uninstall", version, install_dir, name, {}});
  if (uninstall_error) return uninstall_error;
  // Checked before the disk is looked at, so an ended context leaves the folder in place.
  if (Err e = ctx.Error()) return e;
  std::error_code ec;
  // The link itself is examined, not its target: a dangling link counts as installed, and
  // remove_all then deletes the link without following it.
  if (!fs::exists(fs::symlink_status(install_dir, ec))) {
    return errors::New("version " + version + " is not installed at " + install_dir);
  }
  fs::remove_all(install_dir, ec);
  return nullptr;
}

}  // namespace orvo::test_support
