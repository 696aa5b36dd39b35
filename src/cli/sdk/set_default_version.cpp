#include <fmt/format.h>

#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "components/registry.h"
#include "validation/validation.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kUseCommand = "use";

Err HandleSetDefaultVersionError(const Err& err, const std::string& label) {
  // The failure metric is recorded before printing for this command.
  EmitCommandFailure(kUseCommand, label);
  PrintFailure<models::BaseResponse>(1, errors::Text(err));
  return ExitWith(1);
}

Err HandleSuccess(const std::string& version, const std::string& previous) {
  EmitCommandSuccess(kUseCommand);
  if (JSONMode()) {
    SetDefaultVersionResponse r;
    r.status = "success";
    r.version = version;
    r.previous_default_version = previous;
    r.message = fmt::format("Default SDK version set to {}", version);
    return PrintResult(r);
  }
  return PrintResult(fmt::format("Successfully set default SDK version to: {}\n", version));
}

}  // namespace

Err RunSetDefaultVersionWithManager(const std::string& version,
                                    config::ConfigManagerInterface& cm) {
  logging::OpLogger log(kUseCommand);
  log.Debug("Setting default SDK version", {logging::String("command", "orvo sdk use")});
  // The sanitised text only gates the input; the text as typed is what is
  // matched and stored.
  if (auto checked = validation::ValidateAndSanitizeVersion(version); !checked) {
    return HandleSetDefaultVersionError(checked.error(), "invalid_version_format");
  }
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) {
    return HandleSetDefaultVersionError(errors::New("component does not exist: Orvo SDK"), "");
  }
  auto installed = cm.GetInstalledComponentVersions(*sdk);
  if (!installed) return HandleSetDefaultVersionError(installed.error(), "get_versions_failed");

  const bool qualified = version.find('@') != std::string::npos;
  bool found = false;
  for (const auto& entry : *installed) {
    auto parts = base::Split(entry, "@");
    if (parts.size() != 2) continue;
    if (qualified) {
      if (entry == version) found = true;
    } else {
      auto config = cm.GetConfig();
      if (!config) {
        return HandleSetDefaultVersionError(errors::Wrap(config.error(), "failed to get config"),
                                            "");
      }
      if (parts[1] == version && parts[0] == config->default_channel) found = true;
    }
    if (found) break;
  }
  if (!found) {
    return HandleSetDefaultVersionError(
        errors::New(
            fmt::format("version {} is not installed. Please run 'orvo sdk install {}' first",
                        version, version)),
        "version_not_installed");
  }

  auto config = cm.GetConfig();
  if (!config) {
    return HandleSetDefaultVersionError(errors::Wrap(config.error(), "failed to get config"), "");
  }
  const std::string previous = config->default_version;
  if (Err e = cm.SetDefaultVersion(version)) {
    return HandleSetDefaultVersionError(e, "config_save_failed");
  }
  return HandleSuccess(version, previous);
}

}  // namespace orvo::cli::sdk
