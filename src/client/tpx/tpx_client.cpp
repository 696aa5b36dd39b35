#include "client/tpx/tpx_client.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "config/backend_settings.h"
#include "logging/logger.h"
#include "models/tpx.h"
#include "version/version.h"

namespace orvo::client::tpx {
namespace {

// The build-time settings map, or null when it cannot be had.
std::optional<base::Json> BackendConfigMap() {
  auto built = config::GetBuildTimeBackendConfig();
  if (!built || !built->config || !built->config->is_object()) return std::nullopt;
  return *built->config;
}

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
  double v = std::trunc(it->get<double>());
  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const std::string& CurrentPlatform() { return models::CurrentPlatform(); }

std::string DefaultBaseURL() {
  return "https://" + models::DefaultPackageServerHost() + "/artifactory/api/tpx/";
}

std::shared_ptr<Client> NewClient(ClientConfig cfg) {
  const auto settings = BackendConfigMap();
  if (cfg.base_url.empty()) {
    cfg.base_url = Env(kApiURLEnv);
    if (cfg.base_url.empty()) cfg.base_url = StringFromConfig(settings, "baseUrl", DefaultBaseURL());
  }
  if (cfg.repository.empty())
    cfg.repository = StringFromConfig(settings, "repository", kDefaultRepository);
  if (cfg.timeout.count() == 0) {
    auto s = NumberFromConfig(settings, "timeout");
    // Saturate rather than wrap when a huge value is converted.
    cfg.timeout = s ? std::chrono::milliseconds(*s > INT64_MAX / 1000 ? INT64_MAX : *s * 1000)
                    : kDefaultTimeout;
  }
  if (cfg.retry_count == 0) cfg.retry_count = NumberFromConfig(settings, "retryCount").value_or(kDefaultRetryCount);
  if (cfg.retry_delay.count() == 0) {
    auto ms = NumberFromConfig(settings, "retryDelay");
    cfg.retry_delay = ms ? std::chrono::milliseconds(*ms) : kDefaultRetryDelay;
  }
  if (cfg.platform.empty()) cfg.platform = CurrentPlatform();
  if (cfg.auth_token.empty()) {
    cfg.auth_token = Env(kApiTokenEnv);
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
  if (auto v = version::GetBinaryVersion()) ovm_version = *v;
  logging::Debug(fmt::format("tpx: client configured (baseUrl={}, repository={}, platform={})",
                             cfg.base_url, cfg.repository, cfg.platform));
  return std::make_shared<Client>(std::move(cfg), std::move(ovm_version));
}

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
Err NotImplemented(const char* op) {
  return errors::New(fmt::format("tpx: {} is not implemented yet", op));
}
}  // namespace

Result<models::V2BatchCompatibilityResponse> Client::BatchCompatibility(
    const Context&, const models::V2BatchCompatibilityRequest&) {
  return errors::Fail(NotImplemented("BatchCompatibility"));
}
Result<models::V2CompatibilityCheckResponse> Client::CheckCompatibility(
    const Context&, const models::V2CompatibilityCheckRequest&) {
  return errors::Fail(NotImplemented("CheckCompatibility"));
}
Result<models::V2CompatibleVersionsResponse> Client::GetCompatibleVersions(
    const Context&, const models::V2GetCompatibleVersionsRequest&) {
  return errors::Fail(NotImplemented("GetCompatibleVersions"));
}
Result<std::vector<models::V2DependencyDeclaration>> Client::GetComponentDependencies(
    const Context&, const std::string&, const std::string&, const std::string&,
    const std::string&) {
  return errors::Fail(NotImplemented("GetComponentDependencies"));
}
Result<models::V2DownloadInfo> Client::GetDownloadInfo(const Context&, const std::string&,
                                                       const std::string&, const std::string&,
                                                       const std::string&) {
  return errors::Fail(NotImplemented("GetDownloadInfo"));
}
Result<models::V2FeatureMatrixResponse> Client::GetFeatureMatrix(
    const Context&, const models::V2FeatureMatrixRequest&) {
  return errors::Fail(NotImplemented("GetFeatureMatrix"));
}
Result<models::V2VersionDetails> Client::GetVersionDetails(const Context&, const std::string&,
                                                           const std::string&, const std::string&,
                                                           const std::string&) {
  return errors::Fail(NotImplemented("GetVersionDetails"));
}
Result<models::V2ComponentCatalogResponse> Client::ListComponents(
    const Context&, const std::optional<models::V2ComponentFilter>&) {
  return errors::Fail(NotImplemented("ListComponents"));
}
Result<models::V2VersionListResponse> Client::ListVersions(const Context&,
                                                           const models::V2ListVersionsRequest&) {
  return errors::Fail(NotImplemented("ListVersions"));
}
Err Client::Ping(const Context&) { return NotImplemented("Ping"); }
Result<models::V2ResolveVersionResponse> Client::ResolveCompatibleVersion(
    const Context&, const models::V2ResolveVersionRequest&) {
  return errors::Fail(NotImplemented("ResolveCompatibleVersion"));
}

}  // namespace orvo::client::tpx
