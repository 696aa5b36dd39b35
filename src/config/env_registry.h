// The tool's own environment variables, declared once with a type, a default
// and a description, and read through the registry so that a mistyped name
// can be hinted at.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "errors/errors.h"

namespace orvo::config {

enum class EnvVarType : int {
  kBoolean = 0,  // EnvVarTypeBoolean
  kPath = 1,     // EnvVarTypePath
  kString = 2,   // EnvVarTypeString
};

// A truth value for Boolean variables, a text for Path and String ones;
// monostate for "no value" (an unregistered name).
using EnvValue = std::variant<std::monostate, bool, std::string>;

// The name and description are constant texts of the program (literals):
// the declarations of the tool's own variables are then constants too, and
// cost a start nothing until a text is read.
struct EnvVar {
  const char* name = "";
  EnvVarType type = EnvVarType::kString;
  EnvValue default_value;
  const char* description = "";
};

// Whether GetValue looks for similar names when a variable is unset: the
// search compares every variable of the environment, so callers that never
// show the hint skip it.
enum class EnvHints : int { kCompute, kSkip };

// What GetValue returns: the value, at most one hint text, and an error.
struct EnvVarValue {
  EnvValue value;
  std::vector<std::string> hints;
  Err err;

  // The text value ("" unless it holds a text).
  std::string String() const;
  // The truth value (false unless it holds one).
  bool Bool() const;
};

class EnvVarRegistry {
 public:
  EnvVarRegistry() = default;
  EnvVarRegistry(const EnvVarRegistry& other);
  EnvVarRegistry& operator=(const EnvVarRegistry&) = delete;

  // Puts the record under its name, replacing an earlier one.
  void Register(EnvVar var);
  // Reads the variable from the current environment. Unregistered:
  // "environment variable %s not registered". Boolean words are
  // "1", "t", "T", "TRUE", "true", "True" and the matching false forms; any
  // other text gives the default and "invalid boolean value for %s: %s". Unset
  // or empty: the default plus, when set names lie within Levenshtein
  // distance 3 (ignoring case), the hint "Similar environment variables
  // found: %s" (unless `hints` is kSkip).
  EnvVarValue GetValue(const std::string& name, EnvHints hints = EnvHints::kCompute) const;
  std::vector<EnvVar> Vars() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, EnvVar> vars_;
};

EnvVarRegistry NewEnvVarRegistry();

// Two of the registered records, reachable one by one. The others
// (ORVO_CREDENTIALS_DIR, ORVO_PROFILES_DIR, SKIP_OVD_INSTALL) are only read
// through the registry.
const EnvVar& NonInteractive();    // NONINTERACTIVE
const EnvVar& TavrinConfigFile();  // ORVO_CONFIG_FILE

// Fills `registry` with the five records, in the order above and then
// ORVO_CREDENTIALS_DIR, ORVO_PROFILES_DIR, SKIP_OVD_INSTALL.
void RegisterDefaultEnvVars(EnvVarRegistry& registry);

// The process-wide registry, created on first use already holding the five
// records; never destroyed. Start-up may call it early to create it before
// any thread exists.
EnvVarRegistry& DefaultRegistry();

// A registered path or text variable's value, "" when unset, empty or on any
// registry error (the configuration manager's "not set"). Computes no hints.
std::string EnvPathValue(const std::string& name);

// Whether a command may ask the user a question: never when the command's
// `non_interactive` option is set, else unless NONINTERACTIVE is true (an
// unparsable value leaves asking on). The registry's read error and hints are
// logged at Debug under `operation` (the hints are only looked for then).
bool AskingAllowed(bool non_interactive, const std::string& operation);

}  // namespace orvo::config
