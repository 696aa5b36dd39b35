// `component view`: what the server knows about one version of a component
// (size, release date, declared dependencies, the feature matrix against an
// active dependency), plus whether and where it is installed here.
#include <fmt/format.h>

#include "base/json_record.h"
#include "base/strfmt.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/remote_views.h"
#include "cli/component/subcommands.h"
#include "fileops/context.h"
#include "logging/outside.h"

namespace orvo::cli::component {
namespace {

// Filled step by step by FetchView, then read by the JSON table and by RenderView. `installed` is
// derived from `path`, so the two agree.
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
  // For the human text only: the configured track, and whether the version
  // is the latest on it (none was given).
  std::string track;
  bool latest = false;

  base::OJson ToJson() const;
};

// A declared dependency as the command shows it: the package under "name".
constexpr auto kViewDependencyJson =
    base::JsonRecord<models::V2DependencyDeclaration>("V2DependencyDeclaration")
        .Field("name", &models::V2DependencyDeclaration::package_name)
        .Field("version_spec", &models::V2DependencyDeclaration::version_spec);

// Absent values are treated differently: an empty path drops its key, while an empty feature list
// is written as null. `track` and `latest` have no entry here, which keeps them out of the JSON.
constexpr auto kViewResponseJson =
    base::JsonRecord<ViewResponse>("ViewResponse")
        .Field("status", &ViewResponse::status)
        .Field("name", &ViewResponse::name)
        .Field("version", &ViewResponse::version)
        .Field("installed", &ViewResponse::installed)
        .OmitEmpty("path", &ViewResponse::path)
        .Field("dependencies", &ViewResponse::dependencies, kViewDependencyJson)
        .Field("file_size_bytes", &ViewResponse::file_size_bytes)
        .Field("released_at", &ViewResponse::released_at)
        .NullWhenEmpty("features", &ViewResponse::features);

base::OJson ViewResponse::ToJson() const { return kViewResponseJson.Write(*this); }

// The version asked for, else the latest the server lists on `track`; a
// failure is printed as the command's error.
Result<std::string> VersionToView(client::V2Client& client, const fileops::Context& ctx,
                                  const std::string& name, const std::string& requested,
                                  const std::string& track) {
  // Returned as typed, without a request; the version details lookup in FetchView is the first to
  // put it to the server.
  if (!requested.empty()) return requested;
  models::V2ListVersionsRequest req;
  req.package = name;
  req.tag = track;
  // One entry is requested and the front one taken, so the server's order decides which version
  // counts as the latest.
  req.limit = 1;
  auto list = client.ListVersions(ctx, req);
  if (!list) {
    return errors::Fail(
        FailCommand(kExitFailure,
                    errors::Wrap(list.error(), fmt::format("failed to resolve latest version of {}",
                                                           logging::Outside{name}))));
  }
  // A successful but empty answer is an error of its own; without this test, front() would be
  // called on an empty list.
  if (list->versions.empty()) {
    return errors::Fail(
        FailCommand(kExitFailure, fmt::format("no versions found for {} on track {}",
                                              logging::Outside{name}, base::Quote(track))));
  }
  return list->versions.front().version;
}

// The feature matrix against the first dependency that is active here and
// for which the server knows any feature; empty when there is none.
std::vector<models::V2FeatureInfo> FeatureMatrix(client::V2Client& client,
                                                 const fileops::Context& ctx,
                                                 const config::Config& cfg,
                                                 const ViewResponse& resp) {
  // Goes through the dependencies in declared order and stops at the first with features. If the
  // first is not active here and the second has an empty matrix, the third is tried. The result
  // never mixes features from two dependencies.
  for (const auto& d : resp.dependencies) {
    const std::string active = GetActiveVersion(&cfg, cfg.default_channel, d.package_name);
    if (active.empty()) continue;
    models::V2FeatureMatrixRequest req{.source_package = resp.name,
                                       .source_version = resp.version,
                                       .dep_package = d.package_name,
                                       .dep_version = active};
    auto matrix = client.GetFeatureMatrix(ctx, req);
    // A failed request is treated like an empty matrix: the loop moves on and the command still
    // succeeds.
    if (matrix && !matrix->features.empty()) return std::move(matrix->features);
  }
  return {};
}

// Where the version is installed here; empty when it is not.
std::string InstalledPath(ComponentDeps& deps, const std::string& channel, const std::string& name,
                          const std::string& version) {
  auto reg = deps.ConfigManager().LoadComponentsConfig();
  // A registry that cannot be loaded counts as "not installed", as does a path lookup that fails
  // below, so local trouble does not hide the server's details.
  if (!reg || !IsVersionInstalled(&*reg, name, channel, version)) return "";
  auto path = deps.ConfigManager().GetInstalledComponentPath(ComponentDescriptor(name),
                                                             QualifiedVersion(channel, version));
  return path ? *path : "";
}

// Collects everything the command shows. Failures to load the config, settle the version or get
// its details end the command; failures in the dependency, feature and path lookups only leave
// their fields empty.
Result<ViewResponse> FetchView(ComponentDeps& deps, const std::vector<std::string>& args) {
  const std::string name = args.at(0);
  // The version is optional. An empty string means none was given, and VersionToView and `latest`
  // both go by that.
  const std::string requested = args.size() > 1 ? args[1] : "";
  logging::OpLogger log("list");
  log.Debug("Viewing component details",
            {logging::String("component", name), logging::String("version", requested)});
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return errors::Fail(cfg.error());
  const std::string channel = cfg->default_channel;
  const auto ctx = fileops::Context::Background();
  auto client = deps.Client();

  ViewResponse resp;
  resp.status = "success";
  resp.name = name;
  // Resolved even when a version was given, though it then affects neither the lookup nor the
  // text.
  resp.track = ResolveComponentTrack(&*cfg, channel, name);
  resp.latest = requested.empty();
  // Settled first, because the details, the dependencies, the feature matrix and the installed
  // path are all looked up for this exact version.
  auto version = VersionToView(*client, ctx, name, requested, resp.track);
  if (!version) return errors::Fail(version.error());
  resp.version = *version;
  auto details = client->GetVersionDetails(ctx, "", "", name, resp.version);
  if (!details) {
    return errors::Fail(FailCommand(
        kExitFailure,
        errors::Wrap(details.error(),
                     fmt::format("failed to get version details for {} {}", logging::Outside{name},
                                 logging::Outside{resp.version}))));
  }
  resp.file_size_bytes = details->file_size_bytes;
  resp.released_at = details->created_at;
  {
    // The inner block ends the scope object right after the dependency lookup, so it does not
    // cover the requests that follow. If the lookup fails, the dependency list stays empty.
    fileops::OptionalLookupScope optional;
    if (auto declared = client->GetComponentDependencies(ctx, "", "", name, resp.version)) {
      resp.dependencies = std::move(*declared);
    }
  }
  // Must come after the name, version and dependencies are set, since FeatureMatrix reads all
  // three from `resp`.
  resp.features = FeatureMatrix(*client, ctx, *cfg, resp);
  resp.path = InstalledPath(deps, channel, name, resp.version);
  // An empty path is the sign for "not installed", so this line has to follow the path lookup.
  resp.installed = !resp.path.empty();
  return resp;
}

// Writes the heading, the requirements, size, release date and path, then the features if there
// are any.
std::string RenderView(const ViewResponse& resp) {
  using logging::Outside;
  const char* state = resp.installed ? "installed" : "not installed";
  // The track is named only when the version was picked as the latest on it: "(latest stable,
  // installed)" as against "(installed)" for a version given by hand.
  std::string label = resp.latest ? fmt::format("(latest {}, {})", Outside{resp.track}, state)
                                  : fmt::format("({})", state);
  std::string text = fmt::format("{} {} {}\n", Outside{resp.name}, Outside{resp.version}, label);
  for (const auto& d : resp.dependencies) {
    text += fmt::format("  Requires: {} {}\n", Outside{d.package_name}, Outside{d.version_spec});
  }
  text += fmt::format("  Size: {}\n", FormatBytes(resp.file_size_bytes));
  text += fmt::format("  Released: {}\n", resp.released_at.Strftime("%Y-%m-%d"));
  if (resp.installed) text += fmt::format("  Path: {}\n", Outside{resp.path});
  // Returns early so that the "Features:" heading never stands without entries.
  if (resp.features.empty()) return text;
  text += "\n  Features:\n";
  for (const auto& f : resp.features) {
    // A deprecation message takes the place of the status. Names are padded to 22 columns to line
    // up the brackets, so a 10-character name is followed by 12 extra spaces, and a longer one
    // pushes its bracket to the right.
    if (!f.deprecation_message.empty()) {
      text += fmt::format("    ⚠ {:<22} (deprecated - {})\n", Outside{f.name},
                          Outside{f.deprecation_message});
    } else {
      text += fmt::format("    ✓ {:<22} ({})\n", Outside{f.name}, Outside{base::ToLower(f.status)});
    }
  }
  return text;
}

}  // namespace

// Passes a fetch error on without printing it again, as the failing steps go through helpers that
// already report it.
Err RunView(ComponentDeps& deps, const std::vector<std::string>& args) {
  auto resp = FetchView(deps, args);
  if (!resp) return resp.error();
  return logging::OutputRecord(*resp, RenderView);
}

// ---- the command ----

namespace {

// Hands over the whole argument list, because FetchView decides by its size whether a version was
// given.
Err RunViewCommand(framework::Command&, const framework::Args& args) {
  return RunView(GroupDeps(), args);
}

}  // namespace

// The rule of one to two arguments guarantees the component name that FetchView reads without a
// check of its own.
constexpr framework::Subcommand kViewSubcommand = {
    .use = "view <component> [version]",
    .short_desc = "Show remote version details (size, release date, features)",
    .args_rule = framework::RangeArgsRule<1, 2>,
    .long_desc =
        "Fetch version details from the remote repository. Always makes a network call.\n"
        "Works for any version regardless of whether it's installed locally.\n"
        "\n"
        "When no version is specified, shows details for the latest version on the\n"
        "component's current track.\n"
        "\n"
        "Examples:\n"
        "  orvo component view ovd 1.3.0\n"
        "  orvo component view ovd\n"
        "  orvo component view ovd 1.3.0 --json",
    .action = framework::Action<RunViewCommand>,
};

}  // namespace orvo::cli::component
