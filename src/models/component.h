// The descriptor of a known component.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json_fwd.h"
#include "errors/errors.h"

// Forward declarations keep models free of links to the modules above it.
namespace orvo::config {
class ConfigManagerInterface;
class VersionInstall;
}  // namespace orvo::config
namespace orvo::exec {
class CommandExecutor;
}
namespace orvo::client {
class RemoteClient;
}
namespace orvo::fileops {
class Context;
class InstallLayout;
}  // namespace orvo::fileops

namespace orvo::models {

struct CustomInstallArgs;  // defined after Component

// A component's custom install (the virtual device's, the telemetry
// service's), called by `sdk install` with what it gathered.
using InstallFunc = std::function<Err(const CustomInstallArgs& args)>;

struct Component {
  std::string name;
  std::string description;
  std::string default_channel;
  std::string package_name;  // the package's name on the server
  bool default_install = false;
  bool interactive = false;
  bool executable = false;
  bool config_omit = false;           // key "ConfigOmit", omitted when false
  bool optional_install = false;      // omitted when false
  std::string public_directory_name;  // omitted when empty
  std::string public_display_name;    // omitted when empty
  InstallFunc custom_install;         // empty when absent; never serialised

  // publicDirectoryName when set, else name: the directory in the install
  // tree and the key in components.json.
  std::string GetPublicDirectoryName() const;

  base::OJson ToJson() const;
  static Result<Component> FromJson(const base::Json& j);
};

// A record that finds a component in components.json by the key it is
// recorded under: the key is its name, directory and display name.
Component ComponentForKey(const std::string& key);

// What `sdk install` hands a component's custom install, in the order it
// gathers them. A pointer left null is "not given": the custom install then
// fails with its own "required arguments ... not parsed properly" error.
struct CustomInstallArgs {
  std::string version;  // "channel@version"
  config::ConfigManagerInterface* config_manager = nullptr;
  exec::CommandExecutor* executor = nullptr;
  const fileops::Context* context = nullptr;  // null: background
  std::optional<Component> component;         // the record being installed
  client::RemoteClient* remote_client = nullptr;
  // The run's installation: what the install writes or removes there goes
  // by handle from its root.
  const fileops::InstallLayout* layout = nullptr;
  // The install of the component's version that the run began (its place
  // claimed, or why not): what the custom install writes at that place goes
  // through it. Null: the custom install claims the place itself.
  config::VersionInstall* install = nullptr;
};

}  // namespace orvo::models
