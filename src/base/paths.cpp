/*
 * Works on path text; only AbsPath asks the system for anything, so symbolic links and missing
 * directories play no part. CleanPath does the central work: JoinPath passes its joined text
 * through it, IsWithin compares two cleaned paths, and SafeJoin joins first and then tests the
 * result. The element checks look at a single name and clean nothing.
 */
#include "base/paths.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strfmt.h"

namespace orvo::base {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the last kept name but never another "..", so "a/../../b" drops a, keeps
      // one ".." and gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        // Nothing lies above the root, so an absolute path drops the extra "..": "/../a" becomes
        // "/a".
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

bool IsWithin(std::string_view base, std::string_view path) {
  std::string b = CleanPath(base);
  std::string p = CleanPath(path);
  if (b == p) return true;
  if (b == ".") return !p.starts_with("/") && p != ".." && !p.starts_with("../");
  if (b == "/") return p.starts_with("/");
  // The byte after the prefix must be a slash: with base "/a/b", the path "/a/bc" shares the
  // prefix but has c there and is refused.
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/';
}

Result<std::string> SafeJoin(std::string_view base, std::string_view rel) {
  std::string joined = JoinPath(base, rel);
  // JoinPath would turn an absolute rel into a path below base, so IsWithin alone would let it
  // pass.
  if (IsAbs(rel) || !IsWithin(base, joined)) {
    return errors::Fail(errors::New(fmt::format("path {} escapes {}", Quote(rel), Quote(base))));
  }
  return joined;
}

std::string PathElementReason(std::string_view name) {
  if (name.empty()) return "must not be empty";
  if (name == "." || name == "..") return "must not be \".\" or \"..\"";
  if (name.find('/') != std::string_view::npos) return "must not contain \"/\"";
  if (name.find('\0') != std::string_view::npos) return "must not contain a NUL byte";
  return "";
}

Err CheckPathElement(std::string_view what, std::string_view name) {
  const std::string reason = PathElementReason(name);
  if (reason.empty()) return nullptr;
  return errors::New(fmt::format("invalid {} {}: {}", what, Quote(name), reason));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string DirName(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return CleanPath(p.substr(0, i));
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> AbsPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, so the call is repeated at twice the size; another
    // error ends it.
    if (errno != ERANGE) {
      return errors::Fail(errors::New(fmt::format("getwd: {}", std::strerror(errno))));
    }
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), p);
}

}  // namespace orvo::base
