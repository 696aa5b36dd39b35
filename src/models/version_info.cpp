/*
 * Maps the version records to and from JSON through one constant field table per record. Writing
 * and reading share that table, so a key changed there changes in both directions at once.
 */
#include "models/version_info.h"

#include "base/json_record.h"

namespace orvo::models {
namespace {

// The errors of both records name their fields without a record prefix.
constexpr auto kPluginVersionInfoJson = base::JsonRecord<PluginVersionInfo>("plugin")
                                            .Field("name", &PluginVersionInfo::name)
                                            .Field("version", &PluginVersionInfo::version)
                                            .OmitEmpty("channel", &PluginVersionInfo::channel)
                                            .FieldContext("");

// A downloaded copy's output is read back through these keys, so renaming one breaks the exchange
// between differing builds. With no SDK and no plugins, only status, orvoCLIVersion and
// sdkInstalled (false) are written.
constexpr auto kVersionInfoJson = base::JsonRecord<VersionInfo>("version info")
                                      .Field("status", &VersionInfo::status)
                                      .OmitEmpty("sdkVersion", &VersionInfo::sdk_version)
                                      .OmitEmpty("sdkPath", &VersionInfo::sdk_path)
                                      .Field("orvoCLIVersion", &VersionInfo::orvo_cli_version)
                                      .Field("sdkInstalled", &VersionInfo::sdk_installed)
                                      .OmitEmpty("plugins", &VersionInfo::plugins)
                                      .FieldContext("");

}  // namespace

// An empty channel leaves its key out, giving just name and version.
base::OJson PluginVersionInfo::ToJson() const { return kPluginVersionInfoJson.Write(*this); }

Result<PluginVersionInfo> PluginVersionInfo::FromJson(const base::Json& j) {
  return kPluginVersionInfoJson.Read(j);
}

base::OJson VersionInfo::ToJson() const { return kVersionInfoJson.Write(*this); }

// The table names no expected status value, so comparing it with "success" is up to the caller.
Result<VersionInfo> VersionInfo::FromJson(const base::Json& j) { return kVersionInfoJson.Read(j); }

}  // namespace orvo::models
