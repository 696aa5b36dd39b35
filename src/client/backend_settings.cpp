#include "client/backend_settings.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/io.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"
#include "models/package_interface.h"

namespace orvo::client {
namespace {

constexpr const char* kDefaultRepository = "tpx-default-prod-local";
// The backend type of the built-in document.
constexpr const char* kEmbeddedBackendType = "http";

std::string DefaultBaseURL() {
  return fmt::format("https://{}/artifactory/api/tpx/", models::DefaultPackageServerHost());
}

const std::string& EmbeddedDocument() {
  static const std::string* doc = new std::string(fmt::format(
      R"({{
  "environment": "production",
  "version": "1.0.0-dev",
  "debug": true,
  "backend": {{
    "type": "{}",
    "config": {{
      "baseUrl": "{}",
      "repository": "{}",
      "timeout": 7200,
      "retryCount": 3,
      "retryDelay": 1000,
      "auth": {{
        "bearerToken": ""
      }},
      "channelRepoMap": {{
        "main": "tpx-default-prod-local",
        "zandor": "tpx-zandor-prod-local"
      }}
    }}
  }},
  "features": {{}}
}})",
      kEmbeddedBackendType, DefaultBaseURL(), kDefaultRepository));
  return *doc;
}

// JSON numbers are read as 64-bit floats, so every factory sees one type
// whichever source the settings came from.
void NumbersToFloat(base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& e : v) NumbersToFloat(e);
  }
}

Result<BuildConfig> DecodeOnce(std::string_view bytes) {
  auto parsed = base::ParseJson(bytes);
  if (!parsed) return errors::Fail(parsed.error());
  base::Json doc = std::move(*parsed);
  NumbersToFloat(doc);
  BuildConfig out;
  base::JsonReader r(doc, "BuildConfig");
  r.Read("environment", out.environment);
  r.Read("version", out.version);
  r.Read("debug", out.debug);
  r.ReadWith("backend", [&](const base::Json& b) -> Err {
    base::JsonReader br(b, "BuildBackendConfig");
    br.Read("type", out.backend.type);
    br.ReadWith("config", [&](const base::Json& c) -> Err {
      if (Err e = base::ExpectObject(c, "object")) return e;
      out.backend.config = c;
      return nullptr;
    });
    return br.Error();
  });
  r.ReadWith("features", [&](const base::Json& f) -> Err {
    if (Err e = base::ExpectObject(f, "object")) return e;
    out.features = f;
    return nullptr;
  });
  if (Err e = r.Error()) return errors::Fail(e);
  return out;
}

// Start-up checks the document and building a client reads it again; the
// last document decoded is kept, so the same bytes are decoded once.
Result<BuildConfig> Decode(std::string_view bytes) {
  struct Last {
    std::string bytes;
    Result<BuildConfig> doc;
  };
  static auto* mu = new std::mutex;
  static auto* last = new std::optional<Last>;
  {
    std::lock_guard lock(*mu);
    if (*last && (*last)->bytes == bytes) return (*last)->doc;
  }
  Result<BuildConfig> doc = DecodeOnce(bytes);
  std::lock_guard lock(*mu);
  *last = Last{std::string(bytes), doc};
  return doc;
}

std::string OverridePath() {
  const char* v = std::getenv(kBackendOverrideEnv);
  return v ? std::string(v) : std::string();
}

// The override file's bytes, or nothing (with the read warning).
std::optional<std::string> ReadOverrideFile(const std::string& path) {
  auto data = fileops::ReadRegularFile(path);
  if (!data) {
    PrintSettingsWarning(
        fmt::format("Warning: Could not read override file: {}\n", errors::Text(data.error())));
    return std::nullopt;
  }
  return *data;
}

std::mutex& ArgsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::optional<bool>& JsonArgOverride() {
  static auto* v = new std::optional<bool>();
  return *v;
}

// Whether "--json" is among the process's arguments; warnings are printed
// before the options are parsed, so the logger's mode is not yet known.
bool JsonAmongArguments() {
  std::lock_guard lock(ArgsMutex());
  if (JsonArgOverride()) return *JsonArgOverride();
  static const bool from_cmdline = [] {
    auto data = fileops::ReadFile("/proc/self/cmdline");
    if (!data) return false;
    for (const auto& arg : base::Split(*data, std::string_view("\0", 1))) {
      if (arg == "--json") return true;
    }
    return false;
  }();
  return from_cmdline;
}

}  // namespace

void SetArgumentsForWarnings(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& a : args) json = json || a == "--json";
  std::lock_guard lock(ArgsMutex());
  JsonArgOverride() = json;
}

void PrintSettingsWarning(std::string_view line) {
  int fd = (JsonAmongArguments() || logging::IsJSONMode()) ? STDERR_FILENO : STDOUT_FILENO;
  // A warning that cannot be shown changes nothing about the run.
  (void)base::WriteAll(fd, line);
}

std::string_view EmbeddedConfigBytes() { return EmbeddedDocument(); }

BackendConfig BuiltinFallbackBackendConfig() {
  client::SettingsMap m = client::SettingsMap::object();
  m["baseUrl"] = DefaultBaseURL();
  m["repository"] = kDefaultRepository;
  m["timeout"] = 7200.0;
  m["retryCount"] = 3.0;
  m["retryDelay"] = 1000.0;
  m["auth"] = client::SettingsMap{{"bearerToken", ""}};
  m["channelRepoMap"] = client::SettingsMap{{"main", kDefaultRepository},
                                            {"stable", kDefaultRepository},
                                            {"beta", kDefaultRepository},
                                            {"latest", kDefaultRepository}};
  return BackendConfig{"http", std::move(m)};
}

std::string GetConfigBytesWithOverride() {
  std::string path = OverridePath();
  if (path.empty()) return std::string(EmbeddedConfigBytes());
  if (auto data = ReadOverrideFile(path)) return *data;
  return std::string(EmbeddedConfigBytes());
}

Result<BackendConfig> ParseBuildConfig(std::string_view bytes) {
  if (bytes.empty()) return BuiltinFallbackBackendConfig();
  auto doc = Decode(bytes);
  if (!doc) return errors::Fail(errors::Wrap(doc.error(), "failed to parse embedded build config"));
  return BackendConfig{doc->backend.type, doc->backend.config};
}

Result<BuildConfig> ParseBuildConfigFull(std::string_view bytes) {
  auto doc = Decode(bytes);
  if (!doc) return errors::Fail(errors::Wrap(doc.error(), "failed to parse embedded build config"));
  return doc;
}

std::optional<BackendConfig> TryGetOverrideBackendConfig() {
  const logging::OpLogger log("OpBackendConfig");
  std::string path = OverridePath();
  if (path.empty()) return std::nullopt;
  auto data = ReadOverrideFile(path);
  if (!data) return std::nullopt;
  if (log.Enabled(logging::kLevelDebug)) {
    log.Debug(fmt::format("Override config data from {}: {}\n", path,
                          logging::OutsideLines{MaskBearerTokens(*data)}));
  }
  auto parsed = ParseBuildConfig(*data);
  if (!parsed) {
    PrintSettingsWarning(fmt::format("Warning: Could not parse override config: {}\n",
                                     errors::Text(parsed.error())));
    return std::nullopt;
  }
  return *parsed;
}

Result<BackendConfig> GetBuildTimeBackendConfig() {
  return ParseBuildConfig(GetConfigBytesWithOverride());
}

Result<BuildConfig> GetBuildConfig() { return ParseBuildConfigFull(GetConfigBytesWithOverride()); }

namespace {

// One URL text with its user information and its query and fragment masked.
std::string MaskURL(std::string_view url) {
  std::string out(url);
  size_t scheme_end = out.find("://");
  size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t authority_end = out.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = out.size();
  size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (scheme_end != std::string::npos && at != std::string::npos && at >= authority) {
    out.replace(authority, at + 1 - authority, "********@");
  }
  size_t query = out.find_first_of("?#", authority);
  if (query != std::string::npos) out.replace(query, std::string::npos, "?********");
  return out;
}

// The "baseUrl" values of a settings text (any letter case, also in text that
// does not parse) with MaskURL applied.
std::string MaskURLSecrets(const std::string& text) {
  static const RE2* re = new RE2(R"re((?i)(base_?url"?\s*[:=]\s*")((?:[^"\\]|\\.)*))re");
  std::string out;
  re2::StringPiece rest(text);
  re2::StringPiece prefix, value;
  while (RE2::PartialMatch(rest, *re, &prefix, &value)) {
    const size_t value_start = static_cast<size_t>(value.data() - rest.data());
    out.append(rest.data(), value_start);
    out += MaskURL(std::string_view(value.data(), value.size()));
    rest.remove_prefix(value_start + value.size());
  }
  out.append(rest.data(), rest.size());
  return out;
}

}  // namespace

std::string MaskBearerTokens(std::string_view text) {
  // The key in any letter case, quoted or not, followed by its value: a
  // quoted text (possibly unterminated) or a bare word.
  static const RE2* re =
      new RE2(R"re((?i)(bearer_?token"?\s*[:=]\s*)("(?:[^"\\]|\\.)*"?|[^,}\]\s]+))re");
  std::string out(text);
  RE2::GlobalReplace(&out, *re, R"(\1"********")");
  return MaskURLSecrets(out);
}

namespace {

// The line that names the override file, the variable and what is wrong
// with the file (`fault`, the end of a sentence about it), before the texts
// that would blame the built-in settings.
std::string OverrideFaultLine(std::string_view fault) {
  return fmt::format(
      "The backend settings file {} (from {}) {}; mend the file or unset the variable.",
      logging::Outside{OverridePath()}, kBackendOverrideEnv, fault);
}

// What is wrong with the override file's `text` that did not decode with
// `cause`: its JSON at a line and column, or a value of the wrong type.
std::string DecodeFault(std::string_view text, const Err& cause) {
  if (text.empty()) return "is empty";
  if (base::TrimSpace(text).empty()) return "holds only whitespace";
  if (const auto* syntax = errors::As<base::JsonSyntaxError>(cause);
      syntax && syntax->Offset() > 0) {
    const base::TextPlace place = base::PlaceOfOffset(text, syntax->Offset());
    return fmt::format("is not valid JSON at line {}, column {}", place.line, place.column);
  }
  if (errors::As<base::JsonSyntaxError>(cause)) return "is not valid JSON";
  // The reader names the field and the types, never the value.
  const Err inner = cause->Unwrap() ? cause->Unwrap() : cause;
  return fmt::format("has a value of the wrong type ({})", errors::Text(inner));
}

}  // namespace

Err ValidateBuildConfig(const client::BackendManagerInterface& backends) {
  std::string type = kEmbeddedBackendType;
  std::string fault_line;  // the override file's, when its type is unknown
  // The built-in document is fixed when the tool is built (its tests decode
  // it), so a start without an override file checks its backend type without
  // decoding it again; an override file is decoded and checked whole.
  auto names = backends.GetRegisteredBackends();
  if (!OverridePath().empty()) {
    // An override file that cannot be read leaves the built-in bytes.
    const std::string bytes = GetConfigBytesWithOverride();
    auto doc = ParseBuildConfigFull(bytes);
    if (!doc) {
      return errors::New(fmt::format("{}\nFailed to parse build-time configuration: {}",
                                     OverrideFaultLine(DecodeFault(bytes, doc.error())),
                                     errors::Text(doc.error())));
    }
    type = doc->backend.type;
    fault_line = OverrideFaultLine(fmt::format(
                     "asks for the backend type {}, which this build does not have (it has {})",
                     base::Quote(type), base::ListV(names))) +
                 "\n";
  }
  if (std::find(names.begin(), names.end(), type) != names.end()) return nullptr;
  return errors::New(fmt::format(
      "{}Build-time validation failed: Backend type '{}' is not registered.\nAvailable backends: "
      "{}\nPlease register the '{}' backend in internal/register/backends or update the "
      "configuration to use an available backend.",
      fault_line, type, base::ListV(names), type));
}

void ValidateBuildConfigOrExit() {
  if (Err e = ValidateBuildConfig(client::DefaultBackendManager())) {
    // The exit status below reports the fault whether or not the line shows.
    (void)base::WriteAll(STDERR_FILENO, e->Message() + "\n");
    base::ExitProcess(2);
  }
}

}  // namespace orvo::client
