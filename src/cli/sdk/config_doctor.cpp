// `sdk config doctor`: checks every version recorded in components.json,
// drops records without an install path, and in human mode offers to remove
// each version whose files are broken.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/handlers.h"
#include "cli/sdk/responses.h"
#include "client/backend_settings.h"
#include "config/components.h"
#include "config/file_fault.h"
#include "config/version_removal.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "framework/group.h"
#include "logging/outside.h"
#include "tools/tools.h"
#include "validation/validation.h"

namespace orvo::cli::sdk {

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

std::string RenderConfigDoctor(const ConfigDoctorResponse& result) {
  std::string text = "SDK Configuration Doctor Results:\n";
  text += fmt::format("  Validated components: {}\n", result.validated_components);
  text += fmt::format("  Corrupted components: {}\n", result.corrupted_components);
  text += fmt::format("  Removed components: {}\n", result.removed_components);
  if (!result.issues.empty()) {
    text += "\nIssues found:\n";
    // An issue names versions and paths from the registry, a file edited by
    // hand.
    for (const auto& issue : result.issues) {
      text += fmt::format("  - {}\n", logging::Outside{issue});
    }
  }
  if (result.corrupted_components == 0) text += "\n\u2713 All components are healthy!";
  return text;
}

// One answer line from standard input: "y"/"yes" (any case, blanks trimmed)
// is yes; anything else, or input that ends before a line end, is no.
Result<bool> PromptUserForRemoval(const std::string& component, const std::string& qualified,
                                  const std::string& problem) {
  if (JSONMode()) return false;
  // A question that cannot be shown is still answered by the line read
  // below; only a plain "yes" removes anything.
  (void)base::WriteAll(1, fmt::format("\nFound corrupted component: {} ({})\nError: {}\n",
                                      logging::Outside{component}, logging::Outside{qualified},
                                      logging::Outside{problem}));
  (void)base::WriteAll(1,
                       "Do you want to uninstall this version and remove it from the "
                       "configuration? (y/N): ");
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return errors::Fail(
          errors::New(fmt::format("failed to read answer: {}", std::strerror(errno))));
    }
    if (n == 0) return false;  // input ended before a whole line
    if (c == '\n' || line.size() >= kMaxAnswer) break;
    line.push_back(c);
  }
  std::string a = base::ToLower(base::TrimSpace(line));
  return a == "y" || a == "yes";
}

// What is wrong with one recorded version, "" when nothing. The SDK must
// carry its program; any other component only its install directory.
std::string Diagnose(const std::string& dir_name, const std::string& path) {
  if (dir_name == config::kSDKDirectoryName) {
    Err e = validation::ValidateBinary(tools::GetTavrinBinary(path));
    return e ? errors::Text(e) : "";
  }
  auto info = fileops::StatPath(path);
  if (info && info->IsDir()) return "";
  return fmt::format("install directory not found: {}", logging::Outside{path});
}

// A removal the user confirmed whose record cannot be dropped: nothing was
// removed, and the warning says why.
void WarnNotRecorded(const logging::OpLogger& log, const std::string& dir_name,
                     const std::string& qualified, const Err& why) {
  log.Warn(fmt::format("Failed to mark component as uninstalled in configuration: {}",
                       errors::Text(why)),
           {logging::String("component", dir_name), logging::String("version", qualified),
            logging::ErrorAttr("error", why)});
}

void LogNothingThere(const logging::OpLogger& log, const config::VersionRemoval::Version& v) {
  log.Debug("Installation path does not exist, marking as uninstalled",
            {logging::String("component", v.component.name),
             logging::String("version", v.qualified), logging::String("path", v.path)});
}

// A package source that touches no disk takes a version out itself, with
// its own lines. When it fails where nothing is left at the path, the
// record goes all the same.
config::VersionRemoval::SourceRemoval ThroughSource(client::RemoteClient& source,
                                                    const logging::OpLogger& log) {
  return [&source, &log](const config::VersionRemoval::Version& v,
                         const fileops::Place& place) -> Err {
    Err e = source.UninstallVersion(fileops::Context::Background(), v.qualified, place,
                                    v.component.name);
    if (!e || fileops::PathExists(v.path)) return e;
    LogNothingThere(log, v);
    return nullptr;
  };
}

// Takes a broken version out in one VersionRemoval; true when it is gone.
// Its files go only once the registry can drop its record. A record whose
// files are gone goes alone, even where the row refuses its path.
bool RemoveBroken(config::ConfigManagerInterface& cm, const fileops::InstallLayout& layout,
                  client::RemoteClient* diskless_source, const config::VersionRemoval::Version& v,
                  const logging::OpLogger& log) {
  config::VersionRemoval::Options options{
      .gone = config::VersionRemoval::Gone::kRecordGoesRefusedOrNot};
  if (diskless_source) options.source = ThroughSource(*diskless_source, log);
  const auto removed = config::VersionRemoval::Run(cm, layout, {v}, std::move(options));
  const std::string& name = v.component.name;
  if (removed.registry_error) {
    WarnNotRecorded(log, name, v.qualified, removed.registry_error);
    return false;
  }
  const config::VersionRemovalResult& result = removed.versions.front();
  if (result.not_recorded) return false;
  if (result.record_failed) {
    WarnNotRecorded(log, name, v.qualified, result.error);
    return false;
  }
  const auto attrs = [&](const Err& e) {
    return logging::Attrs{logging::String("component", name),
                          logging::String("version", v.qualified), logging::ErrorAttr("error", e)};
  };
  if (!result.removed) {
    log.Warn("Failed to physically uninstall component", attrs(result.error));
    return false;
  }
  if (result.refused) LogNothingThere(log, v);
  if (result.error) {
    log.Warn("Failed to remove the files of an uninstalled component", attrs(result.error));
  }
  return true;
}

// Asks whether to remove a broken version and, on yes, removes it
// (RemoveBroken); true when it is gone. `diskless_source`: the package
// source, when it touches no disk.
bool OfferRemoval(config::ConfigManagerInterface& cm, client::RemoteClient* diskless_source,
                  const std::string& dir_name, const std::string& channel,
                  const std::string& version, const std::string& path, const std::string& problem,
                  const logging::OpLogger& log) {
  const std::string qualified = fmt::format("{}@{}", channel, version);
  auto yes = PromptUserForRemoval(dir_name, qualified, problem);
  if (!yes) {
    log.Warn("Failed to prompt user for removal", {logging::ErrorAttr("error", yes.error())});
    return false;
  }
  if (!*yes) return false;

  models::Component record;
  record.name = dir_name;
  auto config = cm.GetConfig();
  const fileops::InstallLayout layout =
      config ? config->GetInstallLayout() : fileops::InstallLayout();
  if (!RemoveBroken(cm, layout, diskless_source,
                    {.component = record, .qualified = qualified, .path = path}, log)) {
    return false;
  }
  log.Info("Successfully removed corrupted component",
           {logging::String("component", dir_name), logging::String("version", qualified)});
  return true;
}

// Checks one recorded version and counts it into `result`. A record without
// an install path is dropped; a broken version is offered for removal in
// human mode.
void CheckRecordedVersion(config::ConfigManagerInterface& cm, client::RemoteClient* diskless_source,
                          const std::string& dir_name, const std::string& channel,
                          const std::string& version, const config::InstalledVersion* installed,
                          ConfigDoctorResponse& result, const logging::OpLogger& log) {
  ++result.validated_components;
  const std::string path = installed ? installed->path : "";
  if (path.empty()) {
    ++result.corrupted_components;
    result.issues.push_back(
        fmt::format("Component {}@{} ({}): missing binary path", dir_name, channel, version));
    models::Component record;
    record.name = dir_name;
    const std::string qualified = fmt::format("{}@{}", channel, version);
    if (Err e = cm.MarkComponentVersionUninstalled(record, qualified)) {
      log.Warn("Failed to remove corrupted component",
               {logging::String("component", dir_name), logging::String("version", qualified),
                logging::ErrorAttr("error", e)});
    }
    return;
  }
  const std::string problem = Diagnose(dir_name, path);
  if (problem.empty()) return;
  ++result.corrupted_components;
  result.issues.push_back(
      fmt::format("Component {}@{} ({}): {}", dir_name, channel, version, problem));
  if (JSONMode()) return;
  if (OfferRemoval(cm, diskless_source, dir_name, channel, version, path, problem, log)) {
    ++result.removed_components;
  }
}

Outcome<ConfigDoctorResponse> RunDoctor(config::ConfigManagerInterface& cm,
                                        client::BackendManagerInterface& backends) {
  logging::OpLogger log("config");
  log.Debug("Running SDK configuration doctor",
            {logging::String("command", "orvo sdk config doctor")});
  ConfigDoctorResponse result;
  result.status = "success";

  // The registry is the one of the directory config.json names: a file that
  // cannot be read is named with its fault, never taken for no registry.
  auto config = cm.GetConfig();
  if (!config) {
    config::ReportFileFault(config.error());
    return Failed(1, fmt::format("failed to load configuration: {}", errors::Text(config.error())));
  }
  auto registry = cm.LoadComponentsConfig();
  if (!registry) {
    return Failed(1, fmt::format("failed to load components configuration: {}",
                                 errors::Text(registry.error())));
  }
  if (registry->installed_components.empty()) {
    result.issues = {"No components installed"};
    return result;
  }
  // What stopped removals left aside goes back first, so that a version is
  // judged, and offered for removal, with its files where they belong.
  config::SweepRecordedDirectories(cm, config->GetInstallLayout(), *registry);
  // Only a source that touches no disk takes part in a removal: it takes
  // the version out itself. Settings no source can be built from still fail
  // the doctor, as they always have.
  auto backend = config->GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return Failed(1,
                  fmt::format("failed to create remote client: {}", errors::Text(client.error())));
  }
  client::RemoteClient* diskless_source = (*client)->TouchesNoDisk() ? client->get() : nullptr;
  registry->ForEachVersion([&](const std::string& dir_name, const std::string& channel,
                               const std::string& version,
                               const config::InstalledVersion* installed) {
    CheckRecordedVersion(cm, diskless_source, dir_name, channel, version, installed, result, log);
  });
  return result;
}

}  // namespace

Err RunConfigDoctorWithDeps(config::ConfigManagerInterface& cm,
                            client::BackendManagerInterface& backends) {
  auto result = RunDoctor(cm, backends);
  if (!result) {
    // No failure metric for this command.
    return logging::FailCommand(result.error().code, result.error().message);
  }
  return logging::OutputRecord(*result, RenderConfigDoctor);
}

// ---- the command ----

namespace {

Err RunConfigDoctor(framework::Command&, const framework::Args&) {
  auto cm = config::NewDefaultConfigManager();
  return WithInstallTreeLock(
      *cm, [&] { return RunConfigDoctorWithDeps(*cm, client::DefaultBackendManager()); });
}

}  // namespace

constexpr framework::Subcommand kConfigDoctorSubcommand = {
    .use = "doctor",
    .short_desc = "Validate installed SDK components",
    .parent = "config",
    .long_desc =
        "Validate all installed SDK components by checking if their binaries are accessible and "
        "executable.\n"
        "\n"
        "This command will:\n"
        "- Load the components configuration\n"
        "- Validate each installed binary using file system checks\n"
        "- Report any corrupted or missing binaries\n"
        "- Optionally remove corrupted components from the configuration\n"
        "\n"
        "Examples:\n"
        "  orvo sdk config doctor                                   # Validate all components\n"
        "  orvo sdk config doctor --json                          # Output in JSON format",
    .action = framework::Action<RunConfigDoctor>,
};

}  // namespace orvo::cli::sdk
