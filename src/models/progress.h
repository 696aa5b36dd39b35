// Progress records and transfer figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/json_fwd.h"
#include "base/time.h"
#include "errors/errors.h"

namespace orvo::models {

// The kind of a progress record; "progress" for transfer and install progress.
using StatusType = std::string;
inline constexpr const char* kStatusTypeProgress = "progress";

// The phase a record reports.
using ProgressPhase = std::string;
inline constexpr const char* kPhaseDownload = "download";
inline constexpr const char* kPhaseExtract = "extract";

struct ProgressContext {
  std::string version;
  std::string operation;
  std::string sdk_path;
  std::string temp_path;
  std::string package_name;
  std::string platform;  // all omitted when empty

  base::OJson ToJson() const;
  static Result<ProgressContext> FromJson(const base::Json& j);
};

// One progress record.
struct ProgressUpdate {
  StatusType type;              // omitted when empty
  ProgressPhase phase;          // always written
  double progress_percent = 0;  // 0 to 100
  int64_t bytes_transferred = 0;
  int64_t bytes_total = 0;
  std::string speed;        // omitted when empty
  std::string eta;          // omitted when empty
  std::string message;      // always written
  base::Time timestamp;     // always written (zero time when unset)
  ProgressContext context;  // always written, {} when empty

  base::OJson ToJson() const;
  static Result<ProgressUpdate> FromJson(const base::Json& j);
  // The text base::EncodeJson(ToJson(), kCompact) gives, written directly:
  // a download reports a record per block.
  Result<std::string> CompactJson() const;
};

// Package sources call it during downloads and installs.
using ProgressCallback = std::function<void(ProgressUpdate)>;

// Transfer figures of one download; in memory only.
struct DownloadProgress {
  std::string url;
  std::string file_path;
  int64_t bytes_transferred = 0;
  int64_t bytes_total = 0;
  int64_t speed = 0;  // bytes per second
  base::Time start_time;
  base::Time last_update;

  // (percent, time left in whole seconds); (0, 0) when the total is unknown,
  // time left 0 when the speed is not positive.
  std::pair<double, std::chrono::nanoseconds> CalculateProgress() const;
  // "0 B/s", "1023 B/s", "1.5 KB/s", ...
  std::string FormatSpeed() const;
};

// The speed text for a bytes-per-second figure (what DownloadProgress::FormatSpeed prints).
std::string FormatSpeed(int64_t bytes_per_second);
// "0s", "59s", "1m 1s", "1h 0m".
std::string FormatETA(std::chrono::nanoseconds d);

}  // namespace orvo::models
