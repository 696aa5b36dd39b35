// The version-2 interface of the repository server as a seam: the component
// catalog, version lists and details, download information, declared
// dependencies, compatibility checks and resolution, the feature matrix and
// health. The real client is tpx::Client (client/tpx/tpx_client.h); tests
// script a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "fileops/context.h"
#include "models/v2.h"

namespace orvo::client {

using Context = fileops::Context;

// Every operation takes the caller's context first. An empty repository or
// platform, as an argument or in a request field, stands for the client's
// own. Implementations are safe for concurrent use.
//
//   BatchCompatibility        POST /api/v2/compatibility/batch, the request as JSON body
//   CheckCompatibility        GET /api/v2/compatibility/check
//   GetCompatibleVersions     GET /api/v2/compatibility/versions
//   GetComponentDependencies  GET <version path>/dependencies: the reply's "dependencies"
//   GetDownloadInfo           GET <version path>/download
//   GetFeatureMatrix          GET /api/v2/features/matrix
//   GetVersionDetails         GET <version path>
//   ListComponents            GET /api/v2/components; without a filter no query at all
//   ListVersions              GET /api/v2/packages/{repo}/{platform}/{package}/versions:
//                             one page, in the server's order
//   Ping                      GET /api/v2/health: any status below 400 is healthy
//   ResolveCompatibleVersion  GET /api/v2/compatibility/resolve
// where <version path> is
// /api/v2/packages/{repo}/{platform}/{package}/versions/{version}.
//
// The one list of the operations' declarations: the interface declares them
// with ORVO_V2_CLIENT_OPERATIONS(virtual, = 0), an implementation with
// ORVO_V2_CLIENT_OPERATIONS(, override).
// clang-format off
#define ORVO_V2_CLIENT_OPERATIONS(VIRTUAL, SUFFIX)                                                 \
  VIRTUAL Result<models::V2BatchCompatibilityResponse> BatchCompatibility(                         \
      const Context& ctx, const models::V2BatchCompatibilityRequest& request) SUFFIX;              \
  VIRTUAL Result<models::V2CompatibilityCheckResponse> CheckCompatibility(                         \
      const Context& ctx, const models::V2CompatibilityCheckRequest& request) SUFFIX;              \
  VIRTUAL Result<models::V2CompatibleVersionsResponse> GetCompatibleVersions(                      \
      const Context& ctx, const models::V2GetCompatibleVersionsRequest& request) SUFFIX;           \
  VIRTUAL Result<std::vector<models::V2DependencyDeclaration>> GetComponentDependencies(           \
      const Context& ctx, const std::string& repo, const std::string& platform,                    \
      const std::string& package, const std::string& version) SUFFIX;                              \
  VIRTUAL Result<models::V2DownloadInfo> GetDownloadInfo(                                          \
      const Context& ctx, const std::string& repo, const std::string& platform,                    \
      const std::string& package, const std::string& version) SUFFIX;                              \
  VIRTUAL Result<models::V2FeatureMatrixResponse> GetFeatureMatrix(                                \
      const Context& ctx, const models::V2FeatureMatrixRequest& request) SUFFIX;                   \
  VIRTUAL Result<models::V2VersionDetails> GetVersionDetails(                                      \
      const Context& ctx, const std::string& repo, const std::string& platform,                    \
      const std::string& package, const std::string& version) SUFFIX;                              \
  VIRTUAL Result<models::V2ComponentCatalogResponse> ListComponents(                               \
      const Context& ctx, const std::optional<models::V2ComponentFilter>& filter) SUFFIX;          \
  VIRTUAL Result<models::V2VersionListResponse> ListVersions(                                      \
      const Context& ctx, const models::V2ListVersionsRequest& request) SUFFIX;                    \
  VIRTUAL Err Ping(const Context& ctx) SUFFIX;                                                     \
  VIRTUAL Result<models::V2ResolveVersionResponse> ResolveCompatibleVersion(                       \
      const Context& ctx, const models::V2ResolveVersionRequest& request) SUFFIX
// clang-format on

class V2Client {
 public:
  virtual ~V2Client() = default;

  ORVO_V2_CLIENT_OPERATIONS(virtual, = 0);

  // The server the client asks (its address without user information), as
  // messages about its answers name it.
  virtual std::string Server() const = 0;
};

using V2ClientPtr = std::shared_ptr<V2Client>;

}  // namespace orvo::client
