/*
 * Keeps a locked map from variable names to typed records and answers a read by combining a record
 * with the process environment as it is at that moment. GetValue does this work, and EnvPathValue
 * and AskingAllowed reduce its result to a plain string or a yes/no through the shared default
 * registry. Values are not cached, so a changed variable shows in the next read. The mutex guards
 * the map alone, not environ, so the environment must not be changed while another thread reads
 * it.
 */
#include "config/env_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/strfmt.h"
#include "logging/op_logger.h"

extern char** environ;

namespace orvo::config {
namespace {

// A fresh snapshot of the environment: split at the first "=", entries
// without one skipped, the later of two equal names winning.
std::map<std::string, std::string> EnvironmentSnapshot() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return env;
}

// The value of one variable as the snapshot would give it (the later of two
// equal names winning), without copying the rest of the environment: every
// start reads a few variables, and only suggestions need them all.
std::optional<std::string_view> LookupEnvironment(std::string_view name) {
  std::optional<std::string_view> found;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The size test comes first so that the index stays in range. For the name "A", the entry "A="
    // passes (2 > 1) and gives an empty value, while "AB=1" fails at the "=" test.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name))
      found = entry.substr(name.size() + 1);
  }
  return found;
}

// Matches whole words exactly, with no trimming or case folding: "yes" and "tRUE" give nullopt,
// which GetValue turns into an error.
std::optional<bool> ParseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

const EnvVar kNonInteractive{
    "NONINTERACTIVE", EnvVarType::kBoolean, false,
    "If true, run installer without user interaction. Required for CI/CD scenarios"};
const EnvVar kConfigFile{"ORVO_CONFIG_FILE", EnvVarType::kPath, std::string(),
                         "Custom path to the Tavrin configuration file"};
const EnvVar kCredentialsDir{"ORVO_CREDENTIALS_DIR", EnvVarType::kPath, std::string(),
                             "Custom base directory for developer credentials"};
const EnvVar kProfilesDir{"ORVO_PROFILES_DIR", EnvVarType::kPath, std::string(),
                          "Custom base directory for developer profiles"};
const EnvVar kSkipOVDInstall{
    "SKIP_OVD_INSTALL", EnvVarType::kBoolean, false,
    "If true, skip OVD (Orvo Virtual Device) installation during SDK install"};

}  // namespace

std::string EnvVarValue::String() const {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  return "";
}

bool EnvVarValue::Bool() const {
  if (auto* b = std::get_if<bool>(&value)) return *b;
  return false;
}

// A mutex can't be copied, so the new registry gets its own and copies only the records. Locking
// `other` is enough, as no other thread can see the object being built.
EnvVarRegistry::EnvVarRegistry(const EnvVarRegistry& other) {
  std::shared_lock lock(other.mu_);
  vars_ = other.vars_;
}

void EnvVarRegistry::Register(EnvVar var) {
  std::unique_lock lock(mu_);
  // The key is taken before `var` is moved from.
  std::string name = var.name;
  vars_[name] = std::move(var);
}

std::vector<EnvVar> EnvVarRegistry::Vars() const {
  std::shared_lock lock(mu_);
  std::vector<EnvVar> out;
  // Map order makes the result sorted by name, whatever the order of registration.
  for (const auto& [name, var] : vars_) out.push_back(var);
  return out;
}

EnvVarValue EnvVarRegistry::GetValue(const std::string& name, EnvHints hints) const {
  EnvVarType type;
  // Copies of the record's fields, so that the lock can be dropped before the environment is
  // searched and a Register in between can't pull the record away.
  EnvValue default_value;
  {
    std::shared_lock lock(mu_);
    auto it = vars_.find(name);
    if (it == vars_.end()) {
      return {std::monostate{},
              {},
              errors::New(fmt::format("environment variable {} not registered", name))};
    }
    type = it->second.type;
    default_value = it->second.default_value;
  }
  // A variable set to "" falls through to the default, just like an unset one.
  if (auto set = LookupEnvironment(name); set && !set->empty()) {
    if (type == EnvVarType::kBoolean) {
      if (auto b = ParseBool(*set)) return {*b, {}, nullptr};
      // The default travels with the error, so Bool() still gives a usable answer to a caller that
      // ignores `err`.
      return {default_value,
              {},
              errors::New(fmt::format("invalid boolean value for {}: {}", name, *set))};
    }
    return {std::string(*set), {}, nullptr};
  }
  if (hints == EnvHints::kSkip) return {default_value, {}, nullptr};
  std::string wanted = base::ToLower(name);
  std::vector<std::string> similar;
  for (const auto& [env_name, value] : EnvironmentSnapshot()) {
    // "NONINTERACTIV" is one edit from "NONINTERACTIVE" and is listed. A variable that is set but
    // empty has distance 0 and so lists itself.
    if (base::LevenshteinDistance(base::ToLower(env_name), wanted) <= 3)
      similar.push_back(env_name);
  }
  EnvVarValue result{default_value, {}, nullptr};
  if (!similar.empty()) {
    result.hints.push_back(
        fmt::format("Similar environment variables found: {}", base::Join(similar, ", ")));
  }
  return result;
}

EnvVarRegistry NewEnvVarRegistry() { return EnvVarRegistry(); }

const EnvVar& NonInteractive() { return kNonInteractive; }
const EnvVar& TavrinConfigFile() { return kConfigFile; }

void RegisterDefaultEnvVars(EnvVarRegistry& registry) {
  registry.Register(kNonInteractive);
  registry.Register(kConfigFile);
  registry.Register(kCredentialsDir);
  registry.Register(kProfilesDir);
  registry.Register(kSkipOVDInstall);
}

EnvVarRegistry& DefaultRegistry() {
  // The initializer of a function-local static runs once even when threads race to it, so callers
  // see the registry only after it is filled.
  static EnvVarRegistry* registry = [] {
    auto* r = new EnvVarRegistry();
    RegisterDefaultEnvVars(*r);
    return r;
  }();
  return *registry;
}

std::string EnvPathValue(const std::string& name) {
  EnvVarValue v = DefaultRegistry().GetValue(name, EnvHints::kSkip);
  if (v.err) return "";
  return v.String();
}

bool AskingAllowed(bool non_interactive, const std::string& operation) {
  if (non_interactive) return false;
  const logging::OpLogger log(operation);
  // The hint search walks the whole environment, so it is requested only when the Debug line that
  // prints its result would be written.
  EnvVarValue value = DefaultRegistry().GetValue(
      "NONINTERACTIVE", log.Enabled(logging::kLevelDebug) ? EnvHints::kCompute : EnvHints::kSkip);
  if (value.err) {
    log.Debug("Failed to get NONINTERACTIVE setting, using default",
              {logging::String("error", errors::Text(value.err))});
    return true;
  }
  if (!value.hints.empty()) {
    log.Debug("Environment variable suggestions",
              {logging::String("suggestions", base::Join(value.hints, ", "))});
  }
  return !value.Bool();
}

}  // namespace orvo::config
