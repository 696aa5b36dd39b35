// `component tree`: the dependants forest of the installed components.
#include "dependency/tree.h"

#include <fmt/format.h>

#include "cli/component/local_views.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "logging/output.h"
#include "models/response.h"

namespace orvo::cli::component {
namespace {

// The forest's nodes as JSON, each holding its dependants' records. Built
// from the last node to the first, so every dependant's record is complete
// (and moved in) before its parent's: no recursion however deep the chain.
base::OJson ForestToJson(const dependency::DependencyForest& forest) {
  std::vector<base::OJson> built(forest.nodes.size());
  for (size_t i = forest.nodes.size(); i-- > 0;) {
    const dependency::TreeNode& node = forest.nodes[i];
    base::OJson j = base::OJson::object();
    j["name"] = node.name;
    j["version"] = node.version;
    if (!node.track.empty()) j["track"] = node.track;
    j["is_active"] = node.is_current;
    if (node.is_shared) j["shared"] = true;
    base::OJson deps = base::OJson::array();
    for (size_t d : node.dependents) deps.push_back(std::move(built[d]));
    j["dependents"] = std::move(deps);
    built[i] = std::move(j);
  }
  base::OJson trees = base::OJson::array();
  for (size_t r : forest.roots) trees.push_back(std::move(built[r]));
  return trees;
}

// The dependants forest of the registry, marked with what config.json makes
// active in its default channel.
dependency::DependencyForest InstalledForest(const config::Config& cfg,
                                             const config::ComponentsConfig& reg) {
  std::map<std::string, std::string> active, tracks;
  auto ch = cfg.channels.find(cfg.default_channel);
  if (ch != cfg.channels.end()) {
    for (const auto& [name, entry] : ch->second.components) {
      auto v = entry.versions.find(entry.track);
      if (v != entry.versions.end() && !v->second.empty()) active[name] = v->second;
      if (!entry.track.empty()) tracks[name] = entry.track;
    }
  }
  return dependency::BuildDependencyTree(&reg, active, tracks, PreferredVersion);
}

Err PrintForestJson(dependency::DependencyForest forest) {
  models::BaseResponse head;
  head.status = "success";
  base::OJson result = head.ToJson();
  result["trees"] = ForestToJson(forest);
  forest = {};
  return PrintResult(std::move(result));
}

// The text grows with the square of a chain's length (each level indents
// four more), so it goes out in pieces rather than as one string.
Err StreamForestText(dependency::DependencyForest forest, int depth) {
  if (forest.roots.empty()) return PrintResult("No components installed.");
  logging::ResultTextStream out;
  dependency::RenderTree(forest, depth, [&out](std::string_view piece) { return out.Add(piece); });
  out.End();
  return nullptr;
}

}  // namespace

Err RunTree(ComponentDeps& deps, int depth) {
  logging::OpLogger log("list");
  log.Debug("Building dependency tree", {logging::Int("depth", depth)});
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return cfg.error();
  auto reg = LoadRegistryOrReport(deps.ConfigManager());
  if (!reg) return reg.error();
  dependency::DependencyForest forest = InstalledForest(*cfg, *reg);
  // A record in JSON mode; the human text streams, so it has no renderer
  // that returns one string.
  if (JSONMode()) return PrintForestJson(std::move(forest));
  return StreamForestText(std::move(forest), depth);
}

// ---- the command ----

namespace {

struct TreeFlags {
  int depth = 0;  // --depth
};

void BindTree(framework::Command& cmd, TreeFlags& flags) {
  cmd.Flags().IntVar(&flags.depth, "depth", 0, "Limit tree display depth (0 = unlimited)");
}

Err RunTreeCommand(framework::Command&, const framework::Args&, const TreeFlags& flags) {
  return RunTree(GroupDeps(), flags.depth);
}

}  // namespace

constexpr framework::Subcommand kTreeSubcommand = {
    .use = "tree",
    .short_desc = "Show dependency tree",
    .long_desc =
        "Show the dependency tree for installed components (active versions only).\n"
        "\n"
        "Components are displayed as a tree with their dependents listed below.\n"
        "Shared dependencies (components that depend on multiple parents) are annotated.\n"
        "\n"
        "Examples:\n"
        "  orvo component tree\n"
        "  orvo component tree --depth 1\n"
        "  orvo component tree --json",
    .action = framework::Action<BindTree, RunTreeCommand>,
};

}  // namespace orvo::cli::component
