// The tool's home directory and the paths derived from it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::config {

inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kEnvFileName = "env";
inline constexpr const char* kFallbackOvmDir = "/tmp/orvo";

// "orvo" in $HOME, or the fallback directory (/tmp/orvo) when HOME is unset
// or empty. Creates nothing and cannot fail.
std::string GetDefaultOvmDir();
// ORVO_CONFIG_FILE when set and non-empty, else config.json in the tool home.
std::string GetDefaultConfigPath();
// "sdk" in the tool home.
std::string GetDefaultSDKPath();
// ORVO_PROFILES_DIR when set and non-empty, else the tool home.
std::string GetProfilesBaseDir();
// ORVO_CREDENTIALS_DIR when set and non-empty, else the tool home.
std::string GetCredentialsBaseDir();

// The environment file's path ("env" in the tool home); callers may put
// another function in its place.
extern std::function<std::string()> GetEnvFilePath;

// Before any state file at `path` is read or written: its name must be
// valid UTF-8 (CheckUtf8Path); and when the tool home is the fallback
// directory and `path` lies inside it, the directory must be a real directory
// (not a symbolic link) owned by the current user that neither group nor
// others can write; a missing one is created with mode 0700 (a refusal is a
// ConfigurationError on "tool home"). With a HOME set, or for a path
// elsewhere, only the name is checked.
Err CheckStateFilePath(const std::string& path);

// A name the state files record, or that locates them, must be valid UTF-8:
// JSON cannot carry other bytes, and a name whose byte was replaced names
// another place. The refusal shows the name with such bytes escaped:
// `<what> "/home/u/new-\xe9" is not valid UTF-8; ...`.
Err CheckUtf8Path(std::string_view what, std::string_view path);
// The tool home and the configuration file `config_path` (the installation
// directory a new config.json records lies in the tool home).
Err CheckConfigLocation(const std::string& config_path);

// Test seam: the fallback directory used in place of /tmp/orvo while the
// object lives.
class ScopedFallbackOvmDir {
 public:
  explicit ScopedFallbackOvmDir(std::string dir);
  ~ScopedFallbackOvmDir();
  ScopedFallbackOvmDir(const ScopedFallbackOvmDir&) = delete;
  ScopedFallbackOvmDir& operator=(const ScopedFallbackOvmDir&) = delete;

 private:
  std::string previous_;
};

}  // namespace orvo::config
