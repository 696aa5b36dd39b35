// `component view`: what the server knows about one version of a component
// (size, release date, declared dependencies, the feature matrix against an
// active dependency), plus whether and where it is installed here.
#include <fmt/format.h>

#include "base/strfmt.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/remote.h"

namespace orvo::cli::component {
namespace {

struct ViewResponse {
  std::string status;
  std::string name;
  std::string version;
  bool installed = false;
  std::string path;
  std::vector<models::V2DependencyDeclaration> dependencies;
  int64_t file_size_bytes = 0;
  base::Time released_at;
  std::vector<models::V2FeatureInfo> features;  // null when empty

  base::OJson ToJson() const {
    base::OJson j = base::OJson::object();
    j["status"] = status;
    j["name"] = name;
    j["version"] = version;
    j["installed"] = installed;
    if (!path.empty()) j["path"] = path;
    base::OJson deps = base::OJson::array();
    for (const auto& d : dependencies) {
      base::OJson item = base::OJson::object();
      item["name"] = d.package_name;
      item["version_spec"] = d.version_spec;
      deps.push_back(std::move(item));
    }
    j["dependencies"] = std::move(deps);
    j["file_size_bytes"] = file_size_bytes;
    j["released_at"] = released_at.Format();
    if (features.empty()) {
      j["features"] = nullptr;
    } else {
      base::OJson list = base::OJson::array();
      for (const auto& f : features) {
        base::OJson item = base::OJson::object();
        item["slug"] = f.slug;
        item["name"] = f.name;
        item["status"] = f.status;
        if (!f.deprecation_message.empty()) item["deprecation_message"] = f.deprecation_message;
        list.push_back(std::move(item));
      }
      j["features"] = std::move(list);
    }
    return j;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Err RunView(ComponentDeps& deps, const std::vector<std::string>& args) {
  const std::string name = args.at(0);
  const std::string requested = args.size() > 1 ? args[1] : "";
  logging::OpLogger log("list");
  log.Debug("Viewing component details",
            {logging::String("component", name), logging::String("version", requested)});
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return cfg.error();
  const std::string channel = cfg->default_channel;
  const std::string track = ResolveComponentTrack(&*cfg, channel, name);
  const auto ctx = fileops::Context::Background();
  auto client = deps.Client();
  const bool term = !JSONMode();
  auto shown = [term](const std::string& s) { return term ? base::EscapeControl(s) : s; };

  std::string version = requested;
  if (version.empty()) {
    models::V2ListVersionsRequest req;
    req.package = name;
    req.tag = track;
    req.limit = 1;
    auto list = client->ListVersions(ctx, req);
    if (!list) {
      return OutputError(errors::Wrap(list.error(), fmt::format("failed to resolve latest version of {}",
                                                                shown(name))),
                         kExitFailure);
    }
    if (list->versions.empty()) {
      return OutputError(fmt::format("no versions found for {} on track {}", shown(name),
                                     base::Quote(track)),
                         kExitFailure);
    }
    version = list->versions.front().version;
  }

  auto details = client->GetVersionDetails(ctx, "", "", name, version);
  if (!details) {
    return OutputError(errors::Wrap(details.error(), fmt::format("failed to get version details for {} {}",
                                                                 shown(name), shown(version))),
                       kExitFailure);
  }

  ViewResponse resp;
  resp.status = "success";
  resp.name = name;
  resp.version = version;
  resp.file_size_bytes = details->file_size_bytes;
  resp.released_at = details->created_at;
  if (auto declared = client->GetComponentDependencies(ctx, "", "", name, version)) {
    resp.dependencies = std::move(*declared);
  }

  // The feature matrix against the first dependency that is active here
  // and for which the server knows any feature.
  for (const auto& d : resp.dependencies) {
    const std::string active = GetActiveVersion(&*cfg, channel, d.package_name);
    if (active.empty()) continue;
    models::V2FeatureMatrixRequest req{.source_package = name,
                                       .source_version = version,
                                       .dep_package = d.package_name,
                                       .dep_version = active};
    auto matrix = client->GetFeatureMatrix(ctx, req);
    if (matrix && !matrix->features.empty()) {
      resp.features = std::move(matrix->features);
      break;
    }
  }

  if (auto reg = deps.ConfigManager().LoadComponentsConfig()) {
    if (IsVersionInstalled(&*reg, name, channel, version)) {
      auto path = deps.ConfigManager().GetInstalledComponentPath(ComponentDescriptor(name),
                                                                QualifiedVersion(channel, version));
      if (path) resp.path = *path;
    }
  }
  resp.installed = !resp.path.empty();

  if (JSONMode()) return PrintResult(resp);

  const char* state = resp.installed ? "installed" : "not installed";
  std::string label = requested.empty() ? fmt::format("(latest {}, {})", base::EscapeControl(track), state)
                                        : fmt::format("({})", state);
  std::string text = fmt::format("{} {} {}\n", base::EscapeControl(name), base::EscapeControl(version), label);
  for (const auto& d : resp.dependencies) {
    text += fmt::format("  Requires: {} {}\n", base::EscapeControl(d.package_name), base::EscapeControl(d.version_spec));
  }
  text += fmt::format("  Size: {}\n", FormatBytes(resp.file_size_bytes));
  text += fmt::format("  Released: {}\n", resp.released_at.Strftime("%Y-%m-%d"));
  if (resp.installed) text += fmt::format("  Path: {}\n", base::EscapeControl(resp.path));
  if (!resp.features.empty()) {
    text += "\n  Features:\n";
    for (const auto& f : resp.features) {
      if (!f.deprecation_message.empty()) {
        text += fmt::format("    ⚠ {:<22} (deprecated - {})\n", base::EscapeControl(f.name),
                            base::EscapeControl(f.deprecation_message));
      } else {
        text += fmt::format("    ✓ {:<22} ({})\n", base::EscapeControl(f.name), base::EscapeControl(Lower(f.status)));
      }
    }
  }
  return PrintResult(text);
}

}  // namespace orvo::cli::component
