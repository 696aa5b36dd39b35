// The real version-2 client: requests under "/api/v2/" of the base URL over
// the shared transport (transport/transport.h: TLS, proxies, time limits,
// manual redirects, secrets only to the base URL's origin), with its own
// retry loop (the wait doubles without jitter) and Debug log records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/v2_client.h"

namespace orvo::client::tpx {

// The settings of one client. NewClient fills every empty text and every
// zero number or duration (see there).
struct ClientConfig {
  std::string base_url{};                    // prefix of every request URL
  std::string repository{};                  // used when a call names none
  std::string platform{};                    // used when a call names none
  std::chrono::milliseconds timeout{0};      // per attempt, reply included; 0 = none
  int64_t retry_count = 0;                   // attempts after the first
  std::chrono::milliseconds retry_delay{0};  // wait before the second attempt; doubles
  std::string auth_token{};                  // bearer token; empty = none
  std::string host_override{};               // Host header; empty = the URL's host
};

// Last resorts of NewClient.
inline constexpr std::chrono::milliseconds kDefaultTimeout{7200 * 1000};
inline constexpr int64_t kDefaultRetryCount = 3;
inline constexpr std::chrono::milliseconds kDefaultRetryDelay{1000};
inline constexpr const char* kDefaultRepository = "tpx-default-prod-local";

// The environment variables NewClient reads.
inline constexpr const char* kApiURLEnv = "ORVO_API_URL";
inline constexpr const char* kApiTokenEnv = "ORVO_API_TOKEN";
inline constexpr const char* kApiHostOverrideEnv = "ORVO_API_HOST_OVERRIDE";

// The platform identifier of this build, "linux-x86_64".
const std::string& CurrentPlatform();

// "https://<built-in server host>/artifactory/api/tpx/".
std::string DefaultBaseURL();

class Client : public V2Client {
 public:
  // Use NewClient; `config` is taken as resolved.
  Client(ClientConfig config, std::string ovm_version);

  ORVO_V2_CLIENT_OPERATIONS(, override);
  std::string Server() const override;

  // The resolved settings.
  const ClientConfig& Config() const { return config_; }

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  std::string BuildURL(const std::string& path, const Query& query) const;
  // The request with the retry rules; the body of a reply below 400.
  Result<std::string> DoRequest(const Context& ctx, const std::string& method,
                                const std::string& url, const base::OJson* body) const;
  template <class T>
  Query SourceQuery(const T& request) const;
  template <class T>
  Result<T> Get(const Context& ctx, const std::string& path, const Query& query) const;
  // "/api/v2/packages/{repo}/{platform}/{package}/versions/{version}" after
  // the defaults, each segment checked.
  Result<std::string> VersionPath(const std::string& repo, const std::string& platform,
                                  const std::string& package, const std::string& version) const;

  const ClientConfig config_;
  const std::string ovm_version_;
};

// Builds a client; never fails. Each non-empty (non-zero) field of `config`
// wins; otherwise:
//   base_url       ORVO_API_URL, else the build-time settings' "baseUrl",
//                  else DefaultBaseURL()
//   repository     "repository" of the build-time settings, else
//                  kDefaultRepository
//   timeout        "timeout" (seconds, fraction dropped), else kDefaultTimeout
//   retry_count    "retryCount" (fraction dropped), else kDefaultRetryCount
//   retry_delay    "retryDelay" (milliseconds), else kDefaultRetryDelay
//   platform       CurrentPlatform()
//   auth_token     ORVO_API_TOKEN, else "auth"."bearerToken", else none
//   host_override  ORVO_API_HOST_OVERRIDE
// A settings value of 0 gives zero retries, no time limit or no delay. The
// build-time settings are those of client::GetBuildTimeBackendConfig(); when
// they cannot be had every setting falls to its last resort.
std::shared_ptr<Client> NewClient(ClientConfig config = {});

// The repository of a release channel: the build-time settings'
// "channelRepoMap" entry when it is non-empty text, else "main" ->
// "tpx-default-prod-local", "zandor" -> "tpx-zandor-prod-local", else the
// channel itself.
std::string ChannelToRepo(const std::string& channel);

}  // namespace orvo::client::tpx
