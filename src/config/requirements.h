// The project requirements file, orvo-sdk-requirements.json, found by
// searching from the working directory upward.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

#include "base/json_fwd.h"
#include "errors/errors.h"
#include "fileops/file.h"
#include "fileops/lock.h"
#include "fileops/verdict.h"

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
// search passes over the others (with their warning) and goes on upward.
Result<std::string> FindTavrinRequirementsFile(const std::string& start_dir);

// Whether a requirements file found at `path` may be used: the row
// fileops::TrustProjectFile (a file someone else may have planted is
// refused, one whose owner cannot be looked up could not be looked at).
// One that is not used gets a warning on standard error that names it and
// why (once per path and process).
fileops::Verdict JudgeRequirementsFile(const std::string& path);
// JudgeRequirementsFile holds.
bool TrustedRequirementsFile(const std::string& path);

// The write lock of the requirements file at `path` (which may not exist
// yet), held for one read-change-write: without it parallel changes would
// each write what they read and all but one would be lost. It is a flock(2)
// on the directory that holds the file finally written (opened
// O_RDONLY|O_DIRECTORY), not a lock file: nothing of the tool's is left in a
// project directory, the kernel drops the lock when its holder dies however
// it dies, and it excludes writers that share the kernel but not the home
// (root in a container and the host's user). No directory is created for
// it, so a link to a place that does not exist makes nothing there.
class RequirementsLock {
 public:
  // Waits at most LockTimeout() for the lock. Once it has it, it removes the
  // temporaries a killed writer left beside the file
  // (fileops::SweepRequirementsTemporaries).
  static Result<RequirementsLock> Acquire(const std::string& path);

  // Closing the directory's only descriptor releases its flock.
  RequirementsLock(RequirementsLock&&) noexcept = default;
  RequirementsLock& operator=(RequirementsLock&&) noexcept = default;

  // Serialises the record as SaveJSONFile does and replaces the file that
  // the path led to when the lock was taken (fileops::ReplaceFileKeepingOwner,
  // in the locked directory): a new file gets mode 0600, an existing one
  // keeps its owner, group and mode.
  Err Save(const base::OJson& record) const;

 private:
  RequirementsLock() = default;
  std::string dir_, name_;      // of the file finally written
  fileops::HeldLock dir_lock_;  // the directory, locked
};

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

// Serialises the record (two-space indent, no final newline) and, under the
// file's RequirementsLock, replaces the file a link at the path leads to:
// atomically, keeping an existing file's owner, group and mode (0600 for a
// new file), or in place where that cannot be done. A caller that holds the
// lock saves through it instead.
Err SaveJSONFile(const std::string& path, const base::OJson& record);

Result<SDKRequirements> LoadTavrinRequirements(const std::string& path);
Err SaveTavrinRequirements(const std::string& path, const SDKRequirements& requirements);
Err SaveTavrinRequirements(const RequirementsLock& lock, const SDKRequirements& requirements);
// The pinned SDK version as written, "" when no requirements file is found.
Result<std::string> GetVersionFromRequirements();

// The requirements file GetVersionFromRequirements reads and the version it
// pins as written; both empty when none is found. For advice about the
// project a command runs in: it logs nothing, and warns of no file it
// passes over. An error when the file found cannot be used.
struct ProjectPin {
  std::string path;
  std::string version;
};
Result<ProjectPin> FindProjectPin();

// Replaces `path` atomically with `data`: a temporary file in the same
// directory, then rename. An existing file keeps its mode (new files get
// `new_mode`); a symbolic link is written through to its final target.
Err ReplaceFileKeepingMode(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace orvo::config
