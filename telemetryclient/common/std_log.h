// The process-wide standard line logger that the library's DefaultLogger and
// the SDK-version probe write to. The host program decides where its lines
// go (SetStdLogWriter); until it does, they are discarded.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace telemetryclient::common {

// Receives one message as written by the library (no date in front). A
// writer is expected to put the local date and time in front
// ("2026/12/14 10:42:05 ") and end the line with a line feed
// (FormatStdLogLine does both). Null discards.
using StdLogWriter = std::function<void(std::string_view message)>;

// Sets where the standard line logger writes (start-up, or when the host's
// log level changes).
void SetStdLogWriter(StdLogWriter writer);

// Hands one message to the writer.
void StdLog(std::string_view message);

// "<local date> <time> <message>" with a final line feed unless the message
// ends with one.
std::string FormatStdLogLine(std::string_view message);

}  // namespace telemetryclient::common
