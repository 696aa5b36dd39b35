/*
 * Decides whether a changing command goes on, testing -y first, then JSON mode, and only then
 * asking, so that a run with -y or JSON output never waits for an answer.
 */
#include "cli/component/confirm.h"

#include "cli/component/output.h"

namespace orvo::cli::component {

ConfirmOutcome Confirm(ComponentDeps& deps, const ConfirmRequest& request, bool assume_yes) {
  if (assume_yes) return {.proceed = true, .result = nullptr};
  if (JSONMode()) {
    models::ConfirmationRequired record =
        models::NewConfirmationRequired(request.prompt, true, request.plan);
    record.alternatives = request.alternatives;
    return {.proceed = false, .result = PrintResult(record)};
  }
  if (deps.Prompt(request.human_prompt.empty() ? request.prompt : request.human_prompt, true))
    return {.proceed = true, .result = nullptr};
  // Either way the command stops here; the request only chooses whether that counts as a plain
  // result or an error.
  if (request.cancel_as_result)
    return {.proceed = false, .result = PrintResult(request.cancel_message)};
  return {.proceed = false, .result = FailCommand(kExitCancelled, request.cancel_message)};
}

void AddYesFlag(framework::Command& cmd, bool* target) {
  cmd.Flags().BoolVarP(target, "yes", "y", false, "Accept prompts automatically (non-interactive)");
}

}  // namespace orvo::cli::component
