// URLs as the clients use them: a lenient parser, the origin test that
// decides where secrets may go, the redacted form for log lines and error
// texts, and form and query encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace orvo::transport {

struct ParsedURL {
  std::string scheme;    // lower case
  std::string userinfo;  // without the "@"
  std::string host;      // lower case, IPv6 without brackets
  std::string port;      // as written; empty when absent
  std::string rest;      // path, query and fragment as written

  // The port, or the scheme's default ("80", "443") when none was written.
  std::string EffectivePort() const;
};

// Parses an absolute or relative URL leniently. Fails for control characters
// ("net/url: invalid control character in URL"), bad percent escapes
// ("invalid URL escape \"%zz\"") and a malformed bracketed host.
Result<ParsedURL> ParseURL(std::string_view url);
// True when both parse and share scheme, host and (effective) port.
bool SameOrigin(std::string_view a, std::string_view b);
// The URL without its user information, all else as written.
std::string WithoutUserInfo(std::string_view url);
// The URL without user information, query string and fragment, for log lines
// and error texts (pre-signed links carry signatures in their query).
std::string RedactURL(std::string_view url);
// The pairs as an "application/x-www-form-urlencoded" text: sorted by key,
// URL-encoded with a blank as "+".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs);
// Appends the query pairs, URL-encoded, to `url`.
std::string WithQuery(std::string url,
                      const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace orvo::transport
