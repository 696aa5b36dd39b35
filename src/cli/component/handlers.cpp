/*
 * Builds the table that ties the `orvo component` command paths to their flags, help texts and run
 * functions. One ComponentDeps bundle is made per table and shared by the handlers that need it. A
 * configure step declares a command's flags and long text; the run step reads the flags back,
 * turns them into plain values and passes these to the command's Run function, so a flag's name
 * must be spelled alike in both steps. The install, uninstall, update and prune handlers are
 * wrapped in UnderInstallLock, which takes the install lock before anything else and keeps it
 * until the command returns.
 */
#include "cli/component/handlers.h"

#include <fmt/format.h>

#include <initializer_list>
#include <memory>

#include "base/strfmt.h"
#include "cli/component/confirm.h"
#include "cli/component/deps.h"
#include "cli/component/install.h"
#include "cli/component/output.h"
#include "cli/component/prune.h"
#include "cli/component/remote.h"
#include "cli/component/uninstall.h"
#include "cli/component/update.h"
#include "cli/component/use.h"
#include "cli/component/views.h"
#include "cli/root/flags.h"
#include "config/install_lock.h"
#include "framework/help/group_help.h"
#include "logging/output.h"

namespace orvo::cli::component {
namespace {

using framework::Args;
using framework::Command;
using framework::Handler;

// The group's help page, for the group and every subcommand below it.
// With --help the pre-run does not run, so --json is read from the parsed
// global options: the page is then one JSON string as well.
void ShowComponentHelp(Command& cmd, const Args&) {
  std::string page = framework::help::GroupHelpPage(
      cmd, {.name_width = 20,
            .footer = "Use \"orvo component [command] --help\" for more information about a "
                      "command.",
            .short_when_no_long = false});
  // Handles `--help --json`: JSON mode isn't switched on yet, but the parsed option is set, so the
  // page is encoded here by hand. When JSON mode is already on, this branch is skipped and
  // PrintResult gets the page, so it's never encoded by both.
  if (!JSONMode() && root::RootFlags().json_output) {
    if (auto text = base::EncodeJson(base::OJson(page), base::JsonStyle::kResult)) {
      logging::WriteResult(*text);
    }
    // Returns even if encoding failed and nothing was written, so that plain text never reaches a
    // caller who asked for JSON.
    return;
  }
  (void)PrintResult(page);
}

// The short page of `requirements` alone (its --help shows the group's page).
Err ShowRequirementsHelp(Command& cmd, const Args&) {
  // Starts from the command's own long text, so the configure step for "requirements" must have
  // run before this handler. The list below it comes from the registered subcommands and needs no
  // upkeep when one is added.
  std::string page = cmd.long_desc + "\n\nAvailable Commands:\n";
  for (Command* sub : cmd.Commands()) {
    if (sub->hidden) continue;
    // Names are padded to 12 columns. With the two leading blanks and the one after the name,
    // descriptions line up after 15 columns: "add" gets nine blanks of padding, "remove" six.
    page += fmt::format("  {} {}\n", base::PadRight(sub->Name(), 12), sub->short_desc);
  }
  // Each row above ends with its own line break, so the one at the start here leaves an empty line
  // before the closing hint.
  page += "\nUse \"orvo component requirements [command] --help\" for more information.";
  return PrintResult(page);
}

// Joins the entries with line breaks and adds none at the end. An empty entry makes a blank line:
// "A", "", "B" gives "A", an empty line, then "B". This holds only after some text, because the
// break is added when `out` is non-empty; an empty first entry leaves no trace.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

// Makes a configure step for commands that have a long text and no flags of their own. The closure
// owns the text and copies it into the command, so it doesn't depend on the caller's string and
// can be applied more than once.
std::function<void(Command&)> LongText(std::string text) {
  return [text = std::move(text)](Command& c) { c.long_desc = text; };
}

// A command that writes below the installation directory or into
// components.json runs under the install lock, so that no setup moves the
// directory meanwhile; the group's manager reads where it is only once the
// lock is held.
framework::RunFunc UnderInstallLock(std::shared_ptr<ComponentDeps> deps, framework::RunFunc run) {
  // Wrapping takes no lock; that happens each time the returned function is called. Building the
  // table, or showing help without running the command, therefore doesn't wait for another
  // process.
  return [deps = std::move(deps), run = std::move(run)](Command& c, const Args& a) -> Err {
    // Must stay a named local that lives until after `run`: the lock is tied to this object, and a
    // temporary would give it up before the command starts its work.
    auto lock = config::LockInstallTreeForWriting(deps->ConfigManager());
    // Without the lock the command isn't started at all, so it changes nothing; the reason is
    // printed and the command ends with the failure code.
    if (!lock) return OutputError(lock.error(), kExitFailure);
    return run(c, a);
  };
}

}  // namespace

// The handlers capture `deps` by value, so each holds a share of the bundle and it stays alive as
// long as the table or a copied handler does, after this function has returned. A client or layout
// made by one handler is seen by the others.
framework::HandlerTable ComponentHandlers() {
  using framework::NotAvailableHandler;
  // The one bundle of the group; it touches no file and makes no client
  // until a handler asks.
  auto deps = std::make_shared<ComponentDeps>(DefaultComponentSeams());
  // Keys are command paths below the group: the empty key is the group itself, and a space
  // separates a parent from its child, as in "requirements add".
  return {
      {"", {.configure = [](Command& c) { c.help_func = ShowComponentHelp; },
            .run = framework::ShowHelp}},
      {"list",
       {.configure = LongText(Lines({"List all installed components and their versions.", "",
                                     "Shows which version of each component is currently "
                                     "active.",
                                     "", "Examples:", "  orvo component list",
                                     "  orvo component list --json"})),
        .run = [deps](Command&, const Args&) { return RunList(*deps); }}},
      {"list-remote",
       {.configure =
            [](Command& c) {
              c.long_desc = Lines(
                  {"List available versions from the remote repository, filtered by the user's",
                   "current track. Shows installed status for each version.", "",
                   "When a component name is provided, only that component's versions are "
                   "shown.",
                   "When --version-spec is provided, versions are filtered by the semver "
                   "expression.",
                   "", "Examples:", "  orvo component list-remote",
                   "  orvo component list-remote ovd",
                   "  orvo component list-remote sdk --version-spec \"^0.9.0\"",
                   "  orvo component list-remote --track all",
                   "  orvo component list-remote --json"});
              // Declared with an empty default, which RunListRemote receives when the option isn't
              // given. The help text says a component name is required; this handler doesn't check
              // that and passes the arguments and the expression on together.
              c.Flags().String("version-spec", "",
                               "Filter versions by semver expression (requires component name)");
              c.Flags().String("track", "", "Override track filter (stable, beta, rc, all)");
            },
        .run =
            [deps](Command& c, const Args& a) {
              // A flag that can't be read is treated like one not given: both reach RunListRemote
              // as an empty string. The same pattern is used for the other text flags in this
              // table.
              auto spec = c.GetString("version-spec");
              auto track = c.GetString("track");
              return RunListRemote(*deps, a, spec ? *spec : "", track ? *track : "");
            }}},
      {"compatible",
       {.configure =
            [](Command& c) {
              c.long_desc = Lines(
                  {"Show which versions of components are compatible with what is currently "
                   "installed.",
                   "", "When a component name is provided, results are filtered to just that "
                   "component.",
                   "The --with flag allows checking compatibility with hypothetical versions.",
                   "The --track flag filters compatible versions by prerelease track "
                   "(server-side).",
                   "", "All paths use the batch compatibility endpoint — results are simply "
                   "filtered",
                   "client-side when a component name is provided.", "", "Examples:",
                   "  orvo component compatible", "  orvo component compatible ovd",
                   "  orvo component compatible --with sdk=0.9.5",
                   "  orvo component compatible --with sdk=0.9.5 --with tools=3.0.0",
                   "  orvo component compatible --track beta",
                   "  orvo component compatible --json"});
              // Adds the repeatable `--with` option. Its counterpart is WithPairs in the run step
              // below, which collects the values for RunCompatible, so the two must be changed
              // together.
              AddWithFlag(c,
                          "Override installed version(s) for hypothetical "
                          "compatibility check (e.g. --with sdk=0.9.5)");
              c.Flags().String("track", "",
                               "Filter compatible versions by prerelease track (stable, beta, "
                               "rc, all)");
            },
        .run =
            [deps](Command& c, const Args& a) -> Err {
              // The override stays empty unless given. It's passed beside the `--with` pairs and
              // the arguments, and RunCompatible does the combining; nothing is filtered here.
              auto track = c.GetString("track");
              return RunCompatible(*deps, a, WithPairs(c), track ? *track : "");
            }}},
      {"install",
       {.configure = ConfigureInstall,
        .run = UnderInstallLock(deps, [deps](Command& c, const Args& a) {
          // The flags are read inside the wrapped function, from the command as parsed for this
          // run. ConfigureInstall declares them and ReadInstallFlags collects them, so a new
          // install flag needs a change in both.
          return RunInstall(*deps, a, ReadInstallFlags(c));
        })}},
      {"uninstall",
       {.configure =
            [](Command& c) {
              c.long_desc = Lines(
                  {"Uninstall a specific version of a component.", "",
                   "Without -r, the command warns about orphaned components but proceeds only",
                   "after confirmation.", "", "Examples:",
                   "  orvo component uninstall ovd 1.2.5",
                   "  orvo component uninstall ovd 1.2.5 -y",
                   "  orvo component uninstall sdk 1.0.0 -r",
                   "  orvo component uninstall sdk 1.0.0 -r -d"});
              c.Flags().BoolP("recursive", "r", false, "Also uninstall dependent components");
              c.Flags().BoolP("dry-run", "d", false,
                              "Show what would be uninstalled without actually uninstalling");
              // Adds the accept flag through the shared helper; AssumeYes reads it back in the run
              // step. Update and prune use the same pair.
              AddYesFlag(c);
            },
        .run = UnderInstallLock(
            deps,
            [deps](Command& c, const Args& a) {
              // Reads a switch as true only if the lookup succeeded and the value is set. Testing
              // `v` alone would tell only that the flag could be read, and would turn an explicit
              // false into true.
              auto flag = [&c](const char* name) {
                auto v = c.GetBool(name);
                return v && *v;
              };
              // The first argument is the component, the second the version. `at` throws when one
              // is missing, so the command's argument rule has to demand both before this runs.
              return RunUninstall(*deps, a.at(0), a.at(1),
                                  {.recursive = flag("recursive"),
                                   .dry_run = flag("dry-run"),
                                   .yes = AssumeYes(c)});
            })}},
      {"use",
       {.configure = LongText(Lines(
            {"Set the active version for a component in the default channel.", "",
             "The version must already be installed. Installed components that depend on it",
             "are checked for compatibility with the new version; those without an active",
             "version are given one when they are compatible.", "", "Examples:",
             "  orvo component use ovd 1.3.0", "  orvo component use sdk 2.0.0",
             "  orvo component use sdk 2.0.0 --json"})),
        .run = [deps](Command&, const Args& a) { return RunUse(*deps, a.at(0), a.at(1)); }}},
      {"use-track",
       {.configure = LongText(Lines(
            {"Switch the active track for a component. The active version becomes the",
             "last-used version for the target track.", "",
             "Tracks represent release maturity levels: stable, beta, rc, nightly, etc.",
             "This is a separate command from 'use' to keep version selection and track",
             "switching as distinct operations.", "", "Examples:",
             "  orvo component use-track sdk stable", "  orvo component use-track sdk beta",
             "  orvo component use-track sdk beta --json"})),
        .run = [deps](Command&,
                      const Args& a) { return RunUseTrack(*deps, a.at(0), a.at(1)); }}},
      {"view",
       {.configure = LongText(Lines(
            {"Fetch version details from the remote repository. Always makes a network call.",
             "Works for any version regardless of whether it's installed locally.", "",
             "When no version is specified, shows details for the latest version on the",
             "component's current track.", "", "Examples:", "  orvo component view ovd 1.3.0",
             "  orvo component view ovd", "  orvo component view ovd 1.3.0 --json"})),
        .run = [deps](Command&, const Args& a) { return RunView(*deps, a); }}},
      {"info",
       {.configure = LongText(Lines(
            {"Show local installation details for an installed component. Never makes a ",
             "network call — reads entirely from components.json and the on-disk manifest.json.",
             "", "When no version is specified, shows details for the active version.",
             "This is the command to use for discovering install paths in scripts and build "
             "systems.",
             "", "Examples:", "  orvo component info ovd", "  orvo component info ovd 1.3.0",
             "  orvo component info ovd --json"})),
        .run = [deps](Command&, const Args& a) { return RunInfo(*deps, a); }}},
      {"update",
       {.configure =
            [](Command& c) {
              c.long_desc = Lines(
                  {"Update installed component(s) to the latest compatible version on their "
                   "current track.",
                   "", "Without arguments, checks all installed components for available updates.",
                   "With a component name, updates that component and reconciles the connected",
                   "subgraph of its dependencies and dependents.", "",
                   "The update is planned over the whole installed dependency graph: updates that",
                   "would break an installed dependent are held back, and dependencies required by",
                   "a chosen new version are installed automatically.", "", "Examples:",
                   "  orvo component update", "  orvo component update sdk",
                   "  orvo component update -y", "  orvo component update --force",
                   "  orvo component update --json"});
              AddYesFlag(c);
              // Has a long form only, and is off by default. Its value travels twice: to
              // RunUpdate, and from there to the install callback as `forced`.
              c.Flags().Bool("force", false,
                             "Move every targeted component to the tip of its track, bypassing "
                             "compatibility checks");
            },
        .run = UnderInstallLock(
            deps,
            [deps](Command& c, const Args& a) {
              // `force` holds the lookup, not the switch itself, so both its success and its value
              // are tested below.
              auto force = c.GetBool("force");
              // Update is given the way to install one version as a callback, so RunUpdate needs
              // no knowledge of the install command. The callback calls the install functions
              // directly and not the "install" handler, so the wrapper's lock isn't requested a
              // second time while update already holds it.
              return RunUpdate(
                  *deps, a, AssumeYes(c), force && *force,
                  [deps](const config::Config& cfg, const std::string& channel,
                         const std::string& name, const std::string& version, bool forced) {
                    // A new operation log named "install" is opened for each version the callback
                    // installs, so the steps of one component aren't mixed into the log object of
                    // the next.
                    logging::OpLogger log("install");
                    // Chosen by the argument RunUpdate passes for this one version, not by the
                    // captured command flag, so the planner decides per call whether an install is
                    // forced.
                    return forced ? RunInstallExactForce(*deps, log, cfg, channel, name, version)
                                  : RunInstallExact(*deps, log, cfg, channel, name, version);
                  });
            })}},
      {"tree",
       {.configure =
            [](Command& c) {
              c.long_desc = Lines(
                  {"Show the dependency tree for installed components (active versions only).",
                   "", "Components are displayed as a tree with their dependents listed below.",
                   "Shared dependencies (components that depend on multiple parents) are "
                   "annotated.",
                   "", "Examples:", "  orvo component tree", "  orvo component tree --depth 1",
                   "  orvo component tree --json"});
              c.Flags().Int("depth", 0, "Limit tree display depth (0 = unlimited)");
            },
        .run =
            [deps](Command& c, const Args&) {
              // An unreadable depth falls back to 0, the same value as the declared default, and
              // so means an unlimited tree.
              auto depth = c.GetInt("depth");
              return RunTree(*deps, depth ? *depth : 0);
            }}},
      {"requirements",
       {.configure = LongText(Lines(
            {"Manage project-level component requirements without editing JSON directly.", "",
             "The requirements file (orvo-sdk-requirements.json) enables project-level "
             "component",
             "version pinning. When present in a project directory, the CLI uses these versions",
             "instead of global defaults."})),
        .run = ShowRequirementsHelp}},
      {"requirements list",
       {.configure = LongText(Lines(
            {"Show current project requirements and their satisfaction status.", "", "Examples:",
             "  orvo component requirements list", "  orvo component requirements list --json"})),
        .run = [deps](Command&, const Args&) { return RunRequirementsList(*deps); }}},
      {"requirements add",
       {.configure = LongText(Lines(
            {"Add or update a component requirement in orvo-sdk-requirements.json.", "",
             "Examples:", "  orvo component requirements add ovd 1.3.0",
             "  orvo component requirements add tools \"^3.0.0\""})),
        .run = [deps](Command&,
                      const Args& a) { return RunRequirementsAdd(*deps, a.at(0), a.at(1)); }}},
      {"requirements remove",
       {.configure = LongText(Lines({"Remove a component requirement from "
                                     "orvo-sdk-requirements.json.",
                                     "", "Examples:",
                                     "  orvo component requirements remove runtime"})),
        .run = [](Command&, const Args& a) { return RunRequirementsRemove(a.at(0)); }}},
      {"requirements init",
       {.configure = LongText(Lines(
            {"Create a new orvo-sdk-requirements.json file populated with currently",
             "installed component versions.", "", "Examples:",
             "  orvo component requirements init"})),
        .run = [deps](Command&, const Args&) { return RunRequirementsInit(*deps); }}},
      {"prune",
       {.configure =
            [](Command& c) {
              c.long_desc = Lines(
                  {"Remove non-active installed versions of component(s) to reclaim disk space.",
                   "", "Reads lastUsed timestamps from the local components.json to determine "
                   "which",
                   "non-active versions are candidates for removal.", "",
                   "Active versions (the currently configured version for each track) are never "
                   "removed.",
                   "Versions required as active dependencies by another installed component are "
                   "skipped.",
                   "", "Examples:", "  orvo component prune", "  orvo component prune ovd",
                   "  orvo component prune --older-than 30d", "  orvo component prune --dry-run",
                   "  orvo component prune -y"});
              c.Flags().String("older-than", "",
                               "Only remove versions not used within this duration (e.g. 30d, "
                               "7d, 2w)");
              // Unlike uninstall, which declares a short `-d`, prune offers this switch in its
              // long form only.
              c.Flags().Bool("dry-run", false, "Show what would be removed without making changes");
              AddYesFlag(c);
            },
        .run = UnderInstallLock(
            deps,
            [deps](Command& c, const Args& a) {
              auto older = c.GetString("older-than");
              auto dry = c.GetBool("dry-run");
              // Without an argument the component name is empty, which stands for all components.
              // The test on `a` comes first because `at(0)` would throw on an empty list. The
              // duration is passed on as typed, so a malformed one has to be dealt with in
              // RunPrune.
              return RunPrune(*deps, a.empty() ? "" : a.at(0),
                              {.older_than = older ? *older : "",
                               .dry_run = dry && *dry,
                               .yes = AssumeYes(c)});
            })}},
      {"doctor",
       {.configure = LongText(Lines(
            {"Validate local state integrity: cross-check config.json and components.json",
             "for drift, verify on-disk paths exist, detect missing dependencies, and",
             "report broken installations.", "",
             "With no arguments, validates all installed components.",
             "With a component name, validates only that component.", "", "Examples:",
             "  orvo component doctor", "  orvo component doctor ovd",
             "  orvo component doctor --json"})),
        .run = [deps](Command&, const Args& a) { return RunDoctor(*deps, a); }}},
  };
}

}  // namespace orvo::cli::component
