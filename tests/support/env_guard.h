// Restores the process environment a test changed.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace orvo::test_support {

// Remembers the whole environment when made and puts it back when destroyed:
// variables added since are removed, changed or removed ones restored. Tests
// that share one process therefore never see each other's HOME, ORVO_*,
// XDG_*, TMPDIR or PATH.
class EnvGuard {
 public:
  EnvGuard();
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value`, or removes it when `value` is empty.
  void Set(const std::string& name, const std::optional<std::string>& value);
  // Removes every variable whose name starts with `prefix`.
  void UnsetPrefix(const std::string& prefix);

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace orvo::test_support
