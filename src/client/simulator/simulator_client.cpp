/*
 * Plays the part of a package repository with canned data, log records and waits.
 * NewSimulatorClient reads the phase delay from the settings and builds the client. The quick
 * queries make one fixed wait each and ignore the context, while download, install and uninstall
 * run through Steps, which spreads the phase delay over their steps and stops when the context has
 * ended. The waits all go through one process-wide sleep function guarded by a mutex, which tests
 * swap out. The client keeps no record of what was installed, so its operations do not influence
 * one another.
 */
#include "client/simulator/simulator_client.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "base/time.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/status.h"

namespace orvo::client::simulator {
namespace {

using logging::Int;
using logging::String;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// These four values depend on each other: 20 steps of 12845056 bytes make exactly 256901120, so
// the last progress record shows 100% with nothing left. Change one and the others must follow.
constexpr int64_t kPackageBytes = 256901120;  // 245 MiB
constexpr int64_t kStepBytes = 12845056;      // 12.25 MiB
constexpr int64_t kBytesPerSecond = 2621440;  // 2.5 MiB/s
constexpr int kDownloadSteps = 20;

// Allocated once and never freed, so the mutex stays usable while other static objects are being
// destroyed. The sleep slot below is kept the same way.
std::mutex& SleepMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
SleepFunc& SleepSlot() {
  static auto* fn = new SleepFunc([](nanoseconds d) { std::this_thread::sleep_for(d); });
  return *fn;
}
void Sleep(nanoseconds d) {
  SleepFunc fn;
  {
    // The function is copied under the lock and called after it is released. Otherwise one long
    // wait would block the other sleepers, and a sleep function that touched the slot would
    // deadlock.
    std::lock_guard lock(SleepMu());
    fn = SleepSlot();
  }
  fn(d);
}

// Shifts the current local time by n calendar months, keeping the nanoseconds. mktime normalises
// fields that are out of range: in January, n = -2 gives month -2, which becomes November of the
// year before. A day the target month lacks spills over, so 31 March with n = -1 lands in early
// March.
base::Time MonthsFromNow(int n) {
  base::Time now = base::Time::Now();
  time_t t = static_cast<time_t>(now.Unix());
  struct tm tm;
  localtime_r(&t, &tm);
  tm.tm_mon += n;
  // A negative value lets mktime work out whether daylight saving applies on the shifted date;
  // keeping today's flag could move the result by an hour.
  tm.tm_isdst = -1;
  time_t shifted = mktime(&tm);
  return base::Time::FromUnix(shifted, now.Nanos(), 0).Local();
}

// Counts in spans of 24 hours, not calendar days, so the local hour can differ across a daylight
// saving change.
base::Time DaysAgo(int days) { return base::Time::Now().Add(-hours(24) * days); }

models::Version Canned(const char* version, const char* notes, bool latest, base::Time date) {
  models::Version v;
  v.version = version;
  v.release_notes = notes;
  v.is_latest = latest;
  v.release_date = date;
  return v;
}

// Parses an optional sign and decimal digits; nothing else.
std::optional<int64_t> ParseDecimal(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Covers both the empty text and a sign with no digits after it.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Tested before multiplying, so v * 10 + 9 still fits in 64 bits. The bound does not look at
    // the coming digit, so the few largest int64 values are refused as well.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::string Status(int step, int steps) { return step == steps ? "complete" : "in_progress"; }

}  // namespace

// Installs `fn` for the whole process and keeps the function it replaced. Nested instances must
// end in reverse order of creation, or an outer one's function is put back too late.
ScopedSleepForTesting::ScopedSleepForTesting(SleepFunc fn) {
  std::lock_guard lock(SleepMu());
  previous_ = SleepSlot();
  SleepSlot() = std::move(fn);
}
ScopedSleepForTesting::~ScopedSleepForTesting() {
  std::lock_guard lock(SleepMu());
  SleepSlot() = previous_;
}

// Starts from the default delay and replaces it only when the setting is a string that parses to
// more than zero. "2000" gives 2000, while the JSON number 2000, "0", "-5" and "soon" all leave
// 10000. A bad value is ignored without an error.
Result<RemoteClientPtr> NewSimulatorClient(const SettingsMap& settings) {
  int64_t delay = kDefaultPhaseDelayMilliseconds;
  if (settings.is_object()) {
    auto it = settings.find("phase_delay_milliseconds");
    if (it != settings.end() && it->is_string()) {
      auto v = ParseDecimal(it->get<std::string>());
      if (v && *v > 0) delay = *v;
    }
  }
  return RemoteClientPtr(std::make_shared<SimulatorClient>(settings, delay));
}

// `steps` is a divisor and must not be zero. Step numbers passed to the callback run from 1 to
// `steps`.
Err SimulatorClient::Steps(const Context& ctx, int steps, int64_t delay_ms,
                           const std::function<void(int)>& step) const {
  // Converted to nanoseconds before dividing, so little is lost: 10000 ms over 6 steps gives
  // 1666666666 ns each, where whole milliseconds would give 1666.
  nanoseconds per_step(delay_ms * 1000000 / steps);
  for (int i = 1; i <= steps; ++i) {
    // A cancel that arrives during a wait is noticed here, at the start of the next step; the wait
    // itself is not cut short.
    if (Err e = ctx.Error()) return e;
    step(i);
    Sleep(per_step);
  }
  return nullptr;
}

Result<models::ChannelListResponse> SimulatorClient::ListChannels(const Context&) {
  logging::OpLogger("list").Info("Fetching available SDK channels from registry",
                                 {String("command", "orvo sdk list-channels")});
  Sleep(milliseconds(500));
  models::ChannelListResponse r;
  r.status = "success";
  r.default_channel = "main";
  r.channels = {{"main", true, "Stable releases"},
                {"beta", false, "Beta releases with new features"},
                {"nightly", false, "Nightly development builds"}};
  return r;
}

Result<models::VersionListResponse> SimulatorClient::ListRemoteVersions(
    const Context&, const models::ListVersionsRequest& request, const std::string&) {
  // An empty channel means "main", which is also the default that ListChannels reports.
  // GetLatestVersion sends such a request and so receives 1.2.3 from this client.
  std::string channel = request.channel.empty() ? "main" : request.channel;
  logging::OpLogger("list").Info(
      "Fetching available SDK versions from registry",
      {String("command", "orvo sdk list-remote-versions"), String("channel", channel)});
  Sleep(milliseconds(800));
  models::VersionListResponse r;
  r.status = "success";
  r.channel = channel;
  // Each known channel flags exactly one entry as latest. An unknown channel matches no branch and
  // gives a successful reply with an empty list and a total of 0.
  if (channel == "main") {
    r.versions = {
        Canned("1.2.3", "Latest stable release with bug fixes and performance improvements", true,
               DaysAgo(1)),
        Canned("1.2.0", "Previous stable release with new API features", false, MonthsFromNow(-1)),
        Canned("1.1.5", "Older stable release with security updates", false, MonthsFromNow(-2))};
  } else if (channel == "beta") {
    r.versions = {
        Canned("2.0.0", "Beta release with experimental features and API changes", true,
               DaysAgo(3)),
        Canned("1.9.0", "Previous beta release with UI improvements", false, DaysAgo(10))};
  } else if (channel == "nightly") {
    r.versions = {Canned("3.0.0", "Latest nightly build with cutting-edge features", true,
                         base::Time::Now())};
  }
  r.total_count = static_cast<int64_t>(r.versions.size());
  return r;
}

// Accepts any version text and echoes it back. The size matches the one the download reports; the
// checksums are constants that do not vary with the version.
Result<models::VersionMetadata> SimulatorClient::GetVersionMetadata(const Context&,
                                                                    const std::string& version,
                                                                    const std::string&) {
  logging::OpLogger("list").Debug(fmt::format("Fetching version metadata for version: {}", version),
                                  {String("version", version)});
  Sleep(milliseconds(300));
  models::VersionMetadata m;
  m.version = version;
  m.release_notes =
      fmt::format("Release notes for version {} with detailed changelog and improvements", version);
  m.release_date = DaysAgo(1);
  m.checksums = {{"sha256", "abc123def456789012345678901234567890abcdef1234567890abcdef123456"},
                 {"md5", "d41d8cd98f00b204e9800998ecf8427e"}};
  m.size = kPackageBytes;
  return m;
}

// Writes nothing to the destination: its path appears only in the records. The progress callback
// is ignored, as the records go to ReportProgress. If the context ends, its error is returned and
// the completion line is not logged.
Err SimulatorClient::DownloadVersion(const Context& ctx, const std::string& version,
                                     const fileops::Place& dest, const std::string&,
                                     const models::ProgressCallback&) {
  const std::string& dest_file = dest.path;
  logging::OpLogger log("download");
  log.Info("Starting SDK package download",
           {String("command", "orvo sdk install " + version), String("version", version),
            String("dest_path", dest_file), String("phase", "download")});
  Err err = Steps(ctx, kDownloadSteps, phase_delay_ms_, [&](int i) {
    int64_t transferred = i * kStepBytes;
    models::ProgressUpdate u;
    u.type = models::kStatusTypeProgress;
    u.phase = models::kPhaseDownload;
    // The factor 5 fits only a count of 20 steps, as does the 5 * i in the message below.
    u.progress_percent = 5.0 * i;
    u.bytes_transferred = transferred;
    u.bytes_total = kPackageBytes;
    u.speed = fmt::format("{:.1f} MB/s", 2.5);
    // Whole seconds left at the constant speed: after step 1, 244056064 / 2621440 gives "93s", and
    // after step 20 it is "0s".
    u.eta = fmt::format("{}s", (kPackageBytes - transferred) / kBytesPerSecond);
    // The division drops the fraction, so step 1 with 12.25 MiB is shown as 12MB.
    u.message = fmt::format("Downloading SDK package: {}% complete ({}MB/{}MB) at {:.1f}MB/s",
                            5 * i, transferred / 1048576, 245, 2.5);
    u.timestamp = base::Time::Now();
    u.context.version = version;
    u.context.temp_path = dest_file;
    u.context.operation = "download";
    logging::ReportProgress(std::move(u));
  });
  if (err) return err;
  log.Info(
      "SDK package download completed successfully",
      {String("version", version), String("phase", "download"), String("dest_path", dest_file)});
  return nullptr;
}

// Runs download, extract, configure and verify in order, each stretched over the full phase delay,
// so with the default of 10000 ms an install takes about 40 seconds. The first phase that fails
// ends the install, and its name is put in front of the error.
Result<std::optional<models::VersionMetadata>> SimulatorClient::InstallVersion(
    const Context& ctx, const std::string& version, const fileops::InstallDir& install_place,
    const std::string& package_name, const models::ProgressCallback&) {
  const std::string& install_dir = install_place.Path();
  logging::OpLogger log("install");
  log.Info("Starting component installation process",
           {String("command", "orvo sdk install " + version), String("component", package_name),
            String("version", version), String("install_path", install_dir),
            String("phase", "install")});

  log.Info("Phase 1/4: Downloading SDK package",
           {String("version", version), String("phase", "download")});
  // The temporary path only labels the progress records; no file is created there.
  if (Err e = DownloadVersion(ctx, version,
                              fileops::Place::InDirectoryOf("/tmp/tavrin-install-" + version),
                              package_name, nullptr))
    return errors::Fail(errors::Wrap(e, "download failed"));

  log.Info(
      "Phase 2/4: Extracting component package",
      {String("component", package_name), String("version", version), String("phase", "extract")});
  Err e = Steps(ctx, 10, phase_delay_ms_, [&](int i) {
    log.Info(fmt::format("Extracting SDK files: {}% complete", 10 * i),
             {String("version", version), Int("progress_percent", 10 * i),
              String("phase", "extract"), String("status", Status(i, 10))});
  });
  if (e) return errors::Fail(errors::Wrap(e, "extraction failed"));
  log.Info("SDK extraction completed", {String("version", version), String("phase", "extract")});

  // Runs one step per message, so the list must not be empty. Percentages are rounded down: six
  // messages give 16, 33, 50, 66, 83 and 100.
  auto phase = [&](const char* name, const std::vector<const char*>& messages) -> Err {
    int n = static_cast<int>(messages.size());
    return Steps(ctx, n, phase_delay_ms_, [&](int i) {
      log.Info(messages[i - 1], {String("version", version), Int("progress_percent", 100 * i / n),
                                 String("phase", name), String("status", Status(i, n)),
                                 String("sdk_path", install_dir)});
    });
  };

  log.Info("Phase 3/4: Configuring component installation",
           {String("component", package_name), String("version", version),
            String("phase", "configure")});
  if (Err c = phase("configure",
                    {"Setting up SDK directory structure", "Installing SDK binaries",
                     "Configuring environment variables", "Setting up simulator components",
                     "Creating configuration files", "Registering SDK version"}))
    return errors::Fail(errors::Wrap(c, "configuration failed"));
  log.Info("SDK configuration completed", {String("version", version), String("phase", "configure"),
                                           String("sdk_path", install_dir)});

  log.Info(
      "Phase 4/4: Verifying component installation",
      {String("component", package_name), String("version", version), String("phase", "verify")});
  if (Err v = phase("verify", {"Verifying SDK binary integrity", "Checking simulator installation",
                               "Validating configuration files", "Testing SDK functionality"}))
    return errors::Fail(errors::Wrap(v, "verification failed"));
  log.Info(
      "SDK verification completed successfully",
      {String("version", version), String("phase", "verify"), String("sdk_path", install_dir)});

  log.Info("Component installation completed successfully",
           {String("component", package_name), String("version", version),
            String("install_path", install_dir), String("phase", "install")});
  // Only the version and the notes are filled in here; the size and checksums that
  // GetVersionMetadata gives are not set.
  models::VersionMetadata m;
  m.version = version;
  m.release_notes = fmt::format("Simulated release notes for {} version {}", package_name, version);
  return std::optional<models::VersionMetadata>(m);
}

Err SimulatorClient::UninstallVersion(const Context& ctx, const std::string& version,
                                      const fileops::Place& install_place,
                                      const std::string& component_name) {
  const std::string& install_dir = install_place.path;
  logging::OpLogger log("uninstall");
  log.Info("Starting component uninstallation process",
           {String("command", "orvo sdk uninstall " + version), String("component", component_name),
            String("version", version), String("install_path", install_dir),
            String("phase", "uninstall")});
  // The number of texts must stay equal to the 6 used below for the step count, the percentage and
  // the status; with fewer texts, the last step would read past the array.
  static const char* kMessages[] = {
      "Stopping SDK processes",          "Removing SDK binaries",
      "Cleaning up configuration files", "Removing simulator components",
      "Cleaning up temporary files",     "Updating SDK registry"};
  // The context's error is returned as it is, without the phase prefix that InstallVersion adds.
  if (Err e = Steps(ctx, 6, phase_delay_ms_, [&](int i) {
        log.Info(kMessages[i - 1],
                 {String("version", version), Int("progress_percent", 100 * i / 6),
                  String("phase", "uninstall"), String("status", Status(i, 6)),
                  String("install_path", install_dir)});
      }))
    return e;
  log.Info("SDK uninstallation completed successfully",
           {String("version", version), String("install_path", install_dir),
            String("phase", "uninstall")});
  return nullptr;
}

// Answers false whatever is asked, even straight after a successful InstallVersion, because no
// install is remembered.
Result<bool> SimulatorClient::IsVersionInstalled(const Context&, const std::string& version,
                                                 const fileops::Place& install_dir,
                                                 const std::string& component_name) {
  logging::OpLogger("version").Info(
      "Checking component installation status",
      {String("component", component_name), String("version", version),
       String("install_path", install_dir.path)});
  Sleep(milliseconds(200));
  return false;
}

Err SimulatorClient::Ping(const Context&) {
  logging::OpLogger log("version");
  log.Info("Performing backend health check");
  Sleep(milliseconds(100));
  log.Info("Backend health check completed successfully");
  return nullptr;
}

}  // namespace orvo::client::simulator
