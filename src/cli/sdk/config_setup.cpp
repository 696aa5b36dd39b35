// `sdk config setup`: the handler around the installation-directory setup.
#include <fmt/format.h>

#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"

namespace orvo::cli::sdk {

namespace {

Err HandleConfigSetupError(int code, const Err& err) {
  PrintFailure<ConfigSetupResponse>(code, errors::Text(err));
  return ExitWith(code);
}

Err HandleConfigSetupSuccess(const config::SetupResult& result) {
  if (JSONMode()) {
    ConfigSetupResponse r;
    r.status = "success";
    r.sdk_path = result.sdk_path;
    if (result.migrated_versions) r.migrated_versions = *result.migrated_versions;
    r.config_path = result.config_path;
    return PrintResult(r);
  }
  std::string text = fmt::format("Component installation directory configured: {}", result.sdk_path);
  if (result.migrated_versions && !result.migrated_versions->empty()) {
    size_t count = 0;
    std::string lines;
    for (const auto& [component, channels] : *result.migrated_versions) {
      for (const auto& [channel, versions] : channels) {
        for (const auto& version : versions) {
          ++count;
          lines += fmt::format("\n  - {} ({}): {}", component, channel, version);
        }
      }
    }
    text += fmt::format("\nMigrated {} existing installations:", count) + lines;
  }
  text += fmt::format("\nConfiguration saved to: {}", result.config_path);
  return PrintResult(text);
}

}  // namespace

Err RunConfigSetupWithFunc(const config::SetupRequest& request, const SetupFunc& setup) {
  logging::OpLogger("config").Debug("Setting up SDK configuration",
                           {logging::String("command", "orvo sdk config setup")});
  auto result = setup(request);
  if (!result) return HandleConfigSetupError(1, result.error());
  return HandleConfigSetupSuccess(*result);
}

}  // namespace orvo::cli::sdk
