// `component tree`: the dependants forest of the installed components.
#include <fmt/format.h>

#include "base/strfmt.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/views.h"
#include "dependency/tree.h"

namespace orvo::cli::component {
namespace {

base::OJson TreeNodeToJson(const dependency::TreeNode& node) {
  base::OJson j = base::OJson::object();
  j["name"] = node.name;
  j["version"] = node.version;
  if (!node.track.empty()) j["track"] = node.track;
  j["is_active"] = node.is_current;
  if (node.is_shared) j["shared"] = true;
  base::OJson deps = base::OJson::array();
  for (const auto& d : node.dependents) deps.push_back(TreeNodeToJson(d));
  j["dependents"] = std::move(deps);
  return j;
}

struct TreeResponse : models::BaseResponse {
  std::vector<dependency::TreeNode> trees;

  base::OJson ToJson() const {
    base::OJson j = BaseResponse::ToJson();
    base::OJson list = base::OJson::array();
    for (const auto& t : trees) list.push_back(TreeNodeToJson(t));
    j["trees"] = std::move(list);
    return j;
  }
};

// Names and versions come from state files a user may edit by hand.
void EscapeForTerminal(dependency::TreeNode& node) {
  node.name = base::EscapeControl(node.name);
  node.version = base::EscapeControl(node.version);
  for (auto& d : node.dependents) EscapeForTerminal(d);
}

}  // namespace

Err RunTree(ComponentDeps& deps, int depth) {
  OpLog log("list");
  log.Debug("Building dependency tree", {logging::Int("depth", depth)});
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return cfg.error();
  auto reg = LoadRegistryOrReport(deps.ConfigManager());
  if (!reg) return reg.error();
  std::map<std::string, std::string> active, tracks;
  auto ch = cfg->channels.find(cfg->default_channel);
  if (ch != cfg->channels.end()) {
    for (const auto& [name, entry] : ch->second.components) {
      auto v = entry.versions.find(entry.track);
      if (v != entry.versions.end() && !v->second.empty()) active[name] = v->second;
      if (!entry.track.empty()) tracks[name] = entry.track;
    }
  }
  std::vector<dependency::TreeNode> roots =
      dependency::BuildDependencyTree(&*reg, active, tracks, PreferredVersion);
  if (JSONMode()) {
    TreeResponse resp;
    resp.status = "success";
    resp.trees = std::move(roots);
    return PrintResult(resp);
  }
  if (roots.empty()) return PrintResult("No components installed.");
  for (auto& r : roots) EscapeForTerminal(r);
  return PrintResult(dependency::RenderTree(roots, depth));
}

}  // namespace orvo::cli::component
