// Building a command group from two explicit lists: its shapes (names,
// aliases, hidden, argument rules, annotations) and its handler table.
//
// The handler table maps every subcommand path below the group ("install",
// "config setup"; "" is the group itself) to its handler:
//
//   framework::HandlerTable SDKHandlers() {
//     return {
//         {"", {.configure = SetSDKHelp, .run = framework::ShowHelp}},
//         {"install", {.configure = ConfigureInstall, .run = RunInstall}},
//         {"link", framework::NotAvailableHandler()},  // not written yet
//     };
//   }
//
// Every shape needs an entry and every entry a shape; BuildGroup stops the
// program on a mismatch, so a forgotten handler shows up at the first run of
// any test rather than as a silently missing command.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/command.h"

namespace orvo::framework {

// One subcommand's shape. `parent` is the path of the command it sits under
// ("" for the group, "config" for "config setup"); list parents first.
struct Shape {
  std::string use;  // "install [version]"; the name is the first word
  std::string short_desc;
  std::vector<std::string> aliases = {};
  bool hidden = false;
  PositionalArgs args_rule = nullptr;
  std::map<std::string, std::string> annotations = {};
  std::string parent = "";
};

struct Handler {
  // Adds the command's own options, long help, argument rule, help function.
  std::function<void(Command&)> configure = nullptr;
  // The action: a real handler, ShowHelp, or NotAvailable.
  RunFunc run;
};

// Subcommand path -> handler.
using HandlerTable = std::map<std::string, Handler>;

// The action of a command whose handler this build does not carry: fails
// with "\"orvo sdk link\" is not available in this build" (exit status 1), so
// it never looks like success.
Err NotAvailable(Command& cmd, const Args& args);
// The action of a command that only groups others: its help page.
Err ShowHelp(Command& cmd, const Args& args);
// {no configure, NotAvailable}.
Handler NotAvailableHandler();

// Adds one command per shape under `group` and applies its table entry; the
// group's own entry ("") is applied last.
std::unique_ptr<Command> BuildGroup(std::unique_ptr<Command> group,
                                    const std::vector<Shape>& shapes, const HandlerTable& handlers);

// Adds one bare command per shape directly under `group` (its name,
// description, aliases and hidden mark only): what a list of the group's
// commands shows, without building their options and handlers.
std::unique_ptr<Command> BuildListing(std::unique_ptr<Command> group,
                                      const std::vector<Shape>& shapes);

}  // namespace orvo::framework
