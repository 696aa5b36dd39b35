/*
 * Builds the table that ties devmode command names to the functions behind them. A row can pair a
 * configure function, which sets the command's help text and declares its flags, with the run
 * function that does the work. Building the table stores these functions without calling them, so
 * no credential or network access happens until a command runs.
 */
#include "cli/developer/handlers.h"

#include "cli/developer/device_commands.h"

namespace orvo::cli::developer {
namespace {

void ConfigureLogin(framework::Command& cmd) {
  cmd.long_desc =
      "Authenticate with Norvane Developer Services using Login with Norvane (Zelt) OAuth flow.\n"
      "This command uses the device authorization flow where you'll be prompted to:\n"
      "1. Open a verification URL in your browser\n"
      "2. Enter a user code to authorize the device\n"
      "3. Complete the authentication process\n"
      "\n"
      "If you are already logged in, you must first run 'orvo devmode logout' before logging in "
      "again.\n"
      "\n"
      "Examples:\n"
      "  orvo devmode login\n"
      "  orvo devmode login --json";
}

void ConfigureLogout(framework::Command& cmd) {
  cmd.long_desc =
      "Log out from Norvane Developer Services and clear all stored credentials and profiles.\n"
      "This command will:\n"
      "1. Confirm the logout operation with the user\n"
      "2. Remove stored authentication credentials\n"
      "3. Remove profile data if it exists\n"
      "4. Notify about successful logout\n"
      "\n"
      "Examples:\n"
      "  orvo devmode logout\n"
      "  orvo devmode logout --json\n"
      "  orvo devmode logout --force";
  // Off by default, so a plain logout asks first. --json does not imply it: ConfirmLogout still
  // reads an answer from standard input in JSON mode, so an unattended run needs --force.
  cmd.Flags().Bool("force", false, "Skip confirmation prompt");
}

}  // namespace

framework::HandlerTable DeveloperHandlers() {
  return {
      {"", {.run = framework::ShowHelp}},
      {"login", {.configure = ConfigureLogin, .run = RunLogin}},
      {"logout", {.configure = ConfigureLogout, .run = RunLogout}},
      {"enable-device", {.configure = ConfigureEnableDevice, .run = EnableDeviceHandler}},
      {"list-vendors", {.configure = ConfigureListVendors, .run = ListVendorsHandler}},
  };
}

}  // namespace orvo::cli::developer
