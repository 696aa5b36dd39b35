// `component list-remote`: one page of the versions the server offers, per
// catalog component or for one named component, with installed marks.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/remote_views.h"
#include "cli/component/subcommands.h"
#include "fileops/context.h"
#include "logging/outside.h"

namespace orvo::cli::component {
namespace {

// At most this many version queries are in flight at once: enough that a
// listing takes about as long as its slowest few queries, while a catalog
// of thousands never opens thousands of connections.
constexpr size_t kMaxInFlight = 32;

// One row of the listing. `resp` starts as an empty reply rather than an error, so ListAll can
// size a vector of these up front and let its workers fill them in. `requires_text` is printed as
// it stands in the text view and split again by SplitRequires for JSON.
struct ComponentResult {
  std::string name;
  std::string requires_text;  // names joined with ", "
  Result<models::V2VersionListResponse> resp = models::V2VersionListResponse{};
};

// The separator goes in only once `out` holds something, so {"a", "b"} gives "a, b" and an empty
// list gives "".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Turns the text made by JoinNames back into names, trimming blanks around each piece and dropping
// pieces that hold nothing else. For "a, b" the first separator is at 1, giving "a"; the search
// resumes at 3, finds no other, and "b" ends the loop.
std::vector<std::string> SplitRequires(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `start` may equal the size when the text ends in a separator; substr then yields an empty
  // piece, which is dropped below. An empty text never enters the loop, so it gives no names.
  while (start <= text.size() && !text.empty()) {
    size_t next = text.find(", ", start);
    std::string piece =
        text.substr(start, next == std::string::npos ? std::string::npos : next - start);
    const auto b = piece.find_first_not_of(" \t\r\n");
    const auto e = piece.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
    if (next == std::string::npos) break;
    start = next + 2;
  }
  return out;
}

// Any channel of the registry's entry holds the version.
bool InstalledAnywhere(const config::ComponentsConfig& reg, const std::string& name,
                       const std::string& version) {
  return reg.HasVersionInAnyChannel(name, version);
}

// Builds one entry of the JSON form. "dependencies" is left out when there are none, while
// "versions" is always present.
base::OJson ComponentJson(const ComponentResult& r, const config::ComponentsConfig& reg) {
  base::OJson j = base::OJson::object();
  j["name"] = r.name;
  auto deps = SplitRequires(r.requires_text);
  if (!deps.empty()) {
    base::OJson list = base::OJson::array();
    for (const auto& d : deps) list.push_back(base::OJson{{"name", d}});
    j["dependencies"] = std::move(list);
  }
  // The failed reply must be tested first, because only a successful one may be dereferenced. A
  // failure and an empty list both give a null "versions"; the "error" key set further down tells
  // them apart.
  if (!r.resp || r.resp->versions.empty()) {
    j["versions"] = nullptr;
  } else {
    base::OJson list = base::OJson::array();
    for (const auto& v : r.resp->versions) {
      list.push_back(base::OJson{{"version", v.version},
                                 {"installed", InstalledAnywhere(reg, r.name, v.version)}});
    }
    j["versions"] = std::move(list);
  }
  if (!r.resp) j["error"] = r.resp.error()->Message();
  return j;
}

// One page of versions per component, or of the one named.
struct ListRemoteResponse {
  // Holds exactly one element when `one` is set, which RenderListRemote relies on.
  std::vector<ComponentResult> components;
  // Travels with the replies so that both output forms can work out the installed marks without
  // loading anything again.
  config::ComponentsConfig reg;
  bool one = false;  // a named component: its entry alone, without the heading

  // Written by hand: each entry is built from the reply and the registry.
  base::OJson ToJson() const {
    base::OJson j = base::OJson::object();
    // Stays "success" even when some components carry an error; those failures show only in their
    // own entries.
    j["status"] = "success";
    base::OJson list = base::OJson::array();
    for (const auto& r : components) list.push_back(ComponentJson(r, reg));
    j["components"] = std::move(list);
    return j;
  }
};

// The track tag asked for `comp`: none for "all", the one given, else the
// component's configured track.
std::string TagFor(const config::Config& cfg, const std::string& track, const std::string& comp) {
  // The word "all" is tested before the general case, since otherwise it would be sent to the
  // server as a tag of its own.
  if (track == "all") return "";
  if (!track.empty()) return track;
  // Never empty: a component without an entry or a stored track in the default channel resolves to
  // "stable".
  return ResolveComponentTrack(&cfg, cfg.default_channel, comp);
}

// The named component's versions and its catalog dependencies; a failure
// is printed as the command's error.
Result<ComponentResult> ListOne(ComponentDeps& deps, const fileops::Context& ctx,
                                const config::Config& cfg, const std::string& name,
                                const std::string& version_spec, const std::string& track) {
  // An unknown name ends here, before a client is made or any version query is sent.
  if (Err e = deps.Catalog().Validate(ctx, name)) return errors::Fail(e);
  auto client = deps.Client();
  models::V2ListVersionsRequest req;
  req.package = name;
  // The expression and the tag exclude each other. With "^0.9.0" given, no tag is set, so neither
  // --track nor the configured track narrows the result.
  if (!version_spec.empty()) {
    req.version_spec = version_spec;
  } else {
    req.tag = TagFor(cfg, track, name);
  }
  ComponentResult r;
  r.name = name;
  r.resp = client->ListVersions(ctx, req);
  if (!r.resp) {
    return errors::Fail(FailCommand(
        kExitFailure, errors::Wrap(r.resp.error(), fmt::format("failed to list versions for {}",
                                                               logging::Outside{name}))));
  }
  fileops::OptionalLookupScope optional;
  // The dependencies are an extra. If this query fails, `requires_text` stays empty and the
  // versions already fetched are still returned.
  if (auto cat = client->ListComponents(ctx, models::V2ComponentFilter{.package = name})) {
    for (const auto& c : cat->components) {
      // The name is compared again, so an entry for another package in the reply cannot lend its
      // dependencies to this one.
      if (c.package == name && !c.requires_list.empty()) {
        r.requires_text = JoinNames(c.requires_list);
        break;
      }
    }
  }
  return r;
}

// Every catalog component's versions, in name order; a component whose
// query failed carries its error. A failed catalog is printed as the
// command's error.
Result<std::vector<ComponentResult>> ListAll(ComponentDeps& deps, const fileops::Context& ctx,
                                             const config::Config& cfg, const std::string& track) {
  auto client = deps.Client();
  auto catalog = client->ListComponents(ctx, models::V2ComponentFilter{});
  if (!catalog) {
    return errors::Fail(
        FailCommand(kExitFailure, errors::Wrap(catalog.error(), "failed to list components")));
  }
  const auto& entries = catalog->components;
  // Sized before the workers start and never resized while they run. The slots therefore stay in
  // place, and no lock is needed because each index goes to one worker.
  std::vector<ComponentResult> results(entries.size());
  // A few workers take the entries in turn; each writes only its own slots.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The post-increment is atomic, so no two workers get the same index. Each worker also draws
    // one index past the end before it stops: 3 entries and 3 workers leave the counter at 6.
    for (size_t i = next++; i < entries.size(); i = next++) {
      models::V2ListVersionsRequest req;
      req.package = entries[i].package;
      req.tag = TagFor(cfg, track, entries[i].package);
      results[i].name = entries[i].package;
      results[i].requires_text = JoinNames(entries[i].requires_list);
      // A failed query is stored in its slot like any other outcome, and the worker goes on to the
      // next entry.
      results[i].resp = client->ListVersions(ctx, req);
    }
  };
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them. Sorting
    // `results` before that would race with workers still writing, and `work` refers to locals of
    // this function.
    std::vector<std::jthread> workers;
    // 5 entries start 5 threads, 2000 start 32, and an empty catalog starts none.
    const size_t n = std::min(kMaxInFlight, entries.size());
    for (size_t w = 0; w < n; ++w) workers.emplace_back(work);
  }
  // Stable, so entries with equal names keep the catalog's order whichever query finished first.
  std::stable_sort(
      results.begin(), results.end(),
      [](const ComponentResult& a, const ComponentResult& b) { return a.name < b.name; });
  return results;
}

// Collects everything the output needs and prints no listing itself. Arguments are checked first,
// then the local records are loaded, and only then is the server asked, so a bad call or an
// unreadable record costs no query.
Result<ListRemoteResponse> FetchListRemote(ComponentDeps& deps,
                                           const std::vector<std::string>& args,
                                           const std::string& version_spec,
                                           const std::string& track) {
  logging::OpLogger log("list");
  log.Debug("Listing remote component versions");
  const std::string name = args.empty() ? "" : args[0];
  // One expression cannot sensibly apply to the whole catalog, and ListAll takes none, so the
  // combination is refused instead of being ignored.
  if (!version_spec.empty() && name.empty()) {
    return errors::Fail(
        FailCommand(kExitFailure,
                    "--version-spec requires a component name\n\nUsage: orvo component "
                    "list-remote <component> --version-spec <expr>"));
  }
  auto reg = LoadRegistryOrReport(deps.ConfigManager());
  if (!reg) return errors::Fail(reg.error());
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return errors::Fail(cfg.error());
  const auto ctx = fileops::Context::Background();
  ListRemoteResponse resp;
  resp.one = !name.empty();
  if (resp.one) {
    auto r = ListOne(deps, ctx, *cfg, name, version_spec, track);
    if (!r) return errors::Fail(r.error());
    resp.components.push_back(std::move(*r));
  } else {
    auto all = ListAll(deps, ctx, *cfg, track);
    if (!all) return errors::Fail(all.error());
    resp.components = std::move(*all);
  }
  // Moved only after the queries are done; `reg` must not be read past this point.
  resp.reg = std::move(*reg);
  return resp;
}

// Needs a successful reply, since `r.resp` is dereferenced without a test. ListOne returns only
// such results, and RenderListRemote filters out the failed ones.
std::string HumanComponent(const ComponentResult& r, const config::ComponentsConfig& reg) {
  using logging::Outside;
  std::string text = r.requires_text.empty() ? fmt::format("{}\n", Outside{r.name})
                                             : fmt::format("{} (requires: {})\n", Outside{r.name},
                                                           Outside{r.requires_text});
  for (const auto& v : r.resp->versions) {
    // The version is padded to 18 columns so the marks line up: "1.0.0" gets 13 blanks before the
    // separating one. A longer version is not cut and pushes its mark to the right.
    text += fmt::format("     {:<18} {}\n", Outside{v.version},
                        InstalledAnywhere(reg, r.name, v.version) ? "installed" : "");
  }
  return text;
}

// Takes a copy and strips every trailing newline, so the rendered text ends with its last visible
// line.
std::string TrimNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string RenderListRemote(const ListRemoteResponse& resp) {
  // front() is valid because FetchListRemote sets `one` only together with pushing a single
  // result.
  if (resp.one) return TrimNewlines(HumanComponent(resp.components.front(), resp.reg));
  std::string text = "Available Components:\n";
  for (const auto& r : resp.components) {
    if (!r.resp) {
      text += fmt::format("\n{}  (error: {})\n", logging::Outside{r.name},
                          logging::Outside{r.resp.error()->Message()});
      // HumanComponent must not see this result, as it has no reply to read.
      continue;
    }
    text += "\n";
    text += HumanComponent(r, resp.reg);
  }
  // With an empty catalog only the heading is left.
  return TrimNewlines(text);
}

}  // namespace

// Fetches first and renders after. An error from the fetch is passed on without printing here; a
// success is handed over as the record, which has ToJson, together with the function that renders
// it as text.
Err RunListRemote(ComponentDeps& deps, const std::vector<std::string>& args,
                  const std::string& version_spec, const std::string& track) {
  auto resp = FetchListRemote(deps, args, version_spec, track);
  if (!resp) return resp.error();
  return logging::OutputRecord(*resp, RenderListRemote);
}

// ---- the command ----

namespace {

// Both fields default to empty, which the fetch reads as "not given".
struct ListRemoteFlags {
  std::string version_spec;  // --version-spec
  std::string track;         // --track
};

// The command receives the addresses of the two fields, so `flags` has to stay alive and in place
// until parsing is done.
void BindListRemote(framework::Command& cmd, ListRemoteFlags& flags) {
  cmd.Flags().StringVar(&flags.version_spec, "version-spec", "",
                        "Filter versions by semver expression (requires component name)");
  cmd.Flags().StringVar(&flags.track, "track", "", "Override track filter (stable, beta, rc, all)");
}

// Adapts the framework's call to RunListRemote, which takes its dependencies and plain strings as
// parameters and so can be called without a command.
Err RunListRemoteCommand(framework::Command&, const framework::Args& args,
                         const ListRemoteFlags& flags) {
  return RunListRemote(GroupDeps(), args, flags.version_spec, flags.track);
}

}  // namespace

// The rule of at most one argument is what lets FetchListRemote read args[0] and look no further.
constexpr framework::Subcommand kListRemoteSubcommand = {
    .use = "list-remote [component]",
    .short_desc = "List available versions from remote",
    .aliases = {"ls-remote"},
    .args_rule = framework::MaximumNArgsRule<1>,
    .long_desc =
        "List available versions from the remote repository, filtered by the user's\n"
        "current track. Shows installed status for each version.\n"
        "\n"
        "When a component name is provided, only that component's versions are shown.\n"
        "When --version-spec is provided, versions are filtered by the semver "
        "expression.\n"
        "\n"
        "Examples:\n"
        "  orvo component list-remote\n"
        "  orvo component list-remote ovd\n"
        "  orvo component list-remote sdk --version-spec \"^0.9.0\"\n"
        "  orvo component list-remote --track all\n"
        "  orvo component list-remote --json",
    .action = framework::Action<BindListRemote, RunListRemoteCommand>,
};

}  // namespace orvo::cli::component
