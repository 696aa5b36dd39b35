// Substitutes and a fixture for the sdk handler tests: a scriptable package
// source that writes real files, a backend registry handing it out, a
// configuration manager that can fail chosen operations, a recording metrics
// bridge, and a temporary HOME with the result writer and the log captured.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "client/registry.h"
#include "config/config_manager.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "logging/status.h"
#include "telemetry/telemetry.h"

namespace orvo::cli::sdk::testing {

namespace fs = std::filesystem;

// ---- package source ----

struct SourceCall {
  // Tells which of the fields below are filled: "list" sets name and request, "channels" sets
  // nothing more, and the other three set version, path and name.
  std::string op;  // "list", "install", "uninstall", "download", "channels"
  std::string version;
  std::string path;
  std::string name;  // package or component name
  models::ListVersionsRequest request;
};

// A package source driven by its public fields: a test sets versions, errors and texts, runs a
// handler, then reads calls. Installing and uninstalling change real files, so handlers that look
// at the disk see a consistent picture. The recording methods log the call before they test for a
// scripted error, so failed attempts are counted too.
class FakeRemoteClient : public client::RemoteClient {
 public:
  // Listed for every channel and page.
  std::vector<models::Version> versions;
  // A null error means success. Once set, an error applies to each later call of its operation
  // until the test clears it.
  Err list_error;
  Err install_error;
  Err uninstall_error;
  models::ChannelListResponse channels;
  Err channels_error;
  std::string release_notes = "notes";
  // Body of <install>/bin/orvo written by InstallVersion ("" writes none).
  std::string sdk_script = "#!/bin/sh\nexit 0\n";
  // In call order across all operations, so a test can check, for example, that an uninstall came
  // after an install.
  std::vector<SourceCall> calls;

  // Appends to what is already listed and fills in only the version; the other fields keep their
  // defaults.
  void AddVersions(std::initializer_list<const char*> list) {
    for (const char* v : list) {
      models::Version item;
      item.version = v;
      versions.push_back(item);
    }
  }
  // Returns copies in call order, so the result stays valid when later calls make the vector grow.
  std::vector<SourceCall> CallsOf(const std::string& op) const {
    std::vector<SourceCall> out;
    for (const auto& c : calls) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }

  // Writes a fixed text in place of a package, creating the parent directory first because opening
  // a file does not. There is no scripted error for this operation.
  Err DownloadVersion(const client::Context&, const std::string& version,
                      const std::string& dest_file, const std::string& package_name,
                      const models::ProgressCallback&) override {
    calls.push_back({"download", version, dest_file, package_name, {}});
    fs::create_directories(fs::path(dest_file).parent_path());
    std::ofstream(dest_file) << "package";
    return nullptr;
  }
  Result<models::VersionMetadata> GetVersionMetadata(const client::Context&, const std::string&,
                                                     const std::string&) override {
    // Fails loudly, so a handler that starts to depend on this call is noticed.
    return errors::Fail(errors::New("not used"));
  }
  // Goes through record, scripted error, progress and files in that order. A scripted failure
  // therefore reports no progress and leaves the disk untouched. Nothing is entered in the
  // configuration here; that remains the caller's task.
  Result<std::optional<models::VersionMetadata>> InstallVersion(
      const client::Context&, const std::string& version, const std::string& install_dir,
      const std::string& package_name, const models::ProgressCallback& progress) override {
    calls.push_back({"install", version, install_dir, package_name, {}});
    if (install_error) return errors::Fail(install_error);
    // The callback may be empty. When present it gets a single update, already at 100 percent.
    if (progress) {
      models::ProgressUpdate u;
      u.phase = "download";
      u.progress_percent = 100;
      u.message = "done";
      progress(u);
    }
    // Created even when sdk_script is empty, which gives an install directory with no program in
    // it.
    fs::create_directories(fs::path(install_dir) / "bin");
    if (!sdk_script.empty()) {
      std::string program = (fs::path(install_dir) / "bin" / "orvo").string();
      // The temporary stream is closed by the end of the statement, so the script is complete
      // before it is made executable.
      std::ofstream(program) << sdk_script;
      ::chmod(program.c_str(), 0755);
    }
    models::VersionMetadata md;
    md.version = version;
    md.release_notes = release_notes;
    // Wrapped explicitly so that the result holds a filled optional, not an empty one.
    return std::optional<models::VersionMetadata>(md);
  }
  // Does not look at the disk: even after InstallVersion has run, the answer stays false.
  Result<bool> IsVersionInstalled(const client::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return false;
  }
  Result<models::ChannelListResponse> ListChannels(const client::Context&) override {
    calls.push_back({"channels", "", "", "", {}});
    if (channels_error) return errors::Fail(channels_error);
    return channels;
  }
  Result<models::VersionListResponse> ListRemoteVersions(const client::Context&,
                                                         const models::ListVersionsRequest& request,
                                                         const std::string& package_name) override {
    // The whole request is kept, so tests can check the channel, paging and filters a handler
    // asked for although the reply ignores them.
    calls.push_back({"list", "", "", package_name, request});
    if (list_error) return errors::Fail(list_error);
    models::VersionListResponse r;
    r.status = "success";
    // An empty channel is answered as "main"; any other is echoed back, for example "beta" for
    // "beta".
    r.channel = request.channel.empty() ? "main" : request.channel;
    r.versions = versions;
    // Counts the full list, which is also what is returned, so count and list agree for whatever
    // page was asked for.
    r.total_count = static_cast<int64_t>(versions.size());
    return r;
  }
  Err Ping(const client::Context&) override { return nullptr; }
  Err UninstallVersion(const client::Context&, const std::string& version,
                       const std::string& install_dir, const std::string& name) override {
    calls.push_back({"uninstall", version, install_dir, name, {}});
    if (uninstall_error) return uninstall_error;
    std::error_code ec;
    // symlink_status does not follow links, so an install path that is a dangling link still
    // counts as present. Only a path with nothing at it gives the error, which lets tests exercise
    // a version that has vanished from disk.
    if (!fs::exists(fs::symlink_status(install_dir, ec))) {
      return errors::New("version " + version + " is not installed at " + install_dir);
    }
    // For a link this removes the link and not its target. Errors go into ec and are not reported.
    fs::remove_all(install_dir, ec);
    return nullptr;
  }
};

// Hands out one shared FakeRemoteClient for whatever backend name and settings are requested, so
// the client a test has scripted is the one the handler ends up using.
class FakeBackendManager : public client::BackendManagerInterface {
 public:
  explicit FakeBackendManager(std::shared_ptr<FakeRemoteClient> c) : client_(std::move(c)) {}
  Err build_error;
  // Mutable because NewRemoteClient is const. Refused builds count too, so a test can tell "never
  // asked" from "asked and failed".
  mutable int builds = 0;

  std::vector<std::string> GetRegisteredBackends() const override { return {"fake"}; }
  Result<client::RemoteClientPtr> NewRemoteClient(
      const std::string&, const std::optional<client::SettingsMap>&) const override {
    ++builds;
    if (build_error) return errors::Fail(build_error);
    return client::RemoteClientPtr(client_);
  }
  // Ignored: registering a backend changes neither the list of names nor the client handed out.
  void RegisterBackend(const std::string&, client::BackendFactory) override {}

 private:
  std::shared_ptr<FakeRemoteClient> client_;
};

// ---- configuration manager with chosen failures ----

class HookedConfigManager : public config::ConfigManagerInterface {
 public:
  // Keeps only a reference, so the real manager must outlive this wrapper.
  explicit HookedConfigManager(config::ConfigManagerInterface& real) : real_(real) {}
  // When set, this hook replaces the real call. The version is then not recorded unless the hook
  // does so itself, which is how a test makes the recording step fail after the files are
  // installed.
  std::function<Err(const models::Component&, const std::string&, const std::string&)>
      mark_installed;
  // The same for removal: while the hook is set, the real manager still lists the version as
  // installed.
  std::function<Err(const models::Component&, const std::string&)> mark_uninstalled;

  // Passed straight on, as is everything except the two Mark methods below, so reads and other
  // writes act on the real configuration.
  Result<std::string> GetActiveComponentVersion(const std::string& n) override {
    return real_.GetActiveComponentVersion(n);
  }
  Result<std::string> GetComponentInstallPath(const models::Component& c,
                                              const std::string& v) override {
    return real_.GetComponentInstallPath(c, v);
  }
  Result<std::string> GetComponentInstallPathWithCustomPath(const models::Component& c,
                                                            const std::string& v,
                                                            const std::string& b) override {
    return real_.GetComponentInstallPathWithCustomPath(c, v, b);
  }
  Result<config::Config> GetConfig() override { return real_.GetConfig(); }
  std::string GetConfigPath() const override { return real_.GetConfigPath(); }
  Result<client::RemoteClientPtr> GetDefaultRemoteClient() override {
    return real_.GetDefaultRemoteClient();
  }
  std::string GetDefaultSDKPath() const override { return real_.GetDefaultSDKPath(); }
  Result<std::string> GetInstalledComponentPath(const models::Component& c,
                                                const std::string& v) override {
    return real_.GetInstalledComponentPath(c, v);
  }
  Result<std::vector<std::string>> GetInstalledComponentVersions(
      const models::Component& c) override {
    return real_.GetInstalledComponentVersions(c);
  }
  Result<std::string> GetLatestInstalledComponentVersion(const models::Component& c) override {
    return real_.GetLatestInstalledComponentVersion(c);
  }
  std::string GetSDKPath(const std::string& v) override { return real_.GetSDKPath(v); }
  bool IsComponentVersionInstalled(const models::Component& c, const std::string& v) override {
    return real_.IsComponentVersionInstalled(c, v);
  }
  Result<config::ComponentsConfig> LoadComponentsConfig() override {
    return real_.LoadComponentsConfig();
  }
  Err MarkComponentVersionInstalled(const models::Component& c, const std::string& v,
                                    const std::string& p) override {
    // An empty std::function tests false, so without a hook the wrapper behaves exactly like the
    // real manager.
    if (mark_installed) return mark_installed(c, v, p);
    return real_.MarkComponentVersionInstalled(c, v, p);
  }
  Err MarkComponentVersionUninstalled(const models::Component& c, const std::string& v) override {
    if (mark_uninstalled) return mark_uninstalled(c, v);
    return real_.MarkComponentVersionUninstalled(c, v);
  }
  Err SetComponentChannel(const std::string& n, const std::optional<std::string>& c) override {
    return real_.SetComponentChannel(n, c);
  }
  Err SetComponentTrack(const std::string& n, const std::string& c, const std::string& t) override {
    return real_.SetComponentTrack(n, c, t);
  }
  Err SetComponentVersion(const std::string& n, const std::string& c,
                          const std::string& v) override {
    return real_.SetComponentVersion(n, c, v);
  }
  Err SetDefaultChannel(const std::string& c) override { return real_.SetDefaultChannel(c); }
  Err SetDefaultVersion(const std::string& v) override { return real_.SetDefaultVersion(v); }
  Result<bool> SetDefaultVersionIfUnset(const std::string& v) override {
    return real_.SetDefaultVersionIfUnset(v);
  }
  Err UpdateComponentLastUsed(const models::Component& c, const std::string& v) override {
    return real_.UpdateComponentLastUsed(c, v);
  }

 private:
  config::ConfigManagerInterface& real_;
};

// ---- metrics ----

struct Metric {
  std::string operation;
  telemetry::MetricType type;
  double value;
  telemetry::StringMap payload;
};

// Keeps metrics in memory for tests to read. The mutex covers the vector, so emitting and reading
// through Named may happen on different threads.
class RecordingBridge : public telemetry::TelemetryClientBridge {
 public:
  void EmitMetric(const std::string& operation, telemetry::MetricType type, double value,
                  const std::vector<const telemetry::StringMap*>& payload) override {
    std::lock_guard lock(mu);
    // Only the first map is kept, and it is copied because the caller merely lends a pointer. An
    // empty list or a null first pointer is stored as an empty payload.
    metrics.push_back({operation, type, value,
                       payload.empty() || !payload[0] ? telemetry::StringMap{} : *payload[0]});
  }
  Result<bool> GetOptIn() override { return true; }

  // Returns copies made under the lock, so a test can go through them while further metrics
  // arrive. Prefer it to reading the vector directly.
  std::vector<Metric> Named(const std::string& op) {
    std::lock_guard lock(mu);
    std::vector<Metric> out;
    for (const auto& m : metrics) {
      if (m.operation == op) out.push_back(m);
    }
    return out;
  }

  std::mutex mu;
  std::vector<Metric> metrics;
};

// ---- fixture ----

inline std::string ReadWhole(const std::string& path) {
  // A file that cannot be opened yields "", the same as an empty one, so tests cannot tell the two
  // apart here.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own root directory, environment, output files, metrics bridge, configuration
// manager and package source. SetUp builds them in dependency order, and TearDown detaches the
// global hooks before closing the descriptors behind them.
class SdkHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp replaces the X characters in place and returns this same
    // buffer.
    char tmpl[] = "/tmp/orvo-sdk-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ORVO_CONFIG_FILE", (home_ / "orvo" / "config.json").c_str(), 1);
    // Cleared so that settings from a developer's shell or a build server cannot change what the
    // handlers do.
    for (const char* v : {"NONINTERACTIVE", "SKIP_OVD_INSTALL", "ORVO_BACKEND_CONFIG_OVERRIDE_PATH",
                          "DEBUG", "ORVO_PROFILES_DIR", "CI", "GITHUB_ACTIONS"}) {
      ::unsetenv(v);
    }
    result_path_ = (root_ / "result").string();
    log_path_ = (root_ / "log").string();
    // Close-on-exec keeps both descriptors out of the programs that the handlers start.
    result_fd_ = ::open(result_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    log_fd_ = ::open(log_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A fatal failure in SetUp makes the test body be skipped, so no test runs with its result
    // output uncaptured.
    ASSERT_EQ(logging::InitializeOutputFD(result_fd_), nullptr);
    // Needs log_fd_ open, since the new logger writes to it.
    SetMode(false);
    bridge_ = std::make_shared<RecordingBridge>();
    // The bridge is shared, so the test can still read through bridge_ what the override has
    // received.
    metrics_override_ = std::make_unique<telemetry::ScopedClientOverride>(bridge_);
    // Created only after HOME and ORVO_CONFIG_FILE point into the temporary tree.
    cm_ = config::NewDefaultConfigManager();
    remote_ = std::make_shared<FakeRemoteClient>();
    // Shares the client with remote_, so scripting remote_ also affects what a handler gets
    // through the backend manager.
    backends_ = std::make_unique<FakeBackendManager>(remote_);
  }

  void TearDown() override {
    // The override, both output descriptors and the logger are detached first, because the files
    // they may write to are closed right after. The status descriptor is reset as well, since a
    // test may have set one.
    metrics_override_.reset();
    logging::ResetOutputFD();
    logging::ResetStatusFD();
    logging::SetGlobalLogger(nullptr);
    ::close(result_fd_);
    ::close(log_fd_);
    std::error_code ec;
    // The error_code form does not throw, so a file that cannot be deleted does not break the
    // tear-down.
    fs::remove_all(root_, ec);
  }

  // A fresh home and fresh substitutes within one test.
  void Reset() {
    // Both calls are virtual, so a derived fixture's own steps run as well. The root directory
    // changes, which makes paths saved earlier stale, and Output and Log start out empty again.
    TearDown();
    SetUp();
  }

  // Human or JSON mode, Debug level, log records into the log file.
  void SetMode(bool json) {
    // May be called in the middle of a test: the logger is replaced, but records keep going to the
    // same log file.
    const char* mode = json ? logging::kModeJSON : logging::kModeHuman;
    logging::SetGlobalLogger(
        logging::New(logging::NewTavrinLogHandler(logging::kLevelDebug, mode, log_fd_), mode));
  }

  std::string Output() const { return ReadWhole(result_path_); }
  std::string Log() const { return ReadWhole(log_path_); }
  base::Json ResultJson() const {
    auto parsed = base::ParseJson(Output());
    // Does not stop the test, hence the fallback below: text that is not JSON marks a failure,
    // shows the output and yields a default value.
    EXPECT_TRUE(parsed.has_value()) << Output();
    return parsed ? *parsed : base::Json();
  }
  // Gives 0 for success, the command's own code when one is found in the error, and -1 for an
  // error without one.
  static int ExitCode(const Err& err) {
    if (!err) return 0;
    const auto* c = errors::FindCommandError(err);
    return c ? static_cast<int>(c->ErrorCode()) : -1;
  }

  fs::path SdkDir() const { return home_ / "orvo" / "sdk"; }
  // Builds the path without creating it. "main" and "1.2.3" give orvo/sdk/orvo-sdk/main/1.2.3
  // under the temporary home.
  fs::path SdkVersionDir(const std::string& channel, const std::string& version) const {
    return SdkDir() / "orvo-sdk" / channel / version;
  }

  // Records an installed SDK version whose directory holds bin/orvo.
  fs::path RecordSdk(const std::string& qualified, bool with_program = true) {
    auto parsed_at = qualified.find('@');
    fs::path dir = SdkVersionDir(qualified.substr(0, parsed_at), qualified.substr(parsed_at + 1));
    fs::create_directories(dir / "bin");
    // Passing false leaves an empty bin directory: a version the configuration knows but whose
    // program is absent.
    if (with_program) {
      std::ofstream(dir / "bin" / "orvo") << "#!/bin/sh\nexit 0\n";
      ::chmod((dir / "bin" / "orvo").c_str(), 0755);
    }
    models::Component sdk;
    sdk.name = "orvo-sdk";
    sdk.public_directory_name = "orvo-sdk";
    sdk.public_display_name = "Orvo SDK";
    // Entered through the real manager, so handlers given cm_ find the version as they would after
    // an install. A failure is reported but the path is still returned.
    EXPECT_EQ(cm_->MarkComponentVersionInstalled(sdk, qualified, dir.string()), nullptr);
    return dir;
  }

  // The result and log files lie beside home_ and not in it, so they do not turn up when a test
  // looks through the home tree.
  fs::path root_, home_;
  std::string result_path_, log_path_;
  int result_fd_ = -1, log_fd_ = -1;
  std::shared_ptr<RecordingBridge> bridge_;
  std::unique_ptr<telemetry::ScopedClientOverride> metrics_override_;
  std::unique_ptr<config::ConfigManager> cm_;
  std::shared_ptr<FakeRemoteClient> remote_;
  std::unique_ptr<FakeBackendManager> backends_;
};

}  // namespace orvo::cli::sdk::testing
