/*
 * Splits URLs into scheme, user information, host, port and remaining text, and uses that split to
 * compare origins, shorten URLs for logs and append encoded queries. ParseURL does the splitting;
 * SameOrigin and RedactURL work from its result, while WithoutUserInfo finds the authority in the
 * raw text so that the remainder stays as written. Query text is made separately, by sorting and
 * escaping pairs. The functions share no mutable state, so they need no order of calls.
 */
#include "transport/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/strfmt.h"

namespace orvo::transport {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: 0xC3 splits into 12
// and 3 and gives "%C3". The bytes are read as unsigned because a negative char would index kHex
// out of range.
std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Where the authority of `url` begins (after "scheme://" or a leading "//"),
// read as ParseURL reads it; npos when the URL has none.
size_t AuthorityStart(std::string_view url) {
  size_t i = 0;
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    size_t j = 1;
    while (j < url.size() && (std::isalnum(static_cast<unsigned char>(url[j])) || url[j] == '+' ||
                              url[j] == '-' || url[j] == '.'))
      ++j;
    if (j < url.size() && url[j] == ':') i = j + 1;
  }
  return url.substr(i).rfind("//", 0) == 0 ? i + 2 : std::string_view::npos;
}

}  // namespace

std::string ParsedURL::EffectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

Result<ParsedURL> ParseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f)
      return errors::Fail(errors::New("net/url: invalid control character in URL"));
  }
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    // A truncated escape at the end fails here too: in "a%4" i is 1 and i + 2 equals the size, and
    // the quoted text is "%4".
    if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) {
      std::string_view bad = url.substr(i, std::min<size_t>(3, url.size() - i));
      return errors::Fail(errors::New(fmt::format("invalid URL escape {}", base::Quote(bad))));
    }
  }
  ParsedURL out;
  std::string_view rest = url;
  if (!rest.empty() && rest[0] == ':') return errors::Fail(errors::New("missing protocol scheme"));
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
      ++i;
    // Unless a colon directly follows the scheme characters nothing is consumed, so "docs/a:b"
    // stays a relative path in rest.
    if (i < rest.size() && rest[i] == ':') {
      out.scheme = base::ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view hostport = authority;
    std::string_view port;
    // Brackets are handled first because the colons of an IPv6 address would otherwise be taken
    // for the port separator. "[::1]:8080" gives the host "::1" and the port "8080".
    if (!hostport.empty() && hostport[0] == '[') {
      auto close = hostport.find(']');
      if (close == std::string_view::npos) return errors::Fail(errors::New("missing ']' in host"));
      out.host = base::ToLower(hostport.substr(1, close - 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':')
          return errors::Fail(
              errors::New(fmt::format("invalid port {} after host", base::Quote(after))));
        port = after.substr(1);
      }
    } else {
      auto colon = hostport.rfind(':');
      if (colon != std::string_view::npos) {
        port = hostport.substr(colon + 1);
        hostport = hostport.substr(0, colon);
      }
      out.host = base::ToLower(hostport);
    }
    // An empty port passes this loop, so "host:" in the authority ends up like "host" with no port
    // written.
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return errors::Fail(errors::New(
            fmt::format("invalid port {} after host", base::Quote(fmt::format(":{}", port)))));
    }
    out.port = std::string(port);
  }
  out.rest = std::string(rest);
  return out;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto pa = ParseURL(a);
  auto pb = ParseURL(b);
  if (!pa || !pb) return false;
  return pa->scheme == pb->scheme && pa->host == pb->host &&
         pa->EffectivePort() == pb->EffectivePort() && !pa->host.empty();
}

std::string WithoutUserInfo(std::string_view url) {
  const size_t start = AuthorityStart(url);
  if (start == std::string_view::npos) return std::string(url);
  const size_t end = url.find_first_of("/?#", start);
  // A password may hold '@': the user information ends at the authority's
  // last one, as the parser splits it.
  const size_t at = url.substr(start, end == std::string_view::npos ? end : end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Rebuilds the text from the parsed parts, so the host appears in lower case. When parsing fails,
// the raw text is cut at the first '?' or '#' and then goes through WithoutUserInfo.
std::string RedactURL(std::string_view url) {
  auto p = ParseURL(url);
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  if (!p) return WithoutUserInfo(cut);
  std::string path = p->rest.substr(0, p->rest.find_first_of("?#"));
  std::string out;
  if (!p->scheme.empty()) out += p->scheme + ":";
  if (!p->host.empty() || !p->port.empty()) {
    out += "//";
    // The parser drops the brackets of an IPv6 host; a colon in the host shows that they must be
    // put back.
    out += p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
    if (!p->port.empty()) out += ":" + p->port;
  }
  return out + path;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto sorted = pairs;
  // Stable, so that values of a repeated key keep their given order: (b,1), (a,2), (a,1) gives
  // "a=2&a=1&b=1".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string q;
  for (const auto& [k, v] : sorted) {
    if (!q.empty()) q += '&';
    q += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return q;
}

std::string WithQuery(std::string url,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  if (query.empty()) return url;
  // A URL that already has a query is extended: "/v?x=1" with (a,2) becomes "/v?x=1&a=2".
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + EncodeForm(query);
}

}  // namespace orvo::transport
