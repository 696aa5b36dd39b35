/*
 * Converts progress records to and from JSON and computes the percentage, remaining time and
 * display texts of a transfer. ToJson, CompactJson and FromJson share one field table, so a key
 * added there reaches all three. The figures are plain calculations on the values held, with no
 * state kept between calls.
 */
#include "models/progress.h"

#include <fmt/format.h>

#include "base/json_record.h"

namespace orvo::models {
namespace {

constexpr auto kProgressContextJson = base::JsonRecord<ProgressContext>("ProgressContext")
                                          .OmitEmpty("version", &ProgressContext::version)
                                          .OmitEmpty("operation", &ProgressContext::operation)
                                          .OmitEmpty("sdkPath", &ProgressContext::sdk_path)
                                          .OmitEmpty("tempPath", &ProgressContext::temp_path)
                                          .OmitEmpty("packageName", &ProgressContext::package_name)
                                          .OmitEmpty("platform", &ProgressContext::platform);

// The numbers, message, timestamp and context are written even when zero or empty, so a reader can
// count on these keys.
constexpr auto kProgressUpdateJson =
    base::JsonRecord<ProgressUpdate>("ProgressUpdate")
        .OmitEmpty("type", &ProgressUpdate::type)
        .Field("phase", &ProgressUpdate::phase)
        .Field("progressPercent", &ProgressUpdate::progress_percent)
        .Field("bytesTransferred", &ProgressUpdate::bytes_transferred)
        .Field("bytesTotal", &ProgressUpdate::bytes_total)
        .OmitEmpty("speed", &ProgressUpdate::speed)
        .OmitEmpty("eta", &ProgressUpdate::eta)
        .Field("message", &ProgressUpdate::message)
        .Field("timestamp", &ProgressUpdate::timestamp)
        .Field("context", &ProgressUpdate::context, kProgressContextJson);

}  // namespace

base::OJson ProgressContext::ToJson() const { return kProgressContextJson.Write(*this); }

Result<ProgressContext> ProgressContext::FromJson(const base::Json& j) {
  return kProgressContextJson.Read(j);
}

base::OJson ProgressUpdate::ToJson() const { return kProgressUpdateJson.Write(*this); }

Result<std::string> ProgressUpdate::CompactJson() const {
  std::string text;
  // A starting capacity to avoid regrowing the text, not a limit on its length.
  text.reserve(384);
  // A set error means the write failed; the partly filled text is then dropped.
  if (Err e = kProgressUpdateJson.WriteCompact(*this, text)) return errors::Fail(e);
  return text;
}

Result<ProgressUpdate> ProgressUpdate::FromJson(const base::Json& j) {
  return kProgressUpdateJson.Read(j);
}

std::pair<double, std::chrono::nanoseconds> DownloadProgress::CalculateProgress() const {
  // An unknown total would otherwise lead to a division by zero.
  if (bytes_total == 0) return {0.0, std::chrono::nanoseconds(0)};
  double percent =
      static_cast<double>(bytes_transferred) / static_cast<double>(bytes_total) * 100.0;
  std::chrono::nanoseconds left(0);
  // Whole-number division drops the fraction: 1000 bytes left at 300 bytes per second give 3
  // seconds.
  if (speed > 0) left = std::chrono::seconds((bytes_total - bytes_transferred) / speed);
  return {percent, left};
}

// The models:: prefix is needed because the member of the same name hides the free function here.
std::string DownloadProgress::FormatSpeed() const { return models::FormatSpeed(speed); }

std::string FormatSpeed(int64_t bytes_per_second) {
  constexpr int64_t kUnit = 1024;
  if (bytes_per_second == 0) return "0 B/s";
  if (bytes_per_second < kUnit) return fmt::format("{} B/s", bytes_per_second);
  int64_t div = kUnit;
  int exp = 0;
  // Each round moves up one unit. 1536 skips the loop and prints "1.5 KB/s"; 1048576 takes one
  // round and prints "1.0 MB/s". The largest int64_t ends at exp 5, the last letter, and div still
  // fits.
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
  // Fractions are cut, not rounded: 59.9 seconds give "59s" and half a second gives "0s".
  if (d < minutes(1)) return fmt::format("{}s", secs);
  if (d < hours(1)) return fmt::format("{}m {}s", secs / 60, secs % 60);
  // Seconds are dropped from one hour on, and hours never turn into days: 3661 seconds give "1h
  // 1m", 90000 give "25h 0m".
  return fmt::format("{}h {}m", secs / 3600, (secs / 60) % 60);
}

}  // namespace orvo::models
