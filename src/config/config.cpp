/*
 * Ties the records of config.json to their JSON form and picks the backend a command talks to.
 * Each record has one constant descriptor that lists its keys, and both ToJson and FromJson go
 * through it, so a key added there is written and read alike. The backend takes no part in that:
 * GetBackendConfig works it out anew on each call, and the in-memory one lives only in the Config
 * object and its copies.
 */
#include "config/config.h"

#include <utility>

#include "base/json_record.h"
#include "client/backend_settings.h"

namespace orvo::config {
namespace {

// The records of config.json read a null in their place as the empty record.
constexpr auto kComponentConfigJson = base::JsonRecord<ComponentConfig>("ComponentConfig")
                                          .NullReadsEmpty()
                                          .Field("track", &ComponentConfig::track)
                                          .Field("versions", &ComponentConfig::versions);

constexpr auto kChannelConfigJson = base::JsonRecord<ChannelConfig>("ChannelConfig")
                                        .NullReadsEmpty()
                                        .Field("components", &ChannelConfig::components)
                                        .Named("table of component settings");

constexpr auto kConfigJson = base::JsonRecord<Config>("Config")
                                 .NullReadsEmpty()
                                 .Field("defaultChannel", &Config::default_channel)
                                 .OmitEmpty("defaultVersion", &Config::default_version)
                                 .Field("sdkPath", &Config::sdk_path)
                                 .OmitEmpty("componentChannels", &Config::component_channels)
                                 .OmitEmpty("channels", &Config::channels)
                                 .Named("table of channel settings");

}  // namespace

base::OJson ComponentConfig::ToJson() const { return kComponentConfigJson.Write(*this); }

Result<ComponentConfig> ComponentConfig::FromJson(const base::Json& j) {
  return kComponentConfigJson.Read(j);
}

base::OJson ChannelConfig::ToJson() const { return kChannelConfigJson.Write(*this); }

Result<ChannelConfig> ChannelConfig::FromJson(const base::Json& j) {
  return kChannelConfigJson.Read(j);
}

client::BackendConfig Config::GetBackendConfig() const {
  if (auto over = client::TryGetOverrideBackendConfig()) return *over;
  // An empty type means not set, so storing a backend without a type lets the choice fall through
  // to the sources below.
  if (!InMemoryBackend().type.empty()) return InMemoryBackend();
  if (auto built = client::GetBuildTimeBackendConfig()) return *built;
  return client::BuiltinFallbackBackendConfig();
}

void Config::SetBackendConfig(client::BackendConfig backend) {
  // Swaps the pointer and leaves the old object alone, so copies of this Config made earlier keep
  // the backend they had.
  backend_ = std::make_shared<const client::BackendConfig>(std::move(backend));
}

const client::BackendConfig& Config::InMemoryBackend() const {
  // Created on first use and never freed, so a reference to it stays valid until the process ends.
  static const auto* none = new client::BackendConfig();
  return backend_ ? *backend_ : *none;
}

base::OJson Config::ToJson() const { return kConfigJson.Write(*this); }

// The in-memory backend is no field: a record read has none.
Result<Config> Config::FromJson(const base::Json& j) { return kConfigJson.Read(j); }

}  // namespace orvo::config
