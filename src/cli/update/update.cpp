/*
 * Runs the `update` command and reports its outcome. The action builds its dependencies, obtains a
 * remote client, and hands the update manager's lists of successes and failures to the output
 * step. That step folds both lists into one record, which is printed either as JSON through the
 * field tables or as text through the renderer. The exit code comes from the failure list alone,
 * not from printing.
 */
#include "cli/update/update.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "cli/root/flags.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"
#include "logging/outside.h"
#include "logging/result_value.h"
#include "models/response_json.h"

namespace orvo::cli::update {

namespace {

// One row type serves both lists: a success leaves the error empty and a failure leaves the
// version empty, so each row prints just the name and the field that applies.
constexpr auto kComponentUpdateResultJson =
    base::JsonRecord<ComponentUpdateResult>("ComponentUpdateResult")
        .Field("Name", &ComponentUpdateResult::name)
        .OmitEmpty("version", &ComponentUpdateResult::version)
        .OmitEmpty("error", &ComponentUpdateResult::error);

constexpr auto kUpdateComponentsResponseJson =
    base::JsonRecord<UpdateComponentsResponse>("UpdateComponentsResponse",
                                               models::kBaseResponseJson)
        .OmitEmpty("updatedComponents", &UpdateComponentsResponse::updated_components)
        .OmitEmpty("failedComponents", &UpdateComponentsResponse::failed_components)
        .OmitEmpty("message", &UpdateComponentsResponse::message);

}  // namespace

base::OJson ComponentUpdateResult::ToJson() const {
  return kComponentUpdateResultJson.Write(*this);
}

base::OJson UpdateComponentsResponse::ToJson() const {
  return kUpdateComponentsResponseJson.Write(*this);
}

UpdateDeps DefaultUpdateDeps() {
  return UpdateDeps{.config_manager = config::NewDefaultConfigManager(),
                    .update_manager = &orvo::update::GetInstance()};
}

namespace {

// Any failure makes the whole record an error, even when other components were updated. With one
// success and one failure, the status is "error", the code is 1 and both lists are filled.
UpdateComponentsResponse UpdateRecord(const std::vector<orvo::update::ComponentSuccess>& updated,
                                      const std::vector<orvo::update::ComponentError>& failed) {
  UpdateComponentsResponse response;
  for (const auto& s : updated) {
    response.updated_components.push_back({.name = s.name, .version = s.version, .error = ""});
  }
  if (!failed.empty()) {
    response.status = "error";
    response.error_code = 1;
    response.error_message = "One or more components failed to update";
    for (const auto& f : failed) {
      response.failed_components.push_back({.name = f.name, .version = "", .error = f.error});
    }
    // The message stays empty on this path, so the JSON leaves it out and the error message speaks
    // instead.
    return response;
  }
  response.status = "success";
  response.message = updated.empty()
                         ? std::string("All components are up to date")
                         : fmt::format("Successfully updated {} component(s)", updated.size());
  return response;
}

// Builds the human text from the two lists alone; the record's status and messages are not read.
// The text ends without a newline.
std::string RenderUpdate(const UpdateComponentsResponse& result) {
  const auto& updated = result.updated_components;
  const auto& failed = result.failed_components;
  if (updated.empty() && failed.empty()) return "All components are up to date";
  std::string text;
  if (!updated.empty()) {
    text = "Updated components:";
    for (const auto& s : updated) {
      text += fmt::format("\n- {} updated to version {}", s.name, logging::Outside{s.version});
    }
  }
  if (!failed.empty()) {
    // The blank line separates two sections, so it is added just when the updated section came
    // first.
    if (!text.empty()) text += "\n\n";
    text += "Failed component updates:";
    for (const auto& f : failed) {
      text += fmt::format("\n- {} failed: {}", f.name, logging::OutsideLines{f.error});
    }
  }
  return text;
}

}  // namespace

Err HandleComponentUpdatesOutput(const std::vector<orvo::update::ComponentSuccess>& updated,
                                 const std::vector<orvo::update::ComponentError>& failed) {
  // Nothing but an encoding failure can come back, and the record holds only
  // texts: the outcome is the exit code.
  (void)logging::OutputRecord(UpdateRecord(updated, failed), RenderUpdate);
  return failed.empty() ? nullptr : errors::NewCommandError(1);
}

// Both pointers in the dependencies must be set, as they are used unchecked. A client failure
// returns before any update starts and prints no result record.
Err ExecUpdateCommand(UpdateDeps& deps) {
  // A signal ends every update through its failure path: downloads stop,
  // temporary directories go, no executable is replaced half-way.
  fileops::InterruptScope interruptible;
  auto client = deps.config_manager->GetDefaultRemoteClient();
  if (!client) return errors::Wrap(client.error(), "failed to create remote client");
  orvo::update::UpdateResults results = deps.update_manager->UpdateComponents(*client);
  return HandleComponentUpdatesOutput(results.updated, results.failed);
}

Err RunUpdateCommand(framework::Command&, const framework::Args&) {
  UpdateDeps deps = DefaultUpdateDeps();
  return ExecUpdateCommand(deps);
}

constexpr framework::Subcommand kUpdateCommand = {
    .use = "update",
    .short_desc = "Update Orvo CLI",
    .annotations = {{root::kPostSkipOvmNotify, "true"}},
    .long_desc =
        "Update Orvo CLI if there is an update available.\n\n\tExamples:\n\t  tavrin "
        "update\n\t  tavrin update --json",
    .action = framework::Action<RunUpdateCommand>,
};

}  // namespace orvo::cli::update
