#include "validation/validation.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "logging/outside.h"

namespace orvo::validation {

namespace {

// The pattern published with Semantic Versioning 2.0.0 (RE2's \d is ASCII).
const RE2& SemverPattern() {
  static const RE2* re = new RE2(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return *re;
}

const RE2& ChannelPattern() {
  static const RE2* re = new RE2("^[a-zA-Z0-9_-]+$");
  return *re;
}

bool Matches(std::string_view text, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Characters that would change what a shell does with the path, in the
// order they are reported.
constexpr std::string_view kRefused[] = {";", "|", "&", "`", "<", ">", "(", ")",
                                         "{", "}", "[", "]", "!", "*", "?"};

// Length of the Unicode white-space character at the start of `s`, or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.substr(0, seq.size()) == seq; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80")) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
size_t SpaceBefore(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (SpaceAt(tail) == len) return len;
  }
  return 0;
}

std::string TrimUnicodeSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return std::string(s);
}

// Missing for our purposes: ENOTDIR means an element on the way is a file,
// which the ancestor walk then names.
bool Missing(const Err& e) { return errors::IsNotExist(e) || errors::IsErrno(e, ENOTDIR); }

// What a test set for the probe (ScopedNamedWriteProbeForTesting).
struct ProbeSeams {
  bool named_forced = false;
  NamedWriteProbeHooks hooks;
};
ProbeSeams& Seams() {
  static ProbeSeams seams;
  return seams;
}

// Whether the directory `path` takes a new file, as the probe of
// ValidatePathWritable finds out. The probe is a file of this process's own
// making, and nothing at a name someone else could have planted (a link
// to a file of root's, in a directory others may write) is opened or
// removed: an unnamed file where the file system has them, which vanishes
// with its descriptor; else a new file at a name nobody can guess,
// removed by its name only while that name still leads to it.
bool TakesAFileOfItsOwn(const std::string& path) {
  auto dir = fileops::File::Open(path, O_PATH | O_DIRECTORY);
  if (!dir) return false;
  const ProbeSeams& seams = Seams();
  if (!seams.named_forced) {
    int fd;
    do {
      fd = ::openat(dir->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // No unnamed files there (an older kernel, a file system without
    // them), or refused: the named probe gives the answer.
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint64_t random =
        seams.hooks.random_part ? seams.hooks.random_part() : fileops::RandomNameNumber();
    const std::string name = fmt::format(".write-test-{}-{:016x}", ::getpid(), random);
    int fd;
    do {
      fd = ::openat(dir->fd(), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // someone else's name: another one
      return false;
    }
    fileops::File made(fd, base::JoinPath(path, name));
    if (seams.hooks.made) seams.hooks.made(name);
    struct stat st {};
    // A removal failure is ignored: the file was made, which is the answer.
    if (::fstat(made.fd(), &st) == 0 && fileops::NameLeadsTo(dir->fd(), name, st)) {
      (void)::unlinkat(dir->fd(), name.c_str(), 0);
    }
    return true;
  }
  return false;
}

}  // namespace

ScopedNamedWriteProbeForTesting::ScopedNamedWriteProbeForTesting(NamedWriteProbeHooks hooks)
    : previous_forced_(std::exchange(Seams().named_forced, true)),
      previous_hooks_(std::exchange(Seams().hooks, std::move(hooks))) {}

ScopedNamedWriteProbeForTesting::~ScopedNamedWriteProbeForTesting() {
  Seams().named_forced = previous_forced_;
  Seams().hooks = std::move(previous_hooks_);
}

Err ValidateSDKPath(std::string_view path) {
  std::string p(path);
  auto fail = [&](std::string reason) {
    return errors::NewValidationError("sdkPath", p, std::move(reason));
  };
  if (path.empty()) return fail("SDK path cannot be empty");
  if (path.find('\x1b') != std::string_view::npos) {
    return fail("SDK path contains control characters or ANSI escape sequences");
  }
  // Bytes below 32 are whole characters in UTF-8, so a byte scan is the
  // character scan.
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 && c != '\t') {
      return fail(fmt::format("SDK path contains invalid control character (code: {})", c));
    }
  }
  for (std::string_view bad : kRefused) {
    if (path.find(bad) != std::string_view::npos) {
      return fail(fmt::format(
          "SDK path contains invalid character '{}'. Path should only contain alphanumeric "
          "characters, hyphens, underscores, slashes, dots, and spaces",
          bad));
    }
  }
  return nullptr;
}

std::string SanitizeInput(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\0') s.push_back(c);
  }
  RE2 escape("\x1b\\[[0-9;]*[A-Za-z]");
  RE2::GlobalReplace(&s, escape, "");
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\x1b') out.push_back(c);
  }
  return TrimUnicodeSpace(out);
}

Err ValidatePathWritable(std::string_view path_view) {
  std::string path(path_view);
  if (path.empty()) return errors::New("path cannot be empty");

  auto info = fileops::StatPath(path);
  if (info) {
    if (!info->IsDir())
      return errors::New(
          fmt::format("path exists but is not a directory: {}", logging::Outside{path}));
    if (!TakesAFileOfItsOwn(path)) {
      return errors::New(
          fmt::format("path exists but is not writable: {}", logging::Outside{path}));
    }
    return nullptr;
  }
  if (!Missing(info.error())) {
    return errors::New(fmt::format("error checking path: {}", errors::Text(info.error())));
  }

  // Walk up to the nearest existing ancestor; it must be a directory.
  std::string current = path;
  for (;;) {
    if (!current.empty() && current.back() == '/') current.pop_back();
    size_t i = current.rfind('/');
    if (i == std::string::npos || i == 0) break;
    std::string parent = current.substr(0, i);
    auto pinfo = fileops::StatPath(parent);
    if (!pinfo) {
      if (Missing(pinfo.error())) {
        current = parent;
        continue;
      }
      return errors::New(
          fmt::format("error checking parent directory: {}", errors::Text(pinfo.error())));
    }
    if (!pinfo->IsDir()) {
      return errors::New(
          fmt::format("parent path component is not a directory: {}", logging::Outside{parent}));
    }
    break;
  }
  if (fileops::MkdirAll(path, 0755)) {
    return errors::New(
        fmt::format("cannot create directory (parent not writable or permission denied): {}",
                    logging::Outside{path}));
  }
  return nullptr;
}

Err ValidateVersion(std::string_view version) {
  if (version.find('@') == std::string_view::npos) {
    if (!Matches(version, SemverPattern())) {
      return errors::New(fmt::format("invalid semver format: {}", logging::Outside{version}));
    }
    return nullptr;
  }
  auto parts = base::Split(version, "@");
  if (parts.size() != 2) {
    return errors::New(fmt::format("invalid channel format, expected single '@' separator: {}",
                                   logging::Outside{version}));
  }
  if (!Matches(parts[0], ChannelPattern())) {
    return errors::New(
        fmt::format("invalid channel name (must be alphanumeric, underscore, or hyphen): {}",
                    logging::Outside{parts[0]}));
  }
  if (!Matches(parts[1], SemverPattern())) {
    return errors::New(
        fmt::format("invalid semver format in channel version: {}", logging::Outside{parts[1]}));
  }
  return nullptr;
}

Result<std::string> ValidateAndSanitizeVersion(std::string_view version) {
  std::string clean = SanitizeInput(version);
  if (Err e = ValidateVersion(clean)) return errors::Fail(e);
  return clean;
}

Err ValidateBinary(std::string_view path) { return ValidateBinaryAt(AT_FDCWD, path, path); }

Err ValidateBinaryAt(int dirfd, std::string_view rel_view, std::string_view shown_view) {
  const std::string rel(rel_view);
  const logging::Outside path{std::string(shown_view)};
  if (rel.empty()) return errors::New("binary path is empty");
  struct stat own {};
  if (::fstatat(dirfd, rel.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    const int e = errno;
    if (e == ENOENT) return errors::New(fmt::format("binary not found at path: {}", path));
    return errors::New(fmt::format("error checking binary at {}: {}", path,
                                   errors::Text(fileops::PathError("lstat", shown_view, e))));
  }
  struct stat target {};
  if (::fstatat(dirfd, rel.c_str(), &target, 0) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      return errors::New(
          fmt::format("binary symlink exists but target not found at path: {}", path));
    }
    return errors::New(fmt::format("error following symlink for binary at {}: {}", path,
                                   errors::Text(fileops::PathError("stat", shown_view, e))));
  }
  if ((target.st_mode & 0111) == 0) {
    return errors::New(fmt::format("binary at {} is not executable", path));
  }
  return nullptr;
}

}  // namespace orvo::validation
