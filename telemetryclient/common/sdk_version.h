// The SDK-version probe: asks "ovman --version --json", then "tavrin --v",
// found on PATH, within one 5-second deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace telemetryclient::common {

inline constexpr const char* kNoSDKVersion = "None";

// The SDK version ("1.2.3") or "None". Never fails.
std::string GetSDKVersion();

// The leftmost digits.digits.digits run in `text`, or "" (logs either way).
std::string ExtractVersion(std::string_view text);

// The probe with a given total deadline (GetSDKVersion uses 5 seconds).
std::string GetSDKVersionWithin(std::chrono::milliseconds budget);

}  // namespace telemetryclient::common
