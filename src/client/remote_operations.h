// Queries built on the RemoteClient contract.
#pragma once

#include <string>

#include "client/registry.h"
#include "errors/errors.h"
#include "models/release.h"

namespace orvo::client {

// The entry of the "main" channel's first page that the source flags as
// latest ("no results returned for remote versions of %s" for an empty list;
// "unable to find latest version due to no explicit latest flag set by
// remote" when none is flagged or the flagged one has no version text). The
// position of an entry is never taken in place of the flag.
Result<models::Version> GetLatestVersion(RemoteClient& client, const std::string& package_name);

}  // namespace orvo::client
