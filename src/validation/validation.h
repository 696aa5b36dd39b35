// Checks and cleans what users and files hand to the tool before it is used
// as a path, a version or a program to run. Each check returns null when the
// input is valid, else an error whose message is shown to the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::validation {

// ValidationError (field "sdkPath") for empty paths, control characters and
// shell metacharacters.
Err ValidateSDKPath(std::string_view path);
// Drops NUL bytes and terminal escape sequences, trims white space.
std::string SanitizeInput(std::string_view text);
// The directory exists and takes a probe file, or can be created. The
// probe is a new file of the check's own (unnamed where the file system
// allows, else `.write-test-<pid>-<16 hex>`, made exclusively), so a link
// planted at a guessable name is neither followed nor removed.
Err ValidatePathWritable(std::string_view path);
// For tests: while it lives, the probe takes the named road, as on a file
// system without unnamed files. `random_part`, when set, gives the random
// part of each name the probe tries, so a test can plant at that name;
// `made`, when set, is called with the name once the probe's file is there,
// before its removal.
struct NamedWriteProbeHooks {
  std::function<uint64_t()> random_part{};
  std::function<void(const std::string& name)> made{};
};
class ScopedNamedWriteProbeForTesting {
 public:
  explicit ScopedNamedWriteProbeForTesting(NamedWriteProbeHooks hooks = {});
  ~ScopedNamedWriteProbeForTesting();
  ScopedNamedWriteProbeForTesting(const ScopedNamedWriteProbeForTesting&) = delete;
  ScopedNamedWriteProbeForTesting& operator=(const ScopedNamedWriteProbeForTesting&) = delete;

 private:
  bool previous_forced_;
  NamedWriteProbeHooks previous_hooks_;
};
// "1.2.3" or "channel@1.2.3" (semantic versions, channel of [A-Za-z0-9_-]).
Err ValidateVersion(std::string_view version);
Result<std::string> ValidateAndSanitizeVersion(std::string_view version);
// Exists (following links) and has an execute bit.
Err ValidateBinary(std::string_view path);
// The same for `rel` below the directory open at `dirfd`, named `shown` in
// the messages: a program looked for in a directory held by handle.
Err ValidateBinaryAt(int dirfd, std::string_view rel, std::string_view shown);

}  // namespace orvo::validation
