// The service addresses of the developer login library: the build-time
// setting, or the environment variable that replaces it at run time (for
// staging services and tests).
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace developerlogin::settings {

inline constexpr const char* kLoginBaseURLVar = "ORVO_LOGIN_BASE_URL";
inline constexpr const char* kDevPortalBaseURLVar = "ORVO_DEVPORTAL_BASE_URL";

// The value of `env_var` when it is set and not empty, else `built_in`,
// without a trailing "/". It may carry a path prefix; it must be an https://
// address, or an http:// one whose host is a loopback address (127.0.0.0/8,
// ::1, localhost), and carry no user information, query or fragment.
orvo::Result<std::string> ResolveBaseURL(const char* env_var, std::string_view built_in);

// ResolveBaseURL for the two services.
orvo::Result<std::string> LoginBaseURL();
orvo::Result<std::string> DevPortalBaseURL();

}  // namespace developerlogin::settings
