// The "mock" package source: canned answers at once, a few fixed lines in
// place of installing anything, nothing on disk.
#pragma once

#include <string>

#include "base/json.h"  // the client keeps its settings map
#include "client/registry.h"

namespace orvo::client::mock {

class MockClient : public RemoteClient {
 public:
  explicit MockClient(SettingsMap config) : config_(std::move(config)) {}

  // InstallVersion prints "Installing %s version %s to %s...", the download
  // line, "Extracting files..." and "Setting up %s..." as human-only lines.
  ORVO_REMOTE_CLIENT_OPERATIONS(, override);

 private:
  SettingsMap config_;  // kept, never read
};

// The factory registered as "mock"; never fails.
Result<RemoteClientPtr> NewMockClient(const SettingsMap& settings);

}  // namespace orvo::client::mock
