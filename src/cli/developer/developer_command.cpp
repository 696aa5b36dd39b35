#include "cli/developer/developer_command.h"

#include <fmt/format.h>

#include <map>

#include "base/strfmt.h"

#if __has_include("cli/developer/handlers.h")
#include "cli/developer/handlers.h"
#define ORVO_DEVELOPER_HAVE_HANDLERS 1
#endif

namespace orvo::cli::developer {
namespace {

using framework::Args;
using framework::Command;

std::map<std::string, SubcommandHandler>& HandlerTable() {
  static auto* table = new std::map<std::string, SubcommandHandler>();
  return *table;
}

Err NotAvailable(Command& cmd, const Args&) {
  return errors::New(
      fmt::format("{} is not available in this build", base::Quote(cmd.CommandPath())));
}

void Attach(Command& cmd, const std::string& path, framework::RunFunc fallback) {
  cmd.run = std::move(fallback);
  auto it = HandlerTable().find(path);
  if (it == HandlerTable().end()) return;
  if (it->second.configure) it->second.configure(cmd);
  if (it->second.run) cmd.run = it->second.run;
}

}  // namespace

void RegisterDeveloperHandler(const std::string& path, SubcommandHandler handler) {
  HandlerTable()[path] = std::move(handler);
}

std::unique_ptr<Command> GetDeveloperCommand() {
#ifdef ORVO_DEVELOPER_HAVE_HANDLERS
  RegisterDeveloperHandlers();
#endif
  auto group = std::make_unique<Command>(
      "devmode", "Manage developer mode activation",
      "The devmode command provides functionality to manage developer mode activation "
      "including:\n"
      "- Logging in with Norvane Developer Services\n"
      "- Logging out and clearing stored credentials\n"
      "- Enabling devices for developer mode");
  struct Shape {
    const char* use;
    const char* path;
    bool hidden;
    const char* short_desc;
  };
  const Shape shapes[] = {
      {"login", "login", false, "Authenticate with Norvane Developer Services"},
      {"logout", "logout", false, "Log out and clear stored credentials"},
      {"enable-device --code CODE", "enable-device", false, "Enable a device for developer mode"},
      {"list-vendors", "list-vendors", true, "List registered vendors for your account"},
  };
  for (const Shape& s : shapes) {
    auto cmd = std::make_unique<Command>(s.use, s.short_desc);
    cmd->hidden = s.hidden;
    Attach(*cmd, s.path, NotAvailable);
    group->AddCommand(std::move(cmd));
  }
  Attach(*group, "", [](Command& cmd, const Args&) -> Err { return cmd.Help(); });
  return group;
}

}  // namespace orvo::cli::developer
