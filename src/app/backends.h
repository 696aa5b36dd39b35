// Registration of the four standard package sources in the backend registry.
#pragma once

#include "client/registry.h"

namespace orvo::app {

// Registers "http", "localfile", "mock" and "simulator" with their factories.
// Called once at start-up (Bootstrap), before the backend settings are checked.
void RegisterStandardBackends(client::BackendManagerInterface& manager);
// The same on the process-wide registry.
void RegisterStandardBackends();

}  // namespace orvo::app
