/*
 * Defines the JSON form of channels, versions, version metadata and the request and responses that
 * carry them. Each type has one constexpr field table, used by its ToJson for writing and by its
 * FromJson for reading, so both directions agree on the keys. The two list responses build on
 * kBaseResponseJson, which adds the part common to responses.
 */
#include "models/release.h"

#include "base/json_record.h"
#include "models/response_json.h"

namespace orvo::models {
namespace {

// isDefault is written for every channel, also when false; only the description may be missing.
constexpr auto kChannelJson = base::JsonRecord<Channel>("Channel")
                                  .Field("name", &Channel::name)
                                  .Field("isDefault", &Channel::is_default)
                                  .OmitEmpty("description", &Channel::description);

// The second argument brings in the shared response fields, so only the keys particular to this
// response are listed here.
constexpr auto kChannelListResponseJson =
    base::JsonRecord<ChannelListResponse>("ChannelListResponse", kBaseResponseJson)
        .OmitEmpty("channels", &ChannelListResponse::channels)
        .OmitEmpty("defaultChannel", &ChannelListResponse::default_channel);

// Every key is optional: a request with nothing set names no channel, page size or token.
constexpr auto kListVersionsRequestJson =
    base::JsonRecord<ListVersionsRequest>("ListVersionsRequest")
        .OmitEmpty("channel", &ListVersionsRequest::channel)
        .OmitEmpty("pageSize", &ListVersionsRequest::page_size)
        .OmitEmpty("nextToken", &ListVersionsRequest::next_token);

// The latest, installed and default flags are written even when false, while incompatible appears
// only when true. Its absence therefore means the version is not marked incompatible.
constexpr auto kVersionJson =
    base::JsonRecord<Version>("Version")
        .Field("version", &Version::version)
        .OmitEmpty("releaseNotes", &Version::release_notes)
        .Field("isLatest", &Version::is_latest)
        .Field("isInstalled", &Version::is_installed)
        .Field("isDefault", &Version::is_default)
        .Field("releaseDate", &Version::release_date)
        .OmitEmpty("incompatible", &Version::incompatible)
        .OmitEmpty("incompatibilityReason", &Version::incompatibility_reason);

// An empty nextToken leaves no key, so a reader that pages through the list must treat a missing
// token like an empty one.
constexpr auto kVersionListResponseJson =
    base::JsonRecord<VersionListResponse>("VersionListResponse", kBaseResponseJson)
        .OmitEmpty("channel", &VersionListResponse::channel)
        .OmitEmpty("versions", &VersionListResponse::versions)
        .OmitEmpty("totalCount", &VersionListResponse::total_count)
        .OmitEmpty("nextToken", &VersionListResponse::next_token);

// decompressed_size is what the server announced; it is not written.
constexpr auto kVersionMetadataJson =
    base::JsonRecord<VersionMetadata>("VersionMetadata")
        .Field("version", &VersionMetadata::version)
        .OmitEmpty("releaseNotes", &VersionMetadata::release_notes)
        .Field("releaseDate", &VersionMetadata::release_date)
        .OmitEmpty("checksums", &VersionMetadata::checksums)
        .OmitEmpty("size", &VersionMetadata::size);

}  // namespace

base::OJson Channel::ToJson() const { return kChannelJson.Write(*this); }

Result<Channel> Channel::FromJson(const base::Json& j) { return kChannelJson.Read(j); }

base::OJson ChannelListResponse::ToJson() const { return kChannelListResponseJson.Write(*this); }

Result<ChannelListResponse> ChannelListResponse::FromJson(const base::Json& j) {
  return kChannelListResponseJson.Read(j);
}

base::OJson ListVersionsRequest::ToJson() const { return kListVersionsRequestJson.Write(*this); }

Result<ListVersionsRequest> ListVersionsRequest::FromJson(const base::Json& j) {
  return kListVersionsRequestJson.Read(j);
}

base::OJson Version::ToJson() const { return kVersionJson.Write(*this); }

Result<Version> Version::FromJson(const base::Json& j) { return kVersionJson.Read(j); }

base::OJson VersionListResponse::ToJson() const { return kVersionListResponseJson.Write(*this); }

Result<VersionListResponse> VersionListResponse::FromJson(const base::Json& j) {
  return kVersionListResponseJson.Read(j);
}

// Writing and reading back does not preserve decompressed_size, as the table has no key for it;
// code that needs the announced size must take it from the original object.
base::OJson VersionMetadata::ToJson() const { return kVersionMetadataJson.Write(*this); }

Result<VersionMetadata> VersionMetadata::FromJson(const base::Json& j) {
  return kVersionMetadataJson.Read(j);
}

}  // namespace orvo::models
