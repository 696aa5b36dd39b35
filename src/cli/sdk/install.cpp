#include "cli/sdk/install.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/post_install.h"
#include "cli/sdk/responses.h"
#include "client/common/progress_bar.h"
#include "components/registry.h"
#include "config/backend_settings.h"
#include "config/env_registry.h"
#include "exec/exec.h"
#include "fileops/file.h"
#include "fileops/interrupt.h"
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

// A version text from outside (the project's requirements file, the command
// line, the server's list) as an error message shows it: control characters
// escaped for a terminal, unchanged in JSON, whose encoder escapes them.
std::string VersionShown(const std::string& text) {
  return JSONMode() ? text : base::EscapeControl(text);
}

// A version text ends up as two directory names of the install tree; one
// that could step out of it (from the server, a requirements file or the
// command line) is refused before anything is installed.
Err CheckVersionPathElements(const std::string& qualified) {
  auto parsed = version::ParseVersion(qualified, "");
  if (!parsed) return parsed.error();
  if (Err e = base::CheckPathElement("channel", parsed->channel)) return e;
  return base::CheckPathElement("version", parsed->version);
}

// One run of the install road: the state the error function needs.
struct InstallRun {
  // Ends when a signal interrupts the run; the rollback itself needs no
  // context of its own.
  fileops::Context ctx = fileops::WorkContext();
  config::ConfigManagerInterface* cm = nullptr;
  client::RemoteClientPtr client;
  std::vector<InstallTracker> tracked;
};

Err HandleInstallError(int code, const std::string& message, const Err& cause, InstallRun& run,
                       const models::Component* current, const std::string& label) {
  CleanupFailedInstall(run.ctx, run.tracked, run.client.get(), *run.cm);

  std::string guidance_version;
  if (const auto* ie = errors::As<InstallError>(cause)) guidance_version = ie->Version();

  if (JSONMode()) {
    PrintResult(ErrorRecord<InstallResponse>(code, message));
  } else {
    std::string text;
    if (current && !current->public_display_name.empty()) {
      text = fmt::format("Installation failed: {}", current->public_display_name);
    } else {
      text = "Installation failed.";
    }
    text += "\n\n";
    text += fmt::format("Error: {}\n\n", message);
    text += fmt::format("{}\n\n", GetRetryGuidance(code, guidance_version));
    text += "For more details, run the command again with --verbose\n\n";
    PrintResult(text);
  }
  EmitCommandFailure(kInstallCommand, label);
  return ExitWith(code);
}

Err HandleInstallSuccess(const std::string& qualified, bool is_default,
                         const std::optional<models::VersionMetadata>& metadata) {
  EmitCommandSuccess(kInstallCommand);
  std::string notes = metadata ? metadata->release_notes : "";
  if (JSONMode()) {
    InstallResponse r;
    r.status = "success";
    r.version = qualified;
    r.is_default_version = is_default;
    r.release_notes = notes;
    return PrintResult(r);
  }
  std::string bare = qualified;
  if (auto parsed = version::ParseVersion(qualified, "")) bare = parsed->version;
  bare = base::EscapeControl(bare);
  std::string text = fmt::format("Installation complete. Version {} has been installed.", bare);
  if (is_default) text += fmt::format("\nVersion {} has been set as the default version.", bare);
  if (!notes.empty()) text += "\n\n" + base::EscapeControlMultiline(notes);
  return PrintResult(text);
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
  bar->message = fmt::format("Downloading {} ({})", component.public_display_name,
                             base::EscapeControl(version));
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
                      client::RemoteClient& client) {
  models::CustomInstallArgs args;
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
                           version);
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
                         fmt::format("Version not found: {} (channel: {})", VersionShown(version),
                                     VersionShown(channel)),
                         version);
}

// After a version's directory is gone: its channel folder and the
// component's folder of the install tree go too when nothing else is in
// them (rmdir refuses a folder that is not empty).
void RemoveEmptyParents(const models::Component& component, const std::string& install_path) {
  const std::string channel_dir = base::DirName(install_path);
  const std::string component_dir = base::DirName(channel_dir);
  if (base::BaseName(component_dir) != component.GetPublicDirectoryName()) return;
  if (fileops::PathExists(install_path)) return;
  if (::rmdir(channel_dir.c_str()) == 0) (void)::rmdir(component_dir.c_str());
}

// Takes away what this run put at `path`: nothing when the directory was
// there before the run.
void RemoveCreatedInstall(const fileops::Context& ctx, client::RemoteClient& client,
                          const models::Component& component, const std::string& version,
                          const std::string& path, bool existed_before) {
  if (existed_before) return;
  if (Err u = client.UninstallVersion(ctx, version, path, component.package_name)) {
    logging::OpLogger log(kInstallCommand);
    log.Debug("Failed to remove unrecorded installation",
              {logging::String("component", component.name), logging::String("version", version),
               logging::ErrorAttr("error", u)});
  }
  RemoveEmptyParents(component, path);
}

Result<std::optional<models::VersionMetadata>> InstallComponent(
    const fileops::Context& ctx, const std::string& version, client::RemoteClient& client,
    config::ConfigManagerInterface& cm, const models::Component& component) {
  if (cm.IsComponentVersionInstalled(component, version)) {
    return errors::Fail(NewInstallError(kErrorCodeAlreadyInstalled,
                                        fmt::format("Component is already installed: {}", version),
                                        version));
  }
  auto path = cm.GetComponentInstallPath(component, version);
  if (!path) {
    return errors::Fail(
        errors::New(fmt::format("Failed to get install path: {}", errors::Text(path.error()))));
  }
  auto bar = std::make_shared<client::common::ProgressBarConfig>();
  auto callback = MakeProgressCallback(component, version, bar);
  const auto started = Clock::now();
  const bool existed_before = fileops::PathExists(*path);
  auto metadata = client.InstallVersion(ctx, version, *path, component.package_name, callback);
  // A transfer that failed or was interrupted leaves its bar line open.
  client::common::EndProgressBarLine(bar.get());
  if (!metadata) {
    RemoveEmptyParents(component, *path);
    return errors::Fail(
        errors::New(fmt::format("Failed to install version: {}", errors::Text(metadata.error()))));
  }
  EmitLatency("sdk_install_duration", SecondsSince(started));
  // An installer that exits 0 without installing the SDK's program leaves
  // nothing that could run: a failed install, before it is recorded.
  if (component.name == components::kSDKComponent) {
    if (Err e = validation::ValidateBinary(tools::GetTavrinBinary(*path))) {
      RemoveCreatedInstall(ctx, client, component, version, *path, existed_before);
      return errors::Fail(NewInstallError(
          kErrorCodeInstallation,
          fmt::format("Failed to install version: the installed SDK has no usable program: {}",
                      errors::Text(e)),
          version));
    }
  }
  if (Err e = cm.MarkComponentVersionInstalled(component, version, *path)) {
    // The files are on disk but unrecorded, so no later rollback or
    // uninstall would ever find them: take away what this run created.
    RemoveCreatedInstall(ctx, client, component, version, *path, existed_before);
    return errors::Fail(
        errors::New(fmt::format("Failed to mark version as installed: {}", errors::Text(e))));
  }
  return std::move(*metadata);
}

void CleanupFailedInstall(const fileops::Context& ctx, const std::vector<InstallTracker>& tracked,
                          client::RemoteClient* client, config::ConfigManagerInterface& cm) {
  if (tracked.empty()) return;
  logging::OpLogger log(kInstallCommand);
  log.Debug("Starting cleanup of failed installation",
            {logging::Int("component_count", static_cast<int64_t>(tracked.size()))});
  for (auto it = tracked.rbegin(); it != tracked.rend(); ++it) {
    log.Debug("Cleaning up component", {logging::String("component", it->component.name),
                                        logging::String("version", it->version)});
    Err e = nullptr;
    if (it->existed_before) {
      log.Debug("Keeping install directory that existed before this run",
                {logging::String("path", it->install_path)});
    } else {
      e = client ? client->UninstallVersion(ctx, it->version, it->install_path,
                                            it->component.package_name)
                 : errors::New("no package source");
      RemoveEmptyParents(it->component, it->install_path);
    }
    if (e) {
      log.Debug("Failed to uninstall component from filesystem (may not exist)",
                {logging::String("component", it->component.name),
                 logging::String("version", it->version), logging::ErrorAttr("error", e)});
    }
    if (Err m = cm.MarkComponentVersionUninstalled(it->component, it->version)) {
      log.Debug("Failed to mark component as uninstalled (may not be in config)",
                {logging::String("component", it->component.name),
                 logging::String("version", it->version), logging::ErrorAttr("error", m)});
    }
  }
  log.Debug("Cleanup of failed installation completed");
}

Err RunInstallWithDeps(const std::vector<std::string>& args, const InstallOptions& options,
                       InstallDeps deps) {
  // From here on SIGINT, SIGTERM and SIGHUP end the run through the failure
  // path below: temporary files go, what this run installed is rolled back.
  fileops::InterruptScope interruptible;
  const auto started = Clock::now();
  logging::OpLogger log(kInstallCommand);
  log.Debug("Installing SDK version", {logging::String("command", "orvo sdk install")});

  InstallRun run;
  run.cm = deps.config_manager;
  auto& cm = *deps.config_manager;
  auto fail = [&](int code, const std::string& message, const Err& cause,
                  const models::Component* current, const std::string& label) {
    return HandleInstallError(code, message, cause, run, current, label);
  };

  auto config = cm.GetConfig();
  if (!config) {
    return fail(kErrorCodeConfig,
                fmt::format("Failed to load configuration: {}", errors::Text(config.error())),
                config.error(), nullptr, "config_load_failed");
  }

  // Without a readable registry an installed version would look absent and
  // the installer would run into its directory: stop before anything is
  // downloaded or run. A registry that does not exist yet (nor its folder)
  // is an empty one.
  if (auto registry = cm.LoadComponentsConfig();
      !registry && !errors::IsNotExist(registry.error())) {
    return fail(kErrorCodeConfig,
                fmt::format("Failed to read installed components: {}",
                            errors::Text(registry.error())),
                registry.error(), nullptr, "components_load_failed");
  }

  const bool interactive = config::AskingAllowed(options.non_interactive, kInstallCommand);

  auto backend = config->GetBackendConfig();
  log.Debug(fmt::format("Using Backend Config Type: {}", backend.type));
  auto remote = deps.backend_manager->NewRemoteClient(backend.type, backend.config);
  if (!remote) {
    return fail(kErrorCodeNetwork,
                fmt::format("Failed to create remote client: {}", errors::Text(remote.error())),
                remote.error(), nullptr, "remote_client_failed");
  }
  run.client = *remote;
  auto& client = *run.client;

  std::string version;
  if (!args.empty()) {
    auto normalized = version::NormalizeVersion(args[0], config->default_channel);
    Err bad = normalized ? CheckVersionPathElements(*normalized) : normalized.error();
    if (bad) {
      return fail(kErrorCodeConfig,
                  fmt::format("Invalid version format: {}", VersionShown(errors::Text(bad))), bad,
                  nullptr, "invalid_version_format");
    }
    version = *normalized;
  } else {
    std::string pinned;
    if (deps.requirements_provider) {
      auto from_file = deps.requirements_provider();
      if (!from_file) {
        log.Debug("Failed to read requirements file (continuing with default)",
                  {logging::String("error", errors::Text(from_file.error()))});
      } else {
        pinned = *from_file;
      }
    }
    if (!pinned.empty()) {
      auto normalized = version::NormalizeVersion(pinned, config->default_channel);
      Err bad = normalized ? CheckVersionPathElements(*normalized) : normalized.error();
      if (bad) {
        return fail(kErrorCodeConfig,
                    fmt::format("Invalid version in orvo-sdk-requirements.json: {}",
                                VersionShown(errors::Text(bad))),
                    bad, nullptr, "requirements_version_failed");
      }
      version = *normalized;
      log.Debug("Using version from orvo-sdk-requirements.json",
                {logging::String("version", version)});
    } else {
      auto latest = GetLatestVersion(run.ctx, client, *config);
      Err bad = latest ? CheckVersionPathElements(*latest) : latest.error();
      if (latest && bad) {
        bad = errors::New(fmt::format("Failed to get latest version: the server listed {}, {}",
                                      base::Quote(*latest), errors::Text(bad)));
      }
      if (bad) {
        return fail(kErrorCodeConfig, errors::Text(bad), bad, nullptr, "latest_version_failed");
      }
      version = *latest;
    }
  }

  auto sdk = components::GetComponent(components::kSDKComponent);
  if (!sdk) {
    return fail(kErrorCodeConfig, "Component does not exist: Orvo SDK", nullptr, nullptr, "");
  }
  if (Err e =
          ValidateVersionAvailability(run.ctx, version, config->default_channel, client, *sdk)) {
    const auto* ie = errors::As<InstallError>(e);
    return fail(ie ? ie->Code() : kErrorCodeConfig, errors::Text(e), e, nullptr, "");
  }

  // ---- the component loop ----
  const bool sdk_already_recorded = cm.IsComponentVersionInstalled(*sdk, version);
  std::optional<models::VersionMetadata> sdk_metadata;

  for (const auto& name : components::InstallationOrder()) {
    // A step whose failure only warns (the SDK's own check after install)
    // may have been the one interrupted: nothing further starts.
    if (Err e = run.ctx.Error()) {
      return fail(kErrorCodeInstallation, fmt::format("Installation {}", errors::Text(e)), e,
                  nullptr, "");
    }
    auto component = components::GetComponent(name);
    if (!component) continue;

    if (name == components::kVirtualDeviceComponent) {
      auto skip = config::DefaultRegistry().GetValue("SKIP_OVD_INSTALL", config::EnvHints::kSkip);
      if (!skip.err && skip.Bool()) {
        log.Info("Skipping OVD installation (SKIP_OVD_INSTALL=true)");
        continue;
      }
    }

    bool install = component->default_install;
    if (component->interactive && interactive) {
      install = tools::PromptYesNo(
          fmt::format("Do you want to install {} ({})? (y/N): ", component->public_display_name,
                      component->description),
          component->default_install);
    }
    if (!install) continue;

    auto path = cm.GetComponentInstallPath(*component, version);
    if (!path) {
      return fail(kErrorCodeInstallation,
                  fmt::format("Failed to get install path: {}", errors::Text(path.error())),
                  path.error(), &*component, "");
    }

    const bool existed_before = fileops::PathExists(*path);
    if (component->custom_install) {
      if (Err e = CallCustomInstall(*component, version, cm, run.ctx, client)) {
        if (component->optional_install) {
          log.Debug(fmt::format("Optional component {} installation failed (continuing): {}",
                                component->public_display_name, errors::Text(e)));
          continue;
        }
        return fail(kErrorCodeInstallation,
                    fmt::format("Custom installation failed: {}", errors::Text(e)), e, &*component,
                    "custom_install_failed");
      }
    } else {
      auto installed = InstallComponent(run.ctx, version, client, cm, *component);
      if (!installed) {
        const Err& e = installed.error();
        const auto* ie = errors::As<InstallError>(e);
        if (ie && ie->Code() == kErrorCodeAlreadyInstalled) {
          log.Info(fmt::format("Skipping {} - already installed", component->public_display_name));
          continue;
        }
        if (component->optional_install) {
          log.Debug(fmt::format("Optional component {} installation failed (continuing): {}",
                                component->public_display_name, errors::Text(e)));
          continue;
        }
        return fail(ie ? ie->Code() : kErrorCodeInstallation, errors::Text(e), e, &*component,
                    "install_component_failed");
      }
      if (name == components::kSDKComponent) sdk_metadata = std::move(*installed);
    }

    if (!component->config_omit) {
      run.tracked.push_back(InstallTracker{*component, version, *path, existed_before});
    }

    if (Err e = RunPostInstall(version, cm, *component)) {
      return fail(kErrorCodeInstallation,
                  fmt::format("Post-installation failed: {}", errors::Text(e)), e, &*component,
                  "post_install_failed");
    }
  }

  if (Err e = run.ctx.Error()) {
    return fail(kErrorCodeInstallation, fmt::format("Installation {}", errors::Text(e)), e, nullptr,
                "");
  }
  if (!sdk_already_recorded) {
    EmitLatency("sdk_total_install_duration", SecondsSince(started));
  }

  // Tested and written in one cycle under the configuration's lock file:
  // of several first installs at once, exactly one becomes the default.
  bool became_default = false;
  if (auto set = cm.SetDefaultVersionIfUnset(version); !set) {
    log.Debug("Failed to set default version after install",
              {logging::String("version", version), logging::ErrorAttr("error", set.error())});
  } else if (*set) {
    log.Debug("Set default version after install", {logging::String("version", version)});
    became_default = true;
  }

  return HandleInstallSuccess(version, became_default, sdk_metadata);
}

}  // namespace orvo::cli::sdk
