#include "cli/sdk/responses.h"

namespace orvo::cli::sdk {

base::OJson InstallResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!version.empty()) j["version"] = version;
  if (is_default_version) j["isDefaultVersion"] = true;
  if (!release_notes.empty()) j["releaseNotes"] = release_notes;
  return j;
}

base::OJson UninstallResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!version.empty()) j["version"] = version;
  if (was_default_version) j["wasDefaultVersion"] = true;
  if (default_version_unset) j["defaultVersionUnset"] = true;
  return j;
}

base::OJson SetDefaultVersionResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!version.empty()) j["version"] = version;
  if (!previous_default_version.empty()) j["previousDefaultVersion"] = previous_default_version;
  if (!message.empty()) j["message"] = message;
  return j;
}

base::OJson SetDefaultChannelResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!channel.empty()) j["channel"] = channel;
  if (!previous_default_channel.empty()) j["previousDefaultChannel"] = previous_default_channel;
  return j;
}

base::OJson InstalledVersionItem::ToJson() const {
  base::OJson j = base::OJson::object();
  j["version"] = version;
  j["channel"] = channel;
  j["isDefault"] = is_default;
  return j;
}

base::OJson ListInstalledVersionsResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!versions.empty()) {
    base::OJson list = base::OJson::array();
    for (const auto& v : versions) list.push_back(v.ToJson());
    j["versions"] = std::move(list);
  }
  if (!default_version.empty()) j["defaultVersion"] = default_version;
  if (total_count != 0) j["totalCount"] = total_count;
  return j;
}

base::OJson ConfigDoctorResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  j["validatedComponents"] = validated_components;
  j["corruptedComponents"] = corrupted_components;
  j["removedComponents"] = removed_components;
  if (!issues.empty()) j["issues"] = issues;
  return j;
}

base::OJson LinkResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!path.empty()) j["path"] = path;
  if (!sdks_found.empty()) j["sdksFound"] = sdks_found;
  if (!symlinks_created.empty()) j["symlinksCreated"] = symlinks_created;
  return j;
}

base::OJson ConfigSetupResponse::ToJson() const {
  base::OJson j = BaseResponse::ToJson();
  if (!sdk_path.empty()) j["sdkPath"] = sdk_path;
  if (!migrated_versions.empty()) {
    // Tables: keys in byte order (std::map), lists in their own order.
    base::OJson m = base::OJson::object();
    for (const auto& [component, channels] : migrated_versions) {
      base::OJson c = base::OJson::object();
      for (const auto& [channel, versions] : channels) c[channel] = versions;
      m[component] = std::move(c);
    }
    j["migratedVersions"] = std::move(m);
  }
  if (!config_path.empty()) j["configPath"] = config_path;
  return j;
}

}  // namespace orvo::cli::sdk
