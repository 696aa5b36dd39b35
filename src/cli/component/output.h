// How every component handler reports: results through the result writer,
// failures as one error result plus the exit-code carrier, Debug records
// tagged with the handler's operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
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

// Prints `err`'s message as the command's result and returns the exit-code
// carrier with `code`. JSON mode: a BaseResponse {"status":"error",
// "errorCode":code,"errorMessage":msg} (the code is written also when 0);
// human mode: "Error: <msg>". Both go to the result writer (standard output
// or the --output-fd descriptor), never to standard error.
Err OutputError(const Err& err, int64_t code);
// The same for a message without a cause.
Err OutputError(std::string_view message, int64_t code);

// Prints one result; its error is the writer's own ("failed to marshal
// result: %w").
Err PrintResult(const logging::ResultValue& value);

// True when the process-wide logger prints JSON.
bool JSONMode();

}  // namespace orvo::cli::component
