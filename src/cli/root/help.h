// The combined help page and the version output: the two answers the root
// command gives itself instead of forwarding.
#pragma once

#include <string>
#include <vector>

#include "cli/root/flags.h"
#include "errors/errors.h"
#include "framework/command.h"
#include "models/version_info.h"
#include "plugin/plugins.h"

namespace orvo::cli::root {

// The tool's own commands, the plugin commands and the active SDK's command
// list (asked with "-h") on one page; "failed to get SDK help menu: %v" when
// the SDK's program does not answer with status 0 (nothing is printed then).
// `cmd` is the root command.
Err HandleHelp(const Flags& flags, framework::Command& cmd, const std::string& sdk_path,
               const std::string& sdk_version, const std::string& channel);

// The text or JSON version output.
Err HandleShowVersion(const Flags& flags, const std::string& sdk_version,
                      const std::string& sdk_path, const std::string& channel,
                      const std::vector<plugin::DiscoveredPlugin>& plugins);

}  // namespace orvo::cli::root
