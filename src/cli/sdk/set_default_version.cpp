/*
 * Makes an installed SDK version the default and warns when a project pin overrides it.
 * SetDefaultVersion checks the input, the configuration and the installed versions in that order,
 * and writes only as its last step, so an earlier failure leaves the stored default as it was.
 * RunSetDefaultVersionWithManager then emits the metric, prints the record and looks for a pin.
 * Failures travel as a Failure value, whose label decides whether a metric is recorded.
 */
#include <fmt/format.h>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "components/registry.h"
#include "config/file_fault.h"
#include "framework/group.h"
#include "logging/outside.h"
#include "validation/validation.h"
#include "version/version.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kUseCommand = "use";

// This command records the failure metric before it prints.
Err FailSetDefaultVersion(const Failure& failure) {
  // Keep this order. The shared FailCommand template in responses.h does the reverse, and it also
  // prints an error record of the command's own type, which this one does not ask for.
  EmitCommandFailure(kUseCommand, failure.label);
  return logging::FailCommand(failure.code, failure.message);
}

// Gives every failure that passes through here exit code 1; an empty label means that no metric is
// recorded.
std::unexpected<Failure> UseFailed(const Err& err, std::string label) {
  return Failed(1, errors::Text(err), std::move(label));
}

// Shows the version only; the record's message field is left to the JSON form.
std::string RenderSetDefaultVersion(const SetDefaultVersionResponse& result) {
  return fmt::format("Successfully set default SDK version to: {}\n", result.version);
}

// Whether `version` (qualified, or bare in the default channel) is an
// installed SDK version.
Result<bool> IsInstalled(const std::string& version, const std::vector<std::string>& installed,
                         config::ConfigManagerInterface& cm) {
  const bool qualified = version.find('@') != std::string::npos;
  for (const auto& entry : installed) {
    auto parts = base::Split(entry, "@");
    // Entries that are not exactly channel@version are skipped, so a malformed one can neither
    // match nor stop the search.
    if (parts.size() != 2) continue;
    if (qualified) {
      if (entry == version) return true;
      continue;
    }
    auto config = cm.GetConfig();
    if (!config) return errors::Fail(errors::Wrap(config.error(), "failed to get config"));
    if (parts[1] == version && parts[0] == config->default_channel) return true;
  }
  return false;
}

Outcome<SetDefaultVersionResponse> SetDefaultVersion(const std::string& version,
                                                     config::ConfigManagerInterface& cm) {
  logging::OpLogger log(kUseCommand);
  log.Debug("Setting default SDK version", {logging::String("command", "orvo sdk use")});
  // The sanitised text only gates the input; the text as typed is what is
  // matched and stored.
  if (auto checked = validation::ValidateAndSanitizeVersion(version); !checked) {
    return UseFailed(checked.error(), "invalid_version_format");
  }
  // Looked up in the component registry, since the manager lists installed versions per component.
  // The failure carries no label and so no metric.
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return UseFailed(errors::New("component does not exist: Orvo SDK"), "");
  // The installed versions are those of the directory config.json names: a
  // file that cannot be read is named with its fault, never taken for "not
  // installed".
  if (auto config = cm.GetConfig(); !config) {
    config::ReportFileFault(config.error());
    return Failed(1, fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
                  "config_load_failed");
  }
  auto installed = cm.GetInstalledComponentVersions(*sdk);
  if (!installed) {
    config::ReportFileFault(installed.error());
    return UseFailed(installed.error(), "get_versions_failed");
  }
  auto found = IsInstalled(version, *installed, cm);
  if (!found) return UseFailed(found.error(), "");
  // Checked after the lookup error above, so "could not tell" and "not installed" stay separate
  // answers.
  if (!*found) {
    return UseFailed(errors::New(fmt::format(
                         "version {} is not installed. Please run 'orvo sdk install {}' first",
                         version, version)),
                     "version_not_installed");
  }
  // The previous default has to be read before SetDefaultVersion below replaces it.
  auto config = cm.GetConfig();
  if (!config) return UseFailed(errors::Wrap(config.error(), "failed to get config"), "");
  SetDefaultVersionResponse result;
  result.status = "success";
  // Kept as typed: a bare "1.2.3" is stored without a channel.
  result.version = version;
  result.previous_default_version = config->default_version;
  result.message = fmt::format("Default SDK version set to {}", version);
  if (Err e = cm.SetDefaultVersion(version)) return UseFailed(e, "config_save_failed");
  return result;
}

}  // namespace

Err RunSetDefaultVersionWithManager(const std::string& version,
                                    config::ConfigManagerInterface& cm) {
  auto result = SetDefaultVersion(version, cm);
  if (!result) return FailSetDefaultVersion(result.error());
  EmitCommandSuccess(kUseCommand);
  // The outcome of printing is held back so that the pin warning can follow the result; it is
  // returned at the end, and the warning does not alter it.
  Err printed = logging::OutputRecord(*result, RenderSetDefaultVersion);
  // The default gives way to the project's pin: said here, where it was
  // set, rather than found out from what runs.
  if (auto pin = PinnedInProject(cm)) {
    // Stays empty if the configuration or the version cannot be resolved. It then differs from any
    // non-empty pin, so the warning is shown rather than lost.
    std::string set;
    if (auto cfg = cm.GetConfig()) {
      if (auto qualified = orvo::version::NormalizeVersion(version, cfg->default_channel)) {
        set = *qualified;
      }
    }
    if (set != pin->qualified) {
      logging::OpLogger(kUseCommand)
          .Warn(fmt::format("{} pins SDK version {}, which stays the active version in {} and the "
                            "directories below it.",
                            logging::Outside{pin->path}, logging::Outside{pin->version},
                            logging::Outside{base::DirName(pin->path)}));
    }
  }
  return printed;
}

// ---- the command ----

namespace {

Err RunSetDefaultVersion(framework::Command&, const framework::Args& args) {
  // Returns the hint before any configuration manager exists; past this point args[0] can be read.
  if (args.empty()) {
    return Hint(
        "Setting default version requires a version.\nTo see locally installed versions, "
        "run:\n\torvo sdk list-installed\n");
  }
  auto cm = config::NewDefaultConfigManager();
  return RunSetDefaultVersionWithManager(args[0], *cm);
}

}  // namespace

constexpr framework::Subcommand kUseSubcommand = {
    .use = "use <version>",
    .short_desc = "Set the default SDK version",
    .aliases = {"sv", "set-ver"},
    .long_desc =
        "Set the default version of the SDK.\n"
        "\n"
        "Examples:\n"
        "  orvo sdk use 1.2.3\n"
        "  orvo sdk sv 1.2.3 --json",
    .action = framework::Action<RunSetDefaultVersion>,
};

}  // namespace orvo::cli::sdk
