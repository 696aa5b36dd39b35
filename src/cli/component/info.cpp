// `component info`: the local install details of one installed version,
// from config.json and components.json only.
#include <fmt/format.h>

#include "base/json_record.h"
#include "cli/component/local_views.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "logging/outside.h"

namespace orvo::cli::component {
namespace {

// Fields without a known value keep their defaults: path stays empty when the lookup fails, and
// dependencies and installed_at stay unset when the registry has no record. RenderInfo relies on
// those defaults to leave out the matching lines.
struct InfoResponse {
  std::string status;
  std::string name;
  std::string version;
  bool active = false;
  std::string path;
  std::vector<models::Dependency> dependencies;  // null when empty
  base::Time installed_at;

  base::OJson ToJson() const;
};

// A recorded dependency as the command shows it.
constexpr auto kInfoDependencyJson = base::JsonRecord<models::Dependency>("Dependency")
                                         .Field("name", &models::Dependency::name)
                                         .Field("version_spec", &models::Dependency::version_spec);

// The table stands between the struct and ToJson because it takes the addresses of InfoResponse's
// members, which needs the complete type, while ToJson needs the table. A new field has to be
// added here too, or the written record lacks it.
constexpr auto kInfoResponseJson =
    base::JsonRecord<InfoResponse>("InfoResponse")
        .Field("status", &InfoResponse::status)
        .Field("name", &InfoResponse::name)
        .Field("version", &InfoResponse::version)
        .Field("active", &InfoResponse::active)
        .Field("path", &InfoResponse::path)
        .NullWhenEmpty("dependencies", &InfoResponse::dependencies, kInfoDependencyJson)
        .Field("installed_at", &InfoResponse::installed_at);

base::OJson InfoResponse::ToJson() const { return kInfoResponseJson.Write(*this); }

Err NotInstalledError(const std::string& name, const std::string& version) {
  using logging::Outside;
  // Without a version the subject is the name alone, as in "ovd is not installed locally"; with
  // one it is "ovd 1.3.0". The hint names only the component in both cases.
  const std::string subject = version.empty()
                                  ? fmt::format("{}", Outside{name})
                                  : fmt::format("{} {}", Outside{name}, Outside{version});
  return FailCommand(kExitUnknownComponent,
                     fmt::format("{} is not installed locally.\n\nTo view remote details:\n  "
                                 "orvo component view {}",
                                 subject, Outside{name}));
}

// The installed version's record; not installed is printed as the
// command's error.
Result<InfoResponse> LocalInfo(ComponentDeps& deps, const std::vector<std::string>& args) {
  // at(0) relies on the argument rule of kInfoSubcommand, which lets through one or two arguments;
  // an empty list passed straight to RunInfo would throw std::out_of_range.
  const std::string name = args.at(0);
  const std::string requested = args.size() > 1 ? args[1] : "";
  logging::OpLogger log("list");
  log.Debug("Showing component info",
            {logging::String("component", name), logging::String("version", requested)});
  auto state = LoadStateOrReport(deps.ConfigManager());
  if (!state) return errors::Fail(state.error());
  const auto& [cfg, reg] = *state;
  const std::string& channel = cfg.default_channel;
  const std::string active = GetActiveVersion(&cfg, channel, name);
  // A requested version wins over the active one. With 1.3.0 active, `info ovd` looks up 1.3.0 and
  // `info ovd 1.2.0` looks up 1.2.0. No request and no active version leaves this empty, and the
  // error names the component only.
  const std::string version = requested.empty() ? active : requested;
  if (version.empty()) return errors::Fail(NotInstalledError(name, ""));
  if (!IsVersionInstalled(&reg, name, channel, version)) {
    return errors::Fail(NotInstalledError(name, version));
  }

  InfoResponse resp;
  resp.status = "success";
  resp.name = name;
  resp.version = version;
  // Compared by value, so asking for the active version by its number still marks it active.
  resp.active = version == active;
  auto path = deps.ConfigManager().GetInstalledComponentPath(ComponentDescriptor(name),
                                                             QualifiedVersion(channel, version));
  // A path that cannot be determined is no failure: the rest of the record is still shown, without
  // the path.
  if (path) resp.path = *path;
  if (const config::InstalledVersion* rec = reg.Find(name, channel, version)) {
    resp.dependencies = rec->dependencies;
    resp.installed_at = rec->install_time;
  }
  return resp;
}

std::string RenderInfo(const InfoResponse& resp) {
  using logging::Outside;
  std::string text = fmt::format("{} {}{}\n", Outside{resp.name}, Outside{resp.version},
                                 resp.active ? " (active)" : "");
  for (const auto& d : resp.dependencies) {
    text += fmt::format("  Requires: {} {}\n", Outside{d.name}, Outside{d.version_spec});
  }
  if (!resp.path.empty()) text += fmt::format("  Path: {}\n", Outside{resp.path});
  // A zero time means no install time is known, so the line is dropped instead of showing a
  // meaningless date.
  if (!resp.installed_at.IsZero()) {
    text += fmt::format("  Installed: {}\n", resp.installed_at.FormatSeconds());
  }
  return text;
}

}  // namespace

Err RunInfo(ComponentDeps& deps, const std::vector<std::string>& args) {
  auto resp = LocalInfo(deps, args);
  // LocalInfo has already turned its failures into the command's error, so it goes back unchanged;
  // wrapping it in FailCommand again would report it twice.
  if (!resp) return resp.error();
  return logging::OutputRecord(*resp, RenderInfo);
}

// ---- the command ----

namespace {

Err RunInfoCommand(framework::Command&, const framework::Args& args) {
  return RunInfo(GroupDeps(), args);
}

}  // namespace

constexpr framework::Subcommand kInfoSubcommand = {
    .use = "info <component> [version]",
    .short_desc = "Show local install details (path, dependencies)",
    .args_rule = framework::RangeArgsRule<1, 2>,
    .long_desc =
        "Show local installation details for an installed component. Never makes a \n"
        "network call — reads entirely from components.json and the on-disk manifest.json.\n"
        "\n"
        "When no version is specified, shows details for the active version.\n"
        "This is the command to use for discovering install paths in scripts and build "
        "systems.\n"
        "\n"
        "Examples:\n"
        "  orvo component info ovd\n"
        "  orvo component info ovd 1.3.0\n"
        "  orvo component info ovd --json",
    .action = framework::Action<RunInfoCommand>,
};

}  // namespace orvo::cli::component
