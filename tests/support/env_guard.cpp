/*
 * Copies the process environment into a map and later reconciles the live environment with that
 * copy. Removal and restoring are separate passes, since a variable may exist on one side only.
 */
#include "tests/support/env_guard.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

extern char** environ;

namespace orvo::test_support {
namespace {

std::map<std::string, std::string> Snapshot() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    // The split is at the first '=', so "A=b=c" is kept as A with the value "b=c".
    if (!eq) continue;
    vars.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return vars;
}

}  // namespace

EnvGuard::EnvGuard() : saved_(Snapshot()) {}

EnvGuard::~EnvGuard() {
  // Walks a copy, because unsetenv rearranges environ itself.
  for (const auto& [name, value] : Snapshot()) {
    if (!saved_.contains(name)) ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : saved_) {
    const char* now = ::getenv(name.c_str());
    // Variables that still hold their saved value are not written again.
    if (!now || value != now) ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void EnvGuard::Set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void EnvGuard::UnsetPrefix(const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& [name, value] : Snapshot()) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

}  // namespace orvo::test_support
