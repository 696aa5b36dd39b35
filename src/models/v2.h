// The records of the repository server's version-2 interface (catalog,
// versions, download information, dependencies, compatibility, features):
// its wire format. Only V2BatchCompatibilityRequest travels as a JSON body;
// the other requests become path segments and query keys (see
// client/tpx/tpx_client.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "errors/errors.h"

namespace orvo::models {

// A size a reply announces (file_size_bytes, decompressed_size_bytes): a
// whole number of bytes, 0 meaning "not announced". Where a reply describes
// the package being fetched (the download information, the pre-signed link,
// the release read for its download) anything else, a negative number say,
// makes the reply malformed: read as "no bound" it would switch the
// download's and the extraction's limits off. Lists of versions and
// releases, version details and resolution answers take such a size (a
// negative number, a text, a fraction), and a creation time that is no
// time, as not announced, as if the server had left it out, so one odd
// entry spoils no other.
constexpr bool IsAnnouncedSize(const int64_t& bytes) { return bytes >= 0; }
inline constexpr const char* kAnnouncedSizeType = "size in bytes (a whole number, 0 or more)";

// Query only, never JSON.
struct V2ComponentFilter {
  std::string package{};  // sent only when not empty
  std::string repo{};
  std::string platform{};
};

struct V2CatalogComponent {
  std::string package{};
  std::string display_name{};
  std::string description{};
  std::vector<std::string> requires_list{};  // "requires": package names
  std::string latest_version{};

  base::OJson ToJson() const;
  static Result<V2CatalogComponent> FromJson(const base::Json& j);
};

struct V2ComponentCatalogResponse {
  std::vector<V2CatalogComponent> components{};

  base::OJson ToJson() const;
  static Result<V2ComponentCatalogResponse> FromJson(const base::Json& j);
};

// Every field is omitted when empty.
struct V2ListVersionsRequest {
  std::string repo{};
  std::string platform{};
  std::string package{};
  std::string version_spec{};
  std::string tag{};
  std::string cursor{};
  int64_t limit = 0;

  base::OJson ToJson() const;
  static Result<V2ListVersionsRequest> FromJson(const base::Json& j);
};

struct V2VersionSummary {
  std::string repo{};
  std::string platform{};
  std::string package_name{};
  std::string version{};
  std::string sha256{};  // hex digest
  int64_t file_size_bytes = 0;
  int64_t decompressed_size_bytes = 0;
  base::Time created_at{};  // RFC 3339 text on the wire

  base::OJson ToJson() const;
  static Result<V2VersionSummary> FromJson(const base::Json& j);
};

// The same fields and keys as V2VersionSummary.
struct V2VersionDetails : V2VersionSummary {
  static Result<V2VersionDetails> FromJson(const base::Json& j);
};

struct V2VersionListResponse {
  std::vector<V2VersionSummary> versions{};
  std::string next_cursor{};  // omitted when empty

  base::OJson ToJson() const;
  static Result<V2VersionListResponse> FromJson(const base::Json& j);
};

struct V2DownloadInfo {
  std::string version{};
  std::string sha256{};
  std::string download_url{};
  int64_t file_size_bytes = 0;

  base::OJson ToJson() const;
  static Result<V2DownloadInfo> FromJson(const base::Json& j);
};

struct V2DependencyDeclaration {
  std::string package_name{};
  std::string version_spec{};  // a version-range expression (versioning)

  base::OJson ToJson() const;
  static Result<V2DependencyDeclaration> FromJson(const base::Json& j);
};

struct V2DependencyListResponse {
  std::vector<V2DependencyDeclaration> dependencies{};

  base::OJson ToJson() const;
  static Result<V2DependencyListResponse> FromJson(const base::Json& j);
};

// Sent as the query keys "source_repo" (repo), "source_platform" (platform),
// "source_package", "source_version", "dep_package", "dep_version".
struct V2CompatibilityCheckRequest {
  std::string source_package{};
  std::string source_version{};
  std::string dep_package{};
  std::string dep_version{};
  std::string repo{};
  std::string platform{};

  base::OJson ToJson() const;
  static Result<V2CompatibilityCheckRequest> FromJson(const base::Json& j);
};

struct V2CompatibilityCheckResponse {
  bool compatible = false;
  std::string reason{};  // omitted when empty

  base::OJson ToJson() const;
  static Result<V2CompatibilityCheckResponse> FromJson(const base::Json& j);
};

struct V2InstalledComponentRef {
  std::string package{};
  std::string version{};
  std::string repo{};
  std::string platform{};

  base::OJson ToJson() const;
  static Result<V2InstalledComponentRef> FromJson(const base::Json& j);
};

struct V2BatchCompatibilityRequest {
  std::vector<V2InstalledComponentRef> installed{};  // null when empty
  std::string tag{};                                 // omitted when empty

  base::OJson ToJson() const;
  static Result<V2BatchCompatibilityRequest> FromJson(const base::Json& j);
};

struct V2VersionRange {
  std::string min{};
  std::string max{};

  base::OJson ToJson() const;
  static Result<V2VersionRange> FromJson(const base::Json& j);
};

struct V2CompatibilityRequirement {
  std::string package_name{};
  // Absent and empty are distinct; omitted when absent.
  std::optional<std::string> installed_version{};
  std::string version_spec{};  // omitted when empty

  base::OJson ToJson() const;
  static Result<V2CompatibilityRequirement> FromJson(const base::Json& j);
};

struct V2InstallableComponent {
  std::string package{};
  V2VersionRange compatible_range{};
  std::vector<std::string> compatible_versions{};
  std::vector<V2CompatibilityRequirement> requires_list{};  // "requires"

  base::OJson ToJson() const;
  static Result<V2InstallableComponent> FromJson(const base::Json& j);
};

struct V2BatchCompatibilityResponse {
  std::vector<V2InstallableComponent> installable{};

  base::OJson ToJson() const;
  static Result<V2BatchCompatibilityResponse> FromJson(const base::Json& j);
};

struct V2ResolveVersionRequest {
  std::string source_repo{};
  std::string source_platform{};
  std::string source_package{};
  std::string source_version{};
  std::string dep_package{};
  std::string prefer{};  // omitted when empty

  base::OJson ToJson() const;
  static Result<V2ResolveVersionRequest> FromJson(const base::Json& j);
};

struct V2ResolveVersionResponse {
  std::string resolved_version{};
  int64_t file_size_bytes = 0;

  base::OJson ToJson() const;
  static Result<V2ResolveVersionResponse> FromJson(const base::Json& j);
};

struct V2GetCompatibleVersionsRequest {
  std::string source_repo{};
  std::string source_platform{};
  std::string source_package{};
  std::string source_version{};
  std::string dep_package{};

  base::OJson ToJson() const;
  static Result<V2GetCompatibleVersionsRequest> FromJson(const base::Json& j);
};

struct V2CompatibilityRange {
  std::string min_version{};
  std::string max_version{};
  std::string original_spec{};

  base::OJson ToJson() const;
  static Result<V2CompatibilityRange> FromJson(const base::Json& j);
};

struct V2CompatibleVersionsResponse {
  std::vector<V2CompatibilityRange> dependency_ranges{};
  std::vector<std::string> compatible_versions{};
  std::string min_compatible{};
  std::string max_compatible{};
  std::string latest_compatible{};

  base::OJson ToJson() const;
  static Result<V2CompatibleVersionsResponse> FromJson(const base::Json& j);
};

struct V2FeatureMatrixRequest {
  std::string source_package{};
  std::string source_version{};
  std::string dep_package{};
  std::string dep_version{};

  base::OJson ToJson() const;
  static Result<V2FeatureMatrixRequest> FromJson(const base::Json& j);
};

struct V2FeatureInfo {
  std::string slug{};
  std::string name{};
  std::string status{};
  std::string deprecation_message{};  // omitted when empty

  base::OJson ToJson() const;
  static Result<V2FeatureInfo> FromJson(const base::Json& j);
};

struct V2FeatureMatrixResponse {
  std::vector<V2FeatureInfo> features{};

  base::OJson ToJson() const;
  static Result<V2FeatureMatrixResponse> FromJson(const base::Json& j);
};

}  // namespace orvo::models
