// `component requirements list/add/remove/init`: the project requirements
// file without hand-editing JSON. The file is replaced atomically (a
// temporary file beside it, then rename), keeping an existing file's owner,
// group and mode (in place where that cannot be done) and writing through a
// link at its path; a new file gets mode 0600. A file that someone else may
// have planted is refused before anything is locked or written, and no lock
// is held while the user is asked.
#include "config/requirements.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/io.h"
#include "base/json_record.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/component/local_views.h"
#include "cli/component/lookups.h"
#include "cli/component/output.h"
#include "cli/component/subcommands.h"
#include "config/requirement_entry.h"
#include "fileops/verdict.h"
#include "logging/outside.h"
#include "version/version.h"
#include "versioning/versioning.h"

namespace orvo::cli::component {
namespace {

constexpr const char* kNoRequirementsFile =
    "No orvo-sdk-requirements.json found. Run 'orvo component requirements init' to create "
    "one.";

// The working directory's file path; the bare name when it is unknown.
std::string NewRequirementsFilePath() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return config::kRequirementsFileName;
  return base::JoinPath(buf, config::kRequirementsFileName);
}

// The configured default version without its channel; "" without one.
std::string InstalledSDKVersion(const config::Config* cfg) {
  if (!cfg || cfg->default_version.empty()) return "";
  auto parsed = version::ParseVersion(cfg->default_version, "");
  if (!parsed) return cfg->default_version;
  return parsed->version;
}

// The component's active version in the channel when the registry records
// it, else one the registry records there, else "". config.json keeps
// naming a version after its last copy is uninstalled; only the registry
// says what is installed (as the install from the requirements file judges
// it), so an unreadable registry makes every component "not installed".
std::string InstalledComponentVersion(const config::Config* cfg,
                                      const config::ComponentsConfig* reg, const std::string& name,
                                      const std::string& channel) {
  std::string active = GetActiveVersion(cfg, channel, name);
  if (!active.empty() && IsVersionInstalled(reg, name, channel, active)) return active;
  return FindAnyInstalledVersion(cfg, reg, name, channel);
}

// A "channel@version" as the list shows it: the version alone on the
// default channel.
std::string ShownVersion(const std::string& qualified, const std::string& default_channel) {
  auto parsed = version::ParseVersion(qualified, "");
  if (!parsed || parsed->channel != default_channel) return qualified;
  return parsed->version;
}

// Finds the project's file; "" when there is none.
Result<std::string> FindRequirements() {
  auto found = config::FindTavrinRequirementsFile("");
  if (!found)
    return errors::Fail(errors::Wrap(found.error(), "failed to search for requirements file"));
  return *found;
}

// The first three columns may hold the requirements file's words.
std::string Row(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  using logging::Outside;
  return fmt::format("{:<16} {:<16} {:<16} {}\n", Outside{a}, Outside{b}, Outside{c}, d);
}

// Reads one line (without its line break) from `fd`; what was read before
// an error or the end of input.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

// One requirement against what is installed here.
struct Satisfaction {
  std::string name, required, installed;
  bool satisfied = false;
};

struct RequirementsListResponse {
  std::string path;
  config::SDKRequirements req;
  std::vector<Satisfaction> items;  // the SDK first, then the components in name order
  std::string status = "success";

  base::OJson ToJson() const;
};

struct RequirementAdded {
  std::string name, version, path;
  std::string status = "success";

  base::OJson ToJson() const;
};

struct RequirementRemoved {
  std::string name, path;
  std::string status = "success";
  bool removed = true;

  base::OJson ToJson() const;
};

struct RequirementsCreated {
  std::string path;
  config::SDKRequirements req;
  std::string status = "success";

  base::OJson ToJson() const;
};

// The requirements as the commands show them: "components" always, {} too.
constexpr auto kShownRequirementsJson =
    base::JsonRecord<config::SDKRequirements>("SDKRequirements")
        .Field("orvoSdkVersion", &config::SDKRequirements::orvo_sdk_version)
        .Field("components", &config::SDKRequirements::components);

constexpr auto kSatisfactionJson = base::JsonRecord<Satisfaction>("Satisfaction")
                                       .Field("name", &Satisfaction::name)
                                       .Field("required", &Satisfaction::required)
                                       .NullWhenEmpty("installed", &Satisfaction::installed)
                                       .Field("satisfied", &Satisfaction::satisfied);

constexpr auto kRequirementsListResponseJson =
    base::JsonRecord<RequirementsListResponse>("RequirementsListResponse")
        .Field("status", &RequirementsListResponse::status)
        .Field("requirements", &RequirementsListResponse::req, kShownRequirementsJson)
        .Field("satisfaction", &RequirementsListResponse::items, kSatisfactionJson);

constexpr auto kRequirementAddedJson = base::JsonRecord<RequirementAdded>("RequirementAdded")
                                           .Field("status", &RequirementAdded::status)
                                           .Field("component", &RequirementAdded::name)
                                           .Field("version", &RequirementAdded::version);

constexpr auto kRequirementRemovedJson = base::JsonRecord<RequirementRemoved>("RequirementRemoved")
                                             .Field("status", &RequirementRemoved::status)
                                             .Field("component", &RequirementRemoved::name)
                                             .Field("removed", &RequirementRemoved::removed);

constexpr auto kRequirementsCreatedJson =
    base::JsonRecord<RequirementsCreated>("RequirementsCreated")
        .Field("status", &RequirementsCreated::status)
        .Field("file", &RequirementsCreated::path)
        .Field("requirements", &RequirementsCreated::req, kShownRequirementsJson);

base::OJson RequirementsListResponse::ToJson() const {
  return kRequirementsListResponseJson.Write(*this);
}
base::OJson RequirementAdded::ToJson() const { return kRequirementAddedJson.Write(*this); }
base::OJson RequirementRemoved::ToJson() const { return kRequirementRemovedJson.Write(*this); }
base::OJson RequirementsCreated::ToJson() const { return kRequirementsCreatedJson.Write(*this); }

// Takes the write lock of the requirements file at `path` (which may not
// exist yet) for one read-change-write. A lock that cannot be taken is
// printed as the command's error.
Result<config::RequirementsLock> LockRequirements(const std::string& path) {
  auto lock = config::RequirementsLock::Acquire(path);
  if (!lock) {
    return errors::Fail(
        FailCommand(kExitFailure, errors::Wrap(lock.error(), "failed to lock requirements file")));
  }
  return std::move(*lock);
}

// A file at `path` that the search would pass over (one someone else may
// have planted, or one whose owner cannot be looked up) is never read,
// written through or replaced by a command that writes one there. Checked
// before the lock is taken and again once it is held.
Err RefuseForeignFile(const std::string& path) {
  const fileops::Verdict trust = config::JudgeRequirementsFile(path);
  if (trust.holds()) return nullptr;
  const logging::Outside shown{path};
  return FailCommand(kExitFailure,
                     trust.could_not_look()
                         ? fmt::format("{} cannot be checked; it is not replaced", shown)
                         : fmt::format("{} belongs to another user; it is not replaced", shown));
}

// The lock of the file at `path`, between two trust checks.
Result<config::RequirementsLock> LockTrustedRequirements(const std::string& path) {
  if (Err e = RefuseForeignFile(path)) return errors::Fail(e);
  auto lock = LockRequirements(path);
  if (!lock) return errors::Fail(lock.error());
  if (Err e = RefuseForeignFile(path)) return errors::Fail(e);
  return lock;
}

Result<config::SDKRequirements> LoadLockedRequirements(const std::string& path) {
  auto req = config::LoadTavrinRequirements(path);
  if (!req) {
    return errors::Fail(
        FailCommand(kExitFailure, errors::Wrap(req.error(), "failed to load requirements file")));
  }
  return std::move(*req);
}

// The project's file, loaded; its absence or a failure is printed as the
// command's error.
Result<std::pair<std::string, config::SDKRequirements>> LoadProjectRequirements() {
  auto path = FindRequirements();
  if (!path) return errors::Fail(FailCommand(kExitFailure, path.error()));
  if (path->empty()) return errors::Fail(FailCommand(kExitFailure, kNoRequirementsFile));
  auto req = LoadLockedRequirements(*path);
  if (!req) return errors::Fail(req.error());
  return std::pair{*path, std::move(*req)};
}

Result<RequirementsListResponse> CheckRequirements(ComponentDeps& deps) {
  auto loaded = LoadProjectRequirements();
  if (!loaded) return errors::Fail(loaded.error());
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return errors::Fail(cfg.error());
  auto reg = deps.ConfigManager().LoadComponentsConfig();
  const config::ComponentsConfig* reg_ptr = reg ? &*reg : nullptr;

  RequirementsListResponse resp;
  resp.path = loaded->first;
  resp.req = std::move(loaded->second);
  resp.items.push_back({"sdk", resp.req.orvo_sdk_version, "", false});
  for (const auto& [name, spec] : resp.req.components)
    resp.items.push_back({name, spec, "", false});
  for (Satisfaction& it : resp.items) {
    if (it.name == "sdk") {
      it.installed = InstalledSDKVersion(&*cfg);
      it.satisfied =
          !it.installed.empty() && versioning::VersionSatisfiesSpec(it.installed, it.required);
      continue;
    }
    // What `exec`, `env` and plugins use for the entry; when nothing meets
    // it, the version that is installed is shown as the wrong one.
    const std::string resolved =
        config::ResolveRequirementEntry(it.name, it.required, &*cfg, reg_ptr);
    it.satisfied = !resolved.empty();
    it.installed = it.satisfied
                       ? ShownVersion(resolved, cfg->default_channel)
                       : InstalledComponentVersion(&*cfg, reg_ptr, it.name, cfg->default_channel);
  }
  return resp;
}

std::string RenderRequirementsList(const RequirementsListResponse& resp) {
  std::string text = fmt::format("Project Requirements ({}):\n\n", logging::Outside{resp.path});
  text += Row("COMPONENT", "REQUIRED", "INSTALLED", "STATUS");
  for (const Satisfaction& it : resp.items) {
    const char* status = it.installed.empty() ? "✗ not installed"
                         : it.satisfied       ? "✓ satisfied"
                                              : "✗ wrong version";
    text += Row(it.name, it.required, it.installed.empty() ? "-" : it.installed, status);
  }
  return text;
}

std::string RenderRequirementAdded(const RequirementAdded& r) {
  using logging::Outside;
  return fmt::format("Added requirement: {} {}\nUpdated {}", Outside{r.name}, Outside{r.version},
                     Outside{r.path});
}

std::string RenderRequirementRemoved(const RequirementRemoved& r) {
  return fmt::format("Removed requirement: {}\nUpdated {}", logging::Outside{r.name},
                     logging::Outside{r.path});
}

std::string RenderRequirementsCreated(const RequirementsCreated& r) {
  using logging::Outside;
  std::string text = fmt::format("Created {} with current versions:\n", Outside{r.path});
  text += fmt::format("  orvoSdkVersion: {}\n", Outside{r.req.orvo_sdk_version});
  if (!r.req.components.empty()) {
    text += "  components:\n";
    for (const auto& [name, v] : r.req.components) {
      text += fmt::format("    {}: {}\n", Outside{name}, Outside{v});
    }
  }
  return text;
}

// Asks on standard error whether to replace the existing file.
bool MayWrite(ComponentDeps& deps) {
  // A question that cannot be shown is still answered by the line read next;
  // only a plain "yes" overwrites.
  (void)base::WriteAll(2, "orvo-sdk-requirements.json already exists. Overwrite? [y/N] ");
  const std::string answer = base::ToLower(base::TrimSpace(ReadLine(deps.StdinFd())));
  return answer == "y" || answer == "yes";
}

// The requirements that pin what is installed now; a failure to read the
// state is printed as the command's error.
Result<config::SDKRequirements> CurrentRequirements(ComponentDeps& deps) {
  auto cfg = LoadConfigOrReport(deps.ConfigManager());
  if (!cfg) return errors::Fail(cfg.error());
  auto reg = deps.ConfigManager().LoadComponentsConfig();
  if (!reg) {
    return errors::Fail(FailCommand(
        kExitFailure, errors::Wrap(reg.error(), "failed to load components configuration")));
  }
  config::SDKRequirements req;
  req.orvo_sdk_version = InstalledSDKVersion(&*cfg);
  if (req.orvo_sdk_version.empty()) req.orvo_sdk_version = "0.0.0";
  for (const auto& [name, comp] : reg->installed_components) {
    if (name == config::kSDKDirectoryName || !comp) continue;
    std::string v = InstalledComponentVersion(&*cfg, &*reg, name, cfg->default_channel);
    if (!v.empty()) req.components[name] = v;
  }
  return req;
}

}  // namespace

Err RunRequirementsList(ComponentDeps& deps) {
  logging::OpLogger log("list");
  log.Debug("Listing project requirements");
  auto resp = CheckRequirements(deps);
  if (!resp) return resp.error();
  return logging::OutputRecord(*resp, RenderRequirementsList);
}

Err RunRequirementsAdd(ComponentDeps& deps, const std::string& name, const std::string& version) {
  logging::OpLogger log("configure");
  log.Debug("Adding requirement",
            {logging::String("component", name), logging::String("version", version)});
  auto found = FindRequirements();
  if (!found) return FailCommand(kExitFailure, found.error());
  // Without a file, the new one in the working directory is locked; one
  // that a parallel run created there meanwhile is read after the wait.
  const std::string path = found->empty() ? NewRequirementsFilePath() : *found;
  auto lock = LockTrustedRequirements(path);
  if (!lock) return lock.error();
  config::SDKRequirements req;
  if (deps.FS().Stat(path)) {
    auto loaded = LoadLockedRequirements(path);
    if (!loaded) return loaded.error();
    req = std::move(*loaded);
  } else {
    // A new file pins the SDK that `init` would pin: pinning a version that
    // is not installed would break every forwarded SDK command in the tree.
    auto cfg = deps.ConfigManager().GetConfig();
    req.orvo_sdk_version = InstalledSDKVersion(cfg ? &*cfg : nullptr);
    if (req.orvo_sdk_version.empty()) req.orvo_sdk_version = "0.0.0";
  }
  req.components[name] = version;
  if (Err e = config::SaveTavrinRequirements(*lock, req)) {
    return FailCommand(kExitFailure, errors::Wrap(e, "failed to save requirements file"));
  }
  return logging::OutputRecord(RequirementAdded{name, version, path}, RenderRequirementAdded);
}

Err RunRequirementsRemove(const std::string& name) {
  logging::OpLogger log("configure");
  log.Debug("Removing requirement", {logging::String("component", name)});
  auto path = FindRequirements();
  if (!path) return FailCommand(kExitFailure, path.error());
  if (path->empty()) return FailCommand(kExitFailure, kNoRequirementsFile);
  auto lock = LockTrustedRequirements(*path);
  if (!lock) return lock.error();
  auto loaded = LoadLockedRequirements(*path);
  if (!loaded) return loaded.error();
  config::SDKRequirements& req = *loaded;
  auto it = req.components.find(name);
  if (it == req.components.end() || it->second.empty()) {
    return FailCommand(kExitFailure,
                       fmt::format("{} is not in the requirements file", logging::Outside{name}));
  }
  req.components.erase(it);
  if (Err e = config::SaveTavrinRequirements(*lock, req)) {
    return FailCommand(kExitFailure, errors::Wrap(e, "failed to save requirements file"));
  }
  return logging::OutputRecord(RequirementRemoved{name, *path}, RenderRequirementRemoved);
}

Err RunRequirementsInit(ComponentDeps& deps) {
  logging::OpLogger log("configure");
  log.Debug("Initializing requirements file");
  const std::string path = NewRequirementsFilePath();
  if (Err e = RefuseForeignFile(path)) return e;
  // The question comes before the lock: nothing is held while the user
  // thinks (or presses Ctrl-C). A file that appeared while nobody was asked
  // is asked about once the lock is released again.
  bool asked = false;
  for (;;) {
    const bool exists = deps.FS().Lstat(path).has_value();
    if (exists && !asked) {
      // The same text in both modes: JSON mode prints it as one JSON string.
      if (!MayWrite(deps)) return PrintResult("Aborted. Existing file not modified.");
      asked = true;
    }
    auto req = CurrentRequirements(deps);
    if (!req) return req.error();
    auto lock = LockTrustedRequirements(path);
    if (!lock) return lock.error();
    if (!asked && deps.FS().Lstat(path)) continue;  // `lock` is released here
    if (Err e = config::SaveTavrinRequirements(*lock, *req)) {
      return FailCommand(kExitFailure, errors::Wrap(e, "failed to write requirements file"));
    }
    return logging::OutputRecord(RequirementsCreated{path, std::move(*req)},
                                 RenderRequirementsCreated);
  }
}

// ---- the commands ----

namespace {

// The short page of `requirements` alone (its --help shows the group's page).
Err ShowRequirementsHelp(framework::Command& cmd, const framework::Args&) {
  std::string page = cmd.long_desc + "\n\nAvailable Commands:\n";
  for (framework::Command* sub : cmd.Commands()) {
    if (sub->hidden) continue;
    page += fmt::format("  {} {}\n", base::PadRight(sub->Name(), 12), sub->short_desc);
  }
  page += "\nUse \"orvo component requirements [command] --help\" for more information.";
  return PrintResult(page);
}

Err RunRequirementsListCommand(framework::Command&, const framework::Args&) {
  return RunRequirementsList(GroupDeps());
}

Err RunRequirementsAddCommand(framework::Command&, const framework::Args& args) {
  return RunRequirementsAdd(GroupDeps(), args.at(0), args.at(1));
}

Err RunRequirementsRemoveCommand(framework::Command&, const framework::Args& args) {
  return RunRequirementsRemove(args.at(0));
}

Err RunRequirementsInitCommand(framework::Command&, const framework::Args&) {
  return RunRequirementsInit(GroupDeps());
}

}  // namespace

// A group of its own: the four below name it as their parent.
constexpr framework::Subcommand kRequirementsSubcommand = {
    .use = "requirements",
    .short_desc = "Manage project-level component requirements",
    .aliases = {"req"},
    .long_desc =
        "Manage project-level component requirements without editing JSON directly.\n"
        "\n"
        "The requirements file (orvo-sdk-requirements.json) enables project-level component\n"
        "version pinning. When present in a project directory, the CLI uses these versions\n"
        "instead of global defaults.",
    .action = framework::Action<ShowRequirementsHelp>,
};

constexpr framework::Subcommand kRequirementsListSubcommand = {
    .use = "list",
    .short_desc = "Show current project requirements",
    .aliases = {"ls"},
    .parent = "requirements",
    .long_desc =
        "Show current project requirements and their satisfaction status.\n"
        "\n"
        "Examples:\n"
        "  orvo component requirements list\n"
        "  orvo component requirements list --json",
    .action = framework::Action<RunRequirementsListCommand>,
};

constexpr framework::Subcommand kRequirementsAddSubcommand = {
    .use = "add <component> <version>",
    .short_desc = "Add or update a component requirement",
    .parent = "requirements",
    .args_rule = framework::ExactArgsRule<2>,
    .long_desc =
        "Add or update a component requirement in orvo-sdk-requirements.json.\n"
        "\n"
        "Examples:\n"
        "  orvo component requirements add ovd 1.3.0\n"
        "  orvo component requirements add tools \"^3.0.0\"",
    .action = framework::Action<RunRequirementsAddCommand>,
};

constexpr framework::Subcommand kRequirementsRemoveSubcommand = {
    .use = "remove <component>",
    .short_desc = "Remove a component requirement",
    .parent = "requirements",
    .args_rule = framework::ExactArgsRule<1>,
    .long_desc =
        "Remove a component requirement from orvo-sdk-requirements.json.\n"
        "\n"
        "Examples:\n"
        "  orvo component requirements remove runtime",
    .action = framework::Action<RunRequirementsRemoveCommand>,
};

constexpr framework::Subcommand kRequirementsInitSubcommand = {
    .use = "init",
    .short_desc = "Create requirements file with current installed versions",
    .parent = "requirements",
    .long_desc =
        "Create a new orvo-sdk-requirements.json file populated with currently\n"
        "installed component versions.\n"
        "\n"
        "Examples:\n"
        "  orvo component requirements init",
    .action = framework::Action<RunRequirementsInitCommand>,
};

}  // namespace orvo::cli::component
