#include "models/progress.h"

#include <fmt/format.h>

#include "models/json_fields.h"

namespace orvo::models {

base::OJson ProgressContext::ToJson() const {
  base::OJson j = base::OJson::object();
  if (!version.empty()) j["version"] = version;
  if (!operation.empty()) j["operation"] = operation;
  if (!sdk_path.empty()) j["sdkPath"] = sdk_path;
  if (!temp_path.empty()) j["tempPath"] = temp_path;
  if (!package_name.empty()) j["packageName"] = package_name;
  if (!platform.empty()) j["platform"] = platform;
  return j;
}

Result<ProgressContext> ProgressContext::FromJson(const base::Json& j) {
  return ReadObject<ProgressContext>(j, "ProgressContext",
                                     [](base::JsonReader& r, ProgressContext& c) {
                                       r.Read("version", c.version);
                                       r.Read("operation", c.operation);
                                       r.Read("sdkPath", c.sdk_path);
                                       r.Read("tempPath", c.temp_path);
                                       r.Read("packageName", c.package_name);
                                       r.Read("platform", c.platform);
                                     });
}

base::OJson ProgressUpdate::ToJson() const {
  base::OJson j = base::OJson::object();
  if (!type.empty()) j["type"] = type;
  j["phase"] = phase;
  j["progressPercent"] = progress_percent;
  j["bytesTransferred"] = bytes_transferred;
  j["bytesTotal"] = bytes_total;
  if (!speed.empty()) j["speed"] = speed;
  if (!eta.empty()) j["eta"] = eta;
  j["message"] = message;
  j["timestamp"] = timestamp.Format();
  j["context"] = context.ToJson();
  return j;
}

Result<ProgressUpdate> ProgressUpdate::FromJson(const base::Json& j) {
  return ReadObject<ProgressUpdate>(j, "ProgressUpdate",
                                    [](base::JsonReader& r, ProgressUpdate& u) {
                                      r.Read("type", u.type);
                                      r.Read("phase", u.phase);
                                      r.Read("progressPercent", u.progress_percent);
                                      r.Read("bytesTransferred", u.bytes_transferred);
                                      r.Read("bytesTotal", u.bytes_total);
                                      r.Read("speed", u.speed);
                                      r.Read("eta", u.eta);
                                      r.Read("message", u.message);
                                      ReadTime(r, "timestamp", u.timestamp);
                                      ReadRecord(r, "context", u.context);
                                    });
}

std::pair<double, std::chrono::nanoseconds> DownloadProgress::CalculateProgress() const {
  if (bytes_total == 0) return {0.0, std::chrono::nanoseconds(0)};
  double percent =
      static_cast<double>(bytes_transferred) / static_cast<double>(bytes_total) * 100.0;
  std::chrono::nanoseconds left(0);
  if (speed > 0) left = std::chrono::seconds((bytes_total - bytes_transferred) / speed);
  return {percent, left};
}

std::string DownloadProgress::FormatSpeed() const { return models::FormatSpeed(speed); }

std::string FormatSpeed(int64_t bytes_per_second) {
  constexpr int64_t kUnit = 1024;
  if (bytes_per_second == 0) return "0 B/s";
  if (bytes_per_second < kUnit) return fmt::format("{} B/s", bytes_per_second);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = bytes_per_second / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B/s",
                     static_cast<double>(bytes_per_second) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string FormatETA(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d == nanoseconds(0)) return "0s";
  int64_t secs = duration_cast<seconds>(d).count();  // truncates toward zero
  if (d < minutes(1)) return fmt::format("{}s", secs);
  if (d < hours(1)) return fmt::format("{}m {}s", secs / 60, secs % 60);
  return fmt::format("{}h {}m", secs / 3600, (secs / 60) % 60);
}

}  // namespace orvo::models
