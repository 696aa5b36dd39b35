/*
 * Maps component descriptors to and from JSON through one constexpr field table, and derives the
 * directory name and the lookup record that are matched against components.json keys.
 */
#include "models/component.h"

#include "base/json_record.h"

namespace orvo::models {
namespace {

// custom_install has no entry here, so it is neither written nor read. Entries are written in this
// order.
constexpr auto kComponentJson =
    base::JsonRecord<Component>("Component")
        .Field("name", &Component::name)
        .Field("description", &Component::description)
        .Field("defaultChannel", &Component::default_channel)
        .Field("packageName", &Component::package_name)
        .Field("defaultInstall", &Component::default_install)
        .Field("interactive", &Component::interactive)
        .Field("executable", &Component::executable)
        .OmitEmpty("ConfigOmit", &Component::config_omit)
        .OmitEmpty("optionalInstall", &Component::optional_install)
        .OmitEmpty("publicDirectoryName", &Component::public_directory_name)
        .OmitEmpty("publicDisplayName", &Component::public_display_name);

}  // namespace

std::string Component::GetPublicDirectoryName() const {
  return public_directory_name.empty() ? name : public_directory_name;
}

Component ComponentForKey(const std::string& key) {
  // With public_directory_name set, GetPublicDirectoryName() returns the key itself. Fields not
  // set here keep their defaults.
  Component c;
  c.name = key;
  c.public_directory_name = key;
  c.public_display_name = key;
  return c;
}

base::OJson Component::ToJson() const { return kComponentJson.Write(*this); }

Result<Component> Component::FromJson(const base::Json& j) { return kComponentJson.Read(j); }

}  // namespace orvo::models
