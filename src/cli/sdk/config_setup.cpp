// `sdk config setup`: the handler around the installation-directory setup.
#include <fmt/format.h>

#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "logging/outside.h"

namespace orvo::cli::sdk {

namespace {

std::string RenderConfigSetup(const ConfigSetupResponse& result) {
  std::string text = fmt::format("Component installation directory configured: {}",
                                 logging::Outside{result.sdk_path});
  if (!result.migrated_versions.empty()) {
    size_t count = 0;
    std::string lines;
    for (const auto& [component, channels] : result.migrated_versions) {
      for (const auto& [channel, versions] : channels) {
        for (const auto& version : versions) {
          ++count;
          lines += fmt::format("\n  - {} ({}): {}", logging::Outside{component},
                               logging::Outside{channel}, logging::Outside{version});
        }
      }
    }
    text += fmt::format("\nMigrated {} existing installations:", count) + lines;
  }
  text += fmt::format("\nConfiguration saved to: {}", logging::Outside{result.config_path});
  return text;
}

}  // namespace

Err RunConfigSetupWithFunc(const config::SetupRequest& request, const SetupFunc& setup) {
  logging::OpLogger("config").Debug("Setting up SDK configuration",
                                    {logging::String("command", "orvo sdk config setup")});
  auto done = setup(request);
  if (!done) {
    PrintFailure<ConfigSetupResponse>(1, errors::Text(done.error()));
    return ExitWith(1);
  }
  ConfigSetupResponse result;
  result.status = "success";
  result.sdk_path = done->sdk_path;
  if (done->migrated_versions) result.migrated_versions = *done->migrated_versions;
  result.config_path = done->config_path;
  return logging::OutputRecord(result, RenderConfigSetup);
}

}  // namespace orvo::cli::sdk
