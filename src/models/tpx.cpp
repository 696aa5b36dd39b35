/*
 * Holds the package client's configuration and turns package server replies into the Version,
 * VersionMetadata and VersionListResponse records. Replies come in through the FromJson methods;
 * ToVersion and ToVersionMetadata then convert a single entry, and ToVersionListResponse converts
 * a whole page and adds the flags that an entry alone cannot know. Channel and repository names
 * are looked up first in the configured map, then in a built-in table, and otherwise pass through
 * unchanged. ToJson and FromJson spell their keys separately, so a renamed key must be changed in
 * both.
 */
#include "models/tpx.h"

#include "models/json_fields.h"

#ifndef ORVO_DEFAULT_PACKAGE_SERVER_HOST
// A build can define this macro itself to use another host. It must be a bare host name, because
// DefaultTPXClientConfig adds the scheme in front and the path behind.
#define ORVO_DEFAULT_PACKAGE_SERVER_HOST "packages.orvo.dev"
#endif

namespace orvo::models {
namespace {

// Used by ToVersion when the server marks a version incompatible but gives no reason.
constexpr const char* kIncompatibleDefaultReason =
    "Requires newer CLI version. Update with: orvo update";

// Plain pointers to string literals let the table below be constexpr.
struct RepoPair {
  const char* channel;
  const char* repo;
};
// Searched in both directions, with the first match winning, so each channel and each repository
// may appear just once or the two lookups stop being inverses.
constexpr RepoPair kDefaultRepos[] = {
    {"main", "tavrin-sdk-main"},
    {"beta", "tavrin-sdk-beta"},
    {"stable", "tavrin-sdk-stable"},
    {"latest", "tavrin-sdk-latest"},
};

}  // namespace

// The string is allocated on the first call and never freed, so the returned reference stays valid
// even while other static objects are being destroyed at exit.
const std::string& CurrentPlatform() {
  static const std::string* platform = new std::string("linux-x86_64");
  return *platform;
}

// Never freed either, for the same reason as in CurrentPlatform.
const std::string& DefaultPackageServerHost() {
  static const std::string* host = new std::string(ORVO_DEFAULT_PACKAGE_SERVER_HOST);
  return *host;
}

// ---- AuthConfig ----

bool AuthConfig::IsExpired() const {
  // A zero time means no expiry is known, and such a token counts as still valid.
  if (expires_at.IsZero()) return false;
  // The comparison is strict and has no margin: a token that expires at 12:00:00 is still valid at
  // exactly that instant and expired just after it.
  return base::Time::Now() > expires_at;
}

base::OJson AuthConfig::ToJson() const {
  base::OJson j = base::OJson::object();
  j["bearerToken"] = bearer_token;
  j["expiresAt"] = expires_at.Format();
  // Only the refresh URL is optional; the token and expiry keys are written even when they are
  // empty or zero.
  if (!refresh_url.empty()) j["refreshUrl"] = refresh_url;
  return j;
}

Result<AuthConfig> AuthConfig::FromJson(const base::Json& j) {
  return ReadObject<AuthConfig>(j, "AuthConfig", [](base::JsonReader& r, AuthConfig& a) {
    r.Read("bearerToken", a.bearer_token);
    ReadTime(r, "expiresAt", a.expires_at);
    r.Read("refreshUrl", a.refresh_url);
  });
}

// ---- TPXClientConfig ----

std::string TPXClientConfig::ChannelToRepo(const std::string& channel) const {
  // A configured entry overrides the built-in table. With {"main": "x"}, "main" gives "x", "beta"
  // still gives "tavrin-sdk-beta", and an unknown "nightly" gives "nightly".
  if (auto it = channel_repo_map.find(channel); it != channel_repo_map.end()) return it->second;
  return ChannelToRepoDefault(channel);
}

std::string TPXClientConfig::RepoToChannel(const std::string& repository) const {
  // The map is keyed by channel, so the reverse lookup has to scan it. If two channels share a
  // repository, the first in iteration order is returned.
  for (const auto& [channel, repo] : channel_repo_map) {
    if (repo == repository) return channel;
  }
  return RepoToChannelDefault(repository);
}

// Starts from the built-in channels and appends configured ones with new names. With "main" and
// "nightly" in the map the result is main, nightly, and main keeps its built-in description and
// default flag.
std::vector<Channel> TPXClientConfig::GetAvailableChannels() const {
  std::vector<Channel> channels = GetSupportedChannels();
  for (const auto& [name, repo] : channel_repo_map) {
    bool listed = false;
    for (const auto& c : channels) listed = listed || c.name == name;
    // Custom channels are never marked as default, which leaves the built-in main as the only
    // default in the list.
    if (!listed) channels.push_back(Channel{name, false, "Custom repository channel"});
  }
  return channels;
}

base::OJson TPXClientConfig::ToJson() const {
  base::OJson j = base::OJson::object();
  j["baseUrl"] = base_url;
  j["auth"] = auth.ToJson();
  j["repository"] = repository;
  j["platform"] = platform;
  j["timeout"] = timeout;
  j["retryCount"] = retry_count;
  j["retryDelay"] = retry_delay;
  // Without custom channels the key is left out rather than written as an empty object.
  if (!channel_repo_map.empty()) {
    base::OJson m = base::OJson::object();
    for (const auto& [k, v] : channel_repo_map) m[k] = v;
    j["channelRepoMap"] = std::move(m);
  }
  return j;
}

Result<TPXClientConfig> TPXClientConfig::FromJson(const base::Json& j) {
  return ReadObject<TPXClientConfig>(j, "TPXClientConfig",
                                     [](base::JsonReader& r, TPXClientConfig& c) {
                                       r.Read("baseUrl", c.base_url);
                                       ReadRecord(r, "auth", c.auth);
                                       r.Read("repository", c.repository);
                                       r.Read("platform", c.platform);
                                       r.Read("timeout", c.timeout);
                                       r.Read("retryCount", c.retry_count);
                                       r.Read("retryDelay", c.retry_delay);
                                       r.Read("channelRepoMap", c.channel_repo_map);
                                     });
}

// Leaves auth and the channel map at their defaults, so channel lookups on this configuration go
// straight to the built-in table.
TPXClientConfig DefaultTPXClientConfig() {
  TPXClientConfig c;
  c.base_url = "https://" + DefaultPackageServerHost() + "/artifactory/api/tpx";
  c.repository = "tpx-default-prod-local";
  c.platform = CurrentPlatform();
  c.timeout = 300;
  c.retry_count = 3;
  c.retry_delay = 1000;
  return c;
}

// An unknown name is returned as it is, which lets a caller give a repository name where a channel
// is expected: "beta" gives "tavrin-sdk-beta", "my-repo" gives "my-repo".
std::string ChannelToRepoDefault(const std::string& channel) {
  for (const auto& p : kDefaultRepos) {
    if (channel == p.channel) return p.repo;
  }
  return channel;
}

// Reverses ChannelToRepoDefault over the same table, with the same pass-through for names it does
// not hold.
std::string RepoToChannelDefault(const std::string& repository) {
  for (const auto& p : kDefaultRepos) {
    if (repository == p.repo) return p.channel;
  }
  return repository;
}

// Only main is listed, although kDefaultRepos also resolves beta, stable and latest. Those three
// work when named but are not offered.
std::vector<Channel> GetSupportedChannels() {
  return {Channel{"main", true, "Main channel with latest stable builds"}};
}

// ---- server replies ----

std::string TPXMetadataResponse::ReleaseNotes() const {
  // The notes are optional extra data, so a missing or non-string value gives an empty string
  // instead of an error. The type check must come before get, which needs a string.
  if (!custom_metadata.is_object()) return "";
  auto it = custom_metadata.find("release_notes");
  if (it == custom_metadata.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// created_at counts seconds since the Unix epoch. The result is in local time, so the calendar day
// shown can differ between machines in different time zones.
base::Time TPXMetadataResponse::ReleaseDate() const {
  return base::Time::FromUnix(created_at).Local();
}

// Leaves is_latest, is_installed and is_default false; they depend on the page and on the
// installation, and ToVersionListResponse sets them.
Version TPXMetadataResponse::ToVersion() const {
  Version v;
  v.version = version;
  v.release_notes = ReleaseNotes();
  v.release_date = ReleaseDate();
  v.incompatible = incompatible;
  v.incompatibility_reason = incompatibility_reason;
  // Makes sure an incompatible version has a reason to show. A reason the server did send is kept
  // word for word.
  if (incompatible && v.incompatibility_reason.empty()) {
    v.incompatibility_reason = kIncompatibleDefaultReason;
  }
  return v;
}

// Incompatibility is dropped here because VersionMetadata has no field for it; a caller that needs
// it must use ToVersion.
VersionMetadata TPXMetadataResponse::ToVersionMetadata() const {
  VersionMetadata m;
  m.version = version;
  // With no checksum the map stays empty, so a reader finds no "sha256" entry instead of an empty
  // digest that could never match.
  if (!sha_checksum.empty()) m.checksums["sha256"] = sha_checksum;
  m.release_notes = ReleaseNotes();
  m.release_date = ReleaseDate();
  m.size = file_size_bytes;
  m.decompressed_size = decompressed_size_bytes;
  return m;
}

base::OJson TPXMetadataResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["repo"] = repo;
  j["package_name"] = package_name;
  j["platform"] = platform;
  j["version"] = version;
  j["decompressed_size_bytes"] = decompressed_size_bytes;
  j["file_size_bytes"] = file_size_bytes;
  j["created_at"] = created_at;
  j["sha_checksum"] = sha_checksum;
  // A value that is null or an empty object is left out of the output.
  if (custom_metadata.is_object() && !custom_metadata.empty()) {
    j["custom_metadata"] = base::OJson(custom_metadata);
  }
  if (incompatible) j["incompatible"] = true;
  if (!incompatibility_reason.empty()) j["incompatibility_reason"] = incompatibility_reason;
  return j;
}

Result<TPXMetadataResponse> TPXMetadataResponse::FromJson(const base::Json& j) {
  return ReadObject<TPXMetadataResponse>(
      j, "TPXMetadataResponse", [](base::JsonReader& r, TPXMetadataResponse& m) {
        r.Read("repo", m.repo);
        r.Read("package_name", m.package_name);
        r.Read("platform", m.platform);
        r.Read("version", m.version);
        r.Read("decompressed_size_bytes", m.decompressed_size_bytes);
        r.Read("file_size_bytes", m.file_size_bytes);
        r.Read("created_at", m.created_at);
        // A release date is a time of the years 1 to 9999; anything else is
        // not a date the tool can show.
        constexpr int64_t kYear1 = -62135596800, kYear9999End = 253402300799;
        // The limits are in seconds, so a timestamp sent in milliseconds, such as 1700000000000,
        // is refused while 1700000000 passes.
        if (m.created_at < kYear1 || m.created_at > kYear9999End) r.Fail("created_at", "integer");
        r.Read("sha_checksum", m.sha_checksum);
        // Only the outer shape is checked and the object is kept as raw JSON; ReleaseNotes checks
        // the one value it uses. Returning nullptr reports success.
        r.ReadWith("custom_metadata", [&](const base::Json& v) -> Err {
          if (Err e = base::ExpectObject(v, "custom_metadata")) return e;
          m.custom_metadata = v;
          return nullptr;
        });
        r.Read("incompatible", m.incompatible);
        r.Read("incompatibility_reason", m.incompatibility_reason);
      });
}

base::OJson TPXMetadataListResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["versions"] = ListToJson(versions);
  // No next_token key means there is no further page.
  if (!next_token.empty()) j["next_token"] = next_token;
  return j;
}

Result<TPXMetadataListResponse> TPXMetadataListResponse::FromJson(const base::Json& j) {
  return ReadObject<TPXMetadataListResponse>(j, "TPXMetadataListResponse",
                                             [](base::JsonReader& r, TPXMetadataListResponse& l) {
                                               ReadList(r, "versions", l.versions);
                                               r.Read("next_token", l.next_token);
                                             });
}

base::OJson TPXPresharedLinkResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["qorb_link"] = qorb_link;
  j["file_size_bytes"] = file_size_bytes;
  j["version"] = version;
  return j;
}

Result<TPXPresharedLinkResponse> TPXPresharedLinkResponse::FromJson(const base::Json& j) {
  return ReadObject<TPXPresharedLinkResponse>(j, "TPXPresharedLinkResponse",
                                              [](base::JsonReader& r, TPXPresharedLinkResponse& l) {
                                                r.Read("qorb_link", l.qorb_link);
                                                r.Read("file_size_bytes", l.file_size_bytes);
                                                r.Read("version", l.version);
                                              });
}

// The details text is not consulted, so the result is empty when both message and error are, even
// if details is set.
std::string TPXErrorResponse::GetErrorMessage() const {
  if (!message.empty()) return message;
  return error;
}

base::OJson TPXErrorResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["message"] = message;
  if (!details.empty()) j["details"] = details;
  if (!error.empty()) j["error"] = error;
  return j;
}

Result<TPXErrorResponse> TPXErrorResponse::FromJson(const base::Json& j) {
  return ReadObject<TPXErrorResponse>(j, "TPXErrorResponse",
                                      [](base::JsonReader& r, TPXErrorResponse& e) {
                                        r.Read("message", e.message);
                                        r.Read("details", e.details);
                                        r.Read("error", e.error);
                                      });
}

base::OJson TPXHealthStatus::ToJson() const {
  base::OJson j = base::OJson::object();
  j["status"] = status;
  return j;
}

Result<TPXHealthStatus> TPXHealthStatus::FromJson(const base::Json& j) {
  return ReadObject<TPXHealthStatus>(
      j, "TPXHealthStatus",
      [](base::JsonReader& r, TPXHealthStatus& h) { r.Read("status", h.status); });
}

// Converts one server page for display, joining each entry with the installed set and the default
// version. The installed and default tests compare version strings exactly, so "1.0" and "1.0.0"
// are different versions here.
VersionListResponse ToVersionListResponse(const TPXMetadataListResponse& page,
                                          const std::string& channel,
                                          const std::set<std::string>& installed,
                                          const std::string& default_version, bool first_page) {
  VersionListResponse out;
  out.status = "success";
  out.channel = channel;
  for (size_t i = 0; i < page.versions.size(); ++i) {
    Version v = page.versions[i].ToVersion();
    // The latest version is recognised by position alone: the first entry of the first page. This
    // relies on the server listing the newest version first, and on the caller passing first_page
    // as false for later pages.
    v.is_latest = i == 0 && first_page;
    v.is_installed = installed.contains(v.version);
    v.is_default = v.version == default_version;
    // The move must come last, because the flags above read v.version.
    out.versions.push_back(std::move(v));
  }
  out.total_count = static_cast<int64_t>(page.versions.size());
  out.next_token = page.next_token;
  return out;
}

}  // namespace orvo::models
