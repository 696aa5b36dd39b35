// Releases and channels: the records every package source returns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "errors/errors.h"
#include "models/base_response.h"

namespace orvo::models {

// A release channel as package sources list it (not the registry record of
// the same name in config).
struct Channel {
  std::string name;
  bool is_default = false;  // always written
  std::string description;  // omitted when empty

  base::OJson ToJson() const;
  static Result<Channel> FromJson(const base::Json& j);
};

struct ChannelListResponse : BaseResponse {
  std::vector<Channel> channels;  // omitted when empty
  std::string default_channel;    // omitted when empty

  base::OJson ToJson() const;
  static Result<ChannelListResponse> FromJson(const base::Json& j);
};

struct ListVersionsRequest {
  std::string channel;  // empty means "main" to the package clients
  int64_t page_size = 0;
  std::string next_token;  // continuation token of the previous page

  base::OJson ToJson() const;
  static Result<ListVersionsRequest> FromJson(const base::Json& j);
};

// One remote version in a list.
struct Version {
  std::string version;
  std::string release_notes;  // omitted when empty
  bool is_latest = false;
  bool is_installed = false;
  bool is_default = false;
  base::Time release_date;             // always written
  bool incompatible = false;           // omitted when false
  std::string incompatibility_reason;  // omitted when empty

  base::OJson ToJson() const;
  static Result<Version> FromJson(const base::Json& j);
};

struct VersionListResponse : BaseResponse {
  std::string channel;
  std::vector<Version> versions;
  int64_t total_count = 0;  // versions in this page
  std::string next_token;   // empty on the last page

  base::OJson ToJson() const;
  static Result<VersionListResponse> FromJson(const base::Json& j);
};

// One release's details.
struct VersionMetadata {
  std::string version;
  std::string release_notes;                     // omitted when empty
  base::Time release_date;                       // always written
  std::map<std::string, std::string> checksums;  // "sha256" -> hex digest; omitted when empty
  int64_t size = 0;                              // bytes, omitted when zero
  // What the release unpacks to, as the server announced it; 0 when it gave
  // none. Not part of the record's JSON.
  int64_t decompressed_size = 0;

  base::OJson ToJson() const;
  static Result<VersionMetadata> FromJson(const base::Json& j);
};

}  // namespace orvo::models
