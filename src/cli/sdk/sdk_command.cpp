#include "cli/sdk/sdk_command.h"

#include <fmt/format.h>

#include <map>

#include "base/io.h"
#include "base/strfmt.h"
#include "cli/root/flags.h"
#include "logging/status.h"

#if __has_include("cli/sdk/handlers.h")
#include "cli/sdk/handlers.h"
#define ORVO_SDK_HAVE_HANDLERS 1
#endif

namespace orvo::cli::sdk {
namespace {

using framework::Args;
using framework::Command;

std::map<std::string, SubcommandHandler>& HandlerTable() {
  static auto* table = new std::map<std::string, SubcommandHandler>();
  return *table;
}

// The action of a subcommand whose handler this build does not carry: it
// must never look like success.
Err NotAvailable(Command& cmd, const Args&) {
  return errors::New(
      fmt::format("{} is not available in this build", base::Quote(cmd.CommandPath())));
}

Err ShowHelp(Command& cmd, const Args&) { return cmd.Help(); }

// Applies the registered handler of `path`; `fallback` is the action kept
// when none is registered.
void Attach(Command& cmd, const std::string& path, framework::RunFunc fallback) {
  cmd.run = std::move(fallback);
  auto it = HandlerTable().find(path);
  if (it == HandlerTable().end()) return;
  if (it->second.configure) it->second.configure(cmd);
  if (it->second.run) cmd.run = it->second.run;
}

struct Shape {
  const char* use;
  std::vector<std::string> aliases;
  bool hidden;
  const char* short_desc;
};

// The group's own pre-run: the shared pre-run (its error ignored: the
// pre-parser does not run for sdk commands), then the progress descriptor.
Err SDKPreRun(Command& cmd, const Args&) {
  (void)root::HandleRootPreRun(cmd);
  const int fd = GetSDKFlags().status_fd;
  if (fd > 0) {
    if (Err e = logging::InitializeStatusFD(fd)) {
      base::WriteAll(
          2, fmt::format("Error: Failed to initialize status FD {}: {}\n", fd, errors::Text(e)));
      base::ExitProcess(1);
    }
  }
  return nullptr;
}

}  // namespace

SDKFlags& GetSDKFlags() {
  static auto* flags = new SDKFlags();
  return *flags;
}

void RegisterSDKHandler(const std::string& path, SubcommandHandler handler) {
  HandlerTable()[path] = std::move(handler);
}

std::unique_ptr<Command> GetSDKCommand() {
#ifdef ORVO_SDK_HAVE_HANDLERS
  RegisterSDKHandlers();
#endif
  auto group = std::make_unique<Command>(
      "sdk", "Manage Orvo SDKs", "The 'sdk' command provides functionality to manage Orvo SDKs");
  group->pre_run = SDKPreRun;
  group->PersistentFlags().IntVar(&GetSDKFlags().status_fd, "status-fd", 0,
                                  "Send machine-readable progress information to file descriptor");

  const Shape shapes[] = {
      {"install [version]",
       {},
       false,
       "Install an SDK version (defaults to latest if no version specified)"},
      {"uninstall <version>", {}, false, "Uninstall an SDK version"},
      {"list-installed", {"ls"}, false, "List installed SDK versions"},
      {"list-remote", {"lr", "list-remotes"}, false, "List available remote SDK versions"},
      {"use <version>", {"sv", "set-ver"}, false, "Set the default SDK version"},
      {"list-channels", {}, true, "List available SDK channels"},
      {"set-channel <channel>", {"sc", "set-default-channel"}, true, "Set the default SDK channel"},
  };
  for (const Shape& s : shapes) {
    auto cmd = std::make_unique<Command>(s.use, s.short_desc);
    cmd->aliases = s.aliases;
    cmd->hidden = s.hidden;
    if (cmd->Name() == "install") cmd->annotations[root::kPostSkipOvmNotify] = "true";
    Attach(*cmd, cmd->Name(), NotAvailable);
    group->AddCommand(std::move(cmd));
  }

  auto config = std::make_unique<Command>(
      "config", "Set the directory path where SDKs are stored and managed");
  auto setup = std::make_unique<Command>("setup", "Configure SDK installation settings");
  Attach(*setup, "config setup", NotAvailable);
  config->AddCommand(std::move(setup));
  auto doctor = std::make_unique<Command>("doctor", "Validate installed SDK components");
  Attach(*doctor, "config doctor", NotAvailable);
  config->AddCommand(std::move(doctor));
  Attach(*config, "config", ShowHelp);
  group->AddCommand(std::move(config));

  auto link = std::make_unique<Command>("link", "Import existing SDK installations");
  Attach(*link, "link", NotAvailable);
  group->AddCommand(std::move(link));

  // The group alone (or followed by words that name no subcommand) shows its
  // help page and succeeds.
  Attach(*group, "", ShowHelp);
  return group;
}

}  // namespace orvo::cli::sdk
