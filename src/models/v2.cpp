#include "models/v2.h"

#include "models/json_fields.h"

namespace orvo::models {
namespace {

// Sets j[key] only when the text is not empty.
void PutIfNotEmpty(base::OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

base::OJson Strings(const std::vector<std::string>& items) {
  base::OJson a = base::OJson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The five fields that the resolve and compatible-versions requests share.
template <class T>
void PutSource(base::OJson& j, const T& q) {
  j["source_repo"] = q.source_repo;
  j["source_platform"] = q.source_platform;
  j["source_package"] = q.source_package;
  j["source_version"] = q.source_version;
  j["dep_package"] = q.dep_package;
}

template <class T>
void ReadSource(base::JsonReader& r, T& q) {
  r.Read("source_repo", q.source_repo);
  r.Read("source_platform", q.source_platform);
  r.Read("source_package", q.source_package);
  r.Read("source_version", q.source_version);
  r.Read("dep_package", q.dep_package);
}

}  // namespace

// ---- catalog ----

base::OJson V2CatalogComponent::ToJson() const {
  base::OJson j = base::OJson::object();
  j["package"] = package;
  j["display_name"] = display_name;
  j["description"] = description;
  j["requires"] = Strings(requires_list);
  j["latest_version"] = latest_version;
  return j;
}

Result<V2CatalogComponent> V2CatalogComponent::FromJson(const base::Json& j) {
  return ReadObject<V2CatalogComponent>(j, "V2CatalogComponent",
                                        [](base::JsonReader& r, V2CatalogComponent& c) {
                                          r.Read("package", c.package);
                                          r.Read("display_name", c.display_name);
                                          r.Read("description", c.description);
                                          r.Read("requires", c.requires_list);
                                          r.Read("latest_version", c.latest_version);
                                        });
}

base::OJson V2ComponentCatalogResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["components"] = ListToJson(components);
  return j;
}

Result<V2ComponentCatalogResponse> V2ComponentCatalogResponse::FromJson(const base::Json& j) {
  return ReadObject<V2ComponentCatalogResponse>(
      j, "V2ComponentCatalogResponse", [](base::JsonReader& r, V2ComponentCatalogResponse& c) {
        ReadList(r, "components", c.components);
      });
}

// ---- versions ----

base::OJson V2ListVersionsRequest::ToJson() const {
  base::OJson j = base::OJson::object();
  PutIfNotEmpty(j, "repo", repo);
  PutIfNotEmpty(j, "platform", platform);
  PutIfNotEmpty(j, "package", package);
  PutIfNotEmpty(j, "version_spec", version_spec);
  PutIfNotEmpty(j, "tag", tag);
  PutIfNotEmpty(j, "cursor", cursor);
  if (limit != 0) j["limit"] = limit;
  return j;
}

Result<V2ListVersionsRequest> V2ListVersionsRequest::FromJson(const base::Json& j) {
  return ReadObject<V2ListVersionsRequest>(j, "V2ListVersionsRequest",
                                           [](base::JsonReader& r, V2ListVersionsRequest& q) {
                                             r.Read("repo", q.repo);
                                             r.Read("platform", q.platform);
                                             r.Read("package", q.package);
                                             r.Read("version_spec", q.version_spec);
                                             r.Read("tag", q.tag);
                                             r.Read("cursor", q.cursor);
                                             r.Read("limit", q.limit);
                                           });
}

namespace {
void ReadSummary(base::JsonReader& r, V2VersionSummary& s) {
  r.Read("repo", s.repo);
  r.Read("platform", s.platform);
  r.Read("package_name", s.package_name);
  r.Read("version", s.version);
  r.Read("sha256", s.sha256);
  r.Read("file_size_bytes", s.file_size_bytes);
  r.Read("decompressed_size_bytes", s.decompressed_size_bytes);
  ReadTime(r, "created_at", s.created_at);
}
}  // namespace

base::OJson V2VersionSummary::ToJson() const {
  base::OJson j = base::OJson::object();
  j["repo"] = repo;
  j["platform"] = platform;
  j["package_name"] = package_name;
  j["version"] = version;
  j["sha256"] = sha256;
  j["file_size_bytes"] = file_size_bytes;
  j["decompressed_size_bytes"] = decompressed_size_bytes;
  j["created_at"] = created_at.Format();
  return j;
}

Result<V2VersionSummary> V2VersionSummary::FromJson(const base::Json& j) {
  return ReadObject<V2VersionSummary>(j, "V2VersionSummary", ReadSummary);
}

Result<V2VersionDetails> V2VersionDetails::FromJson(const base::Json& j) {
  return ReadObject<V2VersionDetails>(
      j, "V2VersionDetails", [](base::JsonReader& r, V2VersionDetails& d) { ReadSummary(r, d); });
}

base::OJson V2VersionListResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["versions"] = ListToJson(versions);
  PutIfNotEmpty(j, "next_cursor", next_cursor);
  return j;
}

Result<V2VersionListResponse> V2VersionListResponse::FromJson(const base::Json& j) {
  return ReadObject<V2VersionListResponse>(j, "V2VersionListResponse",
                                           [](base::JsonReader& r, V2VersionListResponse& l) {
                                             ReadList(r, "versions", l.versions);
                                             r.Read("next_cursor", l.next_cursor);
                                           });
}

// ---- download and dependencies ----

base::OJson V2DownloadInfo::ToJson() const {
  base::OJson j = base::OJson::object();
  j["version"] = version;
  j["sha256"] = sha256;
  j["download_url"] = download_url;
  j["file_size_bytes"] = file_size_bytes;
  return j;
}

Result<V2DownloadInfo> V2DownloadInfo::FromJson(const base::Json& j) {
  return ReadObject<V2DownloadInfo>(j, "V2DownloadInfo", [](base::JsonReader& r, V2DownloadInfo& d) {
    r.Read("version", d.version);
    r.Read("sha256", d.sha256);
    r.Read("download_url", d.download_url);
    r.Read("file_size_bytes", d.file_size_bytes);
  });
}

base::OJson V2DependencyDeclaration::ToJson() const {
  base::OJson j = base::OJson::object();
  j["package_name"] = package_name;
  j["version_spec"] = version_spec;
  return j;
}

Result<V2DependencyDeclaration> V2DependencyDeclaration::FromJson(const base::Json& j) {
  return ReadObject<V2DependencyDeclaration>(j, "V2DependencyDeclaration",
                                             [](base::JsonReader& r, V2DependencyDeclaration& d) {
                                               r.Read("package_name", d.package_name);
                                               r.Read("version_spec", d.version_spec);
                                             });
}

base::OJson V2DependencyListResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["dependencies"] = ListToJson(dependencies);
  return j;
}

Result<V2DependencyListResponse> V2DependencyListResponse::FromJson(const base::Json& j) {
  return ReadObject<V2DependencyListResponse>(
      j, "V2DependencyListResponse", [](base::JsonReader& r, V2DependencyListResponse& l) {
        ReadList(r, "dependencies", l.dependencies);
      });
}

// ---- compatibility ----

base::OJson V2CompatibilityCheckRequest::ToJson() const {
  base::OJson j = base::OJson::object();
  j["source_package"] = source_package;
  j["source_version"] = source_version;
  j["dep_package"] = dep_package;
  j["dep_version"] = dep_version;
  j["repo"] = repo;
  j["platform"] = platform;
  return j;
}

Result<V2CompatibilityCheckRequest> V2CompatibilityCheckRequest::FromJson(const base::Json& j) {
  return ReadObject<V2CompatibilityCheckRequest>(
      j, "V2CompatibilityCheckRequest", [](base::JsonReader& r, V2CompatibilityCheckRequest& q) {
        r.Read("source_package", q.source_package);
        r.Read("source_version", q.source_version);
        r.Read("dep_package", q.dep_package);
        r.Read("dep_version", q.dep_version);
        r.Read("repo", q.repo);
        r.Read("platform", q.platform);
      });
}

base::OJson V2CompatibilityCheckResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["compatible"] = compatible;
  PutIfNotEmpty(j, "reason", reason);
  return j;
}

Result<V2CompatibilityCheckResponse> V2CompatibilityCheckResponse::FromJson(const base::Json& j) {
  return ReadObject<V2CompatibilityCheckResponse>(
      j, "V2CompatibilityCheckResponse", [](base::JsonReader& r, V2CompatibilityCheckResponse& c) {
        r.Read("compatible", c.compatible);
        r.Read("reason", c.reason);
      });
}

base::OJson V2InstalledComponentRef::ToJson() const {
  base::OJson j = base::OJson::object();
  j["package"] = package;
  j["version"] = version;
  j["repo"] = repo;
  j["platform"] = platform;
  return j;
}

Result<V2InstalledComponentRef> V2InstalledComponentRef::FromJson(const base::Json& j) {
  return ReadObject<V2InstalledComponentRef>(j, "V2InstalledComponentRef",
                                             [](base::JsonReader& r, V2InstalledComponentRef& c) {
                                               r.Read("package", c.package);
                                               r.Read("version", c.version);
                                               r.Read("repo", c.repo);
                                               r.Read("platform", c.platform);
                                             });
}

base::OJson V2BatchCompatibilityRequest::ToJson() const {
  base::OJson j = base::OJson::object();
  // Nothing active and nothing hypothetical is sent as null, not as [].
  if (installed.empty()) {
    j["installed"] = nullptr;
  } else {
    j["installed"] = ListToJson(installed);
  }
  PutIfNotEmpty(j, "tag", tag);
  return j;
}

Result<V2BatchCompatibilityRequest> V2BatchCompatibilityRequest::FromJson(const base::Json& j) {
  return ReadObject<V2BatchCompatibilityRequest>(
      j, "V2BatchCompatibilityRequest", [](base::JsonReader& r, V2BatchCompatibilityRequest& q) {
        ReadList(r, "installed", q.installed);
        r.Read("tag", q.tag);
      });
}

base::OJson V2VersionRange::ToJson() const {
  base::OJson j = base::OJson::object();
  j["min"] = min;
  j["max"] = max;
  return j;
}

Result<V2VersionRange> V2VersionRange::FromJson(const base::Json& j) {
  return ReadObject<V2VersionRange>(j, "V2VersionRange", [](base::JsonReader& r, V2VersionRange& v) {
    r.Read("min", v.min);
    r.Read("max", v.max);
  });
}

base::OJson V2CompatibilityRequirement::ToJson() const {
  base::OJson j = base::OJson::object();
  j["package_name"] = package_name;
  if (installed_version) j["installed_version"] = *installed_version;
  PutIfNotEmpty(j, "version_spec", version_spec);
  return j;
}

Result<V2CompatibilityRequirement> V2CompatibilityRequirement::FromJson(const base::Json& j) {
  return ReadObject<V2CompatibilityRequirement>(
      j, "V2CompatibilityRequirement", [](base::JsonReader& r, V2CompatibilityRequirement& c) {
        r.Read("package_name", c.package_name);
        if (r.Find("installed_version")) {
          std::string v;
          r.Read("installed_version", v);
          c.installed_version = std::move(v);
        }
        r.Read("version_spec", c.version_spec);
      });
}

base::OJson V2InstallableComponent::ToJson() const {
  base::OJson j = base::OJson::object();
  j["package"] = package;
  j["compatible_range"] = compatible_range.ToJson();
  j["compatible_versions"] = Strings(compatible_versions);
  j["requires"] = ListToJson(requires_list);
  return j;
}

Result<V2InstallableComponent> V2InstallableComponent::FromJson(const base::Json& j) {
  return ReadObject<V2InstallableComponent>(j, "V2InstallableComponent",
                                            [](base::JsonReader& r, V2InstallableComponent& c) {
                                              r.Read("package", c.package);
                                              ReadRecord(r, "compatible_range", c.compatible_range);
                                              r.Read("compatible_versions", c.compatible_versions);
                                              ReadList(r, "requires", c.requires_list);
                                            });
}

base::OJson V2BatchCompatibilityResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["installable"] = ListToJson(installable);
  return j;
}

Result<V2BatchCompatibilityResponse> V2BatchCompatibilityResponse::FromJson(const base::Json& j) {
  return ReadObject<V2BatchCompatibilityResponse>(
      j, "V2BatchCompatibilityResponse", [](base::JsonReader& r, V2BatchCompatibilityResponse& b) {
        ReadList(r, "installable", b.installable);
      });
}

base::OJson V2ResolveVersionRequest::ToJson() const {
  base::OJson j = base::OJson::object();
  PutSource(j, *this);
  PutIfNotEmpty(j, "prefer", prefer);
  return j;
}

Result<V2ResolveVersionRequest> V2ResolveVersionRequest::FromJson(const base::Json& j) {
  return ReadObject<V2ResolveVersionRequest>(j, "V2ResolveVersionRequest",
                                             [](base::JsonReader& r, V2ResolveVersionRequest& q) {
                                               ReadSource(r, q);
                                               r.Read("prefer", q.prefer);
                                             });
}

base::OJson V2ResolveVersionResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["resolved_version"] = resolved_version;
  j["file_size_bytes"] = file_size_bytes;
  return j;
}

Result<V2ResolveVersionResponse> V2ResolveVersionResponse::FromJson(const base::Json& j) {
  return ReadObject<V2ResolveVersionResponse>(
      j, "V2ResolveVersionResponse", [](base::JsonReader& r, V2ResolveVersionResponse& v) {
        r.Read("resolved_version", v.resolved_version);
        r.Read("file_size_bytes", v.file_size_bytes);
      });
}

base::OJson V2GetCompatibleVersionsRequest::ToJson() const {
  base::OJson j = base::OJson::object();
  PutSource(j, *this);
  return j;
}

Result<V2GetCompatibleVersionsRequest> V2GetCompatibleVersionsRequest::FromJson(
    const base::Json& j) {
  return ReadObject<V2GetCompatibleVersionsRequest>(
      j, "V2GetCompatibleVersionsRequest",
      [](base::JsonReader& r, V2GetCompatibleVersionsRequest& q) { ReadSource(r, q); });
}

base::OJson V2CompatibilityRange::ToJson() const {
  base::OJson j = base::OJson::object();
  j["min_version"] = min_version;
  j["max_version"] = max_version;
  j["original_spec"] = original_spec;
  return j;
}

Result<V2CompatibilityRange> V2CompatibilityRange::FromJson(const base::Json& j) {
  return ReadObject<V2CompatibilityRange>(j, "V2CompatibilityRange",
                                          [](base::JsonReader& r, V2CompatibilityRange& c) {
                                            r.Read("min_version", c.min_version);
                                            r.Read("max_version", c.max_version);
                                            r.Read("original_spec", c.original_spec);
                                          });
}

base::OJson V2CompatibleVersionsResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["dependency_ranges"] = ListToJson(dependency_ranges);
  j["compatible_versions"] = Strings(compatible_versions);
  j["min_compatible"] = min_compatible;
  j["max_compatible"] = max_compatible;
  j["latest_compatible"] = latest_compatible;
  return j;
}

Result<V2CompatibleVersionsResponse> V2CompatibleVersionsResponse::FromJson(const base::Json& j) {
  return ReadObject<V2CompatibleVersionsResponse>(
      j, "V2CompatibleVersionsResponse", [](base::JsonReader& r, V2CompatibleVersionsResponse& c) {
        ReadList(r, "dependency_ranges", c.dependency_ranges);
        r.Read("compatible_versions", c.compatible_versions);
        r.Read("min_compatible", c.min_compatible);
        r.Read("max_compatible", c.max_compatible);
        r.Read("latest_compatible", c.latest_compatible);
      });
}

// ---- features ----

base::OJson V2FeatureMatrixRequest::ToJson() const {
  base::OJson j = base::OJson::object();
  j["source_package"] = source_package;
  j["source_version"] = source_version;
  j["dep_package"] = dep_package;
  j["dep_version"] = dep_version;
  return j;
}

Result<V2FeatureMatrixRequest> V2FeatureMatrixRequest::FromJson(const base::Json& j) {
  return ReadObject<V2FeatureMatrixRequest>(j, "V2FeatureMatrixRequest",
                                            [](base::JsonReader& r, V2FeatureMatrixRequest& q) {
                                              r.Read("source_package", q.source_package);
                                              r.Read("source_version", q.source_version);
                                              r.Read("dep_package", q.dep_package);
                                              r.Read("dep_version", q.dep_version);
                                            });
}

base::OJson V2FeatureInfo::ToJson() const {
  base::OJson j = base::OJson::object();
  j["slug"] = slug;
  j["name"] = name;
  j["status"] = status;
  PutIfNotEmpty(j, "deprecation_message", deprecation_message);
  return j;
}

Result<V2FeatureInfo> V2FeatureInfo::FromJson(const base::Json& j) {
  return ReadObject<V2FeatureInfo>(j, "V2FeatureInfo", [](base::JsonReader& r, V2FeatureInfo& f) {
    r.Read("slug", f.slug);
    r.Read("name", f.name);
    r.Read("status", f.status);
    r.Read("deprecation_message", f.deprecation_message);
  });
}

base::OJson V2FeatureMatrixResponse::ToJson() const {
  base::OJson j = base::OJson::object();
  j["features"] = ListToJson(features);
  return j;
}

Result<V2FeatureMatrixResponse> V2FeatureMatrixResponse::FromJson(const base::Json& j) {
  return ReadObject<V2FeatureMatrixResponse>(
      j, "V2FeatureMatrixResponse",
      [](base::JsonReader& r, V2FeatureMatrixResponse& f) { ReadList(r, "features", f.features); });
}

}  // namespace orvo::models
