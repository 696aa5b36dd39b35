// The `devmode` command group's shape: login, logout, enable-device and the
// hidden list-vendors, with no hooks of their own (the root pre-run and
// post-run apply), and the table through which the handlers attach.
//
// Attaching handlers: GetDeveloperCommand() first calls
// RegisterDeveloperHandlers() when the header "cli/developer/handlers.h"
// exists in this module (declaring `void RegisterDeveloperHandlers();` in
// orvo::cli::developer), then applies the handler registered for each path
// ("login", "logout", "enable-device", "list-vendors", "" for the group).
// A subcommand without a registered action fails with "... is not available
// in this build" (exit status 1).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/framework/command.h"

namespace orvo::cli::developer {

struct SubcommandHandler {
  // Adds the command's own options (e.g. logout's --force), texts, rules.
  std::function<void(framework::Command&)> configure;
  framework::RunFunc run;  // the action
};

void RegisterDeveloperHandler(const std::string& path, SubcommandHandler handler);

std::unique_ptr<framework::Command> GetDeveloperCommand();

}  // namespace orvo::cli::developer
