#include "developerlogin/settings/base_url.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>

#include "developerlogin/settings/build_settings.h"
#include "transport/url.h"

namespace developerlogin::settings {
namespace {

namespace errors = orvo::errors;

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

}  // namespace

orvo::Result<std::string> ResolveBaseURL(const char* env_var, std::string_view built_in) {
  const char* from_env = std::getenv(env_var);
  const bool overridden = from_env && *from_env;
  std::string url = overridden ? std::string(from_env) : std::string(built_in);
  // Only the variable's name goes into the messages: the value is the user's
  // text and may hold anything.
  const std::string what = overridden ? fmt::format("the address in {}", env_var)
                                      : std::string("the built-in service address");
  auto parsed = orvo::transport::ParseURL(url);
  if (!parsed)
    return errors::Fail(errors::Wrap(parsed.error(), fmt::format("{} is invalid", what)));
  if (parsed->host.empty()) return errors::Fail(errors::New(fmt::format("{} has no host", what)));
  if (!parsed->userinfo.empty() || parsed->rest.find_first_of("?#") != std::string::npos)
    return errors::Fail(errors::New(
        fmt::format("{} must not carry user information, a query or a fragment", what)));
  const bool secure = parsed->scheme == "https";
  const bool local_http = parsed->scheme == "http" && IsLoopback(parsed->host);
  if (!secure && !local_http)
    return errors::Fail(errors::New(
        fmt::format("{} must be an https:// address (http:// only for a loopback host)", what)));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

orvo::Result<std::string> LoginBaseURL() { return ResolveBaseURL(kLoginBaseURLVar, kLoginBaseURL); }

orvo::Result<std::string> DevPortalBaseURL() {
  return ResolveBaseURL(kDevPortalBaseURLVar, kDevPortalBaseURL);
}

}  // namespace developerlogin::settings
