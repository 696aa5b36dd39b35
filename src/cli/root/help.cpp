#include "cli/root/help.h"

#include <fmt/format.h>

#include "base/strfmt.h"
#include "exec/exec.h"
#include "framework/help/help_text.h"
#include "logging/logger.h"
#include "logging/result_value.h"
#include "tools/tools.h"
#include "version/version.h"

namespace orvo::cli::root {
namespace {

constexpr char kUnknownCLIVersion[] = "unknown (error getting version)";

// The version part of an SDK version text ("main@1.2.3" -> "1.2.3"); a text
// that does not parse is shown as it is.
std::string VersionPart(const std::string& sdk_version, const std::string& channel) {
  auto parsed = version::ParseVersion(sdk_version, channel);
  return parsed ? parsed->version : sdk_version;
}

// The SDK program's own command list: "-h", both streams read together,
// status 0 required.
Result<std::string> SDKHelpRows(const std::string& sdk_path) {
  exec::Command cmd =
      exec::DefaultCommandExecutor().SetupExecCommand(tools::GetTavrinBinary(sdk_path), {"-h"});
  std::string combined;
  cmd.std_in = exec::Input::Null();
  cmd.std_out = exec::Output::Buffer(&combined);
  cmd.std_err = exec::Output::Buffer(&combined);
  if (Err e = exec::Run(cmd)) return errors::Fail(e);
  return framework::help::ExtractSDKCommands(combined);
}

}  // namespace

Err HandleHelp(const Flags& flags, framework::Command& cmd, const std::string& sdk_path,
               const std::string& sdk_version, const std::string& channel) {
  std::string page =
      "\nOrvo CLI provides a unified interface for SDK management and development.\n\n";
  if (!sdk_version.empty()) {
    // The version may come from the project's requirements file: escaped on
    // the page, as JSON carries it unchanged.
    const std::string v = VersionPart(sdk_version, channel);
    page += fmt::format("Active SDK Version: {}\n", flags.json_output ? v : base::EscapeControl(v));
  }
  page += "\nUsage:\n  orvo [command] [flags]\n\n";
  page += "Global Flags:\n";
  page += framework::help::FormatRow("--help, -h", "Show help information");
  page += framework::help::FormatRow("--version, -v", "Show version information");
  page += "\n";

  page += "Development Commands:\n";
  if (!sdk_path.empty()) {
    auto rows = SDKHelpRows(sdk_path);
    if (!rows) {
      logging::Error("Failed to get SDK help menu", {logging::ErrorAttr("error", rows.error())});
      return errors::New(
          fmt::format("failed to get SDK help menu: {}", errors::Text(rows.error())));
    }
    page += *rows;
  } else {
    page += "  No SDK installed. To access, please install an SDK:\n";
    page += "    orvo sdk install\n";
  }

  std::string root_rows, plugin_rows;
  framework::Command* sdk_group = nullptr;
  for (framework::Command* sub : cmd.Commands()) {
    const std::string name = sub->Name();
    if (name == "sdk") sdk_group = sub;
    if (sub->hidden || name == "completion" || name == "sdk" || name == "no-help") continue;
    std::string row = framework::help::FormatRow("orvo " + name, sub->short_desc);
    if (sub->group_id == plugin::kPluginGroupID) {
      plugin_rows += row;
    } else {
      root_rows += row;
    }
  }
  page += "\nRoot Commands:\n" + root_rows;
  if (!plugin_rows.empty()) page += "\nPlugin Commands:\n" + plugin_rows;
  page += "\nSDK Management Commands:\n";
  page += sdk_group ? framework::help::ExtractSDKManagerCommands(*sdk_group)
                    : std::string("  (SDK commands not available)\n");

  if (flags.json_output) {
    base::OJson record = base::OJson::object();
    record["help"] = page;
    return logging::OutputResult(logging::ResultValue(std::move(record)));
  }
  return logging::OutputResult(logging::ResultValue(std::move(page)));
}

Err HandleShowVersion(const Flags& flags, const std::string& sdk_version,
                      const std::string& sdk_path, const std::string& channel,
                      const std::vector<plugin::DiscoveredPlugin>& plugins) {
  if (auto logger = logging::WithOperation("version")) {
    logger->Debug("Resolving SDK version information",
                  {logging::String("command", "orvo --version")});
  }
  std::string cli_version = kUnknownCLIVersion;
  if (auto v = version::GetVersionManagerVersion()) {
    cli_version = *v;
  } else {
    logging::Error("Failed to get CLI version", {logging::ErrorAttr("error", v.error())});
  }

  std::vector<models::PluginVersionInfo> entries;
  for (const auto& p : plugins) {
    if (!p.manifest) continue;
    models::PluginVersionInfo entry{p.component_name, p.manifest->version, ""};
    if (auto parsed = version::ParseVersion(p.active_version, "")) entry.channel = parsed->channel;
    entries.push_back(std::move(entry));
  }
  const bool installed = !sdk_version.empty() && !sdk_path.empty();

  if (flags.json_output) {
    models::VersionInfo info;
    info.status = "success";
    info.sdk_version = sdk_version;
    info.sdk_path = sdk_path;
    info.orvo_cli_version = cli_version;
    info.sdk_installed = installed;
    info.plugins = std::move(entries);
    return logging::OutputResult(logging::ResultValue(info.ToJson()));
  }

  std::string text;
  const bool only_sdk = flags.show_sdk_version_only;
  if (!sdk_version.empty()) {
    // The version may come from the project's requirements file.
    const std::string v = base::EscapeControl(VersionPart(sdk_version, channel));
    if (only_sdk) {
      text = v;
    } else if (installed) {
      text = fmt::format("Active SDK Version: {}\n", v);
    } else {
      text = fmt::format("Active SDK Version: {} (not installed)\n", v);
      text += "  Run 'orvo sdk install' to install this version.\n";
    }
  } else {
    text = "No SDKs have been installed. You can install an SDK by running: orvo sdk install\n";
  }
  if (!only_sdk) {
    text += fmt::format("Orvo CLI Version: {}\n", cli_version);
    if (!entries.empty()) {
      text += "\nInstalled Plugins:\n";
      for (const auto& e : entries) {
        text += framework::help::FormatRow(base::EscapeControl(e.name),
                                           base::EscapeControl(e.version));
      }
    }
  }
  return logging::OutputResult(logging::ResultValue(std::move(text)));
}

}  // namespace orvo::cli::root
