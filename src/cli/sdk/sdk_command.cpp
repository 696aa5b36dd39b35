#include "cli/sdk/sdk_command.h"

#include <fmt/format.h>

#include <vector>

#include "base/io.h"
#include "base/strfmt.h"
#include "cli/root/flags.h"
#include "cli/sdk/handlers.h"
#include "framework/group.h"
#include "logging/status.h"


namespace orvo::cli::sdk {
namespace {

using framework::Args;
using framework::Command;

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

namespace {

std::unique_ptr<Command> GroupShell() {
  return std::make_unique<Command>("sdk", "Manage Orvo SDKs",
                                   "The 'sdk' command provides functionality to manage Orvo SDKs");
}

std::vector<framework::Shape> Shapes() {
  return {
      {.use = "install [version]",
       .short_desc = "Install an SDK version (defaults to latest if no version specified)",
       .annotations = {{root::kPostSkipOvmNotify, "true"}}},
      {.use = "uninstall <version>", .short_desc = "Uninstall an SDK version"},
      {.use = "list-installed", .short_desc = "List installed SDK versions", .aliases = {"ls"}},
      {.use = "list-remote",
       .short_desc = "List available remote SDK versions",
       .aliases = {"lr", "list-remotes"}},
      {.use = "use <version>",
       .short_desc = "Set the default SDK version",
       .aliases = {"sv", "set-ver"}},
      {.use = "list-channels", .short_desc = "List available SDK channels", .hidden = true},
      {.use = "set-channel <channel>",
       .short_desc = "Set the default SDK channel",
       .aliases = {"sc", "set-default-channel"},
       .hidden = true},
      {.use = "config", .short_desc = "Set the directory path where SDKs are stored and managed"},
      {.use = "setup", .short_desc = "Configure SDK installation settings", .parent = "config"},
      {.use = "doctor", .short_desc = "Validate installed SDK components", .parent = "config"},
      {.use = "link", .short_desc = "Import existing SDK installations"},
  };
}

}  // namespace

std::unique_ptr<Command> GetSDKCommand() {
  auto group = GroupShell();
  group->pre_run = SDKPreRun;
  group->PersistentFlags().IntVar(&GetSDKFlags().status_fd, "status-fd", 0,
                                  "Send machine-readable progress information to file descriptor");
  return framework::BuildGroup(std::move(group), Shapes(), SDKHandlers());
}

std::unique_ptr<Command> GetSDKCommandListing() {
  return framework::BuildListing(GroupShell(), Shapes());
}

}  // namespace orvo::cli::sdk
