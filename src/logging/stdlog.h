// The process-wide standard line logger for libraries' own messages (the
// telemetry library's DefaultLogger, the SDK-version probe). Each line starts
// with the local date and time, "2006/01/02 15:04:05 ". Initialize() points it
// at standard error at Debug level and discards it otherwise.
#pragma once

#include <string_view>

namespace orvo::logging {

// Writes one line ("<date> <time> <message>\n"; a newline is added only when
// the message lacks one) as one write, or nothing when discarded.
void StandardLog(std::string_view message);
// -1 discards; otherwise the descriptor written to.
void SetStandardLogFD(int fd);
int StandardLogFD();

}  // namespace orvo::logging
