// The help page of a command group and its subcommands (the `component`
// group's layout): description, usage line, the visible subcommands in name
// order with their aliases, local and inherited options, a footer line.
#pragma once

#include <cstddef>
#include <string>

#include "framework/command.h"

namespace orvo::framework::help {

struct GroupHelpStyle {
  size_t name_width = 20;  // subcommand rows "  %-<width>s %s"
  std::string footer;      // last line, without its line break
  // Take the short text when a command has no long one.
  bool short_when_no_long = false;
};

// 1. the long text (see short_when_no_long) and "\n\n" when not empty;
// 2. "Usage:\n  <use line>\n\n";
// 3. "Available Commands:\n" (always) and one row per visible subcommand,
//    "    (aliases: a, b)\n" under those with aliases;
// 4. "\nFlags:\n" + local options, "\nGlobal Flags:\n" + inherited ones,
//    each only when one of them is visible;
// 5. "\n" + footer + "\n".
std::string GroupHelpPage(framework::Command& cmd, const GroupHelpStyle& style);

}  // namespace orvo::framework::help
