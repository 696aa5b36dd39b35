// The tool's version record: the version output's JSON, and its
// machine-readable identity (a downloaded copy is run with "-v --json" and
// read back).
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "errors/errors.h"

namespace orvo::models {

struct PluginVersionInfo {
  std::string name;
  std::string version;
  std::string channel;  // omitted when empty

  base::OJson ToJson() const;
  static Result<PluginVersionInfo> FromJson(const base::Json& j);
};

struct VersionInfo {
  std::string status;                      // "success"
  std::string sdk_version;                 // "sdkVersion", omitted when empty
  std::string sdk_path;                    // "sdkPath", omitted when empty
  std::string orvo_cli_version;            // "orvoCLIVersion", always
  bool sdk_installed = false;              // "sdkInstalled", always
  std::vector<PluginVersionInfo> plugins;  // omitted when empty

  base::OJson ToJson() const;
  static Result<VersionInfo> FromJson(const base::Json& j);
};

}  // namespace orvo::models
