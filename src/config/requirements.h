// The project requirements file, orvo-sdk-requirements.json, found by
// searching from the working directory upward.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "base/json_fwd.h"
#include "errors/errors.h"

namespace orvo::config {

inline constexpr const char* kRequirementsFileName = "orvo-sdk-requirements.json";

struct SDKRequirements {
  std::string orvo_sdk_version;                   // "orvoSdkVersion", always written
  std::map<std::string, std::string> components;  // "components", only when it has entries

  base::OJson ToJson() const;
  static Result<SDKRequirements> FromJson(const base::Json& j);
};

// The nearest entry named `file_name` (of any kind) in `start_dir` (the
// working directory when empty) or one of its parents; "" when none.
Result<std::string> FindFile(const std::string& start_dir, const std::string& file_name);
// The nearest requirements file that TrustedRequirementsFile accepts; the
// search passes over the others and goes on upward.
Result<std::string> FindTavrinRequirementsFile(const std::string& start_dir);

// Whether a requirements file found at `path` may be used: the file and,
// when it is a link, the link itself are owned by this user or root. In a
// directory others can write (a shared sticky folder) anyone could have put
// one there, so the file of another user is passed over with a warning on
// standard error that names it and its owner (once per path and process).
// An entry that cannot be looked up is left to its reader.
bool TrustedRequirementsFile(const std::string& path);

// What LoadJSONFile fills: the decoder, and optionally where in the raw text
// the first value of the wrong JSON type ends (for the error's position).
struct JsonTarget {
  std::function<Err(const base::Json&)> decode;
  // Byte offset just past the first value of the wrong type, or 0 when the
  // text has none. Only called after `decode` failed.
  std::function<size_t(std::string_view text)> type_fault_end;
};

// Reads the file strictly: "file is empty (%s)", "file contains only
// whitespace (%s)", "malformed JSON at position %d in file (%s)", "invalid
// JSON type at position %d in file (%s)", "invalid JSON in file (%s): %w";
// each is logged at Error level. A read failure is returned unchanged.
Err LoadJSONFile(const std::string& path, const JsonTarget& target);

// Serialises the record (two-space indent, no final newline) and replaces the
// file atomically, keeping an existing file's mode (0600 for a new file) and
// writing through a symbolic link to its target.
Err SaveJSONFile(const std::string& path, const base::OJson& record);

Result<SDKRequirements> LoadTavrinRequirements(const std::string& path);
Err SaveTavrinRequirements(const std::string& path, const SDKRequirements& requirements);
// The pinned SDK version as written, "" when no requirements file is found.
Result<std::string> GetVersionFromRequirements();

// Replaces `path` atomically with `data`: a temporary file in the same
// directory, then rename. An existing file keeps its mode (new files get
// `new_mode`); a symbolic link is written through to its final target.
Err ReplaceFileKeepingMode(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace orvo::config
