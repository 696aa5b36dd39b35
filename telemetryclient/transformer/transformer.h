// Conversion of the in-memory record into its wire message.
#pragma once

#include <string>

#include "telemetryclient/common/generated/record.h"
#include "telemetryclient/common/types.h"

namespace telemetryclient::transformer {

// Never fails. The record's own component fields are ignored.
generated::TelemetryRecord TransformTelemetryRecord(const common::TelemetryRecord& record,
                                                    const std::string& component_name,
                                                    const std::string& component_version,
                                                    const std::string& instance_id);

generated::Basepayload TransformBasePayload(const common::TelemetryRecord& record,
                                            const std::string& component_name,
                                            const std::string& component_version,
                                            const std::string& instance_id);

}  // namespace telemetryclient::transformer
