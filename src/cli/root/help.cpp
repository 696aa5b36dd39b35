#include "cli/root/help.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/strfmt.h"
#include "exec/exec.h"
#include "fileops/rows.h"
#include "framework/help/combined_help.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"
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

// The SDK program's own command list: "-h", status 0 required. Both streams
// share one pipe, so the text is read in the order the program wrote it
// (two pipes would merge in arrival order, which differs from run to run).
Result<std::string> SDKHelpRows(const std::string& sdk_path) {
  const std::string program = tools::GetTavrinBinary(sdk_path);
  // The runners' row: the SDK's program runs as it is, whoever owns it.
  if (Err refused = fileops::MayRunAsGiven(program).Error()) return errors::Fail(refused);
  exec::Command cmd = exec::DefaultCommandExecutor().SetupExecCommand(program, {"-h"});
  std::string combined;
  cmd.std_in = exec::Input::Null();
  cmd.std_out = exec::Output::Buffer(&combined);
  cmd.std_err = exec::Output::SameAsStdout();
  if (Err e = exec::Run(cmd)) return errors::Fail(e);
  return framework::help::ExtractSDKCommands(combined);
}

// The help page as a result: the page itself in human mode, {"help": page}
// in JSON mode.
struct HelpPage {
  std::string text;

  base::OJson ToJson() const;
};

constexpr auto kHelpPageJson =
    base::JsonRecord<HelpPage>("HelpPage").Field("help", &HelpPage::text);

base::OJson HelpPage::ToJson() const { return kHelpPageJson.Write(*this); }

const std::string& RenderHelp(const HelpPage& page) { return page.text; }

// The page's rows of the root's own commands and of the plugin commands.
struct CommandRows {
  std::string root;
  std::string plugins;
  framework::Command* sdk_group = nullptr;
};

CommandRows RootCommandRows(framework::Command& cmd) {
  CommandRows rows;
  for (framework::Command* sub : cmd.Commands()) {
    const std::string name = sub->Name();
    if (name == "sdk") rows.sdk_group = sub;
    if (sub->hidden || name == "completion" || name == "sdk" || name == "no-help") continue;
    std::string row =
        framework::help::FormatRow(fmt::format("orvo {}", logging::Outside{name}), sub->short_desc);
    if (sub->group_id == plugin::kPluginGroupID) {
      rows.plugins += row;
    } else {
      rows.root += row;
    }
  }
  return rows;
}

// The human text of the version output; `--v` asks for the SDK version alone.
std::string RenderVersion(const models::VersionInfo& info, const std::string& channel,
                          bool only_sdk) {
  std::string text;
  if (!info.sdk_version.empty()) {
    // The version may come from the project's requirements file.
    const std::string v = VersionPart(info.sdk_version, channel);
    if (only_sdk) {
      text = fmt::format("{}", logging::Outside{v});
    } else if (info.sdk_installed) {
      text = fmt::format("Active SDK Version: {}\n", logging::Outside{v});
    } else {
      text = fmt::format("Active SDK Version: {} (not installed)\n", logging::Outside{v});
      text += "  Run 'orvo sdk install' to install this version.\n";
    }
  } else {
    text = "No SDKs have been installed. You can install an SDK by running: orvo sdk install\n";
  }
  if (only_sdk) return text;
  text += fmt::format("Orvo CLI Version: {}\n", info.orvo_cli_version);
  if (!info.plugins.empty()) {
    text += "\nInstalled Plugins:\n";
    for (const auto& e : info.plugins) {
      text += framework::help::FormatRow(fmt::format("{}", logging::Outside{e.name}),
                                         fmt::format("{}", logging::Outside{e.version}));
    }
  }
  return text;
}

}  // namespace

Err HandleHelp(const Flags& /*flags*/, framework::Command& cmd, const std::string& sdk_path,
               const std::string& sdk_version, const std::string& channel) {
  std::string page =
      "\nOrvo CLI provides a unified interface for SDK management and development.\n\n";
  if (!sdk_version.empty()) {
    // The version may come from the project's requirements file.
    page += fmt::format("Active SDK Version: {}\n",
                        logging::Outside{VersionPart(sdk_version, channel)});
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

  const CommandRows rows = RootCommandRows(cmd);
  page += "\nRoot Commands:\n" + rows.root;
  if (!rows.plugins.empty()) page += "\nPlugin Commands:\n" + rows.plugins;
  page += "\nSDK Management Commands:\n";
  page += rows.sdk_group ? framework::help::ExtractSDKManagerCommands(*rows.sdk_group)
                         : std::string("  (SDK commands not available)\n");
  return logging::OutputRecord(HelpPage{std::move(page)}, RenderHelp);
}

Err HandleShowVersion(const Flags& flags, const std::string& sdk_version,
                      const std::string& sdk_path, const std::string& channel,
                      const std::vector<plugin::DiscoveredPlugin>& plugins) {
  logging::OpLogger("version").Debug("Resolving SDK version information",
                                     {logging::String("command", "orvo --version")});
  models::VersionInfo info;
  info.status = "success";
  info.sdk_version = sdk_version;
  info.sdk_path = sdk_path;
  info.orvo_cli_version = kUnknownCLIVersion;
  if (auto v = version::GetVersionManagerVersion()) {
    info.orvo_cli_version = *v;
  } else {
    logging::Error("Failed to get CLI version", {logging::ErrorAttr("error", v.error())});
  }
  for (const auto& p : plugins) {
    if (!p.manifest) continue;
    models::PluginVersionInfo entry{p.component_name, p.manifest->version, ""};
    if (auto parsed = version::ParseVersion(p.active_version, "")) entry.channel = parsed->channel;
    info.plugins.push_back(std::move(entry));
  }
  info.sdk_installed = !sdk_version.empty() && !sdk_path.empty();
  return logging::OutputRecord(info, [&](const models::VersionInfo& record) {
    return RenderVersion(record, channel, flags.show_sdk_version_only);
  });
}

}  // namespace orvo::cli::root
