/*
 * Fetches the SDK channels from the configured backend and prints them. The command action builds
 * the real configuration manager and backend manager and hands them to RunListChannelsWithDeps,
 * which also accepts substitutes. That function gets the reply or a failure from ListChannels,
 * then reports the failure or outputs the reply with RenderChannels as its text form.
 */
#include <fmt/format.h>

#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "client/backend_settings.h"
#include "fileops/context.h"
#include "framework/group.h"
#include "logging/outside.h"
#include "models/release.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kListChannelsCommand = "list-channels";

// The default channel starts with "* " and the others with two spaces, so names line up. An empty
// reply still gives the heading and "Total: 0 channels".
std::string RenderChannels(const models::ChannelListResponse& reply) {
  std::string text = "Available SDK Channels:\n";
  for (const auto& c : reply.channels) {
    const logging::Outside name{c.name};
    text += c.is_default ? fmt::format("* {} (default)", name) : fmt::format("  {}", name);
    if (!c.description.empty()) text += fmt::format(" - {}", logging::Outside{c.description});
    text += "\n";
  }
  text += fmt::format("\nTotal: {} channels", reply.channels.size());
  return text;
}

// The steps depend on each other: the configuration names the backend, the backend settings make
// the client, and the client sends the request. The first failure ends the chain with its own
// identifier, so the output tells which step failed.
Outcome<models::ChannelListResponse> ListChannels(config::ConfigManagerInterface& cm,
                                                  client::BackendManagerInterface& backends) {
  logging::OpLogger log("list");
  log.Debug("Listing SDK channels", {logging::String("command", "orvo sdk list-channels")});
  auto config = cm.GetConfig();
  if (!config) {
    return Failed(1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
                  "config_load_failed");
  }
  auto backend = config->GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return Failed(1,
                  fmt::format("Failed to create remote client: {}", errors::Text(client.error())),
                  "remote_client_failed");
  }
  auto reply = (*client)->ListChannels(fileops::Context::Background());
  if (!reply) {
    return Failed(1, fmt::format("Failed to list channels: {}", errors::Text(reply.error())),
                  "list_channels_failed");
  }
  return std::move(*reply);
}

}  // namespace

Err RunListChannelsWithDeps(config::ConfigManagerInterface& cm,
                            client::BackendManagerInterface& backends) {
  auto reply = ListChannels(cm, backends);
  if (!reply) return FailCommand<models::ChannelListResponse>(kListChannelsCommand, reply.error());
  // Reached only once the reply is in hand, so success is not announced for a listing that failed.
  EmitCommandSuccess(kListChannelsCommand);
  return logging::OutputRecord(*reply, RenderChannels);
}

// ---- the command ----

namespace {

// The manager is a local owned here and passed by reference, so it has to outlive the call.
Err RunListChannels(framework::Command&, const framework::Args&) {
  auto cm = config::NewDefaultConfigManager();
  return RunListChannelsWithDeps(*cm, client::DefaultBackendManager());
}

}  // namespace

constexpr framework::Subcommand kListChannelsSubcommand = {
    .use = "list-channels",
    .short_desc = "List available SDK channels",
    .hidden = true,
    .long_desc =
        "List all available SDK channels that can be used for version installation.\n"
        "\n"
        "Examples:\n"
        "  orvo sdk list-channels\n"
        "  orvo sdk list-channels --json",
    .action = framework::Action<RunListChannels>,
};

}  // namespace orvo::cli::sdk
