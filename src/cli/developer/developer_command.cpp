#include "cli/developer/developer_command.h"

#include <vector>

#include "cli/developer/handlers.h"
#include "framework/group.h"

namespace orvo::cli::developer {

std::unique_ptr<framework::Command> GetDeveloperCommand() {
  auto group = std::make_unique<framework::Command>(
      "devmode", "Manage developer mode activation",
      "The devmode command provides functionality to manage developer mode activation "
      "including:\n"
      "- Logging in with Norvane Developer Services\n"
      "- Logging out and clearing stored credentials\n"
      "- Enabling devices for developer mode");
  const std::vector<framework::Shape> shapes = {
      {.use = "login", .short_desc = "Authenticate with Norvane Developer Services"},
      {.use = "logout", .short_desc = "Log out and clear stored credentials"},
      {.use = "enable-device --code CODE", .short_desc = "Enable a device for developer mode"},
      {.use = "list-vendors",
       .short_desc = "List registered vendors for your account",
       .hidden = true},
  };
  return framework::BuildGroup(std::move(group), shapes, DeveloperHandlers());
}

}  // namespace orvo::cli::developer
