#include "config/config.h"

#include "models/json_fields.h"

namespace orvo::config {
namespace {

base::OJson StringTable(const std::map<std::string, std::string>& m) {
  base::OJson o = base::OJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

base::OJson ComponentConfig::ToJson() const {
  base::OJson o = base::OJson::object();
  o["track"] = track;
  o["versions"] = StringTable(versions);
  return o;
}

Result<ComponentConfig> ComponentConfig::FromJson(const base::Json& j) {
  ComponentConfig c;
  base::JsonReader r(j, "ComponentConfig");
  r.Read("track", c.track);
  r.Read("versions", c.versions);
  if (Err e = r.Error()) return errors::Fail(e);
  return c;
}

base::OJson ChannelConfig::ToJson() const {
  base::OJson o = base::OJson::object();
  o["components"] = models::TableToJson(components);
  return o;
}

Result<ChannelConfig> ChannelConfig::FromJson(const base::Json& j) {
  ChannelConfig c;
  base::JsonReader r(j, "ChannelConfig");
  r.ReadWith("components", [&](const base::Json& v) {
    return models::ReadTable(v, "table of component settings", c.components);
  });
  if (Err e = r.Error()) return errors::Fail(e);
  return c;
}

client::BackendConfig Config::GetBackendConfig() const {
  if (auto over = client::TryGetOverrideBackendConfig()) return *over;
  if (!backend_.type.empty()) return backend_;
  if (auto built = client::GetBuildTimeBackendConfig()) return *built;
  return client::BuiltinFallbackBackendConfig();
}

void Config::SetBackendConfig(client::BackendConfig backend) { backend_ = std::move(backend); }

base::OJson Config::ToJson() const {
  base::OJson o = base::OJson::object();
  o["defaultChannel"] = default_channel;
  if (!default_version.empty()) o["defaultVersion"] = default_version;
  o["sdkPath"] = sdk_path;
  if (!component_channels.empty()) o["componentChannels"] = StringTable(component_channels);
  if (!channels.empty()) o["channels"] = models::TableToJson(channels);
  return o;
}

Result<Config> Config::FromJson(const base::Json& j) {
  Config c;
  base::JsonReader r(j, "Config");
  r.Read("defaultChannel", c.default_channel);
  r.Read("defaultVersion", c.default_version);
  r.Read("sdkPath", c.sdk_path);
  r.Read("componentChannels", c.component_channels);
  r.ReadWith("channels", [&](const base::Json& v) {
    return models::ReadTable(v, "table of channel settings", c.channels);
  });
  if (Err e = r.Error()) return errors::Fail(e);
  return c;
}

}  // namespace orvo::config
