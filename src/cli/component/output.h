// How every component handler reports: results through the result writer,
// failures through logging::FailCommand, Debug records tagged with the
// handler's operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "logging/failure.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/result_value.h"

namespace orvo::cli::component {

// Exit codes the group's handlers end with.
inline constexpr int64_t kExitFailure = 1;
// A name the catalog does not hold; a component or version not installed.
inline constexpr int64_t kExitUnknownComponent = 13;
// The user declined a confirmation.
inline constexpr int64_t kExitCancelled = 0;

// A failure is shown as every command's is: "Error: <message>" or the
// BaseResponse error record, and the handler returns the carrier.
using logging::FailCommand;

// Prints one result; its error is the writer's own ("failed to marshal
// result: %w").
Err PrintResult(const logging::ResultValue& value);

// True when the process-wide logger prints JSON.
bool JSONMode();

}  // namespace orvo::cli::component
