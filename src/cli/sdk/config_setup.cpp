// `sdk config setup`: the handler around the installation-directory setup.
#include <fmt/format.h>

#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "framework/group.h"
#include "logging/outside.h"

namespace orvo::cli::sdk {

namespace {

// Turns a finished setup into the text shown to a person: the directory, the migrated versions if
// there are any, then the configuration file. The text ends without a newline.
std::string RenderConfigSetup(const ConfigSetupResponse& result) {
  std::string text = fmt::format("Component installation directory configured: {}",
                                 logging::Outside{result.sdk_path});
  if (!result.migrated_versions.empty()) {
    size_t count = 0;
    // The heading carries the total, which is known only after the nested maps are walked, so the
    // lines collect here first. Two versions in one channel and one in another give "Migrated 3
    // existing installations:" and three lines.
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

// Takes the setup step as a parameter, so this handler can run without the real
// config::SetupSDKConfig. Either path returns through one logging call, which keeps the output to
// a single result.
Err RunConfigSetupWithFunc(const config::SetupRequest& request, const SetupFunc& setup) {
  logging::OpLogger("config").Debug("Setting up SDK configuration",
                                    {logging::String("command", "orvo sdk config setup")});
  auto done = setup(request);
  if (!done) {
    // Leaves before `done` is dereferenced below, since a failed setup holds an error and no
    // value.
    return logging::FailCommand<ConfigSetupResponse>(1, done.error());
  }
  ConfigSetupResponse result;
  result.status = "success";
  result.sdk_path = done->sdk_path;
  // The migration list is optional. When it is absent the response keeps its empty map, and
  // RenderConfigSetup leaves that section out.
  if (done->migrated_versions) result.migrated_versions = *done->migrated_versions;
  result.config_path = done->config_path;
  return logging::OutputRecord(result, RenderConfigSetup);
}

// ---- the command ----

namespace {

struct ConfigSetupOptions {
  bool non_interactive = false;  // --non-interactive
  std::string component_path;    // --component-path
  std::string sdk_path;          // --sdk-path, the older name of --component-path
};

// The flags get pointers into `options`, so the struct must stay in place until the command line
// has been parsed.
void BindConfigSetup(framework::Command& cmd, ConfigSetupOptions& options) {
  cmd.Flags().BoolVar(&options.non_interactive, "non-interactive", false,
                      "Use defaults without prompts");
  cmd.Flags().StringVar(&options.component_path, "component-path", "",
                        "Custom component installation directory");
  cmd.Flags().StringVar(&options.sdk_path, "sdk-path", "",
                        "Custom SDK installation path (deprecated, use --component-path)");
  cmd.Flags().MarkHidden("sdk-path");
}

Err RunConfigSetup(framework::Command&, const framework::Args&, const ConfigSetupOptions& options) {
  // A non-empty --component-path wins: with /a there and /b in --sdk-path the request holds /a.
  // With --sdk-path alone it holds /b, and with neither an empty string. An explicitly empty
  // --component-path counts as not given.
  config::SetupRequest request{.custom_sdk_path = !options.component_path.empty()
                                                      ? options.component_path
                                                      : options.sdk_path,
                               .non_interactive = options.non_interactive};
  return RunConfigSetupWithFunc(request, config::SetupSDKConfig);
}

}  // namespace

// handlers.h declares this record extern, and that include must stay: a constexpr object at
// namespace scope otherwise has internal linkage, and other sources could not link to it.
constexpr framework::Subcommand kConfigSetupSubcommand = {
    .use = "setup",
    .short_desc = "Configure SDK installation settings",
    .parent = "config",
    .long_desc =
        "Configure SDK installation settings including component installation directory and "
        "migration of existing installations.\n"
        "\n"
        "This command allows you to:\n"
        "- Set a custom component installation directory\n"
        "- Migrate existing component installations to a new location\n"
        "- Configure the SDK manager for first-time use\n"
        "\n"
        "Examples:\n"
        "  orvo sdk config setup                                      # Interactive setup\n"
        "  orvo sdk config setup --component-path /opt/orvo-sdk       # Set custom path\n"
        "  orvo sdk config setup --non-interactive                    # Use defaults without "
        "prompts\n"
        "  orvo sdk config setup --json                               # Output in JSON format",
    .action = framework::Action<BindConfigSetup, RunConfigSetup>,
};

}  // namespace orvo::cli::sdk
