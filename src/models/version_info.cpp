#include "models/version_info.h"

namespace orvo::models {

base::OJson PluginVersionInfo::ToJson() const {
  base::OJson j = base::OJson::object();
  j["name"] = name;
  j["version"] = version;
  if (!channel.empty()) j["channel"] = channel;
  return j;
}

base::OJson VersionInfo::ToJson() const {
  base::OJson j = base::OJson::object();
  j["status"] = status;
  if (!sdk_version.empty()) j["sdkVersion"] = sdk_version;
  if (!sdk_path.empty()) j["sdkPath"] = sdk_path;
  j["orvoCLIVersion"] = orvo_cli_version;
  j["sdkInstalled"] = sdk_installed;
  if (!plugins.empty()) {
    base::OJson list = base::OJson::array();
    for (const auto& p : plugins) list.push_back(p.ToJson());
    j["plugins"] = std::move(list);
  }
  return j;
}

Result<VersionInfo> VersionInfo::FromJson(const base::Json& j) {
  if (Err e = base::ExpectObject(j, "version info")) return errors::Fail(e);
  VersionInfo info;
  base::JsonReader r(j);
  r.Read("status", info.status);
  r.Read("sdkVersion", info.sdk_version);
  r.Read("sdkPath", info.sdk_path);
  r.Read("orvoCLIVersion", info.orvo_cli_version);
  r.Read("sdkInstalled", info.sdk_installed);
  r.ReadWith("plugins", [&info](const base::Json& list) -> Err {
    if (Err e = base::ExpectArray(list, "plugins")) return e;
    for (const auto& p : list) {
      if (Err e = base::ExpectObject(p, "plugin")) return e;
      base::JsonReader pr(p);
      PluginVersionInfo entry;
      pr.Read("name", entry.name);
      pr.Read("version", entry.version);
      pr.Read("channel", entry.channel);
      if (Err e = pr.Error()) return e;
      info.plugins.push_back(std::move(entry));
    }
    return nullptr;
  });
  if (Err e = r.Error()) return errors::Fail(e);
  return info;
}

}  // namespace orvo::models
