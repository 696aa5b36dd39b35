/*
 * Reads and writes the package client's settings and the package server's replies as JSON, and
 * turns those replies into the records the rest of the tool shows. Constexpr field tables name the
 * keys, and the ToJson and FromJson methods hand their object to one of them. A listing goes from
 * TPXMetadataListResponse::FromJson, which reads its entries by the tolerant table, through
 * ToVersionListResponse, which calls ToVersion on each entry and adds the page-dependent flags. A
 * single release is read by the strict table and can become a VersionMetadata. Channel and
 * repository names are translated by the configured map first, then by a built-in table.
 */
#include "models/package_interface.h"

#include "base/json_record.h"
#include "models/v2.h"

#ifndef ORVO_DEFAULT_PACKAGE_SERVER_HOST
// Must be a bare host name: DefaultTPXClientConfig puts the scheme in front of it and a path
// behind it.
#define ORVO_DEFAULT_PACKAGE_SERVER_HOST "packages.orvo.dev"
#endif

namespace orvo::models {
namespace {

// ToVersion falls back to this text when a release is incompatible but the server gave no reason.
constexpr const char* kIncompatibleDefaultReason =
    "Requires newer CLI version. Update with: orvo update";

struct RepoPair {
  const char* channel;
  const char* repo;
};
// Searched in both directions, first match wins, so a channel or a repository must appear in one
// row only for the two lookups to stay each other's reverse.
constexpr RepoPair kDefaultRepos[] = {
    {"main", "tavrin-sdk-main"},
    {"beta", "tavrin-sdk-beta"},
    {"stable", "tavrin-sdk-stable"},
    {"latest", "tavrin-sdk-latest"},
};

// Only refreshUrl may be left out; a token without expiry still gets its expiresAt key.
constexpr auto kAuthConfigJson = base::JsonRecord<AuthConfig>("AuthConfig")
                                     .Field("bearerToken", &AuthConfig::bearer_token)
                                     .Field("expiresAt", &AuthConfig::expires_at)
                                     .OmitEmpty("refreshUrl", &AuthConfig::refresh_url);

constexpr auto kTPXClientConfigJson =
    base::JsonRecord<TPXClientConfig>("TPXClientConfig")
        .Field("baseUrl", &TPXClientConfig::base_url)
        .Field("auth", &TPXClientConfig::auth)
        .Field("repository", &TPXClientConfig::repository)
        .Field("platform", &TPXClientConfig::platform)
        .Field("timeout", &TPXClientConfig::timeout)
        .Field("retryCount", &TPXClientConfig::retry_count)
        .Field("retryDelay", &TPXClientConfig::retry_delay)
        .OmitEmpty("channelRepoMap", &TPXClientConfig::channel_repo_map);

// A release date is a time of the years 1 to 9999; anything else is not a
// date the tool can show.
constexpr bool IsReleaseDateSeconds(const int64_t& seconds) {
  // Both ends are included: 253402300799 is the last second of year 9999 and passes, while
  // 253402300800 is already year 10000 and fails. Negative values down to year 1 are dates before
  // 1970.
  constexpr int64_t kYear1 = -62135596800, kYear9999End = 253402300799;
  return seconds >= kYear1 && seconds <= kYear9999End;
}

// One release. Read alone it describes the release about to be downloaded,
// and a size that is no size or a date that is no date makes it malformed;
// as an entry of a list such a value (a negative size, a text where a
// number belongs, a date outside the years 1 to 9999) counts as not given
// (see IsAnnouncedSize), so one odd entry spoils no other.
constexpr auto TPXMetadataResponseJson(bool listed) {
  // The rule applies to the field added last, so it has to wrap the Field call it belongs to. Both
  // arms of the conditional must give one common type, because listed is an ordinary parameter and
  // cannot select a branch at compile time.
  auto size_rule = [listed](auto fields) {
    return listed ? fields.OrAbsentIfUnreadable(IsAnnouncedSize)
                  : fields.Valid(IsAnnouncedSize, kAnnouncedSizeType);
  };
  auto date_rule = [listed](auto fields) {
    return listed ? fields.OrAbsentIfUnreadable(IsReleaseDateSeconds)
                  : fields.Valid(IsReleaseDateSeconds, "integer");
  };
  // The chain is broken into named steps because the rules are functions around the builder, not
  // methods on it.
  auto head = base::JsonRecord<TPXMetadataResponse>("TPXMetadataResponse")
                  .Field("repo", &TPXMetadataResponse::repo)
                  .Field("package_name", &TPXMetadataResponse::package_name)
                  .Field("platform", &TPXMetadataResponse::platform)
                  .Field("version", &TPXMetadataResponse::version);
  // Example: a size of -1 makes a release read alone malformed, while in a list that entry is kept
  // with its size at 0, not announced.
  auto unpacked = size_rule(
      head.Field("decompressed_size_bytes", &TPXMetadataResponse::decompressed_size_bytes));
  auto sizes = size_rule(unpacked.Field("file_size_bytes", &TPXMetadataResponse::file_size_bytes));
  return date_rule(sizes.Field("created_at", &TPXMetadataResponse::created_at))
      .Field("sha_checksum", &TPXMetadataResponse::sha_checksum)
      .OmitEmpty("custom_metadata", &TPXMetadataResponse::custom_metadata)
      .OmitEmpty("incompatible", &TPXMetadataResponse::incompatible)
      .OmitEmpty("incompatibility_reason", &TPXMetadataResponse::incompatibility_reason);
}

// The strict form, used for a release read alone and for writing one.
constexpr auto kTPXMetadataResponseJson = TPXMetadataResponseJson(false);
// The tolerant form, used for the entries of a list. Both forms come from one function, so their
// keys cannot drift apart.
constexpr auto kListedTPXMetadataResponseJson = TPXMetadataResponseJson(true);

// The entry table is passed explicitly so that the tolerant rules apply to the entries; one bad
// size or date then does not cost the whole page.
constexpr auto kTPXMetadataListResponseJson =
    base::JsonRecord<TPXMetadataListResponse>("TPXMetadataListResponse")
        .Field("versions", &TPXMetadataListResponse::versions, kListedTPXMetadataResponseJson)
        .OmitEmpty("next_token", &TPXMetadataListResponse::next_token);

// Valid here guards file_size_bytes, the field just before it. The reply concerns one file, so an
// invalid size is an error and not an absent value.
constexpr auto kTPXPresharedLinkResponseJson =
    base::JsonRecord<TPXPresharedLinkResponse>("TPXPresharedLinkResponse")
        .Field("qorb_link", &TPXPresharedLinkResponse::qorb_link)
        .Field("file_size_bytes", &TPXPresharedLinkResponse::file_size_bytes)
        .Valid(IsAnnouncedSize, kAnnouncedSizeType)
        .Field("version", &TPXPresharedLinkResponse::version);

constexpr auto kTPXErrorResponseJson = base::JsonRecord<TPXErrorResponse>("TPXErrorResponse")
                                           .Field("message", &TPXErrorResponse::message)
                                           .OmitEmpty("details", &TPXErrorResponse::details)
                                           .OmitEmpty("error", &TPXErrorResponse::error);

constexpr auto kTPXHealthStatusJson =
    base::JsonRecord<TPXHealthStatus>("TPXHealthStatus").Field("status", &TPXHealthStatus::status);

}  // namespace

const std::string& CurrentPlatform() {
  // Built once on first use and never deleted, so the returned reference stays usable even while
  // other static objects are destroyed at exit.
  static const std::string* platform = new std::string("linux-x86_64");
  return *platform;
}

const std::string& DefaultPackageServerHost() {
  static const std::string* host = new std::string(ORVO_DEFAULT_PACKAGE_SERVER_HOST);
  return *host;
}

// ---- AuthConfig ----

bool AuthConfig::IsExpired() const {
  // Tested before the comparison because a zero time means no expiry and is not a moment to
  // compare with now.
  if (expires_at.IsZero()) return false;
  return base::Time::Now() > expires_at;
}

base::OJson AuthConfig::ToJson() const { return kAuthConfigJson.Write(*this); }

Result<AuthConfig> AuthConfig::FromJson(const base::Json& j) { return kAuthConfigJson.Read(j); }

// ---- TPXClientConfig ----

std::string TPXClientConfig::ChannelToRepo(const std::string& channel) const {
  // A configured entry overrides the built-in table: with "main" mapped to "my-repo", "main" gives
  // "my-repo" and not "tavrin-sdk-main".
  if (auto it = channel_repo_map.find(channel); it != channel_repo_map.end()) return it->second;
  return ChannelToRepoDefault(channel);
}

std::string TPXClientConfig::RepoToChannel(const std::string& repository) const {
  // A search by value, in key order. When two channels share a repository the alphabetically first
  // wins: with "alpha" and "nightly" both mapped to "r", "r" gives "alpha".
  for (const auto& [channel, repo] : channel_repo_map) {
    if (repo == repository) return channel;
  }
  return RepoToChannelDefault(repository);
}

std::vector<Channel> TPXClientConfig::GetAvailableChannels() const {
  // Starting from the built-in list keeps "main" in first place and as the default channel,
  // whatever the map holds.
  std::vector<Channel> channels = GetSupportedChannels();
  for (const auto& [name, repo] : channel_repo_map) {
    bool listed = false;
    for (const auto& c : channels) listed = listed || c.name == name;
    // A map key "main" adds nothing and keeps its built-in description; a key "nightly" is
    // appended as a non-default channel.
    if (!listed) channels.push_back(Channel{name, false, "Custom repository channel"});
  }
  return channels;
}

base::OJson TPXClientConfig::ToJson() const { return kTPXClientConfigJson.Write(*this); }

Result<TPXClientConfig> TPXClientConfig::FromJson(const base::Json& j) {
  return kTPXClientConfigJson.Read(j);
}

// The token and the channel map stay empty, so channels resolve through the built-in table until
// they are configured.
TPXClientConfig DefaultTPXClientConfig() {
  TPXClientConfig c;
  c.base_url = "https://" + DefaultPackageServerHost() + "/artifactory/api/tpx";
  c.repository = "tpx-default-prod-local";
  c.platform = CurrentPlatform();
  // The units differ: this is in seconds (five minutes), while retry_delay below is in
  // milliseconds (one second).
  c.timeout = 300;
  c.retry_count = 3;
  c.retry_delay = 1000;
  return c;
}

std::string ChannelToRepoDefault(const std::string& channel) {
  for (const auto& p : kDefaultRepos) {
    if (channel == p.channel) return p.repo;
  }
  // An unknown channel passes through unchanged, so a repository name can be given in place of a
  // channel.
  return channel;
}

std::string RepoToChannelDefault(const std::string& repository) {
  for (const auto& p : kDefaultRepos) {
    if (repository == p.repo) return p.channel;
  }
  return repository;
}

// Lists fewer channels than kDefaultRepos knows: "beta", "stable" and "latest" still resolve to
// repositories but are not offered here.
std::vector<Channel> GetSupportedChannels() {
  return {Channel{"main", true, "Main channel with latest stable builds"}};
}

// ---- server replies ----

std::string TPXMetadataResponse::ReleaseNotes() const {
  // The metadata is free-form, so its shape is checked step by step. Null, an array, a missing key
  // or a note that is not text all give "" and do not fail the conversion.
  const base::Json& meta = custom_metadata.Get();
  if (!meta.is_object()) return "";
  auto it = meta.find("release_notes");
  if (it == meta.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

base::Time TPXMetadataResponse::ReleaseDate() const {
  return base::Time::FromUnix(created_at).Local();
}

// Leaves the latest, installed and default flags alone, since they depend on the page and the
// machine; ToVersionListResponse sets them.
Version TPXMetadataResponse::ToVersion() const {
  Version v;
  v.version = version;
  v.release_notes = ReleaseNotes();
  v.release_date = ReleaseDate();
  v.incompatible = incompatible;
  v.incompatibility_reason = incompatibility_reason;
  // The server's own reason takes precedence, and a compatible release never receives the default
  // text.
  if (incompatible && v.incompatibility_reason.empty()) {
    v.incompatibility_reason = kIncompatibleDefaultReason;
  }
  return v;
}

VersionMetadata TPXMetadataResponse::ToVersionMetadata() const {
  VersionMetadata m;
  m.version = version;
  // An empty checksum adds no entry, so a lookup of "sha256" tells whether the server sent one.
  if (!sha_checksum.empty()) m.checksums["sha256"] = sha_checksum;
  m.release_notes = ReleaseNotes();
  m.release_date = ReleaseDate();
  m.size = file_size_bytes;
  m.decompressed_size = decompressed_size_bytes;
  return m;
}

base::OJson TPXMetadataResponse::ToJson() const { return kTPXMetadataResponseJson.Write(*this); }

Result<TPXMetadataResponse> TPXMetadataResponse::FromJson(const base::Json& j) {
  return kTPXMetadataResponseJson.Read(j);
}

base::OJson TPXMetadataListResponse::ToJson() const {
  return kTPXMetadataListResponseJson.Write(*this);
}

Result<TPXMetadataListResponse> TPXMetadataListResponse::FromJson(const base::Json& j) {
  return kTPXMetadataListResponseJson.Read(j);
}

base::OJson TPXPresharedLinkResponse::ToJson() const {
  return kTPXPresharedLinkResponseJson.Write(*this);
}

Result<TPXPresharedLinkResponse> TPXPresharedLinkResponse::FromJson(const base::Json& j) {
  return kTPXPresharedLinkResponseJson.Read(j);
}

std::string TPXErrorResponse::GetErrorMessage() const {
  // An empty message counts as missing, which lets replies that fill only error still show a text.
  if (!message.empty()) return message;
  return error;
}

base::OJson TPXErrorResponse::ToJson() const { return kTPXErrorResponseJson.Write(*this); }

Result<TPXErrorResponse> TPXErrorResponse::FromJson(const base::Json& j) {
  return kTPXErrorResponseJson.Read(j);
}

base::OJson TPXHealthStatus::ToJson() const { return kTPXHealthStatusJson.Write(*this); }

Result<TPXHealthStatus> TPXHealthStatus::FromJson(const base::Json& j) {
  return kTPXHealthStatusJson.Read(j);
}

VersionListResponse ToVersionListResponse(const TPXMetadataListResponse& page,
                                          const std::string& channel,
                                          const std::set<std::string>& installed,
                                          const std::string& default_version, bool first_page) {
  VersionListResponse out;
  out.status = "success";
  out.channel = channel;
  for (size_t i = 0; i < page.versions.size(); ++i) {
    Version v = page.versions[i].ToVersion();
    // Relies on the server listing the newest release first. The first record of a later page is
    // not the latest, hence the first_page condition.
    v.is_latest = i == 0 && first_page;
    v.is_installed = installed.contains(v.version);
    v.is_default = v.version == default_version;
    out.versions.push_back(std::move(v));
  }
  // Counts the records of this page, not those of pages still to come: 20 records with a
  // next_token give 20.
  out.total_count = static_cast<int64_t>(page.versions.size());
  out.next_token = page.next_token;
  return out;
}

}  // namespace orvo::models
