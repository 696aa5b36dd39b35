/*
 * Asks a client for one listing of a package, using a default-constructed request, and picks the
 * entry flagged as latest.
 */
#include "client/remote_operations.h"

#include <fmt/format.h>

#include "fileops/interrupt.h"

namespace orvo::client {

Result<models::Version> GetLatestVersion(RemoteClient& client, const std::string& package_name) {
  auto list = client.ListRemoteVersions(fileops::WorkContext(), models::ListVersionsRequest{},
                                        package_name);
  if (!list) return errors::Fail(list.error());
  if (list->versions.empty()) {
    return errors::Fail(
        errors::New(fmt::format("no results returned for remote versions of {}", package_name)));
  }
  for (const auto& v : list->versions) {
    if (!v.is_latest) continue;
    // Only the first flagged entry counts: if its text is empty the search ends in the error
    // below, even when a later entry is flagged too.
    if (v.version.empty()) break;
    return v;
  }
  return errors::Fail(
      errors::New("unable to find latest version due to no explicit latest flag set by remote"));
}

}  // namespace orvo::client
