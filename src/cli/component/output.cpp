#include "cli/component/output.h"

#include <fmt/format.h>

#include "base/strfmt.h"
#include "models/response.h"

namespace orvo::cli::component {

Err OutputError(const Err& err, int64_t code) { return OutputError(errors::Text(err), code); }

Err OutputError(std::string_view message, int64_t code) {
  // The error is the outcome; a failed write is kept by the result writer.
  (void)logging::OutputRecord(
      models::ErrorRecord(code, std::string(message)),
      [&](const models::BaseResponse&) { return fmt::format("Error: {}", message); });
  return errors::NewCommandError(code);
}

Err PrintResult(const logging::ResultValue& value) { return logging::OutputResult(value); }

bool JSONMode() { return logging::IsJSONMode(); }

}  // namespace orvo::cli::component
