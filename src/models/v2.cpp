/*
 * Converts the V2 catalog, version, download, dependency, compatibility and feature records to and
 * from JSON. A constexpr field list for each record names its keys, and the record's methods call
 * Write and Read on that one list, so a key edited there changes in both directions. How a field
 * is declared settles its edge cases: Field keeps the key even for an empty value, OmitEmpty drops
 * it, and NullWhenEmpty sends null. The lists hold no changing state, so the conversions need no
 * set-up and no order of calls.
 */
#include "models/v2.h"

#include "base/json_record.h"

namespace orvo::models {
namespace {

// ---- catalog ----

constexpr auto kV2CatalogComponentJson =
    base::JsonRecord<V2CatalogComponent>("V2CatalogComponent")
        .Field("package", &V2CatalogComponent::package)
        .Field("display_name", &V2CatalogComponent::display_name)
        .Field("description", &V2CatalogComponent::description)
        .Field("requires", &V2CatalogComponent::requires_list)
        .Field("latest_version", &V2CatalogComponent::latest_version);

// The components sit under a key of an object, not in a bare array, so a reply that is only an
// array does not fit this record.
constexpr auto kV2ComponentCatalogResponseJson =
    base::JsonRecord<V2ComponentCatalogResponse>("V2ComponentCatalogResponse")
        .Field("components", &V2ComponentCatalogResponse::components);

// ---- versions ----

constexpr auto kV2ListVersionsRequestJson =
    base::JsonRecord<V2ListVersionsRequest>("V2ListVersionsRequest")
        .OmitEmpty("repo", &V2ListVersionsRequest::repo)
        .OmitEmpty("platform", &V2ListVersionsRequest::platform)
        .OmitEmpty("package", &V2ListVersionsRequest::package)
        .OmitEmpty("version_spec", &V2ListVersionsRequest::version_spec)
        .OmitEmpty("tag", &V2ListVersionsRequest::tag)
        .OmitEmpty("cursor", &V2ListVersionsRequest::cursor)
        .OmitEmpty("limit", &V2ListVersionsRequest::limit);

// Each OrAbsentIfUnreadable applies to the field declared just before it, so keep the pairs
// together when adding fields. The sizes and the creation time are extras: a bad value in one of
// them counts as absent and does not cost the caller the whole entry. The five identifying fields
// above them have no such leniency. V2VersionDetails reuses this list, so a change here affects
// both records.
constexpr auto kV2VersionSummaryJson =
    base::JsonRecord<V2VersionSummary>("V2VersionSummary")
        .Field("repo", &V2VersionSummary::repo)
        .Field("platform", &V2VersionSummary::platform)
        .Field("package_name", &V2VersionSummary::package_name)
        .Field("version", &V2VersionSummary::version)
        .Field("sha256", &V2VersionSummary::sha256)
        .Field("file_size_bytes", &V2VersionSummary::file_size_bytes)
        .OrAbsentIfUnreadable(IsAnnouncedSize)
        .Field("decompressed_size_bytes", &V2VersionSummary::decompressed_size_bytes)
        .OrAbsentIfUnreadable(IsAnnouncedSize)
        .Field("created_at", &V2VersionSummary::created_at)
        .OrAbsentIfUnreadable();

// The same fields and keys as V2VersionSummary.
constexpr auto kV2VersionDetailsJson =
    base::JsonRecord<V2VersionDetails>("V2VersionDetails", kV2VersionSummaryJson);

// The cursor key is left out when there is no further page. When present, its value goes into the
// cursor field of the next V2ListVersionsRequest.
constexpr auto kV2VersionListResponseJson =
    base::JsonRecord<V2VersionListResponse>("V2VersionListResponse")
        .Field("versions", &V2VersionListResponse::versions)
        .OmitEmpty("next_cursor", &V2VersionListResponse::next_cursor);

// ---- download and dependencies ----

constexpr auto kV2DownloadInfoJson = base::JsonRecord<V2DownloadInfo>("V2DownloadInfo")
                                         .Field("version", &V2DownloadInfo::version)
                                         .Field("sha256", &V2DownloadInfo::sha256)
                                         .Field("download_url", &V2DownloadInfo::download_url)
                                         .Field("file_size_bytes", &V2DownloadInfo::file_size_bytes)
                                         .Valid(IsAnnouncedSize, kAnnouncedSizeType);

// version_spec is written even when empty, so a declaration without a constraint still has both
// keys.
constexpr auto kV2DependencyDeclarationJson =
    base::JsonRecord<V2DependencyDeclaration>("V2DependencyDeclaration")
        .Field("package_name", &V2DependencyDeclaration::package_name)
        .Field("version_spec", &V2DependencyDeclaration::version_spec);

// A package without dependencies still gives a "dependencies" key, which tells "none" apart from a
// reply that lacks the answer.
constexpr auto kV2DependencyListResponseJson =
    base::JsonRecord<V2DependencyListResponse>("V2DependencyListResponse")
        .Field("dependencies", &V2DependencyListResponse::dependencies);

// ---- compatibility ----

constexpr auto kV2CompatibilityCheckRequestJson =
    base::JsonRecord<V2CompatibilityCheckRequest>("V2CompatibilityCheckRequest")
        .Field("source_package", &V2CompatibilityCheckRequest::source_package)
        .Field("source_version", &V2CompatibilityCheckRequest::source_version)
        .Field("dep_package", &V2CompatibilityCheckRequest::dep_package)
        .Field("dep_version", &V2CompatibilityCheckRequest::dep_version)
        .Field("repo", &V2CompatibilityCheckRequest::repo)
        .Field("platform", &V2CompatibilityCheckRequest::platform);

// The verdict is in compatible alone. The reason is optional text, so its absence must not be read
// as a yes.
constexpr auto kV2CompatibilityCheckResponseJson =
    base::JsonRecord<V2CompatibilityCheckResponse>("V2CompatibilityCheckResponse")
        .Field("compatible", &V2CompatibilityCheckResponse::compatible)
        .OmitEmpty("reason", &V2CompatibilityCheckResponse::reason);

// All four keys are needed to name an installed component: the same package and version in another
// repo or for another platform is a different reference.
constexpr auto kV2InstalledComponentRefJson =
    base::JsonRecord<V2InstalledComponentRef>("V2InstalledComponentRef")
        .Field("package", &V2InstalledComponentRef::package)
        .Field("version", &V2InstalledComponentRef::version)
        .Field("repo", &V2InstalledComponentRef::repo)
        .Field("platform", &V2InstalledComponentRef::platform);

// Nothing active and nothing hypothetical is sent as null, not as [].

constexpr auto kV2BatchCompatibilityRequestJson =
    base::JsonRecord<V2BatchCompatibilityRequest>("V2BatchCompatibilityRequest")
        .NullWhenEmpty("installed", &V2BatchCompatibilityRequest::installed)
        .OmitEmpty("tag", &V2BatchCompatibilityRequest::tag);

// Both ends keep their keys, so an open end is not shown by leaving one out.
constexpr auto kV2VersionRangeJson = base::JsonRecord<V2VersionRange>("V2VersionRange")
                                         .Field("min", &V2VersionRange::min)
                                         .Field("max", &V2VersionRange::max);

// An absent installed_version is left out, an empty one is written.

constexpr auto kV2CompatibilityRequirementJson =
    base::JsonRecord<V2CompatibilityRequirement>("V2CompatibilityRequirement")
        .Field("package_name", &V2CompatibilityRequirement::package_name)
        .OmitEmpty("installed_version", &V2CompatibilityRequirement::installed_version)
        .OmitEmpty("version_spec", &V2CompatibilityRequirement::version_spec);

// The JSON key "requires" is a keyword in C++20, hence the member name requires_list. The range
// and the list of versions are separate server values, and nothing here checks that one agrees
// with the other.
constexpr auto kV2InstallableComponentJson =
    base::JsonRecord<V2InstallableComponent>("V2InstallableComponent")
        .Field("package", &V2InstallableComponent::package)
        .Field("compatible_range", &V2InstallableComponent::compatible_range)
        .Field("compatible_versions", &V2InstallableComponent::compatible_versions)
        .Field("requires", &V2InstallableComponent::requires_list);

// Wraps the list in an object, as the catalog reply does.
constexpr auto kV2BatchCompatibilityResponseJson =
    base::JsonRecord<V2BatchCompatibilityResponse>("V2BatchCompatibilityResponse")
        .Field("installable", &V2BatchCompatibilityResponse::installable);

// The source is named by four fields and the dependency by its package alone, since its version is
// what the server is asked to find. With an empty prefer the key is left out, so the server sees
// no preference rather than an empty one.
constexpr auto kV2ResolveVersionRequestJson =
    base::JsonRecord<V2ResolveVersionRequest>("V2ResolveVersionRequest")
        .Field("source_repo", &V2ResolveVersionRequest::source_repo)
        .Field("source_platform", &V2ResolveVersionRequest::source_platform)
        .Field("source_package", &V2ResolveVersionRequest::source_package)
        .Field("source_version", &V2ResolveVersionRequest::source_version)
        .Field("dep_package", &V2ResolveVersionRequest::dep_package)
        .OmitEmpty("prefer", &V2ResolveVersionRequest::prefer);

// The resolved version is the answer and the size an extra, so a reply such as
// {"resolved_version": "1.2.0", "file_size_bytes": "big"} still gives 1.2.0, with the size taken
// as absent.
constexpr auto kV2ResolveVersionResponseJson =
    base::JsonRecord<V2ResolveVersionResponse>("V2ResolveVersionResponse")
        .Field("resolved_version", &V2ResolveVersionResponse::resolved_version)
        .Field("file_size_bytes", &V2ResolveVersionResponse::file_size_bytes)
        .OrAbsentIfUnreadable(IsAnnouncedSize);

// The same five source and dependency keys as V2ResolveVersionRequest, without prefer, because the
// reply lists the versions that fit instead of choosing one. A renamed source key has to change in
// both lists.
constexpr auto kV2GetCompatibleVersionsRequestJson =
    base::JsonRecord<V2GetCompatibleVersionsRequest>("V2GetCompatibleVersionsRequest")
        .Field("source_repo", &V2GetCompatibleVersionsRequest::source_repo)
        .Field("source_platform", &V2GetCompatibleVersionsRequest::source_platform)
        .Field("source_package", &V2GetCompatibleVersionsRequest::source_package)
        .Field("source_version", &V2GetCompatibleVersionsRequest::source_version)
        .Field("dep_package", &V2GetCompatibleVersionsRequest::dep_package);

// The keys here are min_version and max_version, while V2VersionRange uses min and max, so the
// JSON of one cannot be read as the other. original_spec carries the text form next to the two
// bounds.
constexpr auto kV2CompatibilityRangeJson =
    base::JsonRecord<V2CompatibilityRange>("V2CompatibilityRange")
        .Field("min_version", &V2CompatibilityRange::min_version)
        .Field("max_version", &V2CompatibilityRange::max_version)
        .Field("original_spec", &V2CompatibilityRange::original_spec);

// The minimum, maximum and latest are taken as the server sent them and not worked out from
// compatible_versions, so code that edits the list must update them too.
constexpr auto kV2CompatibleVersionsResponseJson =
    base::JsonRecord<V2CompatibleVersionsResponse>("V2CompatibleVersionsResponse")
        .Field("dependency_ranges", &V2CompatibleVersionsResponse::dependency_ranges)
        .Field("compatible_versions", &V2CompatibleVersionsResponse::compatible_versions)
        .Field("min_compatible", &V2CompatibleVersionsResponse::min_compatible)
        .Field("max_compatible", &V2CompatibleVersionsResponse::max_compatible)
        .Field("latest_compatible", &V2CompatibleVersionsResponse::latest_compatible);

// ---- features ----

constexpr auto kV2FeatureMatrixRequestJson =
    base::JsonRecord<V2FeatureMatrixRequest>("V2FeatureMatrixRequest")
        .Field("source_package", &V2FeatureMatrixRequest::source_package)
        .Field("source_version", &V2FeatureMatrixRequest::source_version)
        .Field("dep_package", &V2FeatureMatrixRequest::dep_package)
        .Field("dep_version", &V2FeatureMatrixRequest::dep_version);

// The deprecation message is the one optional key, so a reader must expect it to be missing for
// features that have none.
constexpr auto kV2FeatureInfoJson =
    base::JsonRecord<V2FeatureInfo>("V2FeatureInfo")
        .Field("slug", &V2FeatureInfo::slug)
        .Field("name", &V2FeatureInfo::name)
        .Field("status", &V2FeatureInfo::status)
        .OmitEmpty("deprecation_message", &V2FeatureInfo::deprecation_message);

// The features keep their own objects inside the array, each read and written by the V2FeatureInfo
// field list's keys.
constexpr auto kV2FeatureMatrixResponseJson =
    base::JsonRecord<V2FeatureMatrixResponse>("V2FeatureMatrixResponse")
        .Field("features", &V2FeatureMatrixResponse::features);

}  // namespace

base::OJson V2CatalogComponent::ToJson() const { return kV2CatalogComponentJson.Write(*this); }

// Read's Result is returned unchanged, as in the other FromJson methods below, so a caller must
// check it for an error before using the record.
Result<V2CatalogComponent> V2CatalogComponent::FromJson(const base::Json& j) {
  return kV2CatalogComponentJson.Read(j);
}

base::OJson V2ComponentCatalogResponse::ToJson() const {
  return kV2ComponentCatalogResponseJson.Write(*this);
}

Result<V2ComponentCatalogResponse> V2ComponentCatalogResponse::FromJson(const base::Json& j) {
  return kV2ComponentCatalogResponseJson.Read(j);
}

// Each of the seven fields is dropped when empty, so a request with no filter becomes {}, and one
// with only a package set has that single key.
base::OJson V2ListVersionsRequest::ToJson() const {
  return kV2ListVersionsRequestJson.Write(*this);
}

Result<V2ListVersionsRequest> V2ListVersionsRequest::FromJson(const base::Json& j) {
  return kV2ListVersionsRequestJson.Read(j);
}

// Sizes go out as stored: the leniency declared in the field list concerns values that come in.
base::OJson V2VersionSummary::ToJson() const { return kV2VersionSummaryJson.Write(*this); }

// An unusable size or creation time does not make this fail, so callers must be ready for either
// to be absent in a record that was read successfully.
Result<V2VersionSummary> V2VersionSummary::FromJson(const base::Json& j) {
  return kV2VersionSummaryJson.Read(j);
}

// Uses its own list, built on the summary's, so that Read produces a V2VersionDetails. That list
// adds no keys, and any JSON that fits a summary fits here too.
Result<V2VersionDetails> V2VersionDetails::FromJson(const base::Json& j) {
  return kV2VersionDetailsJson.Read(j);
}

base::OJson V2VersionListResponse::ToJson() const {
  return kV2VersionListResponseJson.Write(*this);
}

// One call reads one page; following next_cursor until it is missing is the caller's task.
Result<V2VersionListResponse> V2VersionListResponse::FromJson(const base::Json& j) {
  return kV2VersionListResponseJson.Read(j);
}

base::OJson V2DownloadInfo::ToJson() const { return kV2DownloadInfoJson.Write(*this); }

// Stricter than the version summaries: a size that fails IsAnnouncedSize is an error here,
// reported with kAnnouncedSizeType as the expected type, and is not treated as absent. A caller
// that gets a record can therefore count on an acceptable size.
Result<V2DownloadInfo> V2DownloadInfo::FromJson(const base::Json& j) {
  return kV2DownloadInfoJson.Read(j);
}

// The version spec is written as plain text; nothing on this path parses it or checks its syntax.
base::OJson V2DependencyDeclaration::ToJson() const {
  return kV2DependencyDeclarationJson.Write(*this);
}

Result<V2DependencyDeclaration> V2DependencyDeclaration::FromJson(const base::Json& j) {
  return kV2DependencyDeclarationJson.Read(j);
}

base::OJson V2DependencyListResponse::ToJson() const {
  return kV2DependencyListResponseJson.Write(*this);
}

Result<V2DependencyListResponse> V2DependencyListResponse::FromJson(const base::Json& j) {
  return kV2DependencyListResponseJson.Read(j);
}

// All six fields are written, so a repo or platform the caller forgot to set reaches the server as
// an empty value and not as a missing key.
base::OJson V2CompatibilityCheckRequest::ToJson() const {
  return kV2CompatibilityCheckRequestJson.Write(*this);
}

Result<V2CompatibilityCheckRequest> V2CompatibilityCheckRequest::FromJson(const base::Json& j) {
  return kV2CompatibilityCheckRequestJson.Read(j);
}

base::OJson V2CompatibilityCheckResponse::ToJson() const {
  return kV2CompatibilityCheckResponseJson.Write(*this);
}

// Success means only that the reply could be read. An incompatible pair is also a successful
// Result, with compatible set to false.
Result<V2CompatibilityCheckResponse> V2CompatibilityCheckResponse::FromJson(const base::Json& j) {
  return kV2CompatibilityCheckResponseJson.Read(j);
}

base::OJson V2InstalledComponentRef::ToJson() const {
  return kV2InstalledComponentRefJson.Write(*this);
}

Result<V2InstalledComponentRef> V2InstalledComponentRef::FromJson(const base::Json& j) {
  return kV2InstalledComponentRefJson.Read(j);
}

// With nothing installed and no tag the output is {"installed": null}; the key stays even though
// it has no list to carry, while the empty tag disappears.
base::OJson V2BatchCompatibilityRequest::ToJson() const {
  return kV2BatchCompatibilityRequestJson.Write(*this);
}

Result<V2BatchCompatibilityRequest> V2BatchCompatibilityRequest::FromJson(const base::Json& j) {
  return kV2BatchCompatibilityRequestJson.Read(j);
}

// The bounds are not compared, so a minimum above the maximum is written as it stands.
base::OJson V2VersionRange::ToJson() const { return kV2VersionRangeJson.Write(*this); }

Result<V2VersionRange> V2VersionRange::FromJson(const base::Json& j) {
  return kV2VersionRangeJson.Read(j);
}

// With no installed version and an empty version_spec, only package_name is left in the output. An
// installed version that is present but empty adds "installed_version": "", so the two cases stay
// distinct for the reader.
base::OJson V2CompatibilityRequirement::ToJson() const {
  return kV2CompatibilityRequirementJson.Write(*this);
}

Result<V2CompatibilityRequirement> V2CompatibilityRequirement::FromJson(const base::Json& j) {
  return kV2CompatibilityRequirementJson.Read(j);
}

// The nested range and requirements are written inside this object under their own keys, so
// changing V2VersionRange or V2CompatibilityRequirement changes this output as well.
base::OJson V2InstallableComponent::ToJson() const {
  return kV2InstallableComponentJson.Write(*this);
}

Result<V2InstallableComponent> V2InstallableComponent::FromJson(const base::Json& j) {
  return kV2InstallableComponentJson.Read(j);
}

base::OJson V2BatchCompatibilityResponse::ToJson() const {
  return kV2BatchCompatibilityResponseJson.Write(*this);
}

// An empty installable list is a valid answer and differs from a failed Read, so callers should
// handle the two separately.
Result<V2BatchCompatibilityResponse> V2BatchCompatibilityResponse::FromJson(const base::Json& j) {
  return kV2BatchCompatibilityResponseJson.Read(j);
}

// A request without a preference has five keys, and one with a preference has six.
base::OJson V2ResolveVersionRequest::ToJson() const {
  return kV2ResolveVersionRequestJson.Write(*this);
}

Result<V2ResolveVersionRequest> V2ResolveVersionRequest::FromJson(const base::Json& j) {
  return kV2ResolveVersionRequestJson.Read(j);
}

base::OJson V2ResolveVersionResponse::ToJson() const {
  return kV2ResolveVersionResponseJson.Write(*this);
}

// The size may be absent after a successful read, so test for it before using it in a total or a
// progress display.
Result<V2ResolveVersionResponse> V2ResolveVersionResponse::FromJson(const base::Json& j) {
  return kV2ResolveVersionResponseJson.Read(j);
}

base::OJson V2GetCompatibleVersionsRequest::ToJson() const {
  return kV2GetCompatibleVersionsRequestJson.Write(*this);
}

// Takes the same JSON as V2ResolveVersionRequest apart from prefer, which this record has no
// member to hold.
Result<V2GetCompatibleVersionsRequest> V2GetCompatibleVersionsRequest::FromJson(
    const base::Json& j) {
  return kV2GetCompatibleVersionsRequestJson.Read(j);
}

// Writes the bounds and the original text independently, so changing a bound does not refresh
// original_spec.
base::OJson V2CompatibilityRange::ToJson() const { return kV2CompatibilityRangeJson.Write(*this); }

Result<V2CompatibilityRange> V2CompatibilityRange::FromJson(const base::Json& j) {
  return kV2CompatibilityRangeJson.Read(j);
}

// All five keys are present even when no version fits, so a reader should look at the values and
// not at which keys exist.
base::OJson V2CompatibleVersionsResponse::ToJson() const {
  return kV2CompatibleVersionsResponseJson.Write(*this);
}

Result<V2CompatibleVersionsResponse> V2CompatibleVersionsResponse::FromJson(const base::Json& j) {
  return kV2CompatibleVersionsResponseJson.Read(j);
}

// A feature query names an exact version on both sides, and all four keys are written even when a
// value is empty.
base::OJson V2FeatureMatrixRequest::ToJson() const {
  return kV2FeatureMatrixRequestJson.Write(*this);
}

Result<V2FeatureMatrixRequest> V2FeatureMatrixRequest::FromJson(const base::Json& j) {
  return kV2FeatureMatrixRequestJson.Read(j);
}

base::OJson V2FeatureInfo::ToJson() const { return kV2FeatureInfoJson.Write(*this); }

Result<V2FeatureInfo> V2FeatureInfo::FromJson(const base::Json& j) {
  return kV2FeatureInfoJson.Read(j);
}

// Features are written in the order the record holds them; no sorting or grouping by status
// happens here.
base::OJson V2FeatureMatrixResponse::ToJson() const {
  return kV2FeatureMatrixResponseJson.Write(*this);
}

// Nothing here filters by status, so features with a deprecation message reach the caller along
// with the rest.
Result<V2FeatureMatrixResponse> V2FeatureMatrixResponse::FromJson(const base::Json& j) {
  return kV2FeatureMatrixResponseJson.Read(j);
}

}  // namespace orvo::models
