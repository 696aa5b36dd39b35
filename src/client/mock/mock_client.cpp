/*
 * Answers the package-source calls from fixed data and prints a few lines where a real source
 * would install or remove something. Calls share no changing state, so installing a version does
 * not alter what later calls report. Versions and channels are not checked: metadata comes back
 * for any version, and an unknown channel gives an empty list. Release dates are worked out from
 * the clock on each call, so two calls give slightly different times.
 */
#include "client/mock/mock_client.h"

#include <fmt/format.h>

#include <ctime>

#include "base/time.h"
#include "logging/output.h"

namespace orvo::client::mock {
namespace {

using std::chrono::hours;

// Now shifted by whole calendar months (back for negative n), in local time.
base::Time MonthsFromNow(int n) {
  base::Time now = base::Time::Now();
  time_t t = static_cast<time_t>(now.Unix());
  struct tm tm;
  localtime_r(&t, &tm);
  // The month may leave the range 0 to 11; mktime puts it right. In January (0) with n = -2 it
  // becomes -2, which is November of the year before. A day the target month lacks runs on into
  // the next month.
  tm.tm_mon += n;
  // Lets mktime find out whether summer time holds on the shifted date; today's flag could move
  // the hour by one.
  tm.tm_isdst = -1;
  time_t shifted = mktime(&tm);
  // time_t counts whole seconds, so the fraction is put back from the starting time.
  return base::Time::FromUnix(shifted, now.Nanos(), now.OffsetSeconds()).Local();
}

// Counts steps of 24 hours rather than calendar days, so the local hour can differ across a clock
// change.
base::Time DaysAgo(int days) { return base::Time::Now().Add(-hours(24) * days); }

models::Version Canned(const char* version, const char* notes, bool latest, base::Time date) {
  models::Version v;
  v.version = version;
  v.release_notes = notes;
  v.is_latest = latest;
  v.release_date = date;
  return v;
}

}  // namespace

Result<RemoteClientPtr> NewMockClient(const SettingsMap& settings) {
  return RemoteClientPtr(std::make_shared<MockClient>(settings));
}

// Reports success without creating dest_file or calling progress.
Err MockClient::DownloadVersion(const Context&, const std::string&, const fileops::Place&,
                                const std::string&, const models::ProgressCallback&) {
  return nullptr;
}

Result<models::VersionMetadata> MockClient::GetVersionMetadata(const Context&,
                                                               const std::string& version,
                                                               const std::string& package_name) {
  models::VersionMetadata m;
  m.version = version;
  m.release_notes = fmt::format("Release notes for {} version {}", package_name, version);
  m.release_date = DaysAgo(1);
  m.checksums = {{"sha256", "abc123def456"}};
  // 50 MiB (50 * 1024 * 1024).
  m.size = 52428800;
  return m;
}

Result<std::optional<models::VersionMetadata>> MockClient::InstallVersion(
    const Context&, const std::string& version, const fileops::InstallDir& install_dir,
    const std::string& package_name, const models::ProgressCallback&) {
  // HumanWrite prints the text as it is, so it carries its own newline; HumanLine adds one.
  logging::HumanWrite(fmt::format("Installing {} version {} to {}...\n", package_name, version,
                                  install_dir.Path()));
  logging::HumanLine("Download: [====================] 100%");
  logging::HumanLine("Extracting files...");
  logging::HumanWrite(fmt::format("Setting up {}...\n", package_name));
  // Only version and notes are filled in; date, size and checksums keep their defaults.
  models::VersionMetadata m;
  m.version = version;
  m.release_notes = fmt::format("Mock release notes for {} version {}", package_name, version);
  return std::optional<models::VersionMetadata>(m);
}

// Stays false even after InstallVersion, since no install is recorded.
Result<bool> MockClient::IsVersionInstalled(const Context&, const std::string&,
                                            const fileops::Place&, const std::string&) {
  return false;
}

Result<models::ChannelListResponse> MockClient::ListChannels(const Context&) {
  models::ChannelListResponse r;
  r.status = "success";
  // Must name the same channel as the entry flagged as default below.
  r.default_channel = "main";
  r.channels = {{"main", true, "Stable releases"},
                {"beta", false, "Beta releases"},
                {"nightly", false, "Nightly builds"}};
  return r;
}

Result<models::VersionListResponse> MockClient::ListRemoteVersions(
    const Context&, const models::ListVersionsRequest& request, const std::string&) {
  models::VersionListResponse r;
  r.status = "success";
  // The channel actually used goes into the answer, so a caller who gave none learns that it was
  // "main".
  r.channel = request.channel.empty() ? "main" : request.channel;
  // There is no final else: a channel such as "stable" keeps an empty list and still reports
  // success, with total_count 0. Each known channel lists its newest version first and flags that
  // one alone as latest.
  if (r.channel == "main") {
    r.versions = {
        Canned("1.2.3", "Latest stable release with bug fixes and performance improvements", true,
               DaysAgo(1)),
        Canned("1.2.0", "Previous stable release", false, MonthsFromNow(-1)),
        Canned("1.1.5", "Older stable release", false, MonthsFromNow(-2))};
  } else if (r.channel == "beta") {
    r.versions = {Canned("2.0.0", "Beta release with new features", true, DaysAgo(3)),
                  Canned("1.9.0", "Previous beta release", false, DaysAgo(10))};
  } else if (r.channel == "nightly") {
    r.versions = {Canned("3.0.0", "Latest nightly build", true, base::Time::Now())};
  }
  r.total_count = static_cast<int64_t>(r.versions.size());
  return r;
}

Err MockClient::Ping(const Context&) { return nullptr; }

Err MockClient::UninstallVersion(const Context&, const std::string& version,
                                 const fileops::Place& install_dir,
                                 const std::string& component_name) {
  logging::HumanWrite(fmt::format("Uninstalling {} version {} from {}...\n", component_name,
                                  version, install_dir.path));
  logging::HumanLine("Removing files...");
  return nullptr;
}

}  // namespace orvo::client::mock
