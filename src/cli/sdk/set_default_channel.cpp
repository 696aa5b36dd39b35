#include <fmt/format.h>

#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kSetDefaultChannelCommand = "set-default-channel";

Err HandleSetDefaultChannelError(int code, const std::string& message, const std::string& label) {
  return FailCommand<SetDefaultChannelResponse>(kSetDefaultChannelCommand, code, message, label);
}

Err HandleSetDefaultChannelSuccess(const std::string& channel, const std::string& previous) {
  EmitCommandSuccess(kSetDefaultChannelCommand);
  if (JSONMode()) {
    SetDefaultChannelResponse r;
    r.status = "success";
    r.channel = channel;
    r.previous_default_channel = previous;
    return PrintResult(r);
  }
  if (!previous.empty() && previous == channel) {
    return PrintResult(fmt::format("Default channel unchanged (remains '{}').", channel));
  }
  if (!previous.empty()) {
    return PrintResult(
        fmt::format("Default channel changed from '{}' to '{}'.", previous, channel));
  }
  return PrintResult(fmt::format("Default channel set to '{}'.", channel));
}

}  // namespace

Err RunSetDefaultChannelWithManager(const std::vector<std::string>& args,
                                    config::ConfigManagerInterface& cm) {
  logging::OpLogger log(kSetDefaultChannelCommand);
  log.Debug("Setting default SDK channel", {logging::String("command", "orvo sdk set-channel")});
  const std::string channel = args.empty() ? "" : args[0];
  // An empty channel would be stored as '' and read back as "main".
  if (channel.empty()) {
    return HandleSetDefaultChannelError(
        1, "invalid channel name (must be alphanumeric, underscore, or hyphen): ",
        "invalid_channel");
  }
  auto config = cm.GetConfig();
  if (!config) {
    return HandleSetDefaultChannelError(
        1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
        "config_load_failed");
  }
  const std::string previous = config->default_channel;
  if (Err e = cm.SetDefaultChannel(channel)) {
    return HandleSetDefaultChannelError(
        2, fmt::format("Failed to update configuration: {}", errors::Text(e)),
        "config_save_failed");
  }
  return HandleSetDefaultChannelSuccess(channel, previous);
}

}  // namespace orvo::cli::sdk
