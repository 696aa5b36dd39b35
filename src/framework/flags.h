// Command-line options of one command: typed values bound to variables,
// long names with optional one-letter short forms, GNU-style parsing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvo::framework {

// The typed value behind an option. Set parses a text; String renders the
// current value the way help and defaults show it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Err Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // "bool", "int", "string", "stringSlice", "stringArray", or a type of
  // the caller's own.
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string name;       // long name, without "--"
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::string default_value;  // String() of the value when defined
  // Value used when the option is given without "=value" (only Booleans
  // have one: "true").
  std::string no_opt_default;
  bool hidden = false;
  bool changed = false;  // set on the command line
  std::shared_ptr<FlagValue> value;
  std::map<std::string, std::string> annotations;

  bool IsBoolean() const { return !no_opt_default.empty(); }
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions bound to caller-owned variables (which get the default now).
  void BoolVarP(bool* target, const std::string& name, const std::string& shorthand,
                bool default_value, const std::string& usage);
  void IntVarP(int* target, const std::string& name, const std::string& shorthand,
               int default_value, const std::string& usage);
  void StringVarP(std::string* target, const std::string& name, const std::string& shorthand,
                  const std::string& default_value, const std::string& usage);
  void StringSliceVarP(std::vector<std::string>* target, const std::string& name,
                       const std::string& shorthand, const std::vector<std::string>& default_value,
                       const std::string& usage);
  // Like a string slice, but every use adds its text whole (commas kept).
  void StringArrayVarP(std::vector<std::string>* target, const std::string& name,
                       const std::string& shorthand, const std::string& usage);
  void BoolVar(bool* target, const std::string& name, bool default_value,
               const std::string& usage) {
    BoolVarP(target, name, "", default_value, usage);
  }
  void IntVar(int* target, const std::string& name, int default_value, const std::string& usage) {
    IntVarP(target, name, "", default_value, usage);
  }
  void StringVar(std::string* target, const std::string& name, const std::string& default_value,
                 const std::string& usage) {
    StringVarP(target, name, "", default_value, usage);
  }

  // Definitions whose storage the flag set owns; read them with the Get
  // functions of Command or FlagSet.
  void BoolP(const std::string& name, const std::string& shorthand, bool default_value,
             const std::string& usage);
  void IntP(const std::string& name, const std::string& shorthand, int default_value,
            const std::string& usage);
  void StringP(const std::string& name, const std::string& shorthand,
               const std::string& default_value, const std::string& usage);
  void StringSliceP(const std::string& name, const std::string& shorthand,
                    const std::vector<std::string>& default_value, const std::string& usage);
  // A string array (StringArrayVarP); read with GetStringSlice.
  void StringArrayP(const std::string& name, const std::string& shorthand,
                    const std::string& usage);
  void Bool(const std::string& name, bool default_value, const std::string& usage) {
    BoolP(name, "", default_value, usage);
  }
  void Int(const std::string& name, int default_value, const std::string& usage) {
    IntP(name, "", default_value, usage);
  }
  void String(const std::string& name, const std::string& default_value, const std::string& usage) {
    StringP(name, "", default_value, usage);
  }

  // Adds a flag with any value type. A later definition of the same name
  // replaces nothing: the first one stays (definitions are programmer-made).
  Flag* AddFlag(Flag flag);
  // Shares an existing flag (the same value) into this set.
  void AddExisting(const std::shared_ptr<Flag>& flag);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  // Hides the named flag from help; false when there is no such flag.
  bool MarkHidden(std::string_view name);
  bool Changed(std::string_view name) const;
  // Sets a flag as if given on the command line.
  Err Set(std::string_view name, const std::string& value);

  Result<bool> GetBool(std::string_view name) const;
  Result<int> GetInt(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;

  // Flags sorted by name.
  std::vector<Flag*> Sorted() const;
  bool HasFlags() const { return !flags_.empty(); }
  bool HasAvailableFlags() const;
  // The help block: one line per visible flag, aligned, sorted by name.
  std::string FlagUsages() const;

  const std::vector<std::shared_ptr<Flag>>& All() const { return flags_; }

 private:
  std::vector<std::shared_ptr<Flag>> flags_;  // in definition order
};

// Result of parsing an argument list against a flag set.
struct ParsedArgs {
  std::vector<std::string> positional;  // without the "--" terminator
  int args_len_at_dash = -1;            // positional count before "--", or -1
  bool help_requested = false;
};

// Parses `args` against `flags`, with options anywhere among the
// positional arguments and "--" ending the options. Errors carry the fixed
// texts: "unknown flag: --%s" (followed by " (did you mean --%s?)" when a
// visible option of the set is near, see NearestNames), "unknown shorthand
// flag: 'x' in -%s", "flag needs an argument: --%s", "flag needs an
// argument: 'x' in -%s", "invalid argument %q for %q flag: %v", "bad flag
// syntax: %s".
Result<ParsedArgs> ParseFlagArgs(const FlagSet& flags, const std::vector<std::string>& args);

}  // namespace orvo::framework
