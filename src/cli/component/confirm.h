// The consent of a changing command (install, uninstall, prune, update):
// with -y nothing is asked; in JSON mode a `confirmation_required` record
// (accept flag "-y") is printed as the result and nothing changes; in human
// mode the yes/no question is asked, default yes, and "no" ends the command
// with its cancellation text as the error result and exit status 0.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "cli/component/deps.h"
#include "errors/errors.h"
#include "framework/command.h"
#include "models/response.h"

namespace orvo::cli::component {

struct ConfirmRequest {
  std::string prompt;                                    // "Proceed with install?"
  base::OJson plan;                                      // the command's plan record
  std::vector<models::ConfirmationAction> alternatives;  // JSON only; may be empty
  std::string cancel_message;                            // printed after a "no"
  // The question asked in human mode when it differs from `prompt` (a
  // leading blank line, say); empty: `prompt`.
  std::string human_prompt = "";
  // A "no" prints cancel_message as the plain result (exit status 0, the
  // post-run runs) rather than as an error result.
  bool cancel_as_result = false;
};

struct ConfirmOutcome {
  bool proceed = false;
  // When not proceeding, what the handler returns: null after the JSON
  // record (exit status 0, the post-run runs), the carrier with code 0 after
  // a "no", or the result writer's error.
  Err result;
};

ConfirmOutcome Confirm(ComponentDeps& deps, const ConfirmRequest& request, bool assume_yes);

// Declares -y/--yes, "Accept prompts automatically (non-interactive)",
// bound to `*target`.
void AddYesFlag(framework::Command& cmd, bool* target);

}  // namespace orvo::cli::component
