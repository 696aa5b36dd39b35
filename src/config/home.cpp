/*
 * Derives the tool's home and the paths below it from HOME and the ORVO_ variables, and checks
 * such places before state files are used. The path getters touch no directory; when HOME is unset
 * or empty, CheckStateFilePath is the step that creates and judges the fallback directory. That
 * directory's name is shared state behind one mutex, and ScopedFallbackOvmDir swaps it for a
 * while.
 */
#include "config/home.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/env_registry.h"
#include "fileops/rows.h"
#include "logging/outside.h"

namespace orvo::config {
namespace {

std::mutex& FallbackMutex() {
  // Never freed, so the lock outlives static destruction.
  static auto* mu = new std::mutex();
  return *mu;
}

std::string& FallbackDirSlot() {
  static auto* dir = new std::string(kFallbackOvmDir);
  return *dir;
}

// Returns a copy made under the lock, so a later swap by ScopedFallbackOvmDir cannot change the
// string a caller holds.
std::string FallbackDir() {
  std::lock_guard lock(FallbackMutex());
  return FallbackDirSlot();
}

bool HomeIsSet() {
  const char* home = std::getenv("HOME");
  return home && *home;
}

Err Refuse(const std::string& dir, const std::string& why) {
  return errors::NewConfigurationError(
      "tool home",
      fmt::format("refusing to use {} as the tool home while HOME is not set: {}", dir, why),
      nullptr);
}

// Whoever creates the shared fallback directory first would otherwise choose
// what the tool runs, so only a private directory of our own is trusted
// (the row fileops::MayKeepStateIn).
Err CheckFallbackDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as present and goes on to the verdict
  // below, not to mkdir. EEXIST means another process made the directory between the two calls; it
  // is judged like one found there.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && ::mkdir(dir.c_str(), 0700) != 0 &&
      errno != EEXIST) {
    return Refuse(dir, fmt::format("cannot create it: {}", errors::Text(errors::FromErrno(errno))));
  }
  if (fileops::Verdict may = fileops::MayKeepStateIn(dir); !may.holds()) {
    // The row's outcome stays beside the refusal: a look that failed is
    // told from what was found.
    Err refused = Refuse(dir, may.Text());
    return errors::WithCauses(errors::Text(refused), refused, may.Error());
  }
  return nullptr;
}

}  // namespace

// The home is looked up at each call, not when the function object is built, so the path follows a
// changed HOME.
std::function<std::string()> GetEnvFilePath = [] {
  return base::JoinPath(GetDefaultOvmDir(), kEnvFileName);
};

std::string GetDefaultOvmDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return base::JoinPath(home, "orvo");
  return FallbackDir();
}

std::string GetDefaultConfigPath() {
  std::string path = EnvPathValue("ORVO_CONFIG_FILE");
  if (!path.empty()) return path;
  return base::JoinPath(GetDefaultOvmDir(), kConfigFileName);
}

std::string GetDefaultSDKPath() { return base::JoinPath(GetDefaultOvmDir(), "sdk"); }

std::string GetProfilesBaseDir() {
  std::string dir = EnvPathValue("ORVO_PROFILES_DIR");
  return dir.empty() ? GetDefaultOvmDir() : dir;
}

std::string GetCredentialsBaseDir() {
  std::string dir = EnvPathValue("ORVO_CREDENTIALS_DIR");
  return dir.empty() ? GetDefaultOvmDir() : dir;
}

Err CheckStateFilePath(const std::string& path) {
  if (Err e = CheckUtf8Path("the state file", path)) return e;
  if (HomeIsSet()) return nullptr;
  std::string dir = FallbackDir();
  // With HOME unset and a state file at /srv/a.json, the fallback /tmp/orvo is neither created nor
  // judged.
  if (!base::IsWithin(dir, path)) return nullptr;
  return CheckFallbackDir(dir);
}

Err CheckUtf8Path(std::string_view what, std::string_view path) {
  if (base::IsValidUtf8(path)) return nullptr;
  return errors::New(
      fmt::format("{} \"{}\" is not valid UTF-8; the state files can record only UTF-8 names", what,
                  logging::Outside{base::EscapeInvalidUtf8(path)}));
}

Err CheckConfigLocation(const std::string& config_path) {
  if (Err e = CheckUtf8Path("the tool home", GetDefaultOvmDir())) return e;
  return CheckUtf8Path("the configuration file", config_path);
}

// Objects must end in reverse order of creation, since each restores the name it found. If A sets
// /a and then B sets /b, ending A first restores /tmp/orvo, and ending B then leaves /a in force.
ScopedFallbackOvmDir::ScopedFallbackOvmDir(std::string dir) {
  std::lock_guard lock(FallbackMutex());
  previous_ = FallbackDirSlot();
  FallbackDirSlot() = std::move(dir);
}

ScopedFallbackOvmDir::~ScopedFallbackOvmDir() {
  std::lock_guard lock(FallbackMutex());
  FallbackDirSlot() = previous_;
}

}  // namespace orvo::config
