/*
 * Stores a new default SDK channel and reports the one it replaces. The command handler turns away
 * a call without arguments, then passes a configuration manager to
 * RunSetDefaultChannelWithManager, which tests can call with their own. SetDefaultChannel does the
 * work and returns either a record or a Failure without printing a result itself; its caller turns
 * that into output, a metric and an exit code.
 */
#include <fmt/format.h>

#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "framework/group.h"
#include "logging/outside.h"

namespace orvo::cli::sdk {

namespace {

// Used for the log, the metrics and the failure report. Users normally type "set-channel"; this
// longer form is one of its aliases.
constexpr const char* kSetDefaultChannelCommand = "set-default-channel";

std::string RenderSetDefaultChannel(const SetDefaultChannelResponse& result) {
  // The channel before comes from config.json, which may be edited by hand.
  const logging::Outside previous{result.previous_default_channel}, channel{result.channel};
  // Compares the raw texts, so going from "main" to "main" reads as unchanged. An empty previous
  // value skips both of the first branches and ends at "set to".
  if (!previous.text.empty() && previous.text == channel.text) {
    return fmt::format("Default channel unchanged (remains '{}').", channel);
  }
  if (!previous.text.empty()) {
    return fmt::format("Default channel changed from '{}' to '{}'.", previous, channel);
  }
  return fmt::format("Default channel set to '{}'.", channel);
}

Outcome<SetDefaultChannelResponse> SetDefaultChannel(const std::vector<std::string>& args,
                                                     config::ConfigManagerInterface& cm) {
  logging::OpLogger log(kSetDefaultChannelCommand);
  log.Debug("Setting default SDK channel", {logging::String("command", "orvo sdk set-channel")});
  // The handler below has already refused an empty list, but a direct caller may still pass one,
  // and it then fails like an empty name.
  const std::string channel = args.empty() ? "" : args[0];
  // An empty channel would be stored as '' and read back as "main".
  if (channel.empty()) {
    return Failed(1, "invalid channel name (must be alphanumeric, underscore, or hyphen): ",
                  "invalid_channel");
  }
  // Read before the write, because afterwards the previous channel could no longer be reported.
  auto config = cm.GetConfig();
  if (!config) {
    return Failed(1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
                  "config_load_failed");
  }
  SetDefaultChannelResponse result;
  result.status = "success";
  result.channel = channel;
  result.previous_default_channel = config->default_channel;
  // A failed write exits with 2, while bad input and an unreadable configuration exit with 1.
  if (Err e = cm.SetDefaultChannel(channel)) {
    return Failed(2, fmt::format("Failed to update configuration: {}", errors::Text(e)),
                  "config_save_failed");
  }
  return result;
}

}  // namespace

Err RunSetDefaultChannelWithManager(const std::vector<std::string>& args,
                                    config::ConfigManagerInterface& cm) {
  auto result = SetDefaultChannel(args, cm);
  if (!result) {
    return FailCommand<SetDefaultChannelResponse>(kSetDefaultChannelCommand, result.error());
  }
  // Success is counted once the channel is stored. A failure to print afterwards still reaches the
  // caller through the return value.
  EmitCommandSuccess(kSetDefaultChannelCommand);
  return logging::OutputRecord(*result, RenderSetDefaultChannel);
}

// ---- the command ----

namespace {

Err RunSetDefaultChannel(framework::Command&, const framework::Args& args) {
  // Answered before a configuration manager is created, so a bare call shows the hint without
  // touching the configuration.
  if (args.empty()) {
    return Hint(
        "Setting default channel requires a channel string.\nTo see available channels, "
        "run:\n\torvo sdk list-channels\n");
  }
  auto cm = config::NewDefaultConfigManager();
  return RunSetDefaultChannelWithManager(args, *cm);
}

}  // namespace

constexpr framework::Subcommand kSetChannelSubcommand = {
    .use = "set-channel <channel>",
    .short_desc = "Set the default SDK channel",
    .aliases = {"sc", "set-default-channel"},
    .hidden = true,
    .long_desc =
        "Set the default channel used by commands such as list-remotes and used as the "
        "implicit channel in non-fully qualified version strings.\n"
        "\t\n"
        "Examples:\n"
        "  orvo sdk set-channel main\n"
        "  orvo sdk sc main --json",
    .action = framework::Action<RunSetDefaultChannel>,
};

}  // namespace orvo::cli::sdk
