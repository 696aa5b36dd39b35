// The interface through which an updatable component (the tool itself, the
// telemetry service) tells whether a newer release exists and installs it.
#pragma once

#include <memory>
#include <string>

#include "errors/errors.h"

namespace orvo::client {

class RemoteClient;

// One RemoteClient may serve several update tasks at once, so it is shared.
using RemoteClientPtr = std::shared_ptr<client::RemoteClient>;

class UpdateImplementation {
 public:
  virtual ~UpdateImplementation() = default;
  // Whether a newer release than the installed one exists.
  virtual Result<bool> HasUpdate(const RemoteClientPtr& client) = 0;
  // Installs the newer release when there is one and returns its version;
  // an empty text with no error when there was nothing to do.
  virtual Result<std::string> Update(const RemoteClientPtr& client) = 0;
};

}  // namespace orvo::client
