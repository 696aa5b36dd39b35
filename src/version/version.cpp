/*
 * Splits "channel@version" texts, reads and orders semantic versions, and finds the tool's own
 * version. ParseSemver walks a text once with a position that ReadNumber and ReadIdentifiers move
 * forward, and accepts only when that position reaches the end of the text; CompareSemver hands
 * two such results to CompareSemverValues. ParseVersion does not check that the version half is
 * semantic, so the two parsers are independent. The tool's version is fetched through the
 * replaceable GetBinaryVersion, which starts out as DefaultGetBinaryVersion.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/strfmt.h"

#ifndef ORVO_EMBEDDED_VERSION
// Used only when the build defines no version. The newline stays in EmbeddedVersionText and is
// trimmed in DefaultGetBinaryVersion.
#define ORVO_EMBEDDED_VERSION "1.4.2\n"
#endif

namespace orvo::version {
namespace {

constexpr const char* kReasonEmpty = "version string cannot be empty";
constexpr const char* kReasonNoChannel =
    "must specify channel (format: channel@version) when no default channel is provided";
constexpr const char* kReasonFormat = "invalid version format (expected channel@version)";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a run of digits at s[pos]; false when there is none or it overflows.
bool ReadNumber(std::string_view s, size_t& pos, uint64_t& out) {
  size_t start = pos;
  uint64_t v = 0;
  while (pos < s.size() && IsDigit(s[pos])) {
    uint64_t d = static_cast<uint64_t>(s[pos] - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap: with v at 1844674407370955161 a next
    // digit of 5 still fits, giving UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++pos;
  }
  out = v;
  return pos > start;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-] up to `stop` or the end.
bool ReadIdentifiers(std::string_view s, size_t& pos, char stop, std::string& out) {
  size_t start = pos;
  // True at the start and after each dot, so an empty identifier is caught wherever it sits: .a,
  // a..b and a. all fail.
  bool need_char = true;
  while (pos < s.size() && s[pos] != stop) {
    char c = s[pos];
    if (c == '.') {
      if (need_char) return false;
      need_char = true;
    } else if (IsIdentChar(c)) {
      need_char = false;
    } else {
      return false;
    }
    ++pos;
  }
  if (need_char) return false;
  out = std::string(s.substr(start, pos - start));
  return true;
}

int ComparePrerelease(const std::string& a, const std::string& b) {
  // Must come before the empty checks, or two releases would compare as 1 instead of equal.
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its prereleases
  if (b.empty()) return -1;
  auto pa = base::Split(a, ".");
  auto pb = base::Split(b, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const std::string& x = pa[i];
    const std::string& y = pb[i];
    if (x == y) continue;
    bool nx = base::AllDigits(x), ny = base::AllDigits(y);
    if (nx && ny) {
      // Compare numerically without overflow: longer (without leading zeros) is larger.
      std::string_view tx = x, ty = y;
      while (tx.size() > 1 && tx[0] == '0') tx.remove_prefix(1);
      while (ty.size() > 1 && ty[0] == '0') ty.remove_prefix(1);
      if (tx.size() != ty.size()) return tx.size() < ty.size() ? -1 : 1;
      return tx < ty ? -1 : 1;
    }
    if (nx) return -1;  // numeric identifiers rank below alphanumeric ones
    if (ny) return 1;
    return x < y ? -1 : 1;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

bool IsIdentifierList(std::string_view text) {
  size_t pos = 0;
  std::string read;
  // An embedded NUL would match the stop character and end the read early; the length check
  // refuses such a text.
  return ReadIdentifiers(text, pos, '\0', read) && pos == text.size();
}

Result<ParsedVersion> ParseVersion(std::string_view text, std::string_view default_channel) {
  auto refuse = [&](const char* reason) {
    return errors::Fail(errors::NewValidationError("version", std::string(text), reason));
  };
  if (text.empty()) return refuse(kReasonEmpty);
  size_t at = text.find('@');
  if (at == std::string_view::npos) {
    if (default_channel.empty()) return refuse(kReasonNoChannel);
    return ParsedVersion{std::string(default_channel), std::string(text)};
  }
  // An @@ is refused even after the split point, as in main@1@@2, while single later ones stay in
  // the version: a@b@c gives a and b@c.
  if (at == 0 || at + 1 == text.size() || text.find("@@") != std::string_view::npos) {
    return refuse(kReasonFormat);
  }
  return ParsedVersion{std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

Result<std::string> NormalizeVersion(std::string_view text, std::string_view default_channel) {
  auto parsed = ParseVersion(text, default_channel);
  if (!parsed) return errors::Fail(parsed.error());
  return FormatVersion(parsed->channel, parsed->version);
}

std::string FormatVersion(std::string_view channel, std::string_view version) {
  if (channel.empty()) return std::string(version);
  return fmt::format("{}@{}", channel, version);
}

Result<Semver> ParseSemver(std::string_view text) {
  auto invalid = [] { return errors::Fail(errors::New("Invalid Semantic Version")); };
  Semver v;
  v.original = std::string(text);
  size_t pos = 0;
  if (pos < text.size() && text[pos] == 'v') ++pos;
  if (!ReadNumber(text, pos, v.major)) return invalid();
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!ReadNumber(text, pos, v.minor)) return invalid();
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      if (!ReadNumber(text, pos, v.patch)) return invalid();
    }
  }
  // Reached after a major number alone too, so 1-beta parses as 1.0.0 with prerelease beta.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    if (!ReadIdentifiers(text, pos, '+', v.prerelease)) return invalid();
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    if (!ReadIdentifiers(text, pos, '\0', v.build)) return invalid();
  }
  if (pos != text.size()) return invalid();
  return v;
}

int CompareSemverValues(const Semver& a, const Semver& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

Result<int> CompareSemver(std::string_view a, std::string_view b) {
  // Both empty checks return before any parsing, so an unparsable text set against an empty one
  // gets an order, not an error.
  if (a.empty()) return -1;
  if (b.empty()) return 1;
  auto va = ParseSemver(a);
  if (!va) return errors::Fail(va.error());
  auto vb = ParseSemver(b);
  if (!vb) return errors::Fail(vb.error());
  return CompareSemverValues(*va, *vb);
}

std::string_view EmbeddedVersionText() { return ORVO_EMBEDDED_VERSION; }

Result<std::string> DefaultGetBinaryVersion() {
  std::string_view data = EmbeddedVersionText();
  const char* override_value = std::getenv(ORVO_CLI_VERSION_OVERRIDE_ENV);
  // Only an empty value falls back to the embedded text; one of blanks replaces it and then fails
  // below once trimmed.
  if (override_value && *override_value) data = override_value;
  if (data.empty()) return errors::Fail(errors::New("no embedded schema data available"));
  std::string trimmed = base::TrimSpace(data);
  if (trimmed.empty()) {
    return errors::Fail(errors::New("version field is empty in embedded schema"));
  }
  return trimmed;
}

std::function<Result<std::string>()> GetBinaryVersion = DefaultGetBinaryVersion;

Result<std::string> GetVersionManagerVersion() {
  auto v = GetBinaryVersion();
  if (!v) return errors::Fail(errors::Wrap(v.error(), "failed to get the binary version"));
  // DefaultGetBinaryVersion never succeeds with an empty text, so this guards against a
  // replacement that does.
  if (v->empty()) return errors::Fail(errors::New("version information not found in binary"));
  return *v;
}

}  // namespace orvo::version
