/*
 * Turns the sdk commands' result records into JSON. One constexpr table per record pairs each key
 * with a member pointer, and each ToJson hands its own object to the matching table's Write. Keys
 * come out in the order the table lists them, after those of the shared base table where one is
 * given, so moving a line changes the printed text. OmitEmpty drops a key whose value is empty,
 * zero or false, while Field writes it regardless.
 */
#include "cli/sdk/responses.h"

#include "models/response_json.h"

namespace orvo::cli::sdk {
namespace {

using models::kBaseResponseJson;

// A false is_default_version is dropped like an empty string, so a reader has to take a missing
// "isDefaultVersion" as false.
constexpr auto kInstallResponseJson =
    base::JsonRecord<InstallResponse>("InstallResponse", kBaseResponseJson)
        .OmitEmpty("version", &InstallResponse::version)
        .OmitEmpty("isDefaultVersion", &InstallResponse::is_default_version)
        .OmitEmpty("releaseNotes", &InstallResponse::release_notes);

// Both flags follow the same rule: removing a version that was not the default prints neither
// "wasDefaultVersion" nor "defaultVersionUnset".
constexpr auto kUninstallResponseJson =
    base::JsonRecord<UninstallResponse>("UninstallResponse", kBaseResponseJson)
        .OmitEmpty("version", &UninstallResponse::version)
        .OmitEmpty("wasDefaultVersion", &UninstallResponse::was_default_version)
        .OmitEmpty("defaultVersionUnset", &UninstallResponse::default_version_unset);

// With no earlier default, "previousDefaultVersion" is absent instead of being printed as "".
constexpr auto kSetDefaultVersionResponseJson =
    base::JsonRecord<SetDefaultVersionResponse>("SetDefaultVersionResponse", kBaseResponseJson)
        .OmitEmpty("version", &SetDefaultVersionResponse::version)
        .OmitEmpty("previousDefaultVersion", &SetDefaultVersionResponse::previous_default_version)
        .OmitEmpty("message", &SetDefaultVersionResponse::message);

constexpr auto kSetDefaultChannelResponseJson =
    base::JsonRecord<SetDefaultChannelResponse>("SetDefaultChannelResponse", kBaseResponseJson)
        .OmitEmpty("channel", &SetDefaultChannelResponse::channel)
        .OmitEmpty("previousDefaultChannel", &SetDefaultChannelResponse::previous_default_channel);

// Has no base table, so an entry carries no "status". Field keeps every entry the same shape: a
// version that is not the default still prints "isDefault":false.
constexpr auto kInstalledVersionItemJson =
    base::JsonRecord<InstalledVersionItem>("InstalledVersionItem")
        .Field("version", &InstalledVersionItem::version)
        .Field("channel", &InstalledVersionItem::channel)
        .Field("isDefault", &InstalledVersionItem::is_default);

// An empty list drops "versions", and a count of 0 drops "totalCount", so a default record prints
// its status alone.
constexpr auto kListInstalledVersionsResponseJson =
    base::JsonRecord<ListInstalledVersionsResponse>("ListInstalledVersionsResponse",
                                                    kBaseResponseJson)
        .OmitEmpty("versions", &ListInstalledVersionsResponse::versions)
        .OmitEmpty("defaultVersion", &ListInstalledVersionsResponse::default_version)
        .OmitEmpty("totalCount", &ListInstalledVersionsResponse::total_count);

// The counters use Field because 0 is a result here: a run that found nothing still prints all
// three, and only "issues" disappears.
constexpr auto kConfigDoctorResponseJson =
    base::JsonRecord<ConfigDoctorResponse>("ConfigDoctorResponse", kBaseResponseJson)
        .Field("validatedComponents", &ConfigDoctorResponse::validated_components)
        .Field("corruptedComponents", &ConfigDoctorResponse::corrupted_components)
        .Field("removedComponents", &ConfigDoctorResponse::removed_components)
        .OmitEmpty("issues", &ConfigDoctorResponse::issues);

constexpr auto kLinkResponseJson =
    base::JsonRecord<LinkResponse>("LinkResponse", kBaseResponseJson)
        .OmitEmpty("path", &LinkResponse::path)
        .OmitEmpty("sdksFound", &LinkResponse::sdks_found)
        .OmitEmpty("symlinksCreated", &LinkResponse::symlinks_created);

// Tables: keys in byte order, lists in their own order.
constexpr auto kConfigSetupResponseJson =
    base::JsonRecord<ConfigSetupResponse>("ConfigSetupResponse", kBaseResponseJson)
        .OmitEmpty("sdkPath", &ConfigSetupResponse::sdk_path)
        .OmitEmpty("migratedVersions", &ConfigSetupResponse::migrated_versions)
        .OmitEmpty("configPath", &ConfigSetupResponse::config_path);

}  // namespace

base::OJson InstallResponse::ToJson() const { return kInstallResponseJson.Write(*this); }

base::OJson UninstallResponse::ToJson() const { return kUninstallResponseJson.Write(*this); }

base::OJson SetDefaultVersionResponse::ToJson() const {
  return kSetDefaultVersionResponseJson.Write(*this);
}

base::OJson SetDefaultChannelResponse::ToJson() const {
  return kSetDefaultChannelResponseJson.Write(*this);
}

base::OJson InstalledVersionItem::ToJson() const { return kInstalledVersionItemJson.Write(*this); }

// The count is written as stored and not derived from the list, so whoever fills the record must
// keep total_count in step with versions.
base::OJson ListInstalledVersionsResponse::ToJson() const {
  return kListInstalledVersionsResponseJson.Write(*this);
}

base::OJson ConfigDoctorResponse::ToJson() const { return kConfigDoctorResponseJson.Write(*this); }

base::OJson LinkResponse::ToJson() const { return kLinkResponseJson.Write(*this); }

// Omission looks only at the record's own fields. Inside migrated_versions an empty list stays, so
// a channel with no versions moved prints as "beta":[].
base::OJson ConfigSetupResponse::ToJson() const { return kConfigSetupResponseJson.Write(*this); }

}  // namespace orvo::cli::sdk
