// "channel@version" texts, semantic-version comparison and the tool's own
// version.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/scoped_override.h"
#include "errors/errors.h"

namespace orvo::version {

// The variable that overrides the embedded version when set and non-empty.
inline constexpr const char* ORVO_CLI_VERSION_OVERRIDE_ENV = "ORVO_CLI_VERSION_OVERRIDE";

struct ParsedVersion {
  std::string channel;
  std::string version;
};

// Splits "channel@version" at the first "@"; a bare version takes the default
// channel. Refusals are ValidationErrors on field "version" with reasons
// "version string cannot be empty", "must specify channel (format:
// channel@version) when no default channel is provided", "invalid version
// format (expected channel@version)".
Result<ParsedVersion> ParseVersion(std::string_view text, std::string_view default_channel);
// ParseVersion then FormatVersion.
Result<std::string> NormalizeVersion(std::string_view text, std::string_view default_channel);
// "channel@version", or the version alone when the channel is empty.
std::string FormatVersion(std::string_view channel, std::string_view version);

// A leniently parsed semantic version: optional "v", major, optional minor and
// patch (0 when missing), optional "-prerelease", optional "+build".
struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string prerelease;
  std::string build;
  std::string original;
};
// Fails with "Invalid Semantic Version" for other texts.
Result<Semver> ParseSemver(std::string_view text);
// Whether `text` is what may follow "-" (a prerelease) or "+" (build
// metadata) in a version: dot-separated identifiers of [0-9A-Za-z-], none
// empty.
bool IsIdentifierList(std::string_view text);
// Semantic Versioning 2.0.0 precedence (build metadata ignored): <0, 0, >0.
int CompareSemverValues(const Semver& a, const Semver& b);
// Empty sorts below everything (two empty texts compare negative); texts that
// do not parse are an error (a is checked first).
Result<int> CompareSemver(std::string_view a, std::string_view b);

// The lookup GetBinaryVersion does by default: ORVO_CLI_VERSION_OVERRIDE when
// non-empty, else the embedded text; trimmed. Errors "no embedded schema data
// available", "version field is empty in embedded schema". Reads the variable
// at every call.
Result<std::string> DefaultGetBinaryVersion();
// The embedded version text as built (untrimmed).
std::string_view EmbeddedVersionText();

// Replaceable: everything that needs the tool's version calls this.
extern std::function<Result<std::string>()> GetBinaryVersion;

// Replaces GetBinaryVersion for the scope (tests).
class ScopedBinaryVersion : public base::ScopedOverride<std::function<Result<std::string>()>> {
 public:
  explicit ScopedBinaryVersion(std::function<Result<std::string>()> fn)
      : ScopedOverride(GetBinaryVersion, std::move(fn)) {}
};

// GetBinaryVersion with "failed to get the binary version: %w" around its
// error and "version information not found in binary" for an empty text.
Result<std::string> GetVersionManagerVersion();

}  // namespace orvo::version
