// `component compatible`: one batch question to the server, which versions
// of which components fit what is active in the default channel (some
// active versions optionally replaced by hypothetical ones).
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/strfmt.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/remote_views.h"
#include "cli/component/subcommands.h"
#include "client/tpx/tpx_client.h"
#include "logging/outside.h"

namespace orvo::cli::component {
namespace {

// The server's answer plus what the two renderings need: ToJson gives the machine record and
// RenderCompatible the human text. The active list already includes the --with versions, so the
// JSON reports hypothetical versions as active too.
struct CompatibleResponse {
  std::vector<models::V2InstalledComponentRef> active;
  std::vector<models::V2InstallableComponent> compatible;
  // Unset when the installed-components record could not be loaded; Installed then says false for
  // every version.
  std::optional<config::ComponentsConfig> reg;
  std::string channel;
  // For the human text only: the component asked about (empty: all) and the
  // hypothetical versions given with --with.
  std::string name;
  std::map<std::string, std::string> with;

  bool Installed(const std::string& name, const std::string& version) const {
    return reg && reg->Find(name, channel, version) != nullptr;
  }

  // Written by hand: each version carries whether it is installed here.
  base::OJson ToJson() const {
    base::OJson j = base::OJson::object();
    j["status"] = "success";
    base::OJson refs = base::OJson::array();
    for (const auto& r : active)
      refs.push_back(base::OJson{{"name", r.package}, {"version", r.version}});
    j["active"] = std::move(refs);
    base::OJson list = base::OJson::array();
    for (const auto& c : compatible) {
      base::OJson item = base::OJson::object();
      item["name"] = c.package;
      base::OJson reqs = base::OJson::array();
      for (const auto& r : c.requires_list) {
        base::OJson req = base::OJson::object();
        req["name"] = r.package_name;
        // Optional facts are left out instead of being written as empty strings, so a requirement
        // that nothing meets has no satisfied_by key. The requires and versions arrays are present
        // even when empty.
        if (r.installed_version) req["satisfied_by"] = *r.installed_version;
        if (!r.version_spec.empty()) req["version_spec"] = r.version_spec;
        reqs.push_back(std::move(req));
      }
      item["requires"] = std::move(reqs);
      base::OJson versions = base::OJson::array();
      for (const auto& v : c.compatible_versions) {
        versions.push_back(base::OJson{{"version", v}, {"installed", Installed(c.package, v)}});
      }
      item["versions"] = std::move(versions);
      // Written even when both bounds are empty, whereas the human text drops the line in that
      // case.
      item["range"] = base::OJson{{"min", c.compatible_range.min}, {"max", c.compatible_range.max}};
      list.push_back(std::move(item));
    }
    j["compatible"] = std::move(list);
    return j;
  }
};

// The channel's active components, the hypothetical versions put in place
// of theirs or added.
std::vector<models::V2InstalledComponentRef> ActiveRefs(
    const config::Config& cfg, const std::map<std::string, std::string>& with) {
  // Every reference carries the same repository and platform, the hypothetical ones included, so
  // the server compares like with like.
  const std::string repo = client::tpx::ChannelToRepo(cfg.default_channel);
  const std::string platform = client::tpx::CurrentPlatform();
  std::vector<models::V2InstalledComponentRef> refs;
  if (auto ch = cfg.channels.find(cfg.default_channel); ch != cfg.channels.end()) {
    for (const auto& [comp, conf] : ch->second.components) {
      // A component's active version is the one stored under the track it follows. A component
      // with no version there, or an empty one, is not active and is not sent.
      auto v = conf.versions.find(conf.track);
      if (v == conf.versions.end() || v->second.empty()) continue;
      refs.push_back({.package = comp, .version = v->second, .repo = repo, .platform = platform});
    }
  }
  // With sdk 1.0.0 active, `--with sdk=0.9.5 --with tools=3.0.0` changes sdk to 0.9.5 in its place
  // and appends tools 3.0.0. Replacing instead of adding keeps a component from being sent with
  // two versions.
  for (const auto& [comp, version] : with) {
    bool replaced = false;
    for (auto& r : refs) {
      if (r.package == comp) {
        r.version = version;
        replaced = true;
      }
    }
    if (!replaced)
      refs.push_back({.package = comp, .version = version, .repo = repo, .platform = platform});
  }
  return refs;
}

// Asks the server; a failure is printed as the command's error.
Result<CompatibleResponse> CheckCompatible(ComponentDeps& deps,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& with,
                                           const std::string& track) {
  logging::OpLogger log("list");
  log.Debug("Checking component compatibility");
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return errors::Fail(cfg.error());
  // Unlike the configuration, this record is not essential: without it only the installed marks
  // are lost, so the command logs the failure and goes on.
  auto reg = deps.ConfigManager().LoadComponentsConfig();
  if (!reg) {
    log.Debug("failed to load components.json; install annotations may be incomplete: " +
              reg.error()->Message());
  }

  CompatibleResponse resp;
  resp.name = args.empty() ? "" : args[0];
  resp.with = with;
  resp.channel = cfg->default_channel;
  resp.active = ActiveRefs(*cfg, with);
  // "all" and no track at both become an empty tag, meaning no filter; any other value, such as
  // "beta", is passed on unchanged. The active list is copied into the request because the
  // renderings still need it.
  models::V2BatchCompatibilityRequest request{.installed = resp.active,
                                              .tag = track == "all" ? "" : track};
  const auto ctx = fileops::Context::Background();
  auto answer = deps.Client()->BatchCompatibility(ctx, request);
  if (!answer) {
    return errors::Fail(
        FailCommand(kExitFailure, errors::Wrap(answer.error(), "failed to check compatibility")));
  }
  if (reg) resp.reg = std::move(*reg);
  // The request does not carry the component name, so the answer covers all components and is
  // narrowed here: first to packages the catalog knows, then to the name, if one was given.
  // FilterInstallable returns a new vector, which is why its entries can be moved out.
  for (auto& item : deps.Catalog().FilterInstallable(ctx, answer->installable)) {
    if (resp.name.empty() || item.package == resp.name) resp.compatible.push_back(std::move(item));
  }
  return resp;
}

// Gives, for example, "sdk 0.9.5, tools 3.0.0", and an empty string for an empty list.
std::string JoinRefs(const std::vector<models::V2InstalledComponentRef>& refs) {
  std::string out;
  for (const auto& r : refs) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", logging::Outside{r.package}, logging::Outside{r.version});
  }
  return out;
}

// What the answer was asked for: the hypothetical versions when given, else
// the active components (for one component, only its active parents when
// any is).
std::string AskedFor(const CompatibleResponse& resp) {
  if (!resp.with.empty()) {
    std::vector<models::V2InstalledComponentRef> pairs;  // the map is in name order
    // Repository and platform stay empty because JoinRefs reads only the package and the version.
    for (const auto& [comp, version] : resp.with)
      pairs.push_back({.package = comp, .version = version});
    return fmt::format("Checking compatibility as if {} were active:\n\n", JoinRefs(pairs));
  }
  // Without active components there is no heading at all, not even an empty "Active:" line.
  if (resp.active.empty()) return "";
  std::vector<models::V2InstalledComponentRef> shown = resp.active;
  if (!resp.name.empty()) {
    std::set<std::string> parents;
    for (const auto& c : resp.compatible) {
      for (const auto& r : c.requires_list) {
        // A requirement with an installed version counts as an active parent. If ovd is asked
        // about and requires sdk, and both sdk and tools are active, the heading names sdk alone.
        if (r.installed_version) parents.insert(r.package_name);
      }
    }
    std::vector<models::V2InstalledComponentRef> kept;
    for (const auto& r : resp.active) {
      if (parents.count(r.package)) kept.push_back(r);
    }
    // When no parent matches, the full active list stays, so the heading never ends up empty.
    if (!kept.empty()) shown = std::move(kept);
  }
  return fmt::format("Active: {}\n\n", JoinRefs(shown));
}

// One component's block in the human text. The list of single versions appears only when a
// component was named; the overview of all components stops at the range.
std::string RenderInstallable(const CompatibleResponse& resp,
                              const models::V2InstallableComponent& c) {
  using logging::Outside;
  std::string text = fmt::format("\n{}\n", Outside{c.package});
  for (const auto& r : c.requires_list) {
    std::string spec;
    // The leading space belongs to the specification, so the line has no stray gap when there is
    // none. A full line reads "  Requires: sdk >=1.0 (not installed)".
    if (!r.version_spec.empty()) spec = fmt::format(" {}", Outside{r.version_spec});
    text += fmt::format("  Requires: {}{}{}\n", Outside{r.package_name}, spec,
                        r.installed_version ? "" : " (not installed)");
  }
  // One known bound is enough to print the range; the missing one shows as blank.
  if (!c.compatible_range.min.empty() || !c.compatible_range.max.empty()) {
    text += fmt::format("  Compatible: {} - {}\n", Outside{c.compatible_range.min},
                        Outside{c.compatible_range.max});
  }
  if (!resp.name.empty() && !c.compatible_versions.empty()) {
    text += "  Compatible versions:\n";
    for (const auto& v : c.compatible_versions) {
      // The version is padded to 20 columns so that the installed marks line up; a longer version
      // pushes its mark to the right.
      text += fmt::format("       {:<20}{}\n", Outside{v},
                          resp.Installed(c.package, v) ? "              installed" : "");
    }
  }
  return text;
}

// An empty result reads differently in the two cases. For a named component the text is only the
// advice to install a parent or use --with, without the heading; for a general question the
// heading stays, so the user sees which versions were compared.
std::string RenderCompatible(const CompatibleResponse& resp) {
  if (!resp.name.empty() && resp.compatible.empty()) {
    return fmt::format(
        "No compatible versions found for {0}.\n\nEnsure a parent component is installed, or use "
        "--with to specify one:\n  orvo component compatible {0} --with <parent>=<version>",
        logging::Outside{resp.name});
  }
  std::string text = AskedFor(resp);
  if (resp.compatible.empty()) return text + "No compatible components found.";
  text += "Compatible versions:\n";
  for (const auto& c : resp.compatible) text += RenderInstallable(resp, c);
  return text;
}

}  // namespace

Err RunCompatible(ComponentDeps& deps, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& with, const std::string& track) {
  auto resp = CheckCompatible(deps, args, with, track);
  // CheckCompatible has already printed the failure, so it is only passed up; printing here would
  // show it twice.
  if (!resp) return resp.error();
  return logging::OutputRecord(*resp, RenderCompatible);
}

namespace {

// The value behind --with, kept in the caller's map.
class WithPairsValue : public framework::FlagValue {
 public:
  explicit WithPairsValue(std::map<std::string, std::string>* pairs) : pairs_(pairs) {}
  Err Set(const std::string& text) override {
    std::vector<std::string> pairs{text};
    // Commas separate pairs only when the text holds more than one equals sign.
    // "sdk=0.9.5,tools=3.0.0" has two and becomes two pairs, while "sdk=1,2" has one and stays a
    // single pair with the value "1,2".
    if (std::count(text.begin(), text.end(), '=') > 1) pairs = base::Split(text, ",");
    // Pairs are collected here first, so that a malformed one returns its error before the
    // caller's map has changed.
    std::map<std::string, std::string> parsed;
    for (const auto& p : pairs) {
      const auto eq = p.find('=');
      if (eq == std::string::npos) {
        return errors::New(fmt::format("{} must be formatted as key=value", p));
      }
      // The cut is at the first equals sign, so "a=b=c" gives the key a and the value "b=c".
      parsed[p.substr(0, eq)] = p.substr(eq + 1);
    }
    // Repeated flags add to the same map, and a key given again takes the later value.
    for (auto& [k, v] : parsed) (*pairs_)[k] = std::move(v);
    return nullptr;
  }
  // Empty while nothing is given, so help shows no default.
  std::string String() const override {
    if (pairs_->empty()) return "";
    std::vector<std::string> shown;
    for (const auto& [k, v] : *pairs_) shown.push_back(k + "=" + v);
    // Map order sorts the pairs by key, as in "[sdk=0.9.5,tools=3.0.0]".
    return "[" + base::Join(shown, ",") + "]";
  }
  std::string Type() const override { return "stringToString"; }

 private:
  // Not owned: the map has to outlive the flag, which writes to it during parsing and reads it for
  // help.
  std::map<std::string, std::string>* pairs_;
};

}  // namespace

// Usable by other commands too, each with its own map and usage text. The flag keeps only the
// pointer, so the target has to live as long as the command's flags.
void AddWithFlag(framework::Command& cmd, std::map<std::string, std::string>* target,
                 const std::string& usage) {
  framework::Flag f;
  f.name = "with";
  f.usage = usage;
  f.value = std::make_shared<WithPairsValue>(target);
  cmd.Flags().AddFlag(std::move(f));
}

// ---- the command ----

namespace {

// BindCompatible ties the flags to these fields, parsing fills them, and RunCompatibleCommand
// reads them afterwards. Both start empty, which means no hypothetical versions and no track
// filter.
struct CompatibleFlags {
  std::map<std::string, std::string> with;  // --with
  std::string track;                        // --track
};

void BindCompatible(framework::Command& cmd, CompatibleFlags& flags) {
  AddWithFlag(cmd, &flags.with,
              "Override installed version(s) for hypothetical compatibility check (e.g. --with "
              "sdk=0.9.5)");
  cmd.Flags().StringVar(&flags.track, "track", "",
                        "Filter compatible versions by prerelease track (stable, beta, rc, all)");
}

Err RunCompatibleCommand(framework::Command&, const framework::Args& args,
                         const CompatibleFlags& flags) {
  return RunCompatible(GroupDeps(), args, flags.with, flags.track);
}

}  // namespace

// The rule of at most one argument matters to CheckCompatible, which reads only the first and
// would silently ignore a second.
constexpr framework::Subcommand kCompatibleSubcommand = {
    .use = "compatible [component]",
    .short_desc = "Show versions compatible with installed components",
    .args_rule = framework::MaximumNArgsRule<1>,
    .long_desc =
        "Show which versions of components are compatible with what is currently installed.\n"
        "\n"
        "When a component name is provided, results are filtered to just that component.\n"
        "The --with flag allows checking compatibility with hypothetical versions.\n"
        "The --track flag filters compatible versions by prerelease track (server-side).\n"
        "\n"
        "All paths use the batch compatibility endpoint — results are simply filtered\n"
        "client-side when a component name is provided.\n"
        "\n"
        "Examples:\n"
        "  orvo component compatible\n"
        "  orvo component compatible ovd\n"
        "  orvo component compatible --with sdk=0.9.5\n"
        "  orvo component compatible --with sdk=0.9.5 --with tools=3.0.0\n"
        "  orvo component compatible --track beta\n"
        "  orvo component compatible --json",
    .action = framework::Action<BindCompatible, RunCompatibleCommand>,
};

}  // namespace orvo::cli::component
