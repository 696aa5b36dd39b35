/*
 * Turns a version expression into a VersionRange and tests versions against it. ParseVersionSpec
 * trims the text and picks a parser by its first characters, then by pattern; the chosen parser
 * starts from an unbounded range and narrows it. The result holds a half-open range of release
 * triples, a floor as text and a track. ContainsVersion uses the triples and the track but not the
 * floor, so it does not order prereleases. The functions at the end parse anew on each call and
 * turn errors into false or empty text.
 */
#include "versioning/versioning.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <optional>
#include <tuple>
#include <vector>

#include "base/strfmt.h"

namespace orvo::versioning {
namespace {

// The leading v stands outside the capture groups, so captured numbers are plain digits. The
// comparison pattern takes any run of >, < and =, which lets ParseComparison name an unknown
// operator such as == in its error.
struct Patterns {
  RE2 semver{R"(^v?(\d+)\.(\d+)\.(\d+)(?:-([a-zA-Z0-9.+-]+))?$)"};
  RE2 partial{R"(^v?(\d+)(?:\.(\d+|x|\*))?(?:\.(\d+|x|\*))?$)"};
  RE2 comparison{R"(^([><=]+)\s*v?(\d+\.\d+\.\d+(?:-[a-zA-Z0-9.+-]+)?)$)"};
  RE2 caret{R"(^\^v?(\d+)\.(\d+)\.(\d+)(?:-([a-zA-Z0-9.+-]+))?$)"};
  RE2 tilde{R"(^~v?(\d+)\.(\d+)\.(\d+)(?:-([a-zA-Z0-9.+-]+))?$)"};
};

// Compiled on first use and kept for the life of the process.
const Patterns& P() {
  static const Patterns* p = new Patterns;
  return *p;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view View(const re2::StringPiece& s) { return std::string_view(s.data(), s.size()); }

Err Fail(std::string_view expression, std::string message) {
  return std::make_shared<ParseError>(std::string(expression), std::move(message));
}

// A run of ASCII digits as a signed 64-bit number; nothing on overflow or on
// any other character.
std::optional<int64_t> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars would accept a leading minus sign, so the digits are checked first.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// n + 1, or nothing when n is the largest value.
std::optional<int64_t> Next(int64_t n) {
  if (n == kUnbounded) return std::nullopt;
  return n + 1;
}

// The first word of a prerelease: up to its first ".".
std::string TrackOf(std::string_view prerelease) {
  return std::string(prerelease.substr(0, prerelease.find('.')));
}

struct Triple {
  int64_t major = 0, minor = 0, patch = 0;
};

bool Less(int64_t a1, int64_t a2, int64_t a3, int64_t b1, int64_t b2, int64_t b3) {
  return std::tie(a1, a2, a3) < std::tie(b1, b2, b3);
}

// Reads X.Y.Z (anything from the first "-" on dropped).
Result<Triple> ParseVersionString(std::string_view version) {
  std::string_view core = version.substr(0, version.find('-'));
  std::string_view parts[3];
  size_t n = 0, start = 0;
  for (;;) {
    size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (n == 3) {
      n = 4;
      break;
    }
    parts[n++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3)
    return errors::Fail(
        errors::New(fmt::format("expected X.Y.Z format, got {}", base::Quote(core))));
  int64_t values[3];
  for (size_t i = 0; i < 3; ++i) {
    auto v = ParseNumber(parts[i]);
    if (!v)
      return errors::Fail(
          errors::New(fmt::format("invalid version component {}", base::Quote(parts[i]))));
    values[i] = *v;
  }
  return Triple{values[0], values[1], values[2]};
}

VersionRange Unbounded(std::string_view original) {
  VersionRange r;
  r.original = std::string(original);
  return r;
}

// Leaves the floor alone, since the two can differ: for >1.2.3 the minimum is 1.2.4, while the
// floor stays 1.2.3 with floor_exclusive set.
void SetMin(VersionRange& r, int64_t a, int64_t b, int64_t c) {
  r.min_major = a;
  r.min_minor = b;
  r.min_patch = c;
}
void SetMax(VersionRange& r, int64_t a, int64_t b, int64_t c) {
  r.max_major = a;
  r.max_minor = b;
  r.max_patch = c;
}

// The lower bound as a version: the triple, with the prerelease written
// there when there is one.
void SetFloor(VersionRange& r, int64_t a, int64_t b, int64_t c, std::string_view prerelease,
              bool exclusive = false) {
  r.floor = fmt::format("{}.{}.{}", a, b, c);
  if (!prerelease.empty()) r.floor += fmt::format("-{}", prerelease);
  r.floor_exclusive = exclusive;
}

// ^X.Y.Z and ~X.Y.Z share their shape: `caret` picks the upper bound rule.
Result<VersionRange> ParseCaretOrTilde(std::string_view expr, bool caret) {
  const std::string syntax = caret ? "invalid caret syntax, expected ^X.Y.Z or ^X.Y.Z-prerelease"
                                   : "invalid tilde syntax, expected ~X.Y.Z or ~X.Y.Z-prerelease";
  re2::StringPiece m[4];
  if (!RE2::FullMatch(Piece(expr), caret ? P().caret : P().tilde, &m[0], &m[1], &m[2], &m[3]))
    return errors::Fail(Fail(expr, syntax));
  auto x = ParseNumber(View(m[0])), y = ParseNumber(View(m[1])), z = ParseNumber(View(m[2]));
  if (!x || !y || !z) return errors::Fail(Fail(expr, syntax));
  VersionRange r = Unbounded(expr);
  SetMin(r, *x, *y, *z);
  SetFloor(r, *x, *y, *z, View(m[3]));
  // A non-zero major lets minor and patch grow: ^1.2.3 ends below 2.0.0.
  if (caret && *x != 0) {
    auto nx = Next(*x);
    if (!nx) return errors::Fail(Fail(expr, syntax));
    SetMax(r, *nx, 0, 0);
  } else if (*x == 0 && *y == 0 && caret) {
    // With major and minor both zero a caret admits a single patch: ^0.0.3 ends below 0.0.4. The
    // tilde is kept out of this branch, so ~0.0.1 still reaches up to 0.1.0.
    auto nz = Next(*z);
    if (!nz) return errors::Fail(Fail(expr, syntax));
    SetMax(r, 0, 0, *nz);
  } else {
    // Left are the tilde with any numbers and the caret on 0.Y.Z with a non-zero Y: ~1.2.3 ends
    // below 1.3.0, ^0.2.3 below 0.3.0.
    auto ny = Next(*y);
    if (!ny) return errors::Fail(Fail(expr, syntax));
    SetMax(r, *x, *ny, 0);
  }
  r.prerelease = TrackOf(View(m[3]));
  return r;
}

// Reads one operator and one full version. The track stays empty whatever prerelease is written,
// so >=1.0.0-beta admits release versions only; its prerelease is kept in the floor.
Result<VersionRange> ParseComparison(std::string_view expr) {
  re2::StringPiece op_piece, ver_piece;
  if (!RE2::FullMatch(Piece(expr), P().comparison, &op_piece, &ver_piece))
    return errors::Fail(Fail(expr, "invalid comparison syntax"));
  std::string_view op = View(op_piece);
  auto t = ParseVersionString(View(ver_piece));
  if (!t) return errors::Fail(Fail(expr, t.error()->Message()));
  const std::string_view written = View(ver_piece);
  const size_t dash = written.find('-');
  const std::string_view pre =
      dash == std::string_view::npos ? std::string_view() : written.substr(dash + 1);
  VersionRange r = Unbounded(expr);
  // "<=", "=" and ">" need the patch after Z.
  auto next_patch = [&]() -> Result<int64_t> {
    // Worked out on demand, so < and >= still accept the largest patch, which has no successor.
    auto n = Next(t->patch);
    if (!n) {
      std::string_view v = View(ver_piece);
      std::string_view core = v.substr(0, v.find('-'));
      std::string_view patch = core.substr(core.rfind('.') + 1);
      return errors::Fail(
          Fail(expr, fmt::format("invalid version component {}", base::Quote(patch))));
    }
    return *n;
  };
  if (op == "<") {
    SetMax(r, t->major, t->minor, t->patch);
  } else if (op == "<=" || op == "=") {
    auto n = next_patch();
    if (!n) return errors::Fail(n.error());
    if (op == "=") {
      SetMin(r, t->major, t->minor, t->patch);
      SetFloor(r, t->major, t->minor, t->patch, pre);
    }
    SetMax(r, t->major, t->minor, *n);
  } else if (op == ">") {
    auto n = next_patch();
    if (!n) return errors::Fail(n.error());
    SetMin(r, t->major, t->minor, *n);
    SetFloor(r, t->major, t->minor, t->patch, pre, /*exclusive=*/true);
  } else if (op == ">=") {
    SetMin(r, t->major, t->minor, t->patch);
    SetFloor(r, t->major, t->minor, t->patch, pre);
  } else {
    return errors::Fail(Fail(expr, fmt::format("unknown operator {}", base::Quote(op))));
  }
  return r;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The release triple of a range's floor ("2.0.0" of "2.0.0-beta.1"); 0.0.0
// without one.
Triple FloorTriple(const VersionRange& r) {
  auto t = ParseVersionString(r.floor);
  return t ? *t : Triple{};
}

Result<VersionRange> ParseCompound(std::string_view expr) {
  VersionRange r = Unbounded(expr);
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && IsBlank(expr[i])) ++i;
    size_t start = i;
    while (i < expr.size() && !IsBlank(expr[i])) ++i;
    if (start == i) break;
    auto part = ParseComparison(expr.substr(start, i - start));
    if (!part) return errors::Fail(part.error());
    bool has_min = part->min_major != 0 || part->min_minor != 0 || part->min_patch != 0;
    if (has_min && Less(r.min_major, r.min_minor, r.min_patch, part->min_major, part->min_minor,
                        part->min_patch))
      SetMin(r, part->min_major, part->min_minor, part->min_patch);
    // The floor of the part whose release triple is highest (the first of
    // equals): never above the floor of the whole.
    if (!part->floor.empty()) {
      const Triple have = FloorTriple(r), next = FloorTriple(*part);
      // The empty test is needed for a floor at 0.0.0: its triple equals the one FloorTriple gives
      // for no floor, so Less alone would drop it.
      if (r.floor.empty() ||
          Less(have.major, have.minor, have.patch, next.major, next.minor, next.patch)) {
        r.floor = part->floor;
        r.floor_exclusive = part->floor_exclusive;
      }
    }
    bool has_max = !(part->max_major == kUnbounded && part->max_minor == kUnbounded &&
                     part->max_patch == kUnbounded);
    if (has_max && Less(part->max_major, part->max_minor, part->max_patch, r.max_major, r.max_minor,
                        r.max_patch))
      SetMax(r, part->max_major, part->max_minor, part->max_patch);
  }
  // Parts that contradict each other are no error: >=2.0.0 <1.0.0 gives a range that contains
  // nothing.
  return r;
}

// A full version becomes a range one patch wide: 1.2.3 runs from 1.2.3 to below 1.2.4. A
// prerelease sets the track and does not single out one version, so 1.2.3-beta.1 also contains
// 1.2.3-beta.7.
Result<VersionRange> ParseExact(std::string_view expr, const re2::StringPiece m[4]) {
  auto x = ParseNumber(View(m[0])), y = ParseNumber(View(m[1])), z = ParseNumber(View(m[2]));
  std::optional<int64_t> nz = z ? Next(*z) : std::nullopt;
  if (!x || !y || !nz) return errors::Fail(Fail(expr, "unrecognized version expression format"));
  VersionRange r = Unbounded(expr);
  SetMin(r, *x, *y, *z);
  SetMax(r, *x, *y, *nz);
  SetFloor(r, *x, *y, *z, View(m[3]));
  r.prerelease = TrackOf(View(m[3]));
  return r;
}

Result<VersionRange> ParsePartial(std::string_view expr, const re2::StringPiece m[3]) {
  const std::string unrecognized = "unrecognized version expression format";
  // A part left out is captured as empty text and counts as a wildcard, so 1, 1.x and 1.* give the
  // same bounds.
  auto wild = [](std::string_view s) { return s.empty() || s == "x" || s == "*"; };
  std::string_view minor = View(m[1]), patch = View(m[2]);
  auto x = ParseNumber(View(m[0]));
  if (!x) return errors::Fail(Fail(expr, unrecognized));
  VersionRange r = Unbounded(expr);
  // A wild minor decides the range and the patch is not looked at: 1.x.7 reads as 1.x.
  if (wild(minor)) {
    auto nx = Next(*x);
    if (!nx) return errors::Fail(Fail(expr, unrecognized));
    SetMin(r, *x, 0, 0);
    SetMax(r, *nx, 0, 0);
    SetFloor(r, *x, 0, 0, "");
    return r;
  }
  auto y = ParseNumber(minor);
  if (!y) return errors::Fail(Fail(expr, unrecognized));
  if (wild(patch)) {
    auto ny = Next(*y);
    if (!ny) return errors::Fail(Fail(expr, unrecognized));
    SetMin(r, *x, *y, 0);
    SetMax(r, *x, *ny, 0);
    SetFloor(r, *x, *y, 0, "");
    return r;
  }
  auto z = ParseNumber(patch);
  std::optional<int64_t> nz = z ? Next(*z) : std::nullopt;
  if (!nz) return errors::Fail(Fail(expr, unrecognized));
  SetMin(r, *x, *y, *z);
  SetMax(r, *x, *y, *nz);
  SetFloor(r, *x, *y, *z, "");
  return r;
}

}  // namespace

std::string ParseError::Message() const {
  return fmt::format("invalid version expression {}: {}", base::Quote(expression), message);
}

Result<VersionRange> ParseVersionSpec(std::string_view expression) {
  // Owns the characters that expr and the captured pieces point into, so it has to live until the
  // chosen parser returns.
  const std::string trimmed = base::TrimSpace(expression);
  std::string_view expr = trimmed;
  if (expr.empty()) return errors::Fail(Fail(expr, "empty expression"));
  if (expr == "*") return Unbounded(expr);
  if (expr.starts_with("*-")) {
    if (expr.size() == 2) return errors::Fail(Fail(expr, "empty prerelease in wildcard"));
    VersionRange r = Unbounded(expr);
    r.prerelease = TrackOf(expr.substr(2));
    return r;
  }
  // The order of the tests matters. Caret and tilde come before the search for a space, so ^1.0.0
  // <2.0.0 is refused whole; that search comes before the single comparison, since a compound
  // starts with an operator too. The full version is tried before the partial pattern, which would
  // also match 1.2.3.
  if (expr[0] == '^') return ParseCaretOrTilde(expr, true);
  if (expr[0] == '~') return ParseCaretOrTilde(expr, false);
  if (expr.find(' ') != std::string_view::npos) return ParseCompound(expr);
  if (expr[0] == '>' || expr[0] == '<' || expr[0] == '=') return ParseComparison(expr);
  re2::StringPiece m[4];
  if (RE2::FullMatch(Piece(expr), P().semver, &m[0], &m[1], &m[2], &m[3]))
    return ParseExact(expr, m);
  if (RE2::FullMatch(Piece(expr), P().partial, &m[0], &m[1], &m[2])) return ParsePartial(expr, m);
  return errors::Fail(Fail(expr, "unrecognized version expression format"));
}

// Prereleases are matched by track and not by order: ^1.0.0-beta.2 contains 1.0.0-beta.1, since
// the triple 1.0.0 is inside and the track is beta.
Result<bool> VersionRange::ContainsVersion(std::string_view version) const {
  auto t = ParseVersionString(version);
  if (!t) return errors::Fail(t.error());
  if (Less(t->major, t->minor, t->patch, min_major, min_minor, min_patch)) return false;
  if (!Less(t->major, t->minor, t->patch, max_major, max_minor, max_patch)) return false;
  auto dash = version.find('-');
  std::string_view pre =
      dash == std::string_view::npos ? std::string_view() : version.substr(dash + 1);
  // Without a track, a version with a prerelease is refused; 1.2.3- has an empty one and passes as
  // a release.
  if (prerelease.empty()) return pre.empty();
  if (pre.empty()) return false;
  // Whole first words are compared, so the track beta does not admit 3.0.0-betax.
  return pre.substr(0, pre.find('.')) == prerelease;
}

// Looks at the bounds and not at the form, so ^0.0.4 and >=1.2.3 <=1.2.3 are exact too. The
// kUnbounded test has to stand before the addition, which would overflow otherwise.
bool VersionRange::IsExact() const {
  return max_major == min_major && max_minor == min_minor && min_patch != kUnbounded &&
         max_patch == min_patch + 1;
}

bool IsExactVersion(std::string_view expression) {
  auto r = ParseVersionSpec(expression);
  return r && r->IsExact();
}

std::string TrackForVersion(std::string_view expression) {
  auto r = ParseVersionSpec(expression);
  if (!r || !r->IsExact()) return "";
  return r->prerelease.empty() ? "stable" : r->prerelease;
}

bool VersionSatisfiesSpec(std::string_view version, std::string_view expression) {
  auto r = ParseVersionSpec(expression);
  if (!r) return false;
  auto in = r->ContainsVersion(version);
  return in && *in;
}

}  // namespace orvo::versioning
