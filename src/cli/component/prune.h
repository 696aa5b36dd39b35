// `component prune`: removing the installed versions of the default channel
// that nothing uses, to reclaim disk space.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/component/deps.h"
#include "errors/errors.h"

namespace orvo::cli::component {

// "30d", "2w", "1.5w", or a standard duration ("36h", "1h30m", "0s",
// "-3h"); units are case-sensitive. Errors: "empty duration string",
// "invalid duration %q: expected a positive number followed by d or w",
// "unknown duration unit %q in %q: use d (days) or w (weeks)".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "3mo", "1y", "29d", "5h", "< 1h".
std::string HumanDuration(std::chrono::nanoseconds d);

// The bytes below `path`, links not followed: regular files by length, links
// by their own size, unreadable entries skipped; 0 for "" or a missing path.
int64_t DirSize(const std::string& path);

struct PruneOptions {
  std::string older_than;
  bool dry_run = false;
  bool yes = false;
};

// `component` may be empty (every component).
Err RunPrune(ComponentDeps& deps, const std::string& component, const PruneOptions& options);

}  // namespace orvo::cli::component
