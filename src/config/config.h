// The record of config.json: default channel and version, the component
// installation directory and the per-channel component state.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/json_fwd.h"
#include "errors/errors.h"
#include "fileops/tree.h"

namespace orvo::client {
struct BackendConfig;  // client/backend_settings.h
}  // namespace orvo::client

namespace orvo::config {

// The state of one component in one channel: the active track and the
// active version of each track.
struct ComponentConfig {
  std::string track;                            // "track", always written
  std::map<std::string, std::string> versions;  // "versions", always written

  base::OJson ToJson() const;
  static Result<ComponentConfig> FromJson(const base::Json& j);
};

struct ChannelConfig {
  std::map<std::string, ComponentConfig> components;  // "components"

  base::OJson ToJson() const;
  static Result<ChannelConfig> FromJson(const base::Json& j);
};

struct Config {
  std::string default_channel;                            // "defaultChannel", always written
  std::string default_version;                            // "defaultVersion", only when non-empty
  std::string sdk_path;                                   // "sdkPath", always written
  std::map<std::string, std::string> component_channels;  // only when it has entries
  std::map<std::string, ChannelConfig> channels;          // only when it has entries

  // The effective backend: the override file, else this instance's in-memory
  // backend when it has a type, else the build-time document, else the
  // built-in fallback. Never fails.
  client::BackendConfig GetBackendConfig() const;
  // The installation sdkPath names, with the shape of what it holds: built
  // once per command and handed to everything that installs, extracts or
  // removes there.
  fileops::InstallLayout GetInstallLayout() const { return fileops::InstallLayout(sdk_path); }
  // Sets the in-memory backend of this instance; nothing is written.
  void SetBackendConfig(client::BackendConfig backend);
  // The in-memory backend; one without a type when none was set.
  const client::BackendConfig& InMemoryBackend() const;

  base::OJson ToJson() const;
  // Lenient read; the in-memory backend stays empty.
  static Result<Config> FromJson(const base::Json& j);

 private:
  // Behind a pointer, so that this header needs no JSON value (the settings
  // map is one). Never changed once set: copies of a Config stay apart.
  std::shared_ptr<const client::BackendConfig> backend_;
};

}  // namespace orvo::config
