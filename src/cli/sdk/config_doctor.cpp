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
#include "config/backend_settings.h"
#include "config/components.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "tools/tools.h"
#include "validation/validation.h"

namespace orvo::cli::sdk {

namespace {

constexpr size_t kMaxAnswer = 64 * 1024;

Err HandleConfigDoctorError(int code, const std::string& message) {
  PrintFailure<models::BaseResponse>(code, message);
  return ExitWith(code);
}

Err HandleConfigDoctorSuccess(int64_t validated, int64_t corrupted, int64_t removed,
                              const std::vector<std::string>& issues) {
  if (JSONMode()) {
    ConfigDoctorResponse r;
    r.status = "success";
    r.validated_components = validated;
    r.corrupted_components = corrupted;
    r.removed_components = removed;
    r.issues = issues;
    return PrintResult(r);
  }
  std::string text = "SDK Configuration Doctor Results:\n";
  text += fmt::format("  Validated components: {}\n", validated);
  text += fmt::format("  Corrupted components: {}\n", corrupted);
  text += fmt::format("  Removed components: {}\n", removed);
  if (!issues.empty()) {
    text += "\nIssues found:\n";
    for (const auto& issue : issues) text += fmt::format("  - {}\n", issue);
  }
  if (corrupted == 0) text += "\n\u2713 All components are healthy!";
  return PrintResult(text);
}

// One answer line from standard input: "y"/"yes" (any case, blanks trimmed)
// is yes; anything else, or input that ends before a line end, is no.
Result<bool> PromptUserForRemoval(const std::string& component, const std::string& qualified,
                                  const std::string& problem) {
  if (JSONMode()) return false;
  base::WriteAll(1, fmt::format("\nFound corrupted component: {} ({})\nError: {}\n", component,
                                qualified, problem));
  base::WriteAll(1,
                 "Do you want to uninstall this version and remove it from the configuration? "
                 "(y/N): ");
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
  return fmt::format("install directory not found: {}", path);
}

}  // namespace

Err RunConfigDoctorWithDeps(config::ConfigManagerInterface& cm,
                            client::BackendManagerInterface& backends) {
  logging::OpLogger log("config");
  log.Debug("Running SDK configuration doctor",
            {logging::String("command", "orvo sdk config doctor")});

  auto registry = cm.LoadComponentsConfig();
  if (!registry) {
    return HandleConfigDoctorError(
        1, fmt::format("failed to load components configuration: {}",
                       errors::Text(registry.error())));
  }
  if (registry->installed_components.empty()) {
    return HandleConfigDoctorSuccess(0, 0, 0, {"No components installed"});
  }
  auto config = cm.GetConfig();
  if (!config) {
    return HandleConfigDoctorError(
        1, fmt::format("failed to load configuration: {}", errors::Text(config.error())));
  }
  auto backend = config->GetBackendConfig();
  auto client = backends.NewRemoteClient(backend.type, backend.config);
  if (!client) {
    return HandleConfigDoctorError(
        1, fmt::format("failed to create remote client: {}", errors::Text(client.error())));
  }

  int64_t validated = 0, corrupted = 0, removed = 0;
  std::vector<std::string> issues;
  registry->ForEachVersion([&](const std::string& dir_name, const std::string& channel,
                               const std::string& version,
                               const config::InstalledVersion* installed) {
    models::Component record;
    record.name = dir_name;
    ++validated;
    const std::string qualified = fmt::format("{}@{}", channel, version);
    const std::string path = installed ? installed->path : "";
    if (path.empty()) {
      ++corrupted;
      issues.push_back(
          fmt::format("Component {}@{} ({}): missing binary path", dir_name, channel, version));
      if (Err e = cm.MarkComponentVersionUninstalled(record, qualified)) {
        log.Warn("Failed to remove corrupted component",
                 {logging::String("component", dir_name), logging::String("version", qualified),
                  logging::ErrorAttr("error", e)});
      }
      return;
    }
    const std::string problem = Diagnose(dir_name, path);
    if (problem.empty()) return;
    ++corrupted;
    issues.push_back(fmt::format("Component {}@{} ({}): {}", dir_name, channel, version, problem));
    if (JSONMode()) return;

    auto yes = PromptUserForRemoval(dir_name, qualified, problem);
    if (!yes) {
      log.Warn("Failed to prompt user for removal", {logging::ErrorAttr("error", yes.error())});
      return;
    }
    if (!*yes) return;

    if (Err e = RemoveInstalledFiles(**client, qualified, channel, version, path, dir_name,
                                     cm.GetConfig() ? cm.GetConfig()->sdk_path : "")) {
      if (fileops::PathExists(path)) {
        log.Warn("Failed to physically uninstall component",
                 {logging::String("component", dir_name), logging::String("version", qualified),
                  logging::ErrorAttr("error", e)});
        return;
      }
      log.Debug("Installation path does not exist, marking as uninstalled",
                {logging::String("component", dir_name), logging::String("version", qualified),
                 logging::String("path", path)});
    }
    if (Err e = cm.MarkComponentVersionUninstalled(record, qualified)) {
      log.Warn("Failed to mark component as uninstalled in configuration",
               {logging::String("component", dir_name), logging::String("version", qualified),
                logging::ErrorAttr("error", e)});
      return;
    }
    log.Info("Successfully removed corrupted component",
             {logging::String("component", dir_name), logging::String("version", qualified)});
    ++removed;
  });
  return HandleConfigDoctorSuccess(validated, corrupted, removed, issues);
}

}  // namespace orvo::cli::sdk
