/*
 * Builds the client for the remote package service and uses it to list versions, fetch release
 * metadata and check health; it also removes installed versions and checks them on disk. Settings
 * are laid over the defaults and validated before an HttpLayer is made from them, which the client
 * then owns beside its configuration. The remote calls share one path: fill an HttpRequest with a
 * reply checker, run it through the layer, then look at the transport error, the status and the
 * body in that order. Work on installed versions is local and sends no request.
 */
#include "client/http/http_client.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strfmt.h"
#include "client/http/http_log.h"
#include "client/listed_version.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "tools/tools.h"
#include "transport/url.h"
#include "validation/validation.h"
#include "version/version.h"

namespace orvo::client::http {
namespace {

// Reads a reply record when the reply says it is JSON; a non-JSON reply
// leaves the record empty.
template <class T>
Result<T> ReadReply(const transport::HttpResponse& r) {
  // An empty record looks like a good reply to the caller, so one that depends on a field has to
  // test it, as Ping does with status.
  if (!r.IsJSON()) return T{};
  auto j = base::ParseJson(r.body);
  if (!j) return errors::Fail(j.error());
  return T::FromJson(*j);
}

// The `metadata` wrapper of the release-metadata reply.
struct MetadataEnvelope {
  models::TPXMetadataResponse metadata;
  static Result<MetadataEnvelope> FromJson(const base::Json& j);
};

// The table takes a pointer to a member, which needs the finished struct, and FromJson reads
// through the table; hence the order struct, table, definition.
constexpr auto kMetadataEnvelopeJson = base::JsonRecord<MetadataEnvelope>("metadata reply")
                                           .Field("metadata", &MetadataEnvelope::metadata);

Result<MetadataEnvelope> MetadataEnvelope::FromJson(const base::Json& j) {
  return kMetadataEnvelopeJson.Read(j);
}

// Gives the layer a test of whether a reply can be read as T. The record parsed here is dropped
// and only its error is kept, so callers read the body again with ReadReply after Do returns.
template <class T>
std::function<Err(const transport::HttpResponse&)> Checker() {
  return [](const transport::HttpResponse& r) -> Err {
    auto v = ReadReply<T>(r);
    return v ? nullptr : v.error();
  };
}

// The error text of a failed reply ("unknown error" for an empty record).
std::string ErrorText(const transport::HttpResponse& r, LazyFileLogger* logger) {
  models::TPXErrorResponse rec;
  if (r.IsJSON()) {
    auto parsed = ReadReply<models::TPXErrorResponse>(r);
    // An unreadable error body must not replace the failure being reported: it is logged if there
    // is a logger, and rec stays empty, which ends in "unknown error".
    if (parsed) {
      rec = *parsed;
    } else if (logger) {
      logger->Warnf(fmt::format("cannot read the error reply ({}) as JSON: {}",
                                logging::Outside{r.status_text}, errors::Text(parsed.error())));
    }
  }
  std::string text = rec.GetErrorMessage();
  if (text.empty()) text = "unknown error";
  if (!rec.details.empty()) text = fmt::format("{}: {}", text, rec.details);
  return text;
}

// A failed reply as "<prefix> (HTTP <status>): <text>"; replies below 400
// carry no error record: "<prefix>: HTTP <status>".
Err StatusError(const std::string& prefix, const transport::HttpResponse& r,
                LazyFileLogger* logger) {
  const logging::Outside status{r.status_text};
  if (r.status < 400) return errors::New(fmt::format("{}: HTTP {}", prefix, status));
  return errors::New(
      fmt::format("{} (HTTP {}): {}", prefix, status, logging::Outside{ErrorText(r, logger)}));
}

// The settings' numbers arrive as floats; one outside the range a count of
// seconds or milliseconds can take is refused, never converted.
Err TakeInt(const base::Json& settings, const char* key, int64_t* out) {
  // A missing key or a value of another type is no error, and *out keeps the default already in
  // it. So "30" in quotes is ignored, while 30.0 sets 30.
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number()) return nullptr;
  // Fractions are cut toward zero: 2.9 becomes 2, and -1.5 becomes -1, which ValidateConfig
  // refuses later.
  double d = it->get<double>();
  constexpr double kMax = 1e15;  // about 31 million years of seconds
  // NaN makes both comparisons false, so isfinite has to catch it. Converting a double that
  // int64_t cannot hold is undefined; 1e15 stays far below that limit of about 9.2e18.
  if (!std::isfinite(d) || d > kMax || d < -kMax) {
    auto shown = base::EncodeJson(*it, base::JsonStyle::kCompact);
    return errors::NewValidationError(key, shown ? *shown : "", "is out of range");
  }
  *out = static_cast<int64_t>(std::trunc(d));
  return nullptr;
}

// A settings value as its error text shows it: numbers in their shortest
// form (5, not 5.0).
std::string DefaultText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  auto shown = base::EncodeJson(v, base::JsonStyle::kCompact);
  return shown ? *shown : v.dump();
}

}  // namespace

HTTPClient::HTTPClient(models::TPXClientConfig config, std::unique_ptr<HttpLayer> layer)
    : config_(std::move(config)), layer_(std::move(layer)) {}

// ---- construction ----

Err ValidateConfig(const models::TPXClientConfig* config) {
  // The checks stop at the first failure, so a configuration with several bad fields reports one
  // of them, in the order below.
  if (!config) return errors::NewConfigurationError("HTTPClient", "config cannot be nil", nullptr);
  const auto& c = *config;
  // Trimming serves the test only: a value of blanks is refused, but one with spaces around it
  // stays in the configuration as written.
  if (base::TrimSpace(c.base_url).empty())
    return errors::NewValidationError("baseUrl", c.base_url, "cannot be empty");
  auto parsed = transport::ParseURL(c.base_url);
  if (!parsed)
    return errors::NewValidationError(
        "baseUrl", c.base_url, fmt::format("invalid URL format: {}", errors::Text(parsed.error())));
  if (parsed->scheme.empty() || parsed->host.empty())
    return errors::NewValidationError("baseUrl", c.base_url, "URL must have a scheme and host");
  if (base::TrimSpace(c.platform).empty())
    return errors::NewValidationError("platform", c.platform, "cannot be empty");
  if (base::TrimSpace(c.repository).empty())
    return errors::NewValidationError("repository", c.repository, "cannot be empty");
  if (c.timeout < 0)
    return errors::NewValidationError("timeout", std::to_string(c.timeout), "cannot be negative");
  if (c.retry_count < 0)
    return errors::NewValidationError("retryCount", std::to_string(c.retry_count),
                                      "cannot be negative");
  if (c.retry_delay < 0)
    return errors::NewValidationError("retryDelay", std::to_string(c.retry_delay),
                                      "cannot be negative");
  for (const auto& [channel, repo] : c.channel_repo_map) {
    if (base::TrimSpace(channel).empty())
      return errors::NewValidationError("channelRepoMap", channel, "channel name cannot be empty");
    if (base::TrimSpace(repo).empty())
      return errors::NewValidationError(
          "channelRepoMap", repo,
          fmt::format("repository for channel '{}' cannot be empty", channel));
  }
  // A zero time means that no expiry was given, and skips the check.
  if (!c.auth.expires_at.IsZero() && c.auth.expires_at < base::Time::Now())
    return errors::NewValidationError("auth.expiresAt", c.auth.expires_at.Format(),
                                      "authentication token has expired");
  return nullptr;
}

// Without a configuration the defaults are used, and they are validated too. The layer options
// copy fields out of c, so c may be moved into the client only at the end.
Result<std::shared_ptr<HTTPClient>> NewHTTPClient(
    const std::optional<models::TPXClientConfig>& config) {
  models::TPXClientConfig c = config ? *config : models::DefaultTPXClientConfig();
  if (Err e = ValidateConfig(&c)) return errors::Fail(e);
  HttpLayerOptions o;
  o.base_url = c.base_url;
  o.timeout_seconds = c.timeout;
  o.retry_count = c.retry_count;
  o.retry_delay_ms = c.retry_delay;
  o.bearer_token = c.auth.bearer_token;
  // The hook may be unset or may fail; either way the version is empty and the client is still
  // built.
  auto v = version::GetBinaryVersion ? version::GetBinaryVersion() : Result<std::string>("");
  o.tool_version = v ? *v : "";
  o.logger = GetProcessLogger();
  auto layer = std::make_unique<HttpLayer>(std::move(o));
  return std::make_shared<HTTPClient>(std::move(c), std::move(layer));
}

// Overwrites a default only where the settings hold a value of the fitting type; settings that are
// not an object change nothing. NewHTTPClient then validates the merged result.
Result<RemoteClientPtr> NewHTTPClientFromConfig(const SettingsMap& settings) {
  models::TPXClientConfig c = models::DefaultTPXClientConfig();
  if (settings.is_object()) {
    // An empty string does replace the default, and ValidateConfig then refuses it: a baseUrl of
    // "" ends in an error, not in the default address.
    auto text = [&](const char* key, std::string* out) {
      auto it = settings.find(key);
      if (it != settings.end() && it->is_string()) *out = it->get<std::string>();
    };
    text("baseUrl", &c.base_url);
    text("repository", &c.repository);
    text("platform", &c.platform);
    for (auto [key, field] :
         {std::pair{"timeout", &c.timeout}, std::pair{"retryCount", &c.retry_count},
          std::pair{"retryDelay", &c.retry_delay}}) {
      if (Err e = TakeInt(settings, key, field)) return errors::Fail(e);
    }
    if (auto it = settings.find("auth"); it != settings.end() && it->is_object()) {
      if (auto t = it->find("bearerToken"); t != it->end() && t->is_string())
        c.auth.bearer_token = t->get<std::string>();
    }
    if (auto it = settings.find("channelRepoMap"); it != settings.end() && it->is_object()) {
      // Collected aside and moved in whole, so this map replaces the default one and is not merged
      // with it: {"beta": "repo-b"} leaves beta as the single entry.
      std::map<std::string, std::string> m;
      for (auto e = it->begin(); e != it->end(); ++e) {
        // Unlike the fields above, a wrong type is an error here; skipping it would drop the
        // channel without notice.
        if (!e->is_string())
          return errors::Fail(errors::NewValidationError(
              "channelRepoMap", DefaultText(*e),
              fmt::format("repository value for channel '{}' must be a string", e.key())));
        m[e.key()] = e->get<std::string>();
      }
      c.channel_repo_map = std::move(m);
    }
  }
  auto client = NewHTTPClient(c);
  if (!client) return errors::Fail(client.error());
  return RemoteClientPtr(*client);
}

// config_.auth is replaced whole, but the layer is touched only when there is a token; given an
// empty one, it keeps the token it already has.
void HTTPClient::UpdateAuth(const models::AuthConfig& auth) {
  config_.auth = auth;
  if (!auth.bearer_token.empty()) layer_->SetBearerToken(auth.bearer_token);
}

// ---- listing and metadata ----

Result<models::ChannelListResponse> HTTPClient::ListChannels(const Context&) {
  // Answered from the configuration alone, with no request. "main" is also the channel
  // ListRemoteVersions falls back to.
  models::ChannelListResponse r;
  r.status = "success";
  r.default_channel = "main";
  r.channels = config_.GetAvailableChannels();
  return r;
}

Result<models::VersionListResponse> HTTPClient::ListRemoteVersions(
    const Context& ctx, const models::ListVersionsRequest& request,
    const std::string& package_name) {
  if (package_name.empty()) return errors::Fail(errors::New("package name is required"));
  std::string channel = request.channel.empty() ? "main" : request.channel;
  std::string repo = config_.ChannelToRepo(channel);
  // The channel comes from the command line: it must not rewrite the path.
  if (Err e = transport::CheckPathSegment("repository", repo))
    return errors::Fail(errors::Wrap(e, "failed to list remote versions"));
  HttpRequest req;
  req.url = fmt::format("/{}/metadata/{}", repo, package_name);
  req.query = {{"tag", "stable"}, {"platform", config_.platform}};
  if (request.page_size > 0) req.query.emplace_back("n", std::to_string(request.page_size));
  if (!request.next_token.empty()) req.query.emplace_back("next_token", request.next_token);
  req.check_success = Checker<models::TPXMetadataListResponse>();
  transport::HttpResult res = layer_->Do(ctx, req);
  // The body is read as a version list only after the transport error and the status have been
  // ruled out, because a failed reply carries an error record instead.
  if (res.transport_error)
    return errors::Fail(errors::Wrap(res.transport_error, "failed to list remote versions"));
  if (!res.response.IsSuccess())
    return errors::Fail(
        StatusError("failed to retrieve versions", res.response, layer_->Options().logger));
  auto page = ReadReply<models::TPXMetadataListResponse>(res.response);
  if (!page) return errors::Fail(errors::Wrap(page.error(), "failed to list remote versions"));
  // Read entry by entry, as the component lists are: a release the tool
  // could never install is left out, and the others stand.
  client::DropUnlistable(page->versions, "", transport::WithoutUserInfo(config_.base_url),
                         package_name);
  // The last argument is true for a first page, that is, a request without a next_token.
  return models::ToVersionListResponse(*page, channel, {}, "", request.next_token.empty());
}

Result<models::VersionMetadata> HTTPClient::GetVersionMetadata(const Context& ctx,
                                                               const std::string& version,
                                                               const std::string& package_name) {
  if (package_name.empty()) return errors::Fail(errors::New("package name is required"));
  auto parsed = version::ParseVersion(version, "");
  if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "invalid version format"));
  std::string repo = config_.ChannelToRepo(parsed->channel);
  if (Err e = transport::CheckPathSegment("repository", repo))
    return errors::Fail(errors::Wrap(e, "failed to get version metadata"));
  HttpRequest req;
  req.url = fmt::format("/distribution/release/{}/{}", repo, package_name);
  req.query = {{"platform", config_.platform}, {"version", parsed->version}};
  req.check_success = Checker<MetadataEnvelope>();
  transport::HttpResult res = layer_->Do(ctx, req);
  if (res.transport_error)
    return errors::Fail(errors::Wrap(res.transport_error, "failed to get version metadata"));
  if (!res.response.IsSuccess())
    return errors::Fail(
        StatusError("failed to retrieve version metadata", res.response, layer_->Options().logger));
  auto env = ReadReply<MetadataEnvelope>(res.response);
  if (!env) return errors::Fail(errors::Wrap(env.error(), "failed to get version metadata"));
  // A successful reply can still mark the release as incompatible. That becomes an error before
  // the record is converted, so the caller gets no metadata for it.
  if (env->metadata.incompatible)
    return errors::Fail(errors::New(fmt::format(
        "this package version ({}) is incompatible with your CLI version. Please update your CLI "
        "using: orvo update",
        logging::Outside{parsed->version})));
  return env->metadata.ToVersionMetadata();
}

Err HTTPClient::Ping(const Context& ctx) {
  HttpRequest req;
  req.url = "/health";
  req.check_success = Checker<models::TPXHealthStatus>();
  transport::HttpResult res = layer_->Do(ctx, req);
  if (res.transport_error) return errors::Wrap(res.transport_error, "failed to ping TPX service");
  if (!res.response.IsSuccess())
    return errors::New(fmt::format("TPX service health check failed: {}",
                                   logging::Outside{res.response.status_text}));
  auto health = ReadReply<models::TPXHealthStatus>(res.response);
  // A reply that is unreadable or not JSON gives an empty status, which counts as not healthy like
  // any other value but "ok".
  std::string status = health ? health->status : "";
  if (status != "ok") {
    return errors::New(fmt::format("TPX service is not healthy: {}", logging::Outside{status}));
  }
  return nullptr;
}

// ---- installed versions ----

Err HTTPClient::UninstallVersion(const Context&, const std::string& version,
                                 const fileops::Place& place, const std::string& component_name) {
  // What gets removed depends on place alone; component_name is required, but otherwise serves
  // only as a log field.
  const std::string& install_dir = place.path;
  if (version.empty() || install_dir.empty() || component_name.empty())
    return errors::New("version, installPath, and componentName are required");
  // Both come from the registry, which may be edited by hand.
  const logging::Outside shown_version{version}, shown_dir{install_dir};
  // Only "does not exist" ends the call here. Other Stat errors are passed over, and the removal
  // below reports what it meets.
  auto st = fileops::DefaultFS().Stat(install_dir);
  if (!st && errors::IsNotExist(st.error())) {
    return errors::New(fmt::format("version {} is not installed at {}", shown_version, shown_dir));
  }
  auto log = logging::WithOperation("uninstall");
  if (log)
    log->Info(fmt::format("Uninstalling version {} from {}\n", shown_version, shown_dir),
              {logging::String("version", version), logging::String("install_path", install_dir),
               logging::String("component", component_name)});
  // The reinstall hint belongs to a finished removal only: after a failed
  // one, part of the version may still be in place.
  if (Err e = fileops::DefaultFS().RemoveAllIn(place.tree, install_dir))
    return errors::WithCause(
        fmt::format("failed to uninstall version {}: {}", shown_version, errors::Text(e)), e);
  // This has to follow the removal, because a parent that still holds the directory is not empty.
  place.RemoveEmptyParents();
  if (log)
    log->Info(
        fmt::format("Successfully uninstalled version {}\nTo reinstall this version, use: "
                    "orvo sdk install {}\n",
                    shown_version, shown_version));
  return nullptr;
}

// Returns false in one case, when the directory has no valid program. A wrong channel or version
// is an error instead, so callers can tell "not installed" from "something else is there". The
// program is run last, after the checks on its file and path.
Result<bool> HTTPClient::IsVersionInstalled(const Context&, const std::string& version,
                                            const fileops::Place& place, const std::string&) {
  const std::string& install_dir = place.path;
  std::string program = tools::GetTavrinBinary(install_dir);
  // This comes before the version is parsed, so with no valid program even a malformed version
  // gives false.
  if (validation::ValidateBinary(program)) return false;
  auto parsed = version::ParseVersion(version, "");
  if (!parsed) return errors::Fail(errors::Wrap(parsed.error(), "invalid version format"));
  // The channel is the name of the parent directory: "/opt/main/1.0.0" gives "main". The size is
  // tested before indexing because size() - 2 would wrap around for a single part.
  std::vector<std::string> parts = base::Split(install_dir, "/");
  if (parts.size() < 2)
    return errors::Fail(errors::New(fmt::format("invalid install path format: {}", install_dir)));
  const std::string& dir_channel = parts[parts.size() - 2];
  if (dir_channel != parsed->channel)
    return errors::Fail(errors::New(
        fmt::format("channel mismatch - expected: {}, got: {}", parsed->channel, dir_channel)));
  // The program is asked for its own version, so the answer rests on what is installed and not on
  // the directory's last name.
  exec::CommandExecutor& ex = exec::DefaultCommandExecutor();
  exec::Command cmd = ex.SetupExecCommand(program, {"--version"});
  exec::Captured out = ex.ExecuteCommand(cmd);
  if (out.err) return errors::Fail(errors::Wrap(out.err, "failed to get tavrin version"));
  std::string got = base::TrimSpace(out.stdout_bytes);
  // Both versions go through the same clean-up before they are compared, so differences that it
  // removes do not count as a mismatch.
  auto want_clean = validation::ValidateAndSanitizeVersion(parsed->version);
  if (!want_clean)
    return errors::Fail(
        errors::WithCause(fmt::format("invalid version format '{}': {}", parsed->version,
                                      errors::Text(want_clean.error())),
                          want_clean.error()));
  auto got_clean = validation::ValidateAndSanitizeVersion(got);
  if (!got_clean)
    return errors::Fail(errors::WithCause(
        fmt::format("invalid version format '{}': {}", got, errors::Text(got_clean.error())),
        got_clean.error()));
  if (*want_clean == *got_clean) return true;
  return errors::Fail(errors::New(
      fmt::format("version mismatch - expected: {}, got: {}", *want_clean, *got_clean)));
}

}  // namespace orvo::client::http
