/*
 * Switches a component's active version or track in the configured default channel, then hands a
 * response record and its text renderer to the shared output call. For a version switch, the
 * config and the registry are loaded once, the version must already be installed, and the new
 * choice is saved before the dependants are checked against it. That check reads the records
 * loaded before the save, asks the server about each dependant that declares a range, and may
 * activate a tested version. Its results feed both the JSON lists and the text sections. A track
 * switch is shorter: it needs a version recorded for the track, and checks no dependants.
 */
#include "cli/component/use.h"

#include <fmt/format.h>

#include <optional>

#include "base/json.h"
#include "base/strfmt.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "logging/outside.h"
#include "models/response.h"
#include "models/response_json.h"
#include "models/v2.h"

namespace orvo::cli::component {
namespace {

// Holds every checked dependant, also the compatible ones that already had an active version;
// those show up in neither JSON list and in no text section.
struct UseResponse {
  std::string name;
  std::string version;
  std::vector<CompatResult> results;

  // Written by hand: its two lists are picked out of the results on the fly.
  base::OJson ToJson() const {
    base::OJson j = base::OJson::object();
    j["status"] = "success";
    j["name"] = name;
    j["version"] = version;
    base::OJson set = base::OJson::array();
    base::OJson incompatible = base::OJson::array();
    for (const auto& r : results) {
      if (r.auto_set) {
        base::OJson item = base::OJson::object();
        item["name"] = r.name;
        item["version"] = r.dep_version;
        set.push_back(std::move(item));
      }
      // Tested separately from auto_set, but CheckDependantsOfSwitch sets that flag only on
      // compatible results, so one dependant lands in at most one list.
      if (!r.compatible) {
        // The outer item is the dependant and the nested one the switched component. For app 1.0.0
        // needing lib ^1.0.0, the item is app with version 1.0.0 and its dependency is lib with
        // version_spec ^1.0.0. The reason goes into the text output only.
        base::OJson dep = base::OJson::object();
        dep["name"] = name;
        dep["version_spec"] = r.version_spec;
        base::OJson item = base::OJson::object();
        item["name"] = r.name;
        item["version"] = r.dep_version;
        item["dependency"] = std::move(dep);
        incompatible.push_back(std::move(item));
      }
    }
    // Both keys are written even when nothing matched, so a reader finds an empty array and not a
    // missing key.
    j["defaults_set"] = std::move(set);
    j["incompatible"] = std::move(incompatible);
    return j;
  }
};

struct UseTrackResponse : models::BaseResponse {
  std::string name;
  std::string version;
  std::string track;

  base::OJson ToJson() const;
};

// Builds on the base response's record, so only the three fields added here are listed.
constexpr auto kUseTrackResponseJson =
    base::JsonRecord<UseTrackResponse>("UseTrackResponse", models::kBaseResponseJson)
        .Field("name", &UseTrackResponse::name)
        .Field("version", &UseTrackResponse::version)
        .Field("track", &UseTrackResponse::track);

base::OJson UseTrackResponse::ToJson() const { return kUseTrackResponseJson.Write(*this); }

// Builds the confirmation line, then up to two optional sections, and finally strips trailing
// newlines, so the text ends cleanly whichever section came last.
std::string RenderUse(const UseResponse& resp) {
  using logging::Outside;
  const Outside n{resp.name};
  const Outside v{resp.version};
  std::string text = fmt::format("✓ Set {} {} as active\n", n, v);
  bool any_set = false;
  bool any_incompatible = false;
  // A first pass finds out which sections are needed, so that no heading is printed without a line
  // below it.
  for (const auto& r : resp.results) {
    any_set = any_set || r.auto_set;
    any_incompatible = any_incompatible || !r.compatible;
  }
  if (any_set) {
    text += fmt::format("\nDefaults auto-set for {} {}:\n", n, v);
    for (const auto& r : resp.results) {
      if (r.auto_set) {
        text += fmt::format("  {} → {} (compatible)\n", Outside{r.name}, Outside{r.dep_version});
      }
    }
  }
  if (any_incompatible) {
    text +=
        fmt::format("\nWarning: Some installed components are not compatible with {} {}:\n", n, v);
    for (const auto& r : resp.results) {
      if (r.compatible) continue;
      // The reason from the server or from a failed request comes first. Without one, the declared
      // range stands in, for example "requires lib ^1.0.0".
      const std::string reason = r.reason.empty()
                                     ? fmt::format("requires {} {}", n, Outside{r.version_spec})
                                     : fmt::format("{}", Outside{r.reason});
      text += fmt::format("  {} {} - {}\n", Outside{r.name}, Outside{r.dep_version}, reason);
    }
    text += "\nTo install compatible versions:\n";
    for (const auto& r : resp.results) {
      if (!r.compatible) text += fmt::format("  orvo component install {}\n", Outside{r.name});
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string RenderUseTrack(const UseTrackResponse& resp) {
  using logging::Outside;
  // The stable track goes unmentioned: sdk 2.0.0 on beta ends in " (beta)", on stable it ends
  // after the version.
  const std::string note = resp.track == "stable" ? "" : fmt::format(" ({})", Outside{resp.track});
  return fmt::format("✓ Active: {} {}{}", Outside{resp.name}, Outside{resp.version}, note);
}

// The range the dependant's `version` declares for `name`; none when it
// declares no dependency on it.
std::optional<std::string> DeclaredRange(const config::ComponentsConfig& reg,
                                         const std::string& channel, const std::string& dependant,
                                         const std::string& version, const std::string& name) {
  // The first entry with a matching name wins. The optional keeps "no dependency" apart from a
  // dependency whose range is empty, since the caller skips on nullopt alone.
  for (const auto& d : GetDependencies(&reg, dependant, channel, version)) {
    if (d.name == name) return d.version_spec;
  }
  return std::nullopt;
}

// The server's judgement whether `r.dep_version` of `r.name` accepts
// `version` of `name`; a failure is an incompatible answer with its text.
void AskCompatibility(ComponentDeps& deps, const std::string& name, const std::string& version,
                      CompatResult& r) {
  // The dependant is the source and the switched component the dependency. Swapping them would ask
  // the opposite question.
  models::V2CompatibilityCheckRequest req;
  req.source_package = r.name;
  req.source_version = r.dep_version;
  req.dep_package = name;
  req.dep_version = version;
  auto client = deps.Client();
  // Both failure branches set only the reason and rely on `compatible` starting out false. That
  // way nothing is activated unless the server said yes.
  if (!client) {
    r.reason = "no repository client";
  } else if (auto answer = client->CheckCompatibility(fileops::Context::Background(), req)) {
    r.compatible = answer->compatible;
    r.reason = answer->reason;
  } else {
    r.reason = answer.error()->Message();
  }
}

}  // namespace

std::vector<CompatResult> CheckDependantsOfSwitch(ComponentDeps& deps, const config::Config& cfg,
                                                  const config::ComponentsConfig& reg,
                                                  const std::string& channel,
                                                  const std::string& name,
                                                  const std::string& version) {
  std::vector<std::string> names;
  // Leaves out null registry entries and the switched component itself. Names are collected first
  // and sorted afterwards, so the order of requests, saves and results follows the names.
  for (const auto& [dependant, entry] : reg.installed_components) {
    if (entry && dependant != name) names.push_back(dependant);
  }
  std::vector<CompatResult> results;
  for (const std::string& dependant : SortedNames(std::move(names))) {
    // An active version is tested even if another installed one would fit better. The fallback to
    // a recorded version applies only when there is none, and `had_active` remembers which of the
    // two happened.
    std::string tested = GetActiveVersion(&cfg, channel, dependant);
    const bool had_active = !tested.empty();
    if (!had_active) tested = FindAnyInstalledVersion(&cfg, &reg, dependant, channel);
    if (tested.empty()) continue;
    auto range = DeclaredRange(reg, channel, dependant, tested, name);
    // Settled from the local registry before the server is contacted, so a dependant with no
    // declared link costs no request.
    if (!range) continue;

    CompatResult r;
    r.name = dependant;
    r.dep_version = tested;
    r.version_spec = *range;
    AskCompatibility(deps, name, version, r);
    // A version that was already active is never replaced here; only the gap of a dependant
    // without one is filled. With app 1.10.0 recorded, none active and a yes from the server,
    // 1.10.0 becomes active.
    if (r.compatible && !had_active) {
      // A failed save still leaves the version the one this switch chose.
      (void)deps.ConfigManager().SetComponentVersion(dependant, channel, tested);
      r.auto_set = true;
    }
    results.push_back(std::move(r));
  }
  return results;
}

Err RunUse(ComponentDeps& deps, const std::string& name, const std::string& version) {
  logging::OpLogger log("configure");
  log.Debug("Setting component version",
            {logging::String("component", name), logging::String("version", version)});
  auto state = LoadStateOrReport(deps.ConfigManager());
  if (!state) return state.error();
  // These names refer into `state`, and `channel` below refers into `cfg`, so `state` has to live
  // until the end of the function.
  const auto& [cfg, reg] = *state;
  const std::string& channel = cfg.default_channel;
  // Checked before anything is written, so a refused command leaves the configuration as it was.
  if (!IsVersionInstalled(&reg, name, channel, version)) {
    const logging::Outside n{name};
    const logging::Outside v{version};
    return FailCommand(kExitFailure,
                       fmt::format("{} {} is not installed. Run 'orvo component install {} {}' "
                                   "first.",
                                   n, v, n, v));
  }
  // Has to succeed before the dependants are looked at; otherwise they could be activated to match
  // a version that never became active.
  if (Err err = deps.ConfigManager().SetComponentVersion(name, channel, version)) {
    return FailCommand(kExitFailure, errors::Wrap(err, "failed to set active version"));
  }
  // Incompatible dependants do not fail the command: the switch is already saved, and they are
  // only reported.
  UseResponse resp{.name = name,
                   .version = version,
                   .results = CheckDependantsOfSwitch(deps, cfg, reg, channel, name, version)};
  return logging::OutputRecord(resp, RenderUse);
}

Err RunUseTrack(ComponentDeps& deps, const std::string& name, const std::string& track) {
  logging::OpLogger log("configure");
  log.Debug("Switching component track",
            {logging::String("component", name), logging::String("track", track)});
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return cfg.error();
  const std::string channel = cfg->default_channel;
  std::string version;
  // An unconfigured component, a track without an entry and an entry with an empty version all
  // leave `version` empty and share the error below.
  if (const config::ComponentConfig* entry = ConfiguredComponent(&*cfg, channel, name)) {
    auto it = entry->versions.find(track);
    if (it != entry->versions.end()) version = it->second;
  }
  if (version.empty()) {
    const logging::Outside n{name};
    return FailCommand(kExitFailure,
                       fmt::format("no version of {} installed for track {}.\n\nRun 'orvo "
                                   "component install {} --track {}' to install one.",
                                   n, base::Quote(track), n, logging::Outside{track}));
  }
  // Only the track is passed on. The version reported afterwards is the one read for that track
  // before this save.
  if (Err err = deps.ConfigManager().SetComponentTrack(name, channel, track)) {
    return FailCommand(kExitFailure, errors::Wrap(err, "failed to set active track"));
  }
  UseTrackResponse resp;
  resp.status = "success";
  resp.name = name;
  resp.version = version;
  resp.track = track;
  return logging::OutputRecord(resp, RenderUseTrack);
}

// ---- the commands ----

namespace {

// Indexing both arguments relies on the two-argument rule in the subcommand's table; the same
// holds for the track command.
Err RunUseCommand(framework::Command&, const framework::Args& args) {
  return RunUse(GroupDeps(), args.at(0), args.at(1));
}

Err RunUseTrackCommand(framework::Command&, const framework::Args& args) {
  return RunUseTrack(GroupDeps(), args.at(0), args.at(1));
}

}  // namespace

// ExactArgsRule<2> must stay in step with the handler, which reads positions 0 and 1.
constexpr framework::Subcommand kUseSubcommand = {
    .use = "use <component> <version>",
    .short_desc = "Set default version for a component",
    .args_rule = framework::ExactArgsRule<2>,
    .long_desc =
        "Set the active version for a component in the default channel.\n"
        "\n"
        "The version must already be installed. Installed components that depend on it\n"
        "are checked for compatibility with the new version; those without an active\n"
        "version are given one when they are compatible.\n"
        "\n"
        "Examples:\n"
        "  orvo component use ovd 1.3.0\n"
        "  orvo component use sdk 2.0.0\n"
        "  orvo component use sdk 2.0.0 --json",
    .action = framework::Action<RunUseCommand>,
};

// Takes a track where `use` takes a version; the handler looks up the version already recorded for
// it.
constexpr framework::Subcommand kUseTrackSubcommand = {
    .use = "use-track <component> <track>",
    .short_desc = "Switch a component's active track",
    .args_rule = framework::ExactArgsRule<2>,
    .long_desc =
        "Switch the active track for a component. The active version becomes the\n"
        "last-used version for the target track.\n"
        "\n"
        "Tracks represent release maturity levels: stable, beta, rc, nightly, etc.\n"
        "This is a separate command from 'use' to keep version selection and track\n"
        "switching as distinct operations.\n"
        "\n"
        "Examples:\n"
        "  orvo component use-track sdk stable\n"
        "  orvo component use-track sdk beta\n"
        "  orvo component use-track sdk beta --json",
    .action = framework::Action<RunUseTrackCommand>,
};

}  // namespace orvo::cli::component
