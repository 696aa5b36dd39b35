// The text work behind the combined help page: whether a help request is
// answered by the tool itself or forwarded to the SDK's program, the SDK
// program's own command list turned into rows of the tool's page, and the
// rows of the `sdk` group's visible subcommands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/command.h"

namespace orvo::framework::help {

// "-h", "--help", "-?" and "help", whole and case-sensitive.
bool IsHelpFlag(std::string_view arg);
bool ContainsHelpFlag(const std::vector<std::string>& args);

// True when the tool shows its own help page for `args`: a help word alone,
// only help words, or a help word beside one of `cmd`'s own subcommands.
bool ShouldHandleHelpInManager(framework::Command& cmd, const std::vector<std::string>& args);

// Rows ("  %-30s %s\n") of the SDK program's "Commands:" section, each named
// "orvo " and the command's first name.
std::string ExtractSDKCommands(std::string_view help_text);

// Rows of the visible subcommands of `cmd` (the `sdk` group), sorted by name,
// named "orvo sdk " and the subcommand's name.
std::string ExtractSDKManagerCommands(const framework::Command& cmd);

// One row "  %-30s %s\n" (or "  %s\n" without a right text).
std::string FormatRow(std::string_view left, std::string_view right);

}  // namespace orvo::framework::help
