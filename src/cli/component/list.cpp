// `component list`: every component of components.json with its installed
// versions and the version config.json marks active.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strfmt.h"
#include "cli/component/local_views.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "logging/outside.h"

namespace orvo::cli::component {
namespace {

// One component as both outputs show it. `active` and `track` stay empty when the config has no
// entry for the component, and `active` also when its track names no version.
struct ListEntry {
  std::string name;
  std::vector<std::string> versions;  // descending byte order
  std::string active;
  std::string track;
};

struct ListResponse : models::BaseResponse {
  std::vector<ListEntry> components;

  // Written by hand: each version carries whether it is the active one.
  base::OJson ToJson() const {
    base::OJson j = BaseResponse::ToJson();
    base::OJson list = base::OJson::array();
    for (const ListEntry& e : components) {
      base::OJson entry = base::OJson::object();
      entry["name"] = e.name;
      base::OJson versions = base::OJson::array();
      for (const std::string& v : e.versions) {
        base::OJson item = base::OJson::object();
        item["version"] = v;
        // Versions are unique, so at most one item is true. If the active version is not among the
        // registered ones, every item is false while the entry's own "active" key still names it.
        item["active"] = v == e.active;
        versions.push_back(std::move(item));
      }
      entry["versions"] = std::move(versions);
      // Empty values are left out, so a reader of the JSON must expect both keys to be absent.
      if (!e.active.empty()) entry["active"] = e.active;
      if (!e.track.empty()) entry["track"] = e.track;
      list.push_back(std::move(entry));
    }
    j["components"] = std::move(list);
    return j;
  }
};

// The registry's components (in its map order, which is byte order) with
// their versions and what config.json marks active in `channel`.
ListResponse CollectInstalled(const config::ComponentsConfig& reg, const config::Config& cfg) {
  ListResponse resp;
  resp.status = "success";
  for (const auto& [name, comp] : reg.installed_components) {
    // A name can be in the map with a null component; it is not listed.
    if (!comp) continue;
    ListEntry e;
    e.name = name;
    // The set drops a version reported more than once and sorts by bytes, and reading it backwards
    // gives the descending order. This is not version order: "1.9.0" comes before "1.10.0",
    // because '9' is greater than '1'.
    std::set<std::string> versions;
    reg.ForEachVersion(name, [&](const std::string&, const std::string&, const std::string& v,
                                 const config::InstalledVersion*) { versions.insert(v); });
    e.versions.assign(versions.rbegin(), versions.rend());
    // The active version is looked up in the config's default channel, whereas the versions above
    // are gathered without regard to the other values the visitor receives.
    if (const config::ComponentConfig* conf =
            ConfiguredComponent(&cfg, cfg.default_channel, name)) {
      e.track = conf->track;
      // The config maps a track to a version; the active version is the one under the component's
      // current track.
      auto it = conf->versions.find(conf->track);
      if (it != conf->versions.end()) e.active = it->second;
    }
    resp.components.push_back(std::move(e));
  }
  return resp;
}

// Prints a name line per component with its versions indented below. The track is shown only when
// it is set and not "stable", and trailing newlines are cut at the end.
std::string RenderList(const ListResponse& resp) {
  using logging::Outside;
  std::string text;
  for (const ListEntry& e : resp.components) {
    text += fmt::format("{}", Outside{e.name});
    if (!e.track.empty() && e.track != "stable")
      text += fmt::format(" [track: {}]", Outside{e.track});
    text += "\n";
    for (const std::string& v : e.versions) {
      if (v == e.active) {
        // The marker takes the place of two of the four spaces used for other versions, so the
        // version numbers line up; padding to 14 columns aligns "(active)" for versions up to that
        // length.
        text += fmt::format("  ● {:<14} (active)\n", Outside{v});
      } else {
        text += fmt::format("    {}\n", Outside{v});
      }
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Both files are read before anything is printed, so a failed load of either ends the command
// without a partial list.
Err RunList(ComponentDeps& deps) {
  logging::OpLogger log("list");
  log.Debug("Listing installed components");
  auto reg = LoadRegistryOrReport(deps.ConfigManager());
  if (!reg) return reg.error();
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return cfg.error();
  ListResponse resp = CollectInstalled(*reg, *cfg);
  // The same text in both modes: JSON mode prints it as one JSON string.
  if (resp.components.empty()) {
    return PrintResult(
        "No components installed.\n\nRun 'orvo component install <component>' to install one.");
  }
  return logging::OutputRecord(resp, RenderList);
}

// ---- the command ----

namespace {

Err RunListCommand(framework::Command&, const framework::Args&) { return RunList(GroupDeps()); }

}  // namespace

constexpr framework::Subcommand kListSubcommand = {
    .use = "list",
    .short_desc = "List installed components and their versions",
    .aliases = {"ls"},
    .long_desc =
        "List all installed components and their versions.\n"
        "\n"
        "Shows which version of each component is currently active.\n"
        "\n"
        "Examples:\n"
        "  orvo component list\n"
        "  orvo component list --json",
    .action = framework::Action<RunListCommand>,
};

}  // namespace orvo::cli::component
