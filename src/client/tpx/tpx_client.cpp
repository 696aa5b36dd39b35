/*
 * Talks to a package server over its HTTP API and turns the JSON replies into model records.
 * NewClient settles the configuration once, from the caller's values, the environment, the
 * build-time settings and the defaults. Each API method then fills in an empty repository or
 * platform where its request has one, builds a path and query, and goes through DoRequest, which
 * alone sends, retries and sorts out failures. Decode turns the body into a record, and version
 * texts in some replies are checked before the caller sees them. The methods leave the
 * configuration unchanged.
 */
#include "client/tpx/tpx_client.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "base/strfmt.h"
#include "client/backend_settings.h"
#include "client/listed_version.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "models/package_interface.h"
#include "transport/transport.h"
#include "transport/url.h"
#include "version/version.h"

namespace orvo::client::tpx {
namespace {

// The build-time settings map, or null when it cannot be had.
std::optional<base::Json> BackendConfigMap() {
  auto built = client::GetBuildTimeBackendConfig();
  // Three ways to have no settings: the lookup failed, it gave no map, or the value is not a JSON
  // object. Callers treat them alike and go on to their defaults.
  if (!built || !built->config || !built->config->is_object()) return std::nullopt;
  return *built->config;
}

// An empty string counts as absent, so a blank setting cannot wipe out the fallback.
std::string StringFromConfig(const std::optional<base::Json>& m, const char* key,
                             std::string fallback) {
  if (!m) return fallback;
  auto it = m->find(key);
  if (it == m->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fallback;
  return it->get<std::string>();
}

// A number of the settings, fraction dropped; nothing when absent, of another
// type, or out of range.
std::optional<int64_t> NumberFromConfig(const std::optional<base::Json>& m, const char* key) {
  if (!m) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end() || !it->is_number()) return std::nullopt;
  // Truncates toward zero, so 5.9 becomes 5 and -5.9 becomes -5.
  double v = std::trunc(it->get<double>());
  // Converting a double outside the int64 range is undefined, so the limits sit slightly inside
  // it. Infinities and NaN are refused as well.
  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(v);
}

// An unset variable and one set to nothing look the same to callers, and both let the next source
// be tried.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const std::string& CurrentPlatform() { return models::CurrentPlatform(); }

std::string DefaultBaseURL() {
  return "https://" + models::DefaultPackageServerHost() + "/artifactory/api/tpx/";
}

// Fills only the fields the caller left empty or zero. For the base URL and the token the
// environment comes before the build-time settings; the host override has the environment as its
// only other source. Zero in `cfg` means "not set", so a caller cannot ask for zero retries this
// way, whereas a retryCount of 0 in the settings is kept and gives a single attempt.
std::shared_ptr<Client> NewClient(ClientConfig cfg) {
  const auto settings = BackendConfigMap();
  if (cfg.base_url.empty()) {
    cfg.base_url = Env(kApiURLEnv);
    if (cfg.base_url.empty())
      cfg.base_url = StringFromConfig(settings, "baseUrl", DefaultBaseURL());
  }
  if (cfg.repository.empty())
    cfg.repository = StringFromConfig(settings, "repository", kDefaultRepository);
  if (cfg.timeout.count() == 0) {
    // The setting is in seconds and the field in milliseconds: 5 becomes 5000, and 5.9 does too,
    // because its fraction is already dropped. retryDelay below is taken as milliseconds directly.
    auto s = NumberFromConfig(settings, "timeout");
    // Saturate rather than wrap when a huge value is converted.
    cfg.timeout = s ? std::chrono::milliseconds(*s > INT64_MAX / 1000 ? INT64_MAX : *s * 1000)
                    : kDefaultTimeout;
  }
  if (cfg.retry_count == 0)
    cfg.retry_count = NumberFromConfig(settings, "retryCount").value_or(kDefaultRetryCount);
  if (cfg.retry_delay.count() == 0) {
    auto ms = NumberFromConfig(settings, "retryDelay");
    cfg.retry_delay = ms ? std::chrono::milliseconds(*ms) : kDefaultRetryDelay;
  }
  if (cfg.platform.empty()) cfg.platform = CurrentPlatform();
  if (cfg.auth_token.empty()) {
    cfg.auth_token = Env(kApiTokenEnv);
    // The settings are the last source for the token. If "auth" is not an object or "bearerToken"
    // is not a string, the token stays empty and no error is raised.
    if (cfg.auth_token.empty() && settings) {
      auto auth = settings->find("auth");
      if (auth != settings->end() && auth->is_object()) {
        auto tok = auth->find("bearerToken");
        if (tok != auth->end() && tok->is_string()) cfg.auth_token = tok->get<std::string>();
      }
    }
  }
  if (cfg.host_override.empty()) cfg.host_override = Env(kApiHostOverrideEnv);
  std::string ovm_version;
  // Failing to learn the tool's own version is not an error; the client is then built with an
  // empty one.
  if (auto v = version::GetBinaryVersion()) ovm_version = *v;
  logging::Debug(fmt::format("tpx: client configured (baseUrl={}, repository={}, platform={})",
                             cfg.base_url, cfg.repository, cfg.platform));
  return std::make_shared<Client>(std::move(cfg), std::move(ovm_version));
}

// Looks in the settings' channelRepoMap first, so an entry there overrides the two built-in names.
// A channel known to neither is taken as a repository name itself: "nightly" gives "nightly". The
// settings are fetched again on each call.
std::string ChannelToRepo(const std::string& channel) {
  if (auto settings = BackendConfigMap()) {
    auto m = settings->find("channelRepoMap");
    if (m != settings->end() && m->is_object()) {
      auto e = m->find(channel);
      if (e != m->end() && e->is_string() && !e->get_ref<const std::string&>().empty())
        return e->get<std::string>();
    }
  }
  if (channel == "main") return "tpx-default-prod-local";
  if (channel == "zandor") return "tpx-zandor-prod-local";
  return channel;
}

Client::Client(ClientConfig config, std::string ovm_version)
    : config_(std::move(config)), ovm_version_(std::move(ovm_version)) {}

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Doubles a wait, saturating at the largest duration.
std::chrono::milliseconds Doubled(std::chrono::milliseconds d) {
  constexpr auto kMax = std::chrono::milliseconds::max();
  // Compared with half the maximum before multiplying, because the product could overflow. 500 ms
  // becomes 1000 ms, and a wait above half the maximum becomes the maximum.
  return d > kMax / 2 ? kMax : d * 2;
}

// Decodes a reply body into T; an empty or malformed body fails with the
// decode message.
template <class T>
Result<T> Decode(const std::string& body) {
  // Two things can fail here, the JSON syntax and the shape that T expects; both get the same
  // prefix, so callers see one kind of decode error.
  auto j = base::ParseJson(body);
  if (!j) return errors::Fail(errors::Wrap(j.error(), "tpx: decode response"));
  auto rec = T::FromJson(*j);
  if (!rec) return errors::Fail(errors::Wrap(rec.error(), "tpx: decode response"));
  return rec;
}

// A version text a reply about one version gives `component` (its details,
// a resolution): one that is no version makes the whole reply malformed, so
// it is refused here, before any caller plans with it.
Err CheckReplyVersion(const std::string& server, const std::string& component,
                      const std::string& text) {
  // NoVersionReason gives a reason only when the text is unusable, so no reason means success.
  auto reason = client::NoVersionReason(text);
  if (!reason) return nullptr;
  return errors::New(fmt::format("tpx: {} answered version {} for {}: {}", logging::Outside{server},
                                 base::Quote(text), logging::Outside{component}, *reason));
}

// The first segment that could not stand alone in a request path.
Err CheckSegments(std::initializer_list<std::pair<const char*, const std::string*>> segments) {
  // Stops at the first bad value, so the order of the list decides which one the error names.
  for (const auto& [what, value] : segments) {
    if (Err e = transport::CheckPathSegment(what, *value)) return errors::Wrap(e, "tpx");
  }
  return nullptr;
}

}  // namespace

// The query keys of the requests that name a source release and a
// dependency, the client's repository and platform standing in for empty ones.
template <class T>
Client::Query Client::SourceQuery(const T& request) const {
  // Works for request types that have these five fields, here those of GetCompatibleVersions and
  // ResolveCompatibleVersion. The result is a plain list to which a caller may append its own
  // keys.
  return {{"source_repo", request.source_repo.empty() ? config_.repository : request.source_repo},
          {"source_platform",
           request.source_platform.empty() ? config_.platform : request.source_platform},
          {"source_package", request.source_package},
          {"source_version", request.source_version},
          {"dep_package", request.dep_package}};
}

std::string Client::BuildURL(const std::string& path, const Query& query) const {
  std::string url = config_.base_url;
  if (!url.empty() && url.back() == '/' && !path.empty() && path.front() == '/')
    url += path.substr(1);
  else
    url += path;
  return transport::WithQuery(std::move(url), query);
}

// Sends one request with up to retry_count repeats and returns the raw body. Transport failures
// and statuses of 500 and above are retried after a growing wait, 4xx answers are returned as
// errors at once, and the end of the context stops everything. The checks come before the loop, so
// a request that cannot be built costs no attempt and no wait.
Result<std::string> Client::DoRequest(const Context& ctx, const std::string& method,
                                      const std::string& url, const base::OJson* body) const {
  transport::TransportRequest t;
  t.method = method;
  t.url = url;
  t.secret_origin = config_.base_url;
  t.bearer_token = config_.auth_token;
  t.tool_version = ovm_version_;
  t.host_override = config_.host_override;
  t.timeout_ms = config_.timeout.count();
  // Encoded once, before the loop; each attempt sends the same text.
  if (body) {
    auto encoded = base::EncodeJson(*body, base::JsonStyle::kCompact);
    if (!encoded) return errors::Fail(errors::Wrap(encoded.error(), "tpx: marshal request body"));
    t.body = std::move(*encoded);
    t.has_body = true;
  }
  // The path names what the server listed (a dependency's name, say).
  const std::string address = transport::WithoutUserInfo(url);
  // Log lines and errors below print this form of the address in place of the URL as given.
  const logging::Outside shown{address};
  // Requests that could never be sent fail at once.
  if (auto parsed = transport::ParseURL(url); !parsed)
    return errors::Fail(errors::Wrap(parsed.error(), "tpx: build request"));
  for (auto [name, value] :
       {std::pair<const char*, const std::string*>{"Authorization", &config_.auth_token},
        {"Host", &config_.host_override},
        {"X-NORV-OVM-VERSION", &ovm_version_}}) {
    if (Err e = transport::CheckHeaderValue(name, *value))
      return errors::Fail(errors::Wrap(e, "tpx: build request"));
  }

  // A negative count allows no attempt at all, and the message reports the resulting total: -1
  // gives "after 0 attempts".
  if (config_.retry_count < 0)
    return errors::Fail(
        errors::New(fmt::format("tpx: request failed after {} attempts", config_.retry_count + 1)));
  // The first try is not a retry, so a count of 3 allows four attempts.
  const int64_t attempts = config_.retry_count + 1;
  std::chrono::milliseconds delay = config_.retry_delay;
  Err last;
  // The context ended before `attempt`: after a deadline the error names
  // the server, with the last failure when there was one.
  auto ended_before = [&](int64_t attempt) {
    const std::string failure =
        last ? errors::Text(last) : fmt::format("tpx: {} {}", method, shown);
    return errors::Fail(transport::EndedBeforeRetry(ctx, failure, attempt));
  };
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) {
      // A true result means the context ended during the wait. The delay is doubled only after it
      // has been used: starting from 500 ms the waits are 500, 1000 and 2000 ms.
      if (transport::SleepForRetry(ctx, delay)) return ended_before(attempt);
      delay = Doubled(delay);
    }
    // Also catches a context that had ended before the first attempt, when there is no earlier
    // failure to report and the error names just the method and address.
    if (ctx.Done()) return ended_before(attempt);
    logging::Debug(fmt::format("tpx: {} {} (attempt {})", method, shown, attempt));
    t.last_attempt = attempt == attempts;
    transport::HttpResult r = transport::Send(ctx, t);
    if (r.transport_error) {
      const std::string what = fmt::format("tpx: {} {}", method, shown);
      // Once the context has ended, the failed send is not retried. If ContextEndError hands back
      // the same transport error, the method and address are added to it; a different error is
      // returned unchanged.
      if (ctx.Done()) {
        Err end = transport::ContextEndError(ctx, r.transport_error);
        return errors::Fail(end == r.transport_error ? errors::Wrap(end, what) : end);
      }
      // Kept so that the final error, or one about the context ending before the next attempt, can
      // tell what went wrong.
      last = errors::Wrap(r.transport_error, what);
      // An unreadable CA bundle stays unreadable, and a server that gave no
      // answer to an earlier request is not asked again: no retry.
      if (r.response.status == -1) break;
      continue;
    }
    const int status = r.response.status;
    logging::Debug(fmt::format("tpx: {} {} \u2192 HTTP {}", method, shown, status));
    // A status below 400 counts as success, and its body is returned undecoded.
    if (status < 400) return std::move(r.response.body);
    // The server's words, whatever they hold.
    Err failed = errors::New(fmt::format("tpx: {} {}: HTTP {}: {}", method, shown, status,
                                         logging::Outside{r.response.body}));
    // A 4xx is the server's verdict on this request, so sending it again is pointless: a 404 fails
    // at once, while a 503 with a count of 3 is tried up to four times.
    if (status <= 499) return errors::Fail(failed);
    last = std::move(failed);
  }
  // `last` is set whenever this line is reached: at least one attempt was made, and each pass
  // through the loop either returned or stored its failure.
  return errors::Fail(last);
}

template <class T>
Result<T> Client::Get(const Context& ctx, const std::string& path, const Query& query) const {
  auto body = DoRequest(ctx, "GET", BuildURL(path, query), nullptr);
  if (!body) return errors::Fail(body.error());
  return Decode<T>(*body);
}

Result<std::string> Client::VersionPath(const std::string& repo, const std::string& platform,
                                        const std::string& package,
                                        const std::string& version) const {
  const std::string r = repo.empty() ? config_.repository : repo;
  const std::string p = platform.empty() ? config_.platform : platform;
  // Checked after the defaults are filled in, so a configured repository or platform has to pass
  // too. The four values are pasted into the path as they are, which makes this check necessary.
  if (Err e = CheckSegments(
          {{"repository", &r}, {"platform", &p}, {"package", &package}, {"version", &version}}))
    return errors::Fail(e);
  return fmt::format("/api/v2/packages/{}/{}/{}/versions/{}", r, p, package, version);
}

Result<models::V2BatchCompatibilityResponse> Client::BatchCompatibility(
    const Context& ctx, const models::V2BatchCompatibilityRequest& request) {
  // The caller's request is const, so the defaults go into a copy. Each installed entry is
  // completed separately, and entries that name their own repository or platform keep them.
  auto req = request;
  for (auto& ref : req.installed) {
    if (ref.repo.empty()) ref.repo = config_.repository;
    if (ref.platform.empty()) ref.platform = config_.platform;
  }
  const base::OJson body = req.ToJson();
  // This POST follows the same retry rules as the GET requests, so the server may receive it more
  // than once.
  auto reply = DoRequest(ctx, "POST", BuildURL("/api/v2/compatibility/batch", {}), &body);
  if (!reply) return errors::Fail(reply.error());
  return Decode<models::V2BatchCompatibilityResponse>(*reply);
}

Result<models::V2CompatibilityCheckResponse> Client::CheckCompatibility(
    const Context& ctx, const models::V2CompatibilityCheckRequest& request) {
  return Get<models::V2CompatibilityCheckResponse>(
      ctx, "/api/v2/compatibility/check",
      {{"source_repo", request.repo.empty() ? config_.repository : request.repo},
       {"source_platform", request.platform.empty() ? config_.platform : request.platform},
       {"source_package", request.source_package},
       {"source_version", request.source_version},
       {"dep_package", request.dep_package},
       {"dep_version", request.dep_version}});
}

Result<models::V2CompatibleVersionsResponse> Client::GetCompatibleVersions(
    const Context& ctx, const models::V2GetCompatibleVersionsRequest& request) {
  return Get<models::V2CompatibleVersionsResponse>(ctx, "/api/v2/compatibility/versions",
                                                   SourceQuery(request));
}

Result<std::vector<models::V2DependencyDeclaration>> Client::GetComponentDependencies(
    const Context& ctx, const std::string& repo, const std::string& platform,
    const std::string& package, const std::string& version) {
  auto path = VersionPath(repo, platform, package, version);
  if (!path) return errors::Fail(path.error());
  auto list = Get<models::V2DependencyListResponse>(ctx, *path + "/dependencies", {});
  if (!list) return errors::Fail(list.error());
  // Hands over only the list and drops the rest of the reply.
  return std::move(list->dependencies);
}

Result<models::V2DownloadInfo> Client::GetDownloadInfo(const Context& ctx, const std::string& repo,
                                                       const std::string& platform,
                                                       const std::string& package,
                                                       const std::string& version) {
  auto path = VersionPath(repo, platform, package, version);
  if (!path) return errors::Fail(path.error());
  return Get<models::V2DownloadInfo>(ctx, *path + "/download", {});
}

Result<models::V2FeatureMatrixResponse> Client::GetFeatureMatrix(
    const Context& ctx, const models::V2FeatureMatrixRequest& request) {
  // Unlike the compatibility queries, this one sends no repository or platform, so the configured
  // ones play no part in it.
  return Get<models::V2FeatureMatrixResponse>(ctx, "/api/v2/features/matrix",
                                              {{"source_package", request.source_package},
                                               {"source_version", request.source_version},
                                               {"dep_package", request.dep_package},
                                               {"dep_version", request.dep_version}});
}

Result<models::V2VersionDetails> Client::GetVersionDetails(const Context& ctx,
                                                           const std::string& repo,
                                                           const std::string& platform,
                                                           const std::string& package,
                                                           const std::string& version) {
  auto path = VersionPath(repo, platform, package, version);
  if (!path) return errors::Fail(path.error());
  auto details = Get<models::V2VersionDetails>(ctx, *path, {});
  if (details) {
    // The reply is checked although the caller named the version, since it is the text in the
    // reply that the caller will go on to use.
    if (Err e = CheckReplyVersion(Server(), package, details->version)) return errors::Fail(e);
  }
  return details;
}

Result<models::V2ComponentCatalogResponse> Client::ListComponents(
    const Context& ctx, const std::optional<models::V2ComponentFilter>& filter) {
  Query query;
  // Having no filter differs from having an empty one. Without a filter nothing is added to the
  // query; an empty filter still narrows it to the configured repository and platform.
  if (filter) {
    if (!filter->package.empty()) query.emplace_back("package", filter->package);
    query.emplace_back("repo", filter->repo.empty() ? config_.repository : filter->repo);
    query.emplace_back("platform", filter->platform.empty() ? config_.platform : filter->platform);
  }
  return Get<models::V2ComponentCatalogResponse>(ctx, "/api/v2/components", query);
}

Result<models::V2VersionListResponse> Client::ListVersions(
    const Context& ctx, const models::V2ListVersionsRequest& request) {
  const std::string repo = request.repo.empty() ? config_.repository : request.repo;
  const std::string platform = request.platform.empty() ? config_.platform : request.platform;
  if (Err e = CheckSegments(
          {{"repository", &repo}, {"platform", &platform}, {"package", &request.package}}))
    return errors::Fail(e);
  Query query;
  if (!request.version_spec.empty()) query.emplace_back("version_spec", request.version_spec);
  if (!request.tag.empty()) query.emplace_back("tag", request.tag);
  if (!request.cursor.empty()) query.emplace_back("cursor", request.cursor);
  // Zero or a negative limit is not sent. As with the other optional keys, leaving it out leaves
  // the choice to the server.
  if (request.limit > 0) query.emplace_back("limit", std::to_string(request.limit));
  auto page = Get<models::V2VersionListResponse>(
      ctx, fmt::format("/api/v2/packages/{}/{}/{}/versions", repo, platform, request.package),
      query);
  // Fetches a single page. To read on, the caller passes a cursor in its next request.
  if (!page) return page;
  // A list is read entry by entry: one entry the tool cannot offer is left
  // out, and the others stand.
  client::DropUnlistable(page->versions, "tpx: ", Server(), request.package);
  return page;
}

// The body is neither decoded nor looked at: a status below 400 is enough. The usual retries
// apply, so a failing server can make this slow to answer.
Err Client::Ping(const Context& ctx) {
  auto body = DoRequest(ctx, "GET", BuildURL("/api/v2/health", {}), nullptr);
  return body ? nullptr : body.error();
}

Result<models::V2ResolveVersionResponse> Client::ResolveCompatibleVersion(
    const Context& ctx, const models::V2ResolveVersionRequest& request) {
  Query query = SourceQuery(request);
  if (!request.prefer.empty()) query.emplace_back("prefer", request.prefer);
  auto chosen = Get<models::V2ResolveVersionResponse>(ctx, "/api/v2/compatibility/resolve", query);
  if (chosen) {
    // The server picked this version itself, so the error names the dependency it was asked to
    // resolve.
    if (Err e = CheckReplyVersion(Server(), request.dep_package, chosen->resolved_version))
      return errors::Fail(e);
  }
  return chosen;
}

std::string Client::Server() const { return transport::WithoutUserInfo(config_.base_url); }

}  // namespace orvo::client::tpx
