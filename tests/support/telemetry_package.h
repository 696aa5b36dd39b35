// The telemetry service package the fake repository server hands out to the
// end-to-end tests: a program that answers "-version" with 0.5.0 (on
// standard error, as the service does) and does nothing else.
#pragma once

namespace orvo::test_support {

inline constexpr const char* kTelemetryScript =
    "#!/bin/sh\n"
    "if [ \"$1\" = \"-version\" ]; then echo 0.5.0 >&2; fi\n"
    "exit 0\n";

}  // namespace orvo::test_support
