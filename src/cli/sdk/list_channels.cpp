#include <fmt/format.h>

#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "config/backend_settings.h"
#include "fileops/context.h"
#include "models/release.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kListChannelsCommand = "list-channels";

Err HandleListChannelsError(int code, const std::string& message, const std::string& label) {
  return FailCommand<models::ChannelListResponse>(kListChannelsCommand, code, message, label);
}

Err HandleListChannelsSuccess(const models::ChannelListResponse& reply) {
  EmitCommandSuccess(kListChannelsCommand);
  if (JSONMode()) return PrintResult(reply);
  std::string text = "Available SDK Channels:\n";
  for (const auto& c : reply.channels) {
    const std::string name = base::EscapeControl(c.name);
    text += c.is_default ? fmt::format("* {} (default)", name) : fmt::format("  {}", name);
    if (!c.description.empty()) text += fmt::format(" - {}", base::EscapeControl(c.description));
    text += "\n";
  }
  text += fmt::format("\nTotal: {} channels", reply.channels.size());
  return PrintResult(text);
}

}  // namespace

Err RunListChannelsWithDeps(config::ConfigManagerInterface& cm,
                            client::BackendManagerInterface& backends) {
  logging::OpLogger log("list");
  log.Debug("Listing SDK channels", {logging::String("command", "orvo sdk list-channels")});
  auto config = cm.GetConfig();
  if (!config) {
    return HandleListChannelsError(
        1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
        "config_load_failed");
  }
  auto backend = config->GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return HandleListChannelsError(
        1, fmt::format("Failed to create remote client: {}", errors::Text(client.error())),
        "remote_client_failed");
  }
  auto reply = (*client)->ListChannels(fileops::Context::Background());
  if (!reply) {
    return HandleListChannelsError(
        1, fmt::format("Failed to list channels: {}", errors::Text(reply.error())),
        "list_channels_failed");
  }
  return HandleListChannelsSuccess(*reply);
}

}  // namespace orvo::cli::sdk
