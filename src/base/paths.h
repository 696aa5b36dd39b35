// Lexical path handling for paths built from outside input (versions,
// channels, archive entries, manifests, registry records).
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::base {

// Lexical clean: collapses "//", removes "." and resolves ".." against the
// preceding element; "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result. Unlike
// std::filesystem, an absolute right-hand side does not replace the base.
std::string JoinPath(std::string_view a, std::string_view b);
template <class... Rest>
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, Rest... rest) {
  return JoinPath(JoinPath(a, b), c, rest...);
}
// True when `path` is `base` or lies below it, compared by whole path
// components after cleaning both.
bool IsWithin(std::string_view base, std::string_view path);
// Joins `rel` to `base` and refuses a result outside `base`.
Result<std::string> SafeJoin(std::string_view base, std::string_view rel);
// A single directory name built from outside input: refuses "", ".", ".."
// and anything containing "/" (or a NUL byte), as "invalid <what> %q:
// <reason>".
Err CheckPathElement(std::string_view what, std::string_view name);
// The reason CheckPathElement gives ("must not be empty", ...); "" when
// `name` can be a single directory name.
std::string PathElementReason(std::string_view name);

std::string BaseName(std::string_view p);
std::string DirName(std::string_view p);
bool IsAbs(std::string_view p);
// `p` made absolute against the working directory and cleaned (AbsPath).
Result<std::string> AbsPath(std::string_view p);

}  // namespace orvo::base
