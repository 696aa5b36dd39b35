// The points in time a run of a child is bound by: the command's deadline,
// the end of the reading after the child's exit, the grace period of an
// interrupted child.
#pragma once

#include <chrono>
#include <optional>

namespace orvo::exec {

using Clock = std::chrono::steady_clock;

// Whether the point in time has come; unset stands for never.
inline bool Passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace orvo::exec
