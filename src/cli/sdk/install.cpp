#include "cli/sdk/install.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/root/flags.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/post_install.h"
#include "cli/sdk/responses.h"
#include "client/backend_settings.h"
#include "client/common/progress_bar.h"
#include "client/listed_version.h"
#include "components/registry.h"
#include "config/env_registry.h"
#include "config/file_fault.h"
#include "config/requirements.h"
#include "config/version_install.h"
#include "errors/digest_mismatch.h"
#include "exec/exec.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "fileops/staging.h"
#include "fileops/tree.h"
#include "framework/group.h"
#include "logging/outside.h"
#include "logging/status.h"
#include "tools/tools.h"
#include "validation/validation.h"
#include "version/version.h"

namespace orvo::cli::sdk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kInstallCommand = "install";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A version text ends up as two directory names of the install tree; one
// that could step out of it (from the server, a requirements file or the
// command line), or that a server's list would not offer (a version
// holding ":"), is refused before anything is asked or installed.
Err CheckVersionPathElements(const std::string& qualified) {
  auto parsed = version::ParseVersion(qualified, "");
  if (!parsed) return parsed.error();
  if (Err e = base::CheckPathElement("channel", parsed->channel)) return e;
  if (auto reason = client::UnlistableReason(parsed->version)) {
    return errors::New(
        fmt::format("invalid version {}: {}", base::Quote(parsed->version), *reason));
  }
  return nullptr;
}

// One run of the install road: the state the rollback needs.
struct InstallRun {
  // Ends when a signal interrupts the run; the rollback does not use it.
  fileops::Context ctx = fileops::WorkContext();
  config::ConfigManagerInterface* cm = nullptr;
  client::RemoteClientPtr client;
  // The installation the configuration names, built once for the run.
  fileops::InstallLayout layout;
  // What this run installed and committed, in order: the rollback takes
  // it back, last first.
  std::vector<config::VersionInstall> tracked;
};

// A failed install as it is shown and counted: the exit code, the message,
// the cause (an InstallError in it names the version of the retry
// guidance), the component being installed and the failure metric's label
// (none: no metric).
struct InstallFailure {
  int code = kErrorCodeConfig;
  std::string message;
  Err cause;
  std::string component_name;  // its display name; empty before the component loop
  std::string label;
  // The rollback took back everything this run had installed.
  bool rolled_back = true;
};

template <class T>
using InstallOutcome = std::expected<T, InstallFailure>;

std::unexpected<InstallFailure> InstallFailed(int code, std::string message, Err cause,
                                              std::string label,
                                              const models::Component* current = nullptr) {
  return std::unexpected(InstallFailure{code, std::move(message), std::move(cause),
                                        current ? current->public_display_name : "",
                                        std::move(label)});
}

std::string RenderInstallFailure(const InstallFailure& failure) {
  std::string guidance_version;
  if (const auto* ie = errors::As<InstallError>(failure.cause)) guidance_version = ie->Version();
  std::string text = failure.component_name.empty()
                         ? std::string("Installation failed.")
                         : fmt::format("Installation failed: {}", failure.component_name);
  text += "\n\n";
  text += fmt::format("Error: {}\n\n", failure.message);
  // After a signal the failure is the interrupt's, whichever step met it:
  // advice about permissions or disk space would send the user looking for
  // a fault there is not.
  if (fileops::InterruptSignal() != 0) {
    text += "The installation was interrupted. Run the command again to install.\n\n";
  } else if (!errors::Is(failure.cause, fileops::ErrPlaceBusy)) {
    // A download that is not what the server announced is no fault of
    // this machine: the advice after this line is the general one.
    if (const auto* digest = errors::As<errors::DigestMismatchError>(failure.cause)) {
      text += fmt::format(
          "The file received has SHA-256 {}, not the digest the server announced{}. Try again; "
          "if this persists, tell the operator of the package server.\n\n",
          digest->Received(),
          failure.rolled_back ? ", so nothing was installed" : ", so it was not installed");
    }
    // Another run installing the version is what the message says to wait
    // for; advice about permissions or disk space would send the user
    // looking for a fault there is not.
    text += fmt::format("{}\n\n", GetRetryGuidance(failure.code, guidance_version));
  }
  text += "For more details, run the command again with --verbose\n\n";
  return text;
}

// Takes back what the run installed, shows the failure and counts it.
Err ReportInstallFailure(InstallRun& run, const InstallFailure& failure) {
  // After a signal the run's context has ended; the rollback does not look
  // at it, so it always runs to the end.
  InstallFailure shown = failure;
  const std::string left = CleanupFailedInstall(
      run.tracked, run.client && run.client->TouchesNoDisk() ? run.client.get() : nullptr);
  shown.message += left;
  shown.rolled_back = left.empty();
  Err carrier = logging::FailCommand<InstallResponse>(
      shown.code, shown.message,
      [&](const InstallResponse&) { return RenderInstallFailure(shown); });
  EmitCommandFailure(kInstallCommand, failure.label);
  return carrier;
}

std::string RenderInstall(const InstallResponse& result) {
  std::string bare = result.version;
  if (auto parsed = version::ParseVersion(result.version, "")) bare = parsed->version;
  std::string text =
      fmt::format("Installation complete. Version {} has been installed.", logging::Outside{bare});
  if (result.is_default_version) {
    text +=
        fmt::format("\nVersion {} has been set as the default version.", logging::Outside{bare});
  }
  if (!result.release_notes.empty()) {
    text += fmt::format("\n\n{}", logging::OutsideLines{result.release_notes});
  }
  return text;
}

// The progress callback of one component's install: every record goes to
// the progress output; the bar (`bar`) is redrawn for download records whose
// percentage moved.
models::ProgressCallback MakeProgressCallback(
    const models::Component& component, const std::string& version,
    const std::shared_ptr<client::common::ProgressBarConfig>& bar) {
  // The default bar: width 31, "=" filled, " " empty, speed, time left and
  // percent shown, drawn for download records only.
  *bar = client::common::DefaultProgressBarConfig();
  bar->message =
      fmt::format("Downloading {} ({})", component.public_display_name, logging::Outside{version});
  auto last_percent = std::make_shared<double>(-1);
  return [bar, last_percent](models::ProgressUpdate update) {
    logging::ReportProgress(update);
    if (!client::common::ShouldShowProgressBar()) return;
    if (update.phase != models::kPhaseDownload) return;
    if (tools::FloatEqual(update.progress_percent, *last_percent)) return;
    *last_percent = update.progress_percent;
    client::common::RenderProgressBar(update, bar.get());
  };
}

// The custom install contract: the run's version for every component, the
// run's configuration manager, the process's command executor, a context
// without deadline, a copy of the record and the run's package source.
Err CallCustomInstall(const models::Component& component, const std::string& version,
                      config::ConfigManagerInterface& cm, const fileops::Context& ctx,
                      client::RemoteClient& client, const fileops::InstallLayout& layout,
                      config::VersionInstall* install) {
  models::CustomInstallArgs args;
  args.layout = &layout;
  args.install = install;
  args.version = version;
  args.config_manager = &cm;
  args.executor = &exec::DefaultCommandExecutor();
  args.context = &ctx;
  args.component = component;
  args.remote_client = &client;
  return component.custom_install(args);
}

}  // namespace

std::string GetRetryGuidance(int code, const std::string& version) {
  switch (code) {
    case kErrorCodeConfig:
      return "Please check your configuration and try again.";
    case kErrorCodeNetwork:
      return "This may be a temporary network issue. Please try again.";
    case kErrorCodeInstallation:
      return "Please check file permissions and available disk space, then try again.";
    case kErrorCodeAlreadyInstalled:
      if (!version.empty()) {
        return fmt::format("To reinstall, first uninstall by running: orvo sdk uninstall {}",
                           logging::Outside{version});
      }
      return "To reinstall, first uninstall the existing version.";
    case kErrorCodeVersionNotFound:
      return "Run 'orvo sdk list-remote' to see available versions.";
    default:
      return "Please try again.";
  }
}

Result<std::string> GetLatestVersion(const fileops::Context& ctx, client::RemoteClient& client,
                                     const config::Config& config) {
  models::ListVersionsRequest request;
  request.channel = config.default_channel;
  request.page_size = 1;
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) return errors::Fail(errors::New("Component does not exist: Orvo SDK"));
  auto listed = client.ListRemoteVersions(ctx, request, sdk->package_name);
  if (!listed) {
    return errors::Fail(
        errors::New(fmt::format("Failed to get latest version: {}", errors::Text(listed.error()))));
  }
  if (listed->versions.empty()) return errors::Fail(errors::New("No versions available"));
  const std::string& latest = listed->versions.front().version;
  if (config.default_channel.empty()) return latest;
  return fmt::format("{}@{}", config.default_channel, latest);
}

Err ValidateVersionAvailability(const fileops::Context& ctx, const std::string& version,
                                const std::string& default_channel, client::RemoteClient& client,
                                const models::Component& component) {
  std::string channel, bare;
  if (auto normalized = version::NormalizeVersion(version, default_channel)) {
    if (auto parsed = version::ParseVersion(*normalized, "")) {
      channel = parsed->channel;
      bare = parsed->version;
    }
  }
  models::ListVersionsRequest request;
  request.channel = channel;
  request.page_size = 100;
  auto listed = client.ListRemoteVersions(ctx, request, component.package_name);
  if (!listed) {
    return errors::New(
        fmt::format("Failed to verify version availability: {}", errors::Text(listed.error())));
  }
  for (const auto& v : listed->versions) {
    if (v.version == bare) return nullptr;
  }
  return NewInstallError(kErrorCodeVersionNotFound,
                         fmt::format("Version not found: {} (channel: {})",
                                     logging::Outside{version}, logging::Outside{channel}),
                         version);
}

namespace {

// The program an installed SDK must hold, looked for in what this install
// made: the version's directory opened through the handle its install
// holds, never by its path (which a directory on the way swapped for a
// link would send elsewhere).
Err CheckSdkProgram(const fileops::Dir& placed) {
  const std::string rel = tools::TavrinBinaryBelow(placed.fd());
  return validation::ValidateBinaryAt(placed.fd(), rel, base::JoinPath(placed.Path(), rel));
}

Err AlreadyInstalled(const std::string& version) {
  return NewInstallError(
      kErrorCodeAlreadyInstalled,
      fmt::format("Component is already installed: {}", logging::Outside{version}), version);
}

// What Begin found at `path`, as this run's failure; nothing when the place
// is this run's.
Err NotClaimed(const config::VersionInstall& install, const std::string& version,
               const std::string& path) {
  switch (install.answer()) {
    case config::VersionInstall::Answer::kInstalled:
      return AlreadyInstalled(version);
    case config::VersionInstall::Answer::kBusy:
      // Nothing is wrong here: the other run installs this very version.
      return NewInstallError(
          kErrorCodeInstallation,
          fmt::format("Failed to install version: another run is installing {} at {}; wait for "
                      "it to finish",
                      logging::Outside{version}, logging::Outside{path}),
          version, install.Why());
    case config::VersionInstall::Answer::kRefused:
      return NewInstallError(
          kErrorCodeInstallation,
          fmt::format("Failed to install version: {}", errors::Text(install.Why())), version);
    case config::VersionInstall::Answer::kClaimed:
      break;
  }
  return nullptr;
}

}  // namespace

Result<std::optional<models::VersionMetadata>> InstallComponent(
    const fileops::Context& ctx, const std::string& version, client::RemoteClient& client,
    config::ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
    const models::Component& component, std::vector<config::VersionInstall>* installed) {
  auto path = cm.GetComponentInstallPath(component, version);
  if (!path) {
    if (cm.IsComponentVersionInstalled(component, version)) {
      return errors::Fail(AlreadyInstalled(version));
    }
    return errors::Fail(
        errors::New(fmt::format("Failed to get install path: {}", errors::Text(path.error()))));
  }
  // The version's place is this run's: free, or what a stopped install left
  // there (taken away first); anything else found there is refused, and a
  // version recorded meanwhile stays.
  auto install = config::VersionInstall::Begin(cm, layout, component, version, *path, {});
  if (Err e = NotClaimed(install, version, *path)) return errors::Fail(std::move(e));
  auto bar = std::make_shared<client::common::ProgressBarConfig>();
  auto callback = MakeProgressCallback(component, version, bar);
  const auto started = Clock::now();
  auto metadata = install.Write([&](const fileops::InstallDir& dir) {
    return client.InstallVersion(ctx, version, dir, component.package_name, callback);
  });
  // A transfer that failed or was interrupted leaves its bar line open.
  client::common::EndProgressBarLine(bar.get());
  if (!metadata) {
    const std::string undone = install.RollBack();
    return errors::Fail(errors::WithCause(
        fmt::format("Failed to install version: {}{}", errors::Text(metadata.error()), undone),
        metadata.error()));
  }
  EmitLatency("sdk_install_duration", SecondsSince(started));
  // Every step went by handle; the place must still be where the
  // installation directory leads, or the version would be recorded at a
  // path that now resolves elsewhere.
  Err refused = install.CheckStillReached();
  // An installer that exits 0 without installing the SDK's program leaves
  // nothing that could run: a failed install, before it is recorded.
  if (!refused && component.name == components::kSDKComponent) {
    if (Err e = install.Check(CheckSdkProgram)) {
      refused =
          errors::New(fmt::format("the installed SDK has no usable program: {}", errors::Text(e)));
    }
  }
  if (refused) {
    const std::string undone = install.RollBack();
    return errors::Fail(NewInstallError(
        kErrorCodeInstallation,
        fmt::format("Failed to install version: {}{}", errors::Text(refused), undone), version));
  }
  if (Err e = install.Commit()) {
    // The files are on disk but unrecorded, so no later rollback or
    // uninstall would ever find them: take away what this run created.
    (void)install.RollBack();
    return errors::Fail(
        errors::New(fmt::format("Failed to mark version as installed: {}", errors::Text(e))));
  }
  if (installed) installed->push_back(std::move(install));
  return std::move(*metadata);
}

std::string CleanupFailedInstall(std::vector<config::VersionInstall>& tracked,
                                 client::RemoteClient* source) {
  if (tracked.empty()) return "";
  logging::OpLogger log(kInstallCommand);
  log.Debug("Starting cleanup of failed installation",
            {logging::Int("component_count", static_cast<int64_t>(tracked.size()))});
  for (auto it = tracked.rbegin(); it != tracked.rend(); ++it) {
    log.Debug("Cleaning up component", {logging::String("component", it->component().name),
                                        logging::String("version", it->qualified())});
    if (!it->made_place()) {
      log.Debug("Keeping install directory that existed before this run",
                {logging::String("path", it->Path())});
    }
  }
  // What stays is said with the failure: the user is to know what this run
  // left installed or on disk.
  config::VersionRemoval::SourceRemoval through_source;
  if (source) {
    // The source's own words for each. The rollback never stops: a failure
    // is only logged, and the record goes all the same.
    through_source = [&](const config::VersionRemoval::Version& v,
                         const fileops::Place& place) -> Err {
      if (Err e = source->UninstallVersion(fileops::Context::Background(), v.qualified, place,
                                           v.component.package_name)) {
        log.Debug("Failed to uninstall component from filesystem (may not exist)",
                  {logging::String("component", v.component.name),
                   logging::String("version", v.qualified), logging::ErrorAttr("error", e)});
      }
      return nullptr;
    };
  }
  const auto rolled_back = config::VersionInstall::RollBack(tracked, through_source);
  if (rolled_back.registry_error) {
    log.Debug("Failed to mark components as uninstalled; nothing was removed",
              {logging::ErrorAttr("error", rolled_back.registry_error)});
  }
  for (const auto& v : rolled_back.versions) {
    // Through a source, only an unrecorded version's failure is left to
    // say (the source's was said above).
    if (!v.error || (source && v.removed)) continue;
    const char* said = source ? "Failed to mark component as uninstalled (may not be in config)"
                       : v.removed
                           ? "Failed to remove the files of a rolled-back component (the next run "
                             "in that directory removes them)"
                           : "Failed to roll back component; it stays installed";
    log.Debug(said,
              {logging::String("component", v.component), logging::String("version", v.qualified),
               logging::ErrorAttr("error", v.error)});
  }
  log.Debug("Cleanup of failed installation completed");
  return rolled_back.left;
}

namespace {

// The configuration, and a registry that can be read: without one an
// installed version would look absent and the installer would run into its
// directory, so the run stops before anything is downloaded or run. A
// registry that does not exist yet (nor its folder) is an empty one.
InstallOutcome<config::Config> LoadInstallConfig(config::ConfigManagerInterface& cm) {
  auto config = cm.GetConfig();
  if (!config) {
    return InstallFailed(
        kErrorCodeConfig,
        fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
        config.error(), "config_load_failed");
  }
  if (auto registry = cm.LoadComponentsConfig();
      !registry && !errors::IsNotExist(registry.error())) {
    return InstallFailed(
        kErrorCodeConfig,
        fmt::format("Failed to read installed components: {}", errors::Text(registry.error())),
        registry.error(), "components_load_failed");
  }
  return std::move(*config);
}

InstallOutcome<client::RemoteClientPtr> ConnectRemote(const config::Config& config,
                                                      client::BackendManagerInterface& backends,
                                                      const logging::OpLogger& log) {
  auto backend = config.GetBackendConfig();
  log.Debug(fmt::format("Using Backend Config Type: {}", backend.type));
  auto remote = backends.NewRemoteClient(backend.type, backend.config);
  if (!remote) {
    return InstallFailed(
        kErrorCodeNetwork,
        fmt::format("Failed to create remote client: {}", errors::Text(remote.error())),
        remote.error(), "remote_client_failed");
  }
  return std::move(*remote);
}

// A version named by the command line or the requirements file, qualified
// with the default channel; `what` begins the message of one that is no
// version or could step out of the install tree.
InstallOutcome<std::string> QualifiedVersion(const std::string& text,
                                             const std::string& default_channel,
                                             std::string_view what, const char* label) {
  auto normalized = version::NormalizeVersion(text, default_channel);
  Err bad = normalized ? CheckVersionPathElements(*normalized) : normalized.error();
  if (bad) {
    return InstallFailed(kErrorCodeConfig,
                         fmt::format("{}: {}", what, logging::Outside{errors::Text(bad)}), bad,
                         label);
  }
  return std::move(*normalized);
}

// The newest version of the default channel, when neither the command line
// nor the requirements file names one.
InstallOutcome<std::string> LatestVersion(InstallRun& run, const config::Config& config) {
  auto latest = GetLatestVersion(run.ctx, *run.client, config);
  Err bad = latest ? CheckVersionPathElements(*latest) : latest.error();
  if (latest && bad) {
    bad = errors::New(fmt::format("Failed to get latest version: the server listed {}, {}",
                                  base::Quote(*latest), errors::Text(bad)));
  }
  if (bad) return InstallFailed(kErrorCodeConfig, errors::Text(bad), bad, "latest_version_failed");
  return std::move(*latest);
}

// The version to install: the command line's, else the requirements
// file's, else the newest one.
InstallOutcome<std::string> ChooseVersion(const std::vector<std::string>& args,
                                          const InstallDeps& deps, const config::Config& config,
                                          InstallRun& run, const logging::OpLogger& log) {
  if (!args.empty()) {
    return QualifiedVersion(args[0], config.default_channel, "Invalid version format",
                            "invalid_version_format");
  }
  std::string pinned;
  Err read_error;  // holds what unread_pin points into
  const config::FileFaultError* unread_pin = nullptr;
  if (deps.requirements_provider) {
    auto from_file = deps.requirements_provider();
    if (!from_file) {
      log.Debug("Failed to read requirements file (continuing with default)",
                {logging::String("error", errors::Text(from_file.error()))});
      read_error = from_file.error();
      unread_pin = config::FindFileFault(read_error);
    } else {
      pinned = *from_file;
    }
  }
  if (pinned.empty()) {
    auto latest = LatestVersion(run, config);
    // The newest version stands in for a pin the project may hold: the
    // user is told before it is installed, not left to find out later.
    if (latest && unread_pin) {
      log.Warn(
          fmt::format("The project's SDK version pin was not read: {}. Installing {}, "
                      "the newest version the server lists, instead.",
                      config::DescribeFileFault(*unread_pin), logging::Outside{*latest}));
    }
    return latest;
  }
  auto version = QualifiedVersion(pinned, config.default_channel,
                                  "Invalid version in orvo-sdk-requirements.json",
                                  "requirements_version_failed");
  if (version) {
    log.Debug("Using version from orvo-sdk-requirements.json",
              {logging::String("version", *version)});
  }
  return version;
}

// The SDK's record, once the server's list shows the version.
InstallOutcome<models::Component> CheckOffered(InstallRun& run, const std::string& version,
                                               const config::Config& config) {
  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) {
    return InstallFailed(kErrorCodeConfig, "Component does not exist: Orvo SDK", nullptr, "");
  }
  if (Err e = ValidateVersionAvailability(run.ctx, version, config.default_channel, *run.client,
                                          *sdk)) {
    const auto* ie = errors::As<InstallError>(e);
    return InstallFailed(ie ? ie->Code() : kErrorCodeConfig, errors::Text(e), e, "");
  }
  return std::move(*sdk);
}

// Whether this run installs `component`: the virtual device can be skipped
// by the environment; an interactive component is asked about when the run
// may ask.
bool WantsComponent(const models::Component& component, bool interactive,
                    const logging::OpLogger& log) {
  if (component.name == components::kVirtualDeviceComponent) {
    auto skip = config::DefaultRegistry().GetValue("SKIP_OVD_INSTALL", config::EnvHints::kSkip);
    if (!skip.err && skip.Bool()) {
      log.Info("Skipping OVD installation (SKIP_OVD_INSTALL=true)");
      return false;
    }
  }
  if (component.interactive && interactive) {
    return tools::PromptYesNo(fmt::format("Do you want to install {} ({})? (y/N): ",
                                          component.public_display_name, component.description),
                              component.default_install);
  }
  return component.default_install;
}

void LogOptionalFailure(const models::Component& component, const Err& e,
                        const logging::OpLogger& log) {
  log.Debug(fmt::format("Optional component {} installation failed (continuing): {}",
                        component.public_display_name, errors::Text(e)));
}

// Installs one component through its own installer or the package source.
// False when it was passed over: already installed, or optional and failed.
InstallOutcome<bool> InstallOne(InstallRun& run, const models::Component& component,
                                const std::string& version, const std::string& path,
                                std::optional<models::VersionMetadata>* sdk_metadata,
                                const logging::OpLogger& log) {
  // What the run does not record nor roll back (ConfigOmit) installs
  // outside the installation directory, on its own.
  std::vector<config::VersionInstall>* tracked = component.config_omit ? nullptr : &run.tracked;
  if (component.custom_install) {
    // The custom install writes through the claim of its place, and what
    // it records is its own business: the claim goes with it.
    std::optional<config::VersionInstall> install;
    if (tracked) {
      install.emplace(
          config::VersionInstall::Begin(*run.cm, run.layout, component, version, path,
                                        {.at_place = config::VersionInstall::AtPlace::kKeep,
                                         .wait = true,
                                         .ask_registry = false,
                                         .only_made_parents = false}));
    }
    Err e = CallCustomInstall(component, version, *run.cm, run.ctx, *run.client, run.layout,
                              install ? &*install : nullptr);
    if (!e && install && install->answer() == config::VersionInstall::Answer::kClaimed) {
      e = install->Commit({}, "", /*record=*/false);
      if (!e) tracked->push_back(std::move(*install));
    }
    // Its failure is the one reported, in its own words.
    if (install) (void)install->RollBack();
    if (!e) return true;
    if (component.optional_install) {
      LogOptionalFailure(component, e, log);
      return false;
    }
    return InstallFailed(kErrorCodeInstallation,
                         fmt::format("Custom installation failed: {}", errors::Text(e)), e,
                         "custom_install_failed", &component);
  }
  auto installed =
      InstallComponent(run.ctx, version, *run.client, *run.cm, run.layout, component, tracked);
  if (installed) {
    if (component.name == components::kSDKComponent) *sdk_metadata = std::move(*installed);
    return true;
  }
  const Err& e = installed.error();
  const auto* ie = errors::As<InstallError>(e);
  if (ie && ie->Code() == kErrorCodeAlreadyInstalled) {
    log.Info(fmt::format("Skipping {} - already installed", component.public_display_name));
    return false;
  }
  if (component.optional_install) {
    LogOptionalFailure(component, e, log);
    return false;
  }
  return InstallFailed(ie ? ie->Code() : kErrorCodeInstallation, errors::Text(e), e,
                       "install_component_failed", &component);
}

// A step whose failure only warns (the SDK's own check after install) may
// have been the one interrupted: nothing further starts.
InstallOutcome<void> CheckNotInterrupted(const InstallRun& run) {
  if (Err e = run.ctx.Error()) {
    return InstallFailed(kErrorCodeInstallation, fmt::format("Installation {}", errors::Text(e)), e,
                         "");
  }
  return {};
}

// The components of InstallationOrder this run installs, each with its
// post-install steps; the SDK's release metadata when it was installed.
InstallOutcome<std::optional<models::VersionMetadata>> InstallComponents(
    InstallRun& run, const std::string& version, bool interactive, const logging::OpLogger& log) {
  std::optional<models::VersionMetadata> sdk_metadata;
  for (const auto& name : components::InstallationOrder()) {
    if (auto running = CheckNotInterrupted(run); !running) {
      return std::unexpected(std::move(running.error()));
    }
    auto component = components::GetComponent(name);
    if (!component || !WantsComponent(*component, interactive, log)) continue;

    auto path = run.cm->GetComponentInstallPath(*component, version);
    if (!path) {
      return InstallFailed(
          kErrorCodeInstallation,
          fmt::format("Failed to get install path: {}", errors::Text(path.error())), path.error(),
          "", &*component);
    }
    auto installed = InstallOne(run, *component, version, *path, &sdk_metadata, log);
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (!*installed) continue;

    if (Err e = RunPostInstall(version, *run.cm, *component)) {
      return InstallFailed(kErrorCodeInstallation,
                           fmt::format("Post-installation failed: {}", errors::Text(e)), e,
                           "post_install_failed", &*component);
    }
  }
  if (auto running = CheckNotInterrupted(run); !running) {
    return std::unexpected(std::move(running.error()));
  }
  return sdk_metadata;
}

// Tested and written in one cycle under the configuration's lock file: of
// several first installs at once, exactly one becomes the default.
bool BecomeDefaultIfUnset(config::ConfigManagerInterface& cm, const std::string& version,
                          const logging::OpLogger& log) {
  auto set = cm.SetDefaultVersionIfUnset(version);
  if (!set) {
    log.Debug("Failed to set default version after install",
              {logging::String("version", version), logging::ErrorAttr("error", set.error())});
    return false;
  }
  if (*set) log.Debug("Set default version after install", {logging::String("version", version)});
  return *set;
}

InstallOutcome<InstallResponse> Install(const std::vector<std::string>& args,
                                        const InstallOptions& options, const InstallDeps& deps,
                                        InstallRun& run) {
  const auto started = Clock::now();
  logging::OpLogger log(kInstallCommand);
  log.Debug("Installing SDK version", {logging::String("command", "orvo sdk install")});

  auto config = LoadInstallConfig(*run.cm);
  if (!config) return std::unexpected(std::move(config.error()));
  run.layout = config->GetInstallLayout();
  const bool interactive = config::AskingAllowed(options.non_interactive, kInstallCommand);
  auto remote = ConnectRemote(*config, *deps.backend_manager, log);
  if (!remote) return std::unexpected(std::move(remote.error()));
  run.client = std::move(*remote);

  auto version = ChooseVersion(args, deps, *config, run, log);
  if (!version) return std::unexpected(std::move(version.error()));
  auto sdk = CheckOffered(run, *version, *config);
  if (!sdk) return std::unexpected(std::move(sdk.error()));

  const bool sdk_already_recorded = run.cm->IsComponentVersionInstalled(*sdk, *version);
  auto metadata = InstallComponents(run, *version, interactive, log);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // Every version is recorded: the install stands, and the run reports it.
  fileops::CommitWork();
  if (!sdk_already_recorded) EmitLatency("sdk_total_install_duration", SecondsSince(started));

  InstallResponse result;
  result.status = "success";
  result.version = *version;
  result.is_default_version = BecomeDefaultIfUnset(*run.cm, *version, log);
  if (*metadata) result.release_notes = (*metadata)->release_notes;
  return result;
}

}  // namespace

Err RunInstallWithDeps(const std::vector<std::string>& args, const InstallOptions& options,
                       InstallDeps deps) {
  // From here on SIGINT, SIGTERM and SIGHUP end the run through the failure
  // path: temporary files go, what this run installed is rolled back.
  fileops::InterruptScope interruptible;
  InstallRun run;
  run.cm = deps.config_manager;
  auto result = Install(args, options, deps, run);
  if (!result) return ReportInstallFailure(run, result.error());
  EmitCommandSuccess(kInstallCommand);
  return logging::OutputRecord(*result, RenderInstall);
}

// ---- the command ----

namespace {

void BindInstall(framework::Command& cmd, InstallOptions& options) {
  cmd.Flags().BoolVar(&options.non_interactive, "non-interactive", false,
                      "Run installation in non-interactive mode");
}

Err RunInstall(framework::Command&, const framework::Args& args, const InstallOptions& options) {
  auto cm = config::NewDefaultConfigManager();
  InstallDeps deps;
  deps.config_manager = cm.get();
  deps.backend_manager = &client::DefaultBackendManager();
  deps.requirements_provider = config::GetVersionFromRequirements;
  return WithInstallTreeLock(*cm,
                             [&] { return RunInstallWithDeps(args, options, std::move(deps)); });
}

}  // namespace

constexpr framework::Subcommand kInstallSubcommand = {
    .use = "install [version]",
    .short_desc = "Install an SDK version (defaults to latest if no version specified)",
    .annotations = {{root::kPostSkipOvmNotify, "true"}},
    .long_desc =
        "Install a specific version of the SDK. If no version is provided, \n"
        "the latest version will be installed.\n"
        "\n"
        "Examples:\n"
        "  orvo sdk install 1.2.3\n"
        "  orvo sdk install main@1.2.3\n"
        "  orvo sdk install main@1.2.3 --json\n"
        "  orvo sdk install main@1.2.3 --non-interactive",
    .action = framework::Action<BindInstall, RunInstall>,
};

}  // namespace orvo::cli::sdk
