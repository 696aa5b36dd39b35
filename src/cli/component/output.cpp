/*
 * Forwards result printing and the JSON mode query to logging.
 */
#include "cli/component/output.h"

namespace orvo::cli::component {

Err PrintResult(const logging::ResultValue& value) { return logging::OutputResult(value); }

bool JSONMode() { return logging::IsJSONMode(); }

}  // namespace orvo::cli::component
