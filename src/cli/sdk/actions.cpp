// Attaches the sdk handlers to the group's subcommands: their options, long
// help texts, argument rules, the group's help page and the actions.
#include <fmt/format.h>

#include "base/io.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/install.h"
#include "cli/sdk/responses.h"
#include "cli/sdk/sdk_command.h"
#include "client/registry.h"
#include "config/config_manager.h"
#include "config/install_lock.h"
#include "config/requirements.h"
#include "framework/help/group_help.h"

namespace orvo::cli::sdk {

namespace {

using framework::Args;
using framework::Command;

// Bound to --non-interactive of `install` (and of `link`, which shares it).
bool non_interactive = false;

// `config setup` options.
bool config_setup_non_interactive = false;
// Takes precedence over config_setup_sdk_path; an empty value counts as the option not having been
// given.
std::string config_setup_component_path;
// Filled by the hidden --sdk-path option and read only when config_setup_component_path is empty.
std::string config_setup_sdk_path;

// `link` options.
bool link_discover = false;
// Passed on unchanged by RunLink. It and link_discover are bound to options declared mutually
// exclusive, so a command line sets one of them at most.
std::string link_path;

// `list-remote` options.
std::string list_remote_channel;
// The same 10 is given as the default where --page-size is defined below; change both together.
int list_remote_page_size = 10;
std::string list_remote_next_token;

// Joins the lines with a newline between neighbours and none after the last, so {"a", "", "b"}
// becomes "a\n\nb": an empty entry is how the help texts below get a blank line.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  bool first = true;
  for (const char* l : lines) {
    // A flag rather than a test for an empty `out`, so that an empty first entry still gets its
    // newline: {"", "a"} gives "\na", not "a".
    if (!first) out += "\n";
    out += l;
    first = false;
  }
  return out;
}

// Hints for missing or surplus arguments: plain text on standard output in
// both output modes, exit status 1, no metric.
Err Hint(std::string_view text) {
  // Descriptor 1 is standard output. The command ends with status 1 whether or not the text could
  // be written.
  base::WriteAll(1, text);
  return ExitWith(1);
}

// The help page of the group and of every subcommand, written once.
void ShowSDKHelp(Command& cmd, const Args&) {
  // Built from the command passed in, not from a fixed one, which lets one function serve the
  // group and its subcommands alike.
  cmd.Print(framework::help::GroupHelpPage(
      cmd, {.name_width = 30,
            .footer = "Use \"orvo sdk [command] --help\" for more information about a command.",
            .short_when_no_long = true}));
}

// The argument rule of `uninstall`: exactly one argument passes. None gives the usage hint, and
// two give "accepts 1 arg(s), received 2". RunUninstall does no counting of its own and relies on
// this rule being attached in the table below.
Err UninstallArgs(Command&, const Args& args) {
  if (args.empty()) {
    return Hint(
        "Uninstall requires a version string.\n\t\t\t\tTo see locally installed versions, "
        "run:\n\t\t\t\t\torvo sdk list-installed\n\n\t\t\t\tTo uninstall a specific "
        "version:\n\t\t\t\t\torvo sdk uninstall <version>\n\t\t\t\t\torvo sdk uninstall "
        "<channel>@<version>\n");
  }
  if (args.size() > 1) return Hint(fmt::format("accepts 1 arg(s), received {}", args.size()));
  return nullptr;
}

// A command that writes below the installation directory or into
// components.json runs under the install lock, so that no setup moves the
// directory meanwhile; `cm` reads where it is only once the lock is held.
template <class Run>
Err WithInstallTreeLock(config::ConfigManagerInterface& cm, Run&& run) {
  // Kept in a named local so that the result, and the lock it stands for, lasts until run() has
  // returned. A temporary would be gone before the work starts.
  auto lock = config::LockInstallTreeForWriting(cm);
  if (!lock) {
    // The failure is reported here, in the shape of a plain base response, and run() is not called
    // at all. What goes back to the caller is just the exit status.
    PrintFailure<models::BaseResponse>(1, errors::Text(lock.error()));
    return ExitWith(1);
  }
  // The action's own result goes through untouched, so its exit status is the command's.
  return run();
}

}  // namespace

// Gathers what RunInstallWithDeps needs and runs it under the install lock. Both `cm` and `deps`
// live in this frame and the lambda captures them by reference, which is sound because
// WithInstallTreeLock calls it before returning and does not store it.
Err RunInstall(Command&, const std::vector<std::string>& args) {
  auto cm = config::NewDefaultConfigManager();
  InstallDeps deps;
  // A borrowed pointer: `cm` keeps ownership and has to outlive the call below.
  deps.config_manager = cm.get();
  deps.backend_manager = &client::DefaultBackendManager();
  deps.requirements_provider = config::GetVersionFromRequirements;
  return WithInstallTreeLock(*cm, [&] {
    // Moving `deps` out of the enclosing frame is fine because the lambda runs once at most; a
    // retry inside WithInstallTreeLock would hand over moved-from dependencies.
    return RunInstallWithDeps(args, InstallOptions{.non_interactive = non_interactive},
                              std::move(deps));
  });
}

Err RunUninstall(Command&, const std::vector<std::string>& args) {
  auto cm = config::NewDefaultConfigManager();
  // The configuration manager is created before the lock, yet the handler that uses it runs only
  // inside the lambda, with the lock held.
  return WithInstallTreeLock(
      *cm, [&] { return RunUninstallWithDeps(args, *cm, client::DefaultBackendManager()); });
}

// Goes straight to the handler without WithInstallTreeLock, as do the two remote listings below.
// If one of them ever starts to write below the installation directory or into components.json, it
// has to be wrapped like RunInstall.
Err RunListInstalled(Command&, const std::vector<std::string>&) {
  auto cm = config::NewDefaultConfigManager();
  return RunListInstalledWithDeps(*cm, client::DefaultBackendManager());
}

Err RunListRemoteVersions(Command&, const std::vector<std::string>&) {
  auto cm = config::NewDefaultConfigManager();
  // The option values go on exactly as parsed, with no range check here. A bare `list-remote`
  // therefore asks with an empty channel, a page size of 10 and an empty token.
  ListRemoteOptions options{.channel = list_remote_channel,
                            .page_size = list_remote_page_size,
                            .next_token = list_remote_next_token};
  return RunListRemoteVersionsWithDeps(options, *cm, client::DefaultBackendManager());
}

Err RunListChannels(Command&, const std::vector<std::string>&) {
  auto cm = config::NewDefaultConfigManager();
  return RunListChannelsWithDeps(*cm, client::DefaultBackendManager());
}

Err RunSetDefaultVersion(Command&, const std::vector<std::string>& args) {
  // Has to come before args[0] is read below. The count is checked in the action here, while
  // `uninstall` does it through an argument rule.
  if (args.empty()) {
    return Hint(
        "Setting default version requires a version.\nTo see locally installed versions, "
        "run:\n\torvo sdk list-installed\n");
  }
  auto cm = config::NewDefaultConfigManager();
  return RunSetDefaultVersionWithManager(args[0], *cm);
}

Err RunSetDefaultChannel(Command&, const std::vector<std::string>& args) {
  if (args.empty()) {
    return Hint(
        "Setting default channel requires a channel string.\nTo see available channels, "
        "run:\n\torvo sdk list-channels\n");
  }
  auto cm = config::NewDefaultConfigManager();
  // The whole argument list is handed on, unlike `use`, which passes args[0] alone; the check
  // above guarantees at least one entry.
  return RunSetDefaultChannelWithManager(args, *cm);
}

Err RunLink(Command&, const std::vector<std::string>&) {
  auto cm = config::NewDefaultConfigManager();
  // The options are built inside the lambda, from the same non_interactive variable that `install`
  // uses.
  return WithInstallTreeLock(*cm, [&] {
    return RunLinkWithDeps(LinkOptions{.discover = link_discover,
                                       .path = link_path,
                                       .non_interactive = non_interactive},
                           *cm);
  });
}

// The component path wins when both options are given: --component-path /a with --sdk-path /b
// requests /a, and --sdk-path /b alone requests /b. With neither, the request carries an empty
// custom path.
Err RunConfigSetup(Command&, const std::vector<std::string>&) {
  config::SetupRequest request{.custom_sdk_path = !config_setup_component_path.empty()
                                                      ? config_setup_component_path
                                                      : config_setup_sdk_path,
                               .non_interactive = config_setup_non_interactive};
  // The setup function is passed in as an argument, so the handler can be run with another one in
  // its place.
  return RunConfigSetupWithFunc(request, config::SetupSDKConfig);
}

Err RunConfigDoctor(Command&, const std::vector<std::string>&) {
  auto cm = config::NewDefaultConfigManager();
  // Doctor is more than a reader: it can remove corrupted components from the configuration, hence
  // the lock.
  return WithInstallTreeLock(
      *cm, [&] { return RunConfigDoctorWithDeps(*cm, client::DefaultBackendManager()); });
}

// Maps each subcommand to its configure step and its action. The key is the command's path below
// `sdk`: "" is the group itself, and a space separates levels, as in "config setup". Names, short
// descriptions and aliases such as `ls` or `lr` are not set here, so an example text that uses an
// alias must be kept in step with the place that defines it.
framework::HandlerTable SDKHandlers() {
  return {
  {"", {.configure = [](Command& c) { c.help_func = ShowSDKHelp; }, .run = framework::ShowHelp}},

  {"install",
                     {.configure =
                          [](Command& c) {
                            c.long_desc =
                                Lines({"Install a specific version of the SDK. If no version is "
                                       "provided, ",
                                       "the latest version will be installed.", "", "Examples:",
                                       "  orvo sdk install 1.2.3", "  orvo sdk install main@1.2.3",
                                       "  orvo sdk install main@1.2.3 --json",
                                       "  orvo sdk install main@1.2.3 --non-interactive"});
                            // The variable is shared with `link`. Both definitions use the default
                            // false, so it makes no difference which command is configured last;
                            // keep the two defaults equal.
                            c.Flags().BoolVar(&non_interactive, "non-interactive", false,
                                              "Run installation in non-interactive mode");
                          },
                      .run = RunInstall}},

  {"uninstall", {.configure =
                                       [](Command& c) {
                                         c.long_desc =
                                             Lines({"Uninstall a specific version of the SDK.", "",
                                                    "Examples:", "  orvo sdk uninstall 1.2.3",
                                                    "  orvo sdk uninstall main@1.2.3"});
                                         // Without this rule an empty argument list would reach
                                         // RunUninstall, which passes it on unchecked.
                                         c.args_rule = UninstallArgs;
                                       },
                                   .run = RunUninstall}},

  {"list-installed",
      {.configure =
           [](Command& c) {
             c.long_desc = Lines(
                 {"List all versions of the SDK that have been installed to the local machine.", "",
                  "Examples:", "  orvo sdk list-installed", "  orvo sdk ls --json"});
           },
       .run = RunListInstalled}},

  {"list-remote",
      {.configure =
           [](Command& c) {
             c.long_desc = Lines({"List available remote versions of the SDK, sorted by recency.",
                                  "", "Examples:", "  orvo sdk list-remote",
                                  "  orvo sdk list-remote --channel main", "  orvo sdk lr --json"});
             c.Flags().StringVar(&list_remote_channel, "channel", "",
                                 "Filter versions for a specific channel");
             // Repeats the initial value of list_remote_page_size.
             c.Flags().IntVar(&list_remote_page_size, "page-size", 10, "Maximum page size");
             c.Flags().StringVar(&list_remote_next_token, "next-token", "", "Pagination token");
           },
       .run = RunListRemoteVersions}},

  {"use", {.configure =
                                 [](Command& c) {
                                   c.long_desc = Lines({"Set the default version of the SDK.", "",
                                                        "Examples:", "  orvo sdk use 1.2.3",
                                                        "  orvo sdk sv 1.2.3 --json"});
                                 },
                             .run = RunSetDefaultVersion}},

  {"list-channels",
                     {.configure =
                          [](Command& c) {
                            c.long_desc =
                                Lines({"List all available SDK channels that can be used for "
                                       "version installation.",
                                       "", "Examples:", "  orvo sdk list-channels",
                                       "  orvo sdk list-channels --json"});
                          },
                      .run = RunListChannels}},

  {"set-channel",
                     {.configure =
                          [](Command& c) {
                            // The separator before "Examples:" is a tab here, not the empty string
                            // the other texts use, so that line prints as whitespace and is not
                            // truly empty.
                            c.long_desc =
                                Lines({"Set the default channel used by commands such as "
                                       "list-remotes and used as the implicit channel in non-fully "
                                       "qualified version strings.",
                                       "\t", "Examples:", "  orvo sdk set-channel main",
                                       "  orvo sdk sc main --json"});
                          },
                      .run = RunSetDefaultChannel}},

  {"config",
      {.configure =
           [](Command& c) {
             c.long_desc =
                 Lines({"The config command provides functionality to Set the directory path "
                        "where SDKs are stored and managed including:",
                        "- Setting up SDK installation paths", "- Migrating existing installations",
                        "- Configuring backend settings"});
           },
       .run = framework::ShowHelp}},

  {"config setup",
      {.configure =
           [](Command& c) {
             // Neighbouring literals with no comma between them form a single line: "# Interactive
             // " and "setup" print together. A comma added there would break the line in two, and
             // one dropped elsewhere would merge two lines.
             c.long_desc = Lines(
                 {"Configure SDK installation settings including component installation directory "
                  "and migration of existing installations.",
                  "",
                  "This command allows you to:", "- Set a custom component installation directory",
                  "- Migrate existing component installations to a new location",
                  "- Configure the SDK manager for first-time use", "", "Examples:",
                  "  orvo sdk config setup                                      # Interactive "
                  "setup",
                  "  orvo sdk config setup --component-path /opt/orvo-sdk       # Set custom path",
                  "  orvo sdk config setup --non-interactive                    # Use defaults "
                  "without prompts",
                  "  orvo sdk config setup --json                               # Output in JSON "
                  "format"});
             // Bound to its own variable, separate from the one `install` and `link` share.
             c.Flags().BoolVar(&config_setup_non_interactive, "non-interactive", false,
                               "Use defaults without prompts");
             c.Flags().StringVar(&config_setup_component_path, "component-path", "",
                                 "Custom component installation directory");
             c.Flags().StringVar(&config_setup_sdk_path, "sdk-path", "",
                                 "Custom SDK installation path (deprecated, use --component-path)");
             // Names an option, so it has to follow the definition above. The option is still
             // parsed and honoured; it is only left out of the help.
             c.Flags().MarkHidden("sdk-path");
           },
       .run = RunConfigSetup}},

  {"config doctor",
      {.configure =
           [](Command& c) {
             c.long_desc =
                 Lines({"Validate all installed SDK components by checking if their binaries are "
                        "accessible and executable.",
                        "", "This command will:", "- Load the components configuration",
                        "- Validate each installed binary using file system checks",
                        "- Report any corrupted or missing binaries",
                        "- Optionally remove corrupted components from the configuration", "",
                        "Examples:",
                        "  orvo sdk config doctor                                   # Validate all "
                        "components",
                        "  orvo sdk config doctor --json                          # Output in JSON "
                        "format"});
           },
       .run = RunConfigDoctor}},

  {"link",
      {.configure =
           [](Command& c) {
             // The default described at the end is not applied in this table: with neither option,
             // RunLink passes discover as false and an empty path, and RunLinkWithDeps has to
             // treat that pair as discovery.
             c.long_desc = Lines(
                 {"Import existing SDK installations for management by Orvo CLI to make them "
                  "available in the system.",
                  "", "This command can operate in two modes:",
                  "1. Discovery mode (--discover): Automatically discovers SDKs in the default "
                  "legacy "
                  "path set with TAVRIN_SDK_PATH",
                  "2. Path mode (--path): Discovers SDKs in the specified path", "",
                  "Examples:", "  # Discover SDKs in default path", "  orvo sdk link --discover",
                  "", "  # Discover SDKs in custom path or link exact version",
                  "  orvo sdk link --path /custom/path/to/sdks",
                  "  orvo sdk link --path /custom/path/to/sdks/<semver>", "",
                  "  # Default behavior (discovery mode)", "  orvo sdk link"});
             c.Flags().BoolVar(&link_discover, "discover", false,
                               "Discover SDKs in the default path set by TAVRIN_SDK_PATH");
             c.Flags().StringVar(
                 &link_path, "path", "",
                 "Discover SDKs in the specified path (e.g., /path/to/sdk/<semver>)");
             c.Flags().BoolVar(&non_interactive, "non-interactive", false,
                               "Run linking in non-interactive mode");
             // Refers to both options by name, so it comes after their definitions.
             // --non-interactive is left out because it may accompany either mode.
             c.MarkFlagsMutuallyExclusive({"discover", "path"});
           },
       .run = RunLink}},
  };
}

}  // namespace orvo::cli::sdk
