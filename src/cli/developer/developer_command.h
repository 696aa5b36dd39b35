// The `devmode` command group's shape: login, logout, enable-device and the
// hidden list-vendors, with no hooks of their own (the root pre-run and
// post-run apply), built with framework::BuildGroup from the handler table
// DeveloperHandlers() (cli/developer/handlers.h).
#pragma once

#include <memory>

#include "framework/command.h"

namespace orvo::cli::developer {

std::unique_ptr<framework::Command> GetDeveloperCommand();

}  // namespace orvo::cli::developer
