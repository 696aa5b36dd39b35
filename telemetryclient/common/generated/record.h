// The generated Protocol Buffers records of the telemetry schema
// (package "generated": Basepayload, TelemetryRecord, LogRecord, MetricType,
// LogLevel).
#pragma once

#include "generated/record.pb.h"  // IWYU pragma: export
