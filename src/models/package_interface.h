// Settings of the package-interface (version-1) client, its channel-to-repository
// tables, and the package server's replies with their conversions.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_box.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "errors/errors.h"
#include "models/release.h"

namespace orvo::models {

// The platform identifier of this build: "linux-x86_64".
const std::string& CurrentPlatform();

// The host of the built-in package repository server (a build setting,
// ORVO_DEFAULT_PACKAGE_SERVER_HOST), e.g. "packages.orvo.dev".
const std::string& DefaultPackageServerHost();

struct AuthConfig {
  std::string bearer_token;
  base::Time expires_at;    // zero when the token does not expire
  std::string refresh_url;  // omitted when empty

  // False for a zero expiry; else whether now is after expires_at.
  bool IsExpired() const;

  base::OJson ToJson() const;
  static Result<AuthConfig> FromJson(const base::Json& j);
};

struct TPXClientConfig {
  std::string base_url;
  AuthConfig auth;
  std::string repository;  // the configured repository; must not be empty
  std::string platform;
  int64_t timeout = 0;  // seconds
  int64_t retry_count = 0;
  int64_t retry_delay = 0;                              // milliseconds
  std::map<std::string, std::string> channel_repo_map;  // omitted when empty

  // The map's entry for the channel, else ChannelToRepoDefault(channel).
  std::string ChannelToRepo(const std::string& channel) const;
  // A channel of the map with that repository, else RepoToChannelDefault,
  // else the repository itself.
  std::string RepoToChannel(const std::string& repository) const;
  // GetSupportedChannels() plus one "Custom repository channel" entry per map
  // key not already listed.
  std::vector<Channel> GetAvailableChannels() const;

  base::OJson ToJson() const;
  static Result<TPXClientConfig> FromJson(const base::Json& j);
};

// baseUrl "https://<DefaultPackageServerHost()>/artifactory/api/tpx",
// repository "tpx-default-prod-local", platform CurrentPlatform(), timeout
// 300, retryCount 3, retryDelay 1000, no token, no channel map.
TPXClientConfig DefaultTPXClientConfig();

// "main" -> "tavrin-sdk-main", "beta", "stable", "latest" likewise; any other
// channel unchanged.
std::string ChannelToRepoDefault(const std::string& channel);
// The reverse of ChannelToRepoDefault; any other repository unchanged.
std::string RepoToChannelDefault(const std::string& repository);
// One entry: "main", default, "Main channel with latest stable builds".
std::vector<Channel> GetSupportedChannels();

// ---- package server replies (wire format) ----

struct TPXMetadataResponse {
  std::string repo;
  std::string package_name;
  std::string platform;
  std::string version;
  int64_t decompressed_size_bytes = 0;
  int64_t file_size_bytes = 0;
  int64_t created_at = 0;  // seconds since 1970-01-01 UTC
  std::string sha_checksum;
  base::JsonBox custom_metadata;       // object or null; omitted when empty
  bool incompatible = false;           // omitted when false
  std::string incompatibility_reason;  // omitted when empty

  // custom_metadata["release_notes"] when it is a text, else "".
  std::string ReleaseNotes() const;
  // created_at in the machine's local zone.
  base::Time ReleaseDate() const;
  Version ToVersion() const;
  VersionMetadata ToVersionMetadata() const;

  base::OJson ToJson() const;
  // The release about to be downloaded: a size that is no size makes the
  // reply malformed. TPXMetadataListResponse reads its entries with such
  // sizes as not announced (0).
  static Result<TPXMetadataResponse> FromJson(const base::Json& j);
};

struct TPXMetadataListResponse {
  std::vector<TPXMetadataResponse> versions;
  std::string next_token;  // omitted when empty

  base::OJson ToJson() const;
  static Result<TPXMetadataListResponse> FromJson(const base::Json& j);
};

struct TPXPresharedLinkResponse {
  std::string qorb_link;  // the pre-signed download address
  int64_t file_size_bytes = 0;
  std::string version;

  base::OJson ToJson() const;
  static Result<TPXPresharedLinkResponse> FromJson(const base::Json& j);
};

struct TPXErrorResponse {
  std::string message;
  std::string details;  // omitted when empty
  std::string error;    // omitted when empty

  // message, else error, else "" (details is never used).
  std::string GetErrorMessage() const;

  base::OJson ToJson() const;
  static Result<TPXErrorResponse> FromJson(const base::Json& j);
};

struct TPXHealthStatus {
  std::string status;

  base::OJson ToJson() const;
  static Result<TPXHealthStatus> FromJson(const base::Json& j);
};

// The server page as the tool's list: latest only on the first record of the
// first page, installed/default from the arguments, status "success".
VersionListResponse ToVersionListResponse(const TPXMetadataListResponse& page,
                                          const std::string& channel,
                                          const std::set<std::string>& installed,
                                          const std::string& default_version, bool first_page);

}  // namespace orvo::models
