#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/io.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "cli/cli.h"
#include "cli/forward.h"
#include "cli/root/help.h"
#include "config/requirements.h"
#include "framework/command.h"
#include "framework/help/combined_help.h"
#include "logging/op_logger.h"
#include "logging/output.h"
#include "logging/outside.h"
#include "metadata/metadata.h"
#include "models/base_response.h"
#include "plugin/startup.h"

namespace orvo::cli {
namespace {

using framework::Command;

framework::Command*& RootSlot() {
  static framework::Command* root = nullptr;
  return root;
}

// A whole-word decimal integer with an optional sign, as the pre-parser
// accepts for --output-fd.
bool ParseDecimal(const std::string& s, int* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

Err RootPreRun(Command& cmd, const Args& args) {
  // Only the root flags it stores matter here: the framework has parsed the
  // arguments for the command already.
  (void)ParseFlags(*cmd.Root(), args);
  return root::HandleRootPreRun(cmd);
}

}  // namespace

CommandDependencies NewCommandDependencies() {
  CommandDependencies deps;
  deps.backend_manager = &client::DefaultBackendManager();
  deps.config_manager = std::make_shared<config::ConfigManager>();
  deps.command_executor = &exec::DefaultCommandExecutor();
  deps.sdk_forwarder = ForwardToSDK;
  deps.help_handler = root::HandleHelp;
  deps.version_handler = root::HandleShowVersion;
  deps.requirements_provider = config::GetVersionFromRequirements;
  return deps;
}

namespace {

// The root itself: its texts, hooks, action and flags.
std::unique_ptr<Command> NewRoot(std::shared_ptr<CommandDependencies> shared_deps) {
  auto root = std::make_unique<Command>(
      "orvo [command]", "Orvo CLI",
      "Orvo CLI is a command line tool designed to manage the installation \n"
      "and versioning of the Orvo SDK. It provides functionality for installing, \n"
      "uninstalling, and managing different versions of the SDK.");
  root->args_rule = framework::ArbitraryArgs();
  root->silence_errors = true;
  root->silence_usage = true;
  root->disable_flag_parsing = true;
  root->disable_auto_gen_tag = true;
  root->pre_run = RootPreRun;
  root->post_run = RootPostRun;
  root->run = [shared_deps](Command& cmd, const Args& args) -> Err {
    return ExecuteRoot(*shared_deps, root::RootFlags(), cmd, args);
  };
  root::RootFlags() = root::Flags{};
  root::DefinePersistentRootFlags(*root);
  root->Flags().BoolVar(&root::RootFlags().show_version, "version", false,
                        "Show version information");
  // "help" is no command of the tool: it reaches the root's dispatch.
  auto no_help = std::make_unique<Command>("no-help");
  no_help->hidden = true;
  root->SetHelpCommand(std::move(no_help));
  return root;
}

// A group added as a stand-in, to be built when the run needs it.
struct Pending {
  Command* stand_in;
  const framework::Subcommand* record;
};

// Builds the groups this command line needs in place of their stand-ins.
void BuildReachedGroups(Command& root, std::vector<Pending>& pending,
                        const framework::Subcommand* sdk, const std::vector<std::string>& args) {
  // Which top-level command the run reaches: the same search Execute does,
  // over the same names.
  Command* reached = root.Find(args).command;
  while (reached && reached->Parent() && reached->Parent() != &root) {
    reached = reached->Parent();
  }
  auto build = [&root](Pending& p, bool listing_only = false) {
    if (!p.stand_in) return;
    root.RemoveCommand(p.stand_in);
    if (listing_only) {
      root.AddCommand(framework::BuildListing(*p.record));
    } else {
      framework::BuildGroupUnder(root, *p.record);
    }
    p.stand_in = nullptr;
  };
  const bool at_root = reached == &root;
  // The completion scripts walk the whole tree: reaching that command builds
  // every group.
  const bool at_group = std::any_of(pending.begin(), pending.end(), [&](const Pending& p) {
    return p.stand_in == reached && p.record != &framework::kCompletionGroup;
  });
  for (Pending& p : pending) {
    if (at_root) {
      // The root's help page lists the "sdk" group's subcommands: their
      // names and descriptions are all it needs. A help word anywhere may
      // reach that page (through a plugin's name too).
      if (p.record == sdk && (args.empty() || framework::help::ContainsHelpFlag(args))) {
        build(p, true);
      }
    } else if (!at_group || p.stand_in == reached) {
      // Not a group: a command that may walk the whole tree (completion
      // scripts).
      build(p);
    }
  }
}

// The completion scripts carry the plugin commands of the components
// installed when they are generated: the completion command registers them
// as the root's action would, after the root's pre-run (its own hook
// replaces that one, the nearest only running).
void RegisterPluginsForCompletion(Command& root, std::shared_ptr<CommandDependencies> deps) {
  for (Command* c : root.Commands()) {
    // A stand-in (no run reaches it) has no subcommands.
    if (c->Name() != framework::kCompletionGroup.Name() || !c->HasSubCommands()) continue;
    c->pre_run = [deps](Command& cmd, const Args& args) -> Err {
      if (Err e = RootPreRun(cmd, args)) return e;
      DiscoverAndRegisterPlugins(*deps, *cmd.Root());
      return nullptr;
    };
  }
}

}  // namespace

std::unique_ptr<Command> CreateCLIRoot(CommandDependencies deps, const CommandGroups& groups,
                                       const std::vector<std::string>& args) {
  // Every child the tool starts inherits these; set before any thread or
  // child exists. Only the exports matter here, not the copy it returns.
  (void)plugin::SetupBaseEnvironment();
  plugin::SetupProfilesDirEnvironment();
  auto shared_deps = std::make_shared<CommandDependencies>(std::move(deps));
  std::unique_ptr<Command> root = NewRoot(shared_deps);

  // Every group starts as a stand-in; the ones this command line needs are
  // built below. Building them all costs more than the rest of a start.
  std::vector<Pending> pending;
  auto add_group = [&](const framework::Subcommand* record) {
    if (!record) return;
    pending.push_back({root->AddCommand(framework::BareCommand(*record)), record});
  };
  add_group(groups.sdk);
  add_group(groups.developer);
  if (groups.update) framework::BuildGroupUnder(*root, *groups.update);
  add_group(groups.component);
  add_group(groups.env);
  add_group(groups.exec);
  root->AddGroup({plugin::kPluginGroupID, "Plugin Commands:"});
  // The completion command Execute would add, as a stand-in too: its
  // scripts' commands are built only when a run reaches it.
  add_group(&framework::kCompletionGroup);
  BuildReachedGroups(*root, pending, groups.sdk, args);
  RegisterPluginsForCompletion(*root, shared_deps);
  return root;
}

void SetRootCommand(std::unique_ptr<Command> root) {
  // Lives until the process ends (never destroyed: detached tasks may still
  // read it while the process exits).
  RootSlot() = root.release();
}

Command* RootCommand() { return RootSlot(); }

int64_t ExecuteWith(Command& root, const std::vector<std::string>& args) {
  Err err = root.Execute(args);
  if (!err) return 0;
  if (const errors::CommandError* carrier = errors::FindCommandError(err)) {
    return carrier->ErrorCode();
  }
  // Standard error in every mode: outside text in the message, shown as it
  // is in JSON mode, is escaped there. A mistyped subcommand in JSON mode is
  // the error record a failed command prints, so a reader of JSON gets one.
  if (root::RootFlags().json_output && errors::As<framework::UnknownCommandError>(err)) {
    if (auto text = base::EncodeJson(models::ErrorRecord(1, err->Message()).ToJson(),
                                     base::JsonStyle::kResult)) {
      std::string_view record = *text;
      if (record.ends_with('\n')) record.remove_suffix(1);
      logging::ErrorLine(record);
      return 1;
    }
  }
  logging::ErrorLine(fmt::format("Error: {}", err->Message()));
  return 1;
}

int64_t Execute(const std::vector<std::string>& args) {
  Command* root = RootCommand();
  if (!root) {
    // The exit status reports it whether or not the line shows.
    (void)base::WriteAll(2, "Error: the command tree was not built\n");
    return 1;
  }
  return ExecuteWith(*root, args);
}

std::set<std::string> GetKnownCommands(Command& root) {
  std::set<std::string> known;
  for (Command* c : root.Commands()) {
    if (c->hidden) continue;
    known.insert(c->Name());
    known.insert(c->aliases.begin(), c->aliases.end());
  }
  return known;
}

Args ParseFlags(Command& root, const Args& args) {
  const logging::OpLogger log("command");
  log.Debug("Parsing flags", {logging::Strings("args", args)});
  const std::set<std::string> known = GetKnownCommands(root);
  const bool apply_version = args.empty() || args[0].empty() || args[0] == "--version" ||
                             args[0] == "-v" || args[0] == "--v" || known.contains(args[0]);

  root::Flags& flags = root::RootFlags();
  Args remaining;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      flags.json_output = true;
    } else if (a == "--verbose") {
      flags.is_verbose = true;
    } else if ((a == "-v" || a == "--version") && apply_version) {
      flags.show_version = true;
    } else if (a == "--v" && apply_version) {
      flags.show_version = true;
      flags.show_sdk_version_only = true;
    } else if (a == "--output-fd") {
      if (i + 1 >= args.size()) {
        // The exit status reports the mistake whether or not the line shows.
        (void)base::WriteAll(2, "Error: --output-fd flag requires a file descriptor number\n");
        base::ExitProcess(1);
      }
      int fd = 0;
      if (!ParseDecimal(args[i + 1], &fd)) {
        // As above: the exit status reports the mistake.
        (void)base::WriteAll(2, fmt::format("Error: --output-fd requires a valid file descriptor "
                                            "number, got {}\n",
                                            base::Quote(args[i + 1])));
        base::ExitProcess(1);
      }
      flags.output_fd = fd;
      ++i;
    } else {
      remaining.push_back(a);
    }
  }
  log.Debug("Flags parsed",
            {logging::Bool("json", flags.json_output), logging::Bool("version", flags.show_version),
             logging::Bool("shouldApplyVersionFlag", apply_version),
             logging::Strings("remainingArgs", remaining)});
  return remaining;
}

Err RootPostRun(Command& cmd, const Args&) {
  if (root::RootFlags().show_version || root::SkipNotify(cmd)) return nullptr;
  if (const auto& notify = root::GetNotifyHooks().handle_notify) notify();
  metadata::GetManager().SyncWithStorage();
  return nullptr;
}

}  // namespace orvo::cli
