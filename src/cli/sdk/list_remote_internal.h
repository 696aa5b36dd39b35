// The pieces of `sdk list-remote`, exposed for its tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "models/release.h"

namespace orvo::cli::sdk {

// 0 or less -> 10, above 100 -> 100.
int64_t ClampPageSize(int64_t requested);
// "March 5, 2025", in the time's own zone.
std::string FormatReleaseDate(const base::Time& t);
// The human result text (without the final newline that printing adds).
std::string FormatRemoteVersions(const models::VersionListResponse& reply);

}  // namespace orvo::cli::sdk
