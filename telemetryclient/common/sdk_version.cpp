/*
 * Finds an SDK version by running up to two command-line programs and taking the first
 * digits.digits.digits run from what they print. GetSDKVersionWithin turns its budget into one
 * deadline, hands it to the ovman probe and, only when that yields an empty string, to the tavrin
 * probe. Between these functions an empty string is the sign of failure: the reason goes to
 * StdLog, and the caller ends up with kNoSDKVersion.
 */
#include "telemetryclient/common/sdk_version.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strfmt.h"
#include "exec/exec.h"
#include "telemetryclient/common/std_log.h"

namespace telemetryclient::common {
namespace {

using orvo::Err;
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Runs a program found on PATH and collects its standard output.
Err RunProbe(const std::string& name, const std::vector<std::string>& args, Deadline deadline,
             std::string* stdout_text) {
  orvo::exec::Command cmd = orvo::exec::MakeCommand(name, args);
  cmd.std_out = orvo::exec::Output::Buffer(stdout_text);
  // Keeps the host's open files and sockets out of the child, which would otherwise inherit those
  // not marked close-on-exec.
  cmd.close_other_fds = true;
  cmd.deadline = deadline;
  return orvo::exec::Run(cmd);
}

std::string TryOvman(Deadline deadline) {
  std::string output;
  if (Err err = RunProbe("ovman", {"--version", "--json"}, deadline, &output)) {
    StdLog(fmt::format("[WARN] ovman command not found or failed: {}", err->Message()));
    return "";
  }
  // Stays empty when the output is a JSON null, which is not treated as a parse error and so ends
  // at the empty-field warning below.
  std::string sdk_version;
  Err parse_err;
  if (auto doc = orvo::base::ParseJson(output); !doc) {
    parse_err = doc.error();
  } else if (!doc->is_null()) {
    if (!doc->is_object()) {
      parse_err = orvo::errors::New(
          fmt::format("cannot decode JSON {} into the version record", doc->type_name()));
    } else {
      orvo::base::JsonReader reader(*doc, "ovman output");
      reader.Read("sdkVersion", sdk_version);
      parse_err = reader.Error();
    }
  }
  if (parse_err) {
    StdLog(fmt::format("[ERROR] Failed to parse JSON output from ovman: {}", parse_err->Message()));
    return "";
  }
  if (sdk_version.empty()) {
    StdLog("[WARN] sdkVersion field is empty in ovman JSON output");
    return "";
  }
  return ExtractVersion(sdk_version);
}

std::string TryTavrin(Deadline deadline) {
  StdLog("[INFO] Attempting fallback to tavrin --v command");
  std::string output;
  if (Err err = RunProbe("tavrin", {"--v"}, deadline, &output)) {
    StdLog(fmt::format("[WARN] tavrin command also failed: {}", err->Message()));
    return "";
  }
  StdLog(fmt::format("[INFO] tavrin command result: {}", output));
  std::string version = ExtractVersion(orvo::base::TrimSpace(output));
  // ExtractVersion has already logged the miss.
  if (version.empty()) return version;
  StdLog(fmt::format("[INFO] SDK version retrieved from tavrin: {}", version));
  return version;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the digit run at `i`.
size_t Digits(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && IsDigit(s[i + n])) ++n;
  return n;
}

}  // namespace

// In "v1.2 10.4.7-rc" the attempt at "1" fails on the space after "1.2", the one at "2" finds no
// dot, and "10.4.7" is returned.
std::string ExtractVersion(std::string_view text) {
  // Leftmost match of \d+\.\d+\.\d+ (greedy digit runs, as a regular
  // expression search would take them).
  for (size_t start = 0; start < text.size(); ++start) {
    if (!IsDigit(text[start])) continue;
    size_t a = Digits(text, start);
    // Any start inside the same run gives the same end, so the run's first
    // digit is the leftmost match when there is one from this run.
    size_t i = start + a;
    if (i < text.size() && text[i] == '.') {
      size_t b = Digits(text, i + 1);
      size_t j = i + 1 + b;
      if (b > 0 && j < text.size() && text[j] == '.') {
        size_t c = Digits(text, j + 1);
        if (c > 0) {
          // j + 1 + c is one past the last digit. For "v1.22.3", start is 1, j is 5 and c is 1,
          // which gives a length of 6.
          std::string version(text.substr(start, j + 1 + c - start));
          StdLog(fmt::format("[INFO] SDK Version obtained: {}", version));
          return version;
        }
      }
    }
    // The loop's own increment adds the last step: a three-digit run at 4 moves start to 6 here
    // and to 7 for the next pass.
    start += a - 1;  // skip the rest of this digit run
  }
  StdLog("[WARN] No SDK Version obtained");
  return "";
}

std::string GetSDKVersionWithin(std::chrono::milliseconds budget) {
  // Both probes share this fixed point in time, so if ovman fails after 3 of 5 seconds, tavrin has
  // about 2 left.
  Deadline deadline = Clock::now() + budget;
  if (std::string v = TryOvman(deadline); !v.empty()) return v;
  if (std::string v = TryTavrin(deadline); !v.empty()) return v;
  return kNoSDKVersion;
}

std::string GetSDKVersion() { return GetSDKVersionWithin(std::chrono::seconds(5)); }

}  // namespace telemetryclient::common
