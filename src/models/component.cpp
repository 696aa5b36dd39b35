#include "models/component.h"

#include "models/json_fields.h"

namespace orvo::models {

std::string Component::GetPublicDirectoryName() const {
  return public_directory_name.empty() ? name : public_directory_name;
}

Component ComponentForKey(const std::string& key) {
  Component c;
  c.name = key;
  c.public_directory_name = key;
  c.public_display_name = key;
  return c;
}

base::OJson Component::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["description"] = description;
  j["defaultChannel"] = default_channel;
  j["packageName"] = package_name;
  j["defaultInstall"] = default_install;
  j["interactive"] = interactive;
  j["executable"] = executable;
  if (config_omit) j["ConfigOmit"] = true;
  if (optional_install) j["optionalInstall"] = true;
  if (!public_directory_name.empty()) j["publicDirectoryName"] = public_directory_name;
  if (!public_display_name.empty()) j["publicDisplayName"] = public_display_name;
  return j;
}

Result<Component> Component::FromJson(const base::Json& j) {
  return ReadObject<Component>(j, "Component", [](base::JsonReader& r, Component& c) {
    r.Read("name", c.name);
    r.Read("description", c.description);
    r.Read("defaultChannel", c.default_channel);
    r.Read("packageName", c.package_name);
    r.Read("defaultInstall", c.default_install);
    r.Read("interactive", c.interactive);
    r.Read("executable", c.executable);
    r.Read("ConfigOmit", c.config_omit);
    r.Read("optionalInstall", c.optional_install);
    r.Read("publicDirectoryName", c.public_directory_name);
    r.Read("publicDisplayName", c.public_display_name);
  });
}

}  // namespace orvo::models
