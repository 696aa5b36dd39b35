// The pieces of `sdk link` that find SDKs of the older layout on disk: the
// TAVRIN_SDK_PATH assignment in the shell start-up files, the base
// directory of version-named SDK directories, and the order they are linked
// in. Nothing here writes state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "errors/errors.h"

namespace orvo::cli::sdk {

// The TAVRIN_SDK_PATH value assigned in the first of ~/.bashrc,
// ~/.bash_profile, ~/.profile, ~/.zshrc, ~/.zprofile that assigns it
// (IsEnvVarSet): comment lines are skipped, the name must match exactly
// (optionally after "export"), quotes around the value are dropped and a
// leading "~/", "$HOME" or "${HOME}" is expanded. Empty optional when none.
std::optional<std::string> FindSDKPathInStartupFiles();

// "1.2.3" exactly (three runs of ASCII digits).
bool IsVersionDirName(const std::string& name);

// The directory that holds the version-named SDK directories for a search
// path (findTavrinSDKDir).
Result<std::string> FindTavrinSDKDir(const std::string& search_path);

// The SDK directories at or above 0.20.0 under the base directory of
// `search_path`, in name order (discoverSDKs).
Result<std::vector<std::string>> DiscoverSDKs(const std::string& search_path);

// Moves the SDK whose last element is `preferred` to the end.
std::vector<std::string> ReorderSDKsForPriority(std::vector<std::string> sdks,
                                                const std::string& preferred);

// The version named by a path: its last element when that is a version
// name, else the first element that is one (isExactPath); "" when none.
std::string ExactPathVersion(const std::string& path);

// Where links go: the configured installation directory (else the default)
// and the default channel (else "main").
struct LinkSettings {
  std::string install_dir;
  std::string channel;
};
LinkSettings GetLinkSettings(config::ConfigManagerInterface& cm);

}  // namespace orvo::cli::sdk
