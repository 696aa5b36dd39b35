// `component info`: the local install details of one installed version,
// from config.json and components.json only.
#include <fmt/format.h>

#include "base/strfmt.h"
#include "cli/component/views.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"

namespace orvo::cli::component {
namespace {

struct InfoResponse {
  std::string status;
  std::string name;
  std::string version;
  bool active = false;
  std::string path;
  std::vector<config::VersionDependency> dependencies;  // null when empty
  base::Time installed_at;

  base::OJson ToJson() const {
    base::OJson j = base::OJson::object();
    j["status"] = status;
    j["name"] = name;
    j["version"] = version;
    j["active"] = active;
    j["path"] = path;
    if (dependencies.empty()) {
      j["dependencies"] = nullptr;
    } else {
      base::OJson deps = base::OJson::array();
      for (const auto& d : dependencies) {
        base::OJson item = base::OJson::object();
        item["name"] = d.name;
        item["version_spec"] = d.version_spec;
        deps.push_back(std::move(item));
      }
      j["dependencies"] = std::move(deps);
    }
    j["installed_at"] = installed_at.Format();
    return j;
  }
};

Err NotInstalledError(const std::string& name, const std::string& version) {
  const bool term = !JSONMode();
  const std::string shown_name = term ? base::EscapeControl(name) : name;
  const std::string subject =
      version.empty() ? shown_name : shown_name + " " + (term ? base::EscapeControl(version) : version);
  return OutputError(fmt::format("{} is not installed locally.\n\nTo view remote details:\n  "
                                 "orvo component view {}",
                                 subject, shown_name),
                     kExitUnknownComponent);
}

}  // namespace

Err RunInfo(ComponentDeps& deps, const std::vector<std::string>& args) {
  const std::string name = args.at(0);
  const std::string requested = args.size() > 1 ? args[1] : "";
  logging::OpLogger log("list");
  log.Debug("Showing component info",
            {logging::String("component", name), logging::String("version", requested)});
  auto state = LoadStateOrReport(deps.ConfigManager());
  if (!state) return state.error();
  const auto& [cfg, reg] = *state;
  const std::string& channel = cfg.default_channel;
  const std::string active = GetActiveVersion(&cfg, channel, name);
  const std::string version = requested.empty() ? active : requested;
  if (version.empty()) return NotInstalledError(name, "");
  if (!IsVersionInstalled(&reg, name, channel, version)) return NotInstalledError(name, version);

  InfoResponse resp;
  resp.status = "success";
  resp.name = name;
  resp.version = version;
  resp.active = version == active;
  auto path = deps.ConfigManager().GetInstalledComponentPath(ComponentDescriptor(name),
                                                            QualifiedVersion(channel, version));
  if (path) resp.path = *path;
  if (const config::InstalledVersion* rec = reg.Find(name, channel, version)) {
    resp.dependencies = rec->dependencies;
    resp.installed_at = rec->install_time;
  }
  if (JSONMode()) return PrintResult(resp);

  std::string text = fmt::format("{} {}{}\n", base::EscapeControl(name), base::EscapeControl(version),
                                 resp.active ? " (active)" : "");
  for (const auto& d : resp.dependencies) {
    text += fmt::format("  Requires: {} {}\n", base::EscapeControl(d.name), base::EscapeControl(d.version_spec));
  }
  if (!resp.path.empty()) text += fmt::format("  Path: {}\n", base::EscapeControl(resp.path));
  if (!resp.installed_at.IsZero()) {
    text += fmt::format("  Installed: {}\n", resp.installed_at.FormatSeconds());
  }
  return PrintResult(text);
}

}  // namespace orvo::cli::component
