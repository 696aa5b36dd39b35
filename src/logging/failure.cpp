/*
 * Turns a failure into its human text, or into a process exit with the carrier's code, 1 when none
 * is found.
 */
#include "logging/failure.h"

#include <fmt/format.h>

#include "base/io.h"

namespace orvo::logging {

std::string ErrorText(std::string_view message) { return fmt::format("Error: {}", message); }

void ExitFailed(const Err& carrier) {
  const errors::CommandError* code = errors::FindCommandError(carrier);
  base::ExitProcess(code ? code->ErrorCode() : 1);
}

}  // namespace orvo::logging
