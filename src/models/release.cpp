#include "models/release.h"

#include "models/json_fields.h"

namespace orvo::models {
base::OJson Channel::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["isDefault"] = is_default;
  if (!description.empty()) j["description"] = description;
  return j;
}

Result<Channel> Channel::FromJson(const base::Json& j) {
  return ReadObject<Channel>(j, "Channel", [](base::JsonReader& r, Channel& c) {
    r.Read("name", c.name);
    r.Read("isDefault", c.is_default);
    r.Read("description", c.description);
  });
}

base::OJson ChannelListResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!channels.empty()) j["channels"] = ListToJson(channels);
  if (!default_channel.empty()) j["defaultChannel"] = default_channel;
  return j;
}

Result<ChannelListResponse> ChannelListResponse::FromJson(const base::Json& j) {
  return ReadObject<ChannelListResponse>(j, "ChannelListResponse",
                                         [](base::JsonReader& r, ChannelListResponse& c) {
                                           c.ReadBaseFields(r);
                                           ReadList(r, "channels", c.channels);
                                           r.Read("defaultChannel", c.default_channel);
                                         });
}

base::OJson ListVersionsRequest::ToJson() const {
  base::OJson j = base::OJson::object();
  if (!channel.empty()) j["channel"] = channel;
  if (page_size != 0) j["pageSize"] = page_size;
  if (!next_token.empty()) j["nextToken"] = next_token;
  return j;
}

Result<ListVersionsRequest> ListVersionsRequest::FromJson(const base::Json& j) {
  return ReadObject<ListVersionsRequest>(j, "ListVersionsRequest",
                                         [](base::JsonReader& r, ListVersionsRequest& q) {
                                           r.Read("channel", q.channel);
                                           r.Read("pageSize", q.page_size);
                                           r.Read("nextToken", q.next_token);
                                         });
}

base::OJson Version::ToJson() const {
  base::OJson j = base::OJson::object();
  j["version"] = version;
  if (!release_notes.empty()) j["releaseNotes"] = release_notes;
  j["isLatest"] = is_latest;
  j["isInstalled"] = is_installed;
  j["isDefault"] = is_default;
  j["releaseDate"] = release_date.Format();
  if (incompatible) j["incompatible"] = true;
  if (!incompatibility_reason.empty()) j["incompatibilityReason"] = incompatibility_reason;
  return j;
}

Result<Version> Version::FromJson(const base::Json& j) {
  return ReadObject<Version>(j, "Version", [](base::JsonReader& r, Version& v) {
    r.Read("version", v.version);
    r.Read("releaseNotes", v.release_notes);
    r.Read("isLatest", v.is_latest);
    r.Read("isInstalled", v.is_installed);
    r.Read("isDefault", v.is_default);
    ReadTime(r, "releaseDate", v.release_date);
    r.Read("incompatible", v.incompatible);
    r.Read("incompatibilityReason", v.incompatibility_reason);
  });
}

base::OJson VersionListResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!channel.empty()) j["channel"] = channel;
  if (!versions.empty()) j["versions"] = ListToJson(versions);
  if (total_count != 0) j["totalCount"] = total_count;
  if (!next_token.empty()) j["nextToken"] = next_token;
  return j;
}

Result<VersionListResponse> VersionListResponse::FromJson(const base::Json& j) {
  return ReadObject<VersionListResponse>(j, "VersionListResponse",
                                         [](base::JsonReader& r, VersionListResponse& v) {
                                           v.ReadBaseFields(r);
                                           r.Read("channel", v.channel);
                                           ReadList(r, "versions", v.versions);
                                           r.Read("totalCount", v.total_count);
                                           r.Read("nextToken", v.next_token);
                                         });
}

base::OJson VersionMetadata::ToJson() const {
  base::OJson j = base::OJson::object();
  j["version"] = version;
  if (!release_notes.empty()) j["releaseNotes"] = release_notes;
  j["releaseDate"] = release_date.Format();
  if (!checksums.empty()) {
    base::OJson c = base::OJson::object();
    for (const auto& [k, v] : checksums) c[k] = v;
    j["checksums"] = std::move(c);
  }
  if (size != 0) j["size"] = size;
  return j;
}

Result<VersionMetadata> VersionMetadata::FromJson(const base::Json& j) {
  return ReadObject<VersionMetadata>(j, "VersionMetadata",
                                     [](base::JsonReader& r, VersionMetadata& m) {
                                       r.Read("version", m.version);
                                       r.Read("releaseNotes", m.release_notes);
                                       ReadTime(r, "releaseDate", m.release_date);
                                       r.Read("checksums", m.checksums);
                                       r.Read("size", m.size);
                                     });
}

}  // namespace orvo::models
