// `sdk link`: imports SDKs of the older directory layout by placing a link
// to each in the install tree and recording it in components.json.
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/io.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/link_internal.h"
#include "cli/sdk/responses.h"
#include "components/registry.h"
#include "config/env_registry.h"
#include "config/version_removal.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/staging.h"
#include "fileops/tree.h"
#include "framework/group.h"
#include "logging/output.h"
#include "logging/outside.h"
#include "tools/tools.h"
#include "validation/validation.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kOperation = "link";
constexpr const char* kLinkGuidance =
    "You can manually link individual SDKs by running: orvo sdk link --path <sdk_path>";
constexpr mode_t kDirMode = 0755;

// Human lines of the command: standard output, or standard error in JSON
// mode so that standard output holds only the JSON result.
void Say(std::string_view text) { logging::HumanWrite(text); }

Err NotFoundInRegistry() {
  return errors::New(fmt::format("component {} not found in registry", "Orvo SDK"));
}

Err CheckPathExists(const std::string& path) {
  auto info = fileops::LstatPath(path);
  if (!info && errors::IsNotExist(info.error())) {
    return errors::New(fmt::format("path does not exist: {}", logging::Outside{path}));
  }
  return nullptr;
}

// Validates the SDK's program and links the SDK directory into the install
// tree; returns the link path (createSingleSymlink). The channel directory
// is reached (and made) by handle from the installation directory, and the
// link is made in it through that handle.
Result<std::string> CreateSingleSymlink(const std::string& sdk_dir, const std::string& version,
                                        const LinkSettings& settings) {
  const std::string program = tools::GetTavrinBinary(sdk_dir);
  if (Err e = validation::ValidateBinary(program)) {
    return errors::Fail(
        errors::Wrap(e, fmt::format("binary validation failed for {}", logging::Outside{program})));
  }
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return errors::Fail(NotFoundInRegistry());
  auto place = config::BuildInstallPath(settings.install_dir, sdk->GetPublicDirectoryName(),
                                        settings.channel + "@" + version);
  if (!place) return place;
  const std::string channel_dir = base::DirName(*place);
  const std::string name = base::BaseName(*place);
  auto channel =
      fileops::InstallLayout(settings.install_dir).OpenDir(channel_dir, /*create=*/true, kDirMode);
  if (!channel) {
    return errors::Fail(errors::Wrap(
        channel.error(),
        fmt::format("failed to create channel directory {}", logging::Outside{channel_dir})));
  }
  // Room at the link place as the row LinkPlace admits: an existing link
  // or empty directory goes; a directory with content (a version installed
  // by `sdk install`) or any other file stays and refuses the link.
  auto cleared = fileops::ClearLinkPlace(*channel, name);
  if (!cleared) return errors::Fail(cleared.error());
  if (*cleared) {
    logging::OpLogger(kOperation)
        .Debug("Removed existing symlink", {logging::String("path", channel->PathOf(name))});
  }
  // An absolute target keeps the link valid when the install tree moves.
  auto target = base::AbsPath(sdk_dir);
  if (!target) return target;
  if (Err e = channel->Symlink(*target, name)) {
    return errors::Fail(
        errors::Wrap(e, fmt::format("failed to create symlink from {} to {}",
                                    logging::Outside{*target}, logging::Outside{*place})));
  }
  logging::OpLogger(kOperation)
      .Debug("Created symlink for validated binary",
             {logging::String("source", *target), logging::String("target", *place),
              logging::String("version", version)});
  return *place;
}

// Records one link as an installed SDK version of `channel`.
Err RecordLink(config::ConfigManagerInterface& cm, const std::string& link,
               const std::string& version, const std::string& channel) {
  logging::OpLogger log(kOperation);
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return NotFoundInRegistry();
  const std::string qualified = fmt::format("{}@{}", channel, version);
  if (Err e = cm.MarkComponentVersionInstalled(*sdk, qualified, link)) {
    return errors::Wrap(e, "failed to mark version as installed");
  }
  if (Err e = cm.UpdateComponentLastUsed(*sdk, qualified)) {
    log.Warn("Failed to update last used timestamp",
             {logging::String("qualifiedVersion", qualified), logging::ErrorAttr("error", e)});
  }
  log.Debug("Successfully updated configuration",
            {logging::String("qualifiedVersion", qualified), logging::String("path", link)});
  return nullptr;
}

// True when `sdk install` already put this version at the link place: a
// real directory recorded in the registry. Skipping it is no failure.
bool InstalledByInstall(config::ConfigManagerInterface& cm, const LinkSettings& settings,
                        const std::string& version) {
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return false;
  const std::string qualified = settings.channel + "@" + version;
  if (!cm.IsComponentVersionInstalled(*sdk, qualified)) return false;
  auto place =
      config::BuildInstallPath(settings.install_dir, sdk->GetPublicDirectoryName(), qualified);
  if (!place) return false;
  auto info = fileops::LstatPath(*place);
  return info && info->IsDir() && !info->IsSymlink();
}

Result<LinkSettings> PrepareInstallDir(config::ConfigManagerInterface& cm) {
  LinkSettings settings = GetLinkSettings(cm);
  // Made as the installation's root is made, by handle from the home when
  // it lies there.
  if (auto made = fileops::InstallLayout(settings.install_dir)
                      .OpenDir(settings.install_dir, /*create=*/true, kDirMode);
      !made) {
    const Err& e = made.error();
    return errors::Fail(errors::Wrap(e, fmt::format("failed to create default SDK path {}",
                                                    logging::Outside{settings.install_dir})));
  }
  // What a stopped removal left aside in the channel directory goes back
  // first: a version `sdk install` put there is never taken for a free
  // place and replaced by a link.
  if (auto sdk = components::GetComponent(components::kSDKComponent)) {
    const std::string component_dir =
        base::JoinPath(settings.install_dir, sdk->GetPublicDirectoryName());
    config::SweepStoppedRemovals(cm, fileops::InstallLayout(settings.install_dir),
                                 base::JoinPath(component_dir, settings.channel));
  }
  return settings;
}

// The SDK directories a search path offers, the version the path itself
// names last (it is linked last, so that it wins).
Result<std::vector<std::string>> FindSDKsToLink(const std::string& search_path,
                                                const logging::OpLogger& log) {
  auto found = DiscoverSDKs(search_path);
  if (!found) return errors::Fail(errors::Wrap(found.error(), "failed to discover SDKs"));
  if (found->empty()) return found;
  if (std::string preferred = ExactPathVersion(search_path); !preferred.empty()) {
    log.Debug("SearchPath contains semver version, reordering for priority",
              {logging::String("searchPath", search_path),
               logging::String("priorityVersion", preferred)});
    return ReorderSDKsForPriority(std::move(*found), preferred);
  }
  return found;
}

// Lists the SDKs found and asks once whether to link them.
bool ConfirmLinking(const std::vector<std::string>& sdks) {
  std::string list = "Found SDKs:\n";
  for (const auto& sdk : sdks) {
    list += fmt::format("  - {}\n", logging::Outside{base::BaseName(sdk)});
  }
  Say(list);
  if (tools::PromptYesNo("Do you want to link found SDK(s)?", true)) return true;
  Say(fmt::format("SDKs not linked. {}\n", kLinkGuidance));
  return false;
}

// Links each SDK; the links made go to `response`, and the failures that
// count (not a version `sdk install` already put there) are returned.
std::vector<std::string> LinkEach(const std::vector<std::string>& sdks,
                                  const LinkSettings& settings, config::ConfigManagerInterface& cm,
                                  LinkResponse& response, const logging::OpLogger& log) {
  std::vector<std::string> failures;
  for (const auto& sdk : sdks) {
    const std::string version = base::BaseName(sdk);
    log.Debug("Linking SDK version", {logging::String("version", version)});
    auto link = CreateSingleSymlink(sdk, version, settings);
    if (!link) {
      const std::string text = errors::Text(link.error());
      log.Warn(
          fmt::format("Failed to create symlink for {}: {}, skipping", logging::Outside{sdk}, text),
          {logging::String("sdk", sdk), logging::String("version", version),
           logging::String("error", text)});
      if (!InstalledByInstall(cm, settings, version)) {
        failures.push_back(fmt::format("{}: {}", logging::Outside{sdk}, text));
      }
      continue;
    }
    response.symlinks_created.push_back(*link);
  }
  return failures;
}

// Registration (updateConfig): failures only warn; the link stays.
void RecordLinks(config::ConfigManagerInterface& cm, const std::vector<std::string>& links,
                 const logging::OpLogger& log) {
  log.Debug("Updating configuration after successful linking",
            {logging::Int("sdkCount", static_cast<int64_t>(links.size()))});
  for (const auto& link : links) {
    const std::string version = base::BaseName(link);
    const std::string channel = base::BaseName(base::DirName(link));
    log.Debug("Processing SDK for configuration update",
              {logging::String("channel", channel), logging::String("version", version),
               logging::String("path", link),
               logging::String("qualifiedVersion", channel + "@" + version)});
    if (Err e = RecordLink(cm, link, version, channel)) {
      log.Warn("Failed to mark component version as installed", {logging::ErrorAttr("error", e)});
    }
  }
  log.Debug("Configuration update completed successfully",
            {logging::Int("processedSDKs", static_cast<int64_t>(links.size()))});
}

// Discovery (performLinkOperation).
Result<LinkResponse> PerformLinkOperation(const std::string& search_path, bool non_interactive,
                                          config::ConfigManagerInterface& cm) {
  logging::OpLogger log(kOperation);
  log.Debug("Starting SDK link operation", {logging::String("searchPath", search_path)});
  if (Err e = CheckPathExists(search_path)) return errors::Fail(e);
  const bool ask = config::AskingAllowed(non_interactive, kOperation);

  auto sdks = FindSDKsToLink(search_path, log);
  if (!sdks) return errors::Fail(sdks.error());
  LinkResponse response;
  response.status = "success";
  response.path = search_path;
  if (sdks->empty()) {
    log.Warn("No SDKs found in path", {logging::String("path", search_path)});
    return response;
  }
  response.sdks_found = *sdks;

  auto settings = PrepareInstallDir(cm);
  if (!settings) return errors::Fail(settings.error());
  if (ask && !ConfirmLinking(*sdks)) return response;

  std::vector<std::string> failures = LinkEach(*sdks, *settings, cm, response, log);
  RecordLinks(cm, response.symlinks_created, log);
  if (response.symlinks_created.empty() && !failures.empty()) {
    return errors::Fail(
        errors::New(fmt::format("no SDK could be linked: {}", base::Join(failures, "; "))));
  }
  return response;
}

// Direct link of one version directory (performDirectLink).
Result<LinkResponse> PerformDirectLink(const std::string& exact_path, const std::string& version,
                                       config::ConfigManagerInterface& cm) {
  logging::OpLogger(kOperation)
      .Debug("Starting direct link operation",
             {logging::String("exactPath", exact_path), logging::String("version", version)});
  if (Err e = CheckPathExists(exact_path)) return errors::Fail(e);
  auto settings = PrepareInstallDir(cm);
  if (!settings) return errors::Fail(settings.error());
  auto link = CreateSingleSymlink(exact_path, version, *settings);
  if (!link) return errors::Fail(link.error());
  if (Err e = RecordLink(cm, *link, version, settings->channel)) return errors::Fail(e);
  LinkResponse response;
  response.status = "success";
  response.path = exact_path;
  response.sdks_found = {exact_path};
  response.symlinks_created = {*link};
  return response;
}

// The human text: the links made, nothing when none was.
std::string RenderLink(const LinkResponse& response) {
  if (response.symlinks_created.empty()) return "";
  std::string text = "\u2713 SDK link operation completed successfully\nCreated symlinks:\n";
  for (const auto& link : response.symlinks_created) {
    text += fmt::format("  {}\n", logging::Outside{link});
  }
  return text;
}

Err HandleLinkSuccess(const LinkResponse& response) {
  if (JSONMode()) return PrintResult(response);
  // Standard output as it is: no final newline of the result printer's, and
  // nothing at all when no link was made.
  // A failed write is kept and ends the run non-zero, as for any result.
  if (std::string text = RenderLink(response); !text.empty()) logging::WriteResultTo(1, text);
  return nullptr;
}

std::string RenderLinkFailure(const LinkResponse& record) {
  return fmt::format("\u2717 SDK link operation failed: {}\n", record.error_message);
}

Err HandleLinkError(const Err& err) {
  return logging::FailCommand<LinkResponse>(1, errors::Text(err), RenderLinkFailure);
}

}  // namespace

Err RunLinkWithDeps(const LinkOptions& options, config::ConfigManagerInterface& cm) {
  logging::OpLogger log(kOperation);
  Result<LinkResponse> outcome;
  if (options.discover || options.path.empty()) {
    if (!options.discover) log.Debug("No flags provided, defaulting to discovery mode");
    auto value = FindSDKPathInStartupFiles();
    if (!value) {
      log.Warn("TAVRIN_SDK_PATH not set for auto-linking.");
      log.Warn(kLinkGuidance);
      LinkResponse response;
      response.status = "success";
      return HandleLinkSuccess(response);
    }
    log.Debug("Found TAVRIN_SDK_PATH in shell startup files");
    log.Debug("Using discovery mode with default path", {logging::String("path", *value)});
    outcome = PerformLinkOperation(*value, options.non_interactive, cm);
  } else {
    log.Debug("Using custom path", {logging::String("path", options.path)});
    const std::string version = ExactPathVersion(options.path);
    if (!version.empty()) {
      log.Debug("Detected exact path with semver version", {logging::String("version", version)});
      outcome = PerformDirectLink(options.path, version, cm);
    } else {
      log.Debug("Path requires discovery, using performLinkOperation");
      outcome = PerformLinkOperation(options.path, options.non_interactive, cm);
    }
  }
  if (!outcome) return HandleLinkError(outcome.error());
  return HandleLinkSuccess(*outcome);
}

// ---- the command ----

namespace {

void BindLink(framework::Command& cmd, LinkOptions& options) {
  cmd.Flags().BoolVar(&options.discover, "discover", false,
                      "Discover SDKs in the default path set by TAVRIN_SDK_PATH");
  cmd.Flags().StringVar(&options.path, "path", "",
                        "Discover SDKs in the specified path (e.g., /path/to/sdk/<semver>)");
  cmd.Flags().BoolVar(&options.non_interactive, "non-interactive", false,
                      "Run linking in non-interactive mode");
  cmd.MarkFlagsMutuallyExclusive({"discover", "path"});
}

Err RunLink(framework::Command&, const framework::Args&, const LinkOptions& options) {
  auto cm = config::NewDefaultConfigManager();
  return WithInstallTreeLock(*cm, [&] { return RunLinkWithDeps(options, *cm); });
}

}  // namespace

constexpr framework::Subcommand kLinkSubcommand = {
    .use = "link",
    .short_desc = "Import existing SDK installations",
    .long_desc =
        "Import existing SDK installations for management by Orvo CLI to make them "
        "available in the system.\n"
        "\n"
        "This command can operate in two modes:\n"
        "1. Discovery mode (--discover): Automatically discovers SDKs in the default "
        "legacy path set with TAVRIN_SDK_PATH\n"
        "2. Path mode (--path): Discovers SDKs in the specified path\n"
        "\n"
        "Examples:\n"
        "  # Discover SDKs in default path\n"
        "  orvo sdk link --discover\n"
        "\n"
        "  # Discover SDKs in custom path or link exact version\n"
        "  orvo sdk link --path /custom/path/to/sdks\n"
        "  orvo sdk link --path /custom/path/to/sdks/<semver>\n"
        "\n"
        "  # Default behavior (discovery mode)\n"
        "  orvo sdk link",
    .action = framework::Action<BindLink, RunLink>,
};

}  // namespace orvo::cli::sdk
