// The `update` command: updates the tool and the telemetry service through
// the update manager and prints what was updated and what failed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config_manager.h"
#include "errors/errors.h"
#include "framework/group.h"
#include "models/response.h"
#include "update/update.h"

namespace orvo::cli::update {

// The `update` command's result record.
struct ComponentUpdateResult {
  std::string name;     // "Name", always written
  std::string version;  // omitted when empty
  std::string error;    // omitted when empty

  base::OJson ToJson() const;
};

struct UpdateComponentsResponse : models::BaseResponse {
  std::vector<ComponentUpdateResult> updated_components;  // omitted when empty
  std::vector<ComponentUpdateResult> failed_components;   // omitted when empty
  std::string message;                                    // omitted when empty

  base::OJson ToJson() const;
};

struct UpdateDeps {
  std::shared_ptr<config::ConfigManagerInterface> config_manager;
  orvo::update::UpdateManager* update_manager = nullptr;
};

// A new configuration manager and the process's update manager.
UpdateDeps DefaultUpdateDeps();

// Builds the configured backend's client ("failed to create remote client:
// %w"), updates every component and prints the result.
Err ExecUpdateCommand(UpdateDeps& deps);
// Prints the result (human or JSON mode); returns the exit-code carrier
// with code 1 when anything failed.
Err HandleComponentUpdatesOutput(const std::vector<orvo::update::ComponentSuccess>& updated,
                                 const std::vector<orvo::update::ComponentError>& failed);

// The `update` command's action: ExecUpdateCommand with DefaultUpdateDeps.
Err RunUpdateCommand(framework::Command& cmd, const framework::Args& args);
// The command's record: "update", "Update Orvo CLI", kept clear of the
// update checks and notice.
extern const framework::Subcommand kUpdateCommand;

}  // namespace orvo::cli::update
