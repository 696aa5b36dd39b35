/*
 * Locates version-named SDK directories, puts them in order and works out where links go.
 * FindSDKPathInStartupFiles gets a path from shell startup files by scanning one file at a time
 * and expanding the home prefix. DiscoverSDKs takes a search path, lets FindTavrinSDKDir settle
 * the base directory, then lists that directory and filters it by version. ReorderSDKsForPriority
 * works on such a list afterwards. VersionPattern is the shared rule for what counts as a version
 * directory, so changing it affects discovery, the base directory search and ExactPathVersion
 * together.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "base/strfmt.h"
#include "cli/sdk/handler_support.h"
#include "cli/sdk/link_internal.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/outside.h"

namespace orvo::cli::sdk {

namespace {

constexpr const char* kLinkOperation = "link";
// ScanStartupFile tests the leftover partial line after a read of at most 8192 bytes, so its
// buffer never holds more than this limit plus one read.
constexpr size_t kMaxStartupLine = 64 * 1024;
constexpr size_t kMaxStartupFile = 1024 * 1024;

// The pattern is compiled on the first call and kept for the life of the process. Leaving the
// object on the heap means no destructor runs at exit, so late callers can still use it. "1.2.3"
// matches; "v1.2.3", "1.2" and "1.2.3-rc1" do not.
const RE2& VersionPattern() {
  static const RE2* re = new RE2(R"(^(\d+)\.(\d+)\.(\d+)$)");
  return *re;
}

// The assignment at the start of a line (after blanks), optionally exported.
const RE2& AssignmentPattern() {
  // The capture stops at the first whitespace, which also keeps the carriage return of a CRLF line
  // out of the value. Quotes are captured too, and StripQuotes drops them later.
  static const RE2* re = new RE2(R"(^\s*(?:export\s+)?TAVRIN_SDK_PATH=([^[:space:]]*))");
  return *re;
}

std::string StripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// With home "/home/u", "~/sdk" leaves the rest "sdk" and "$HOME/sdk" leaves "/sdk"; both are
// joined to the home directory. A value with none of the prefixes, a bare "~" included, comes back
// unchanged.
std::string ExpandHome(const std::string& value, const std::string& home) {
  for (std::string_view prefix : {"~/", "${HOME}", "$HOME"}) {
    if (!base::HasPrefix(value, prefix)) continue;
    std::string rest = value.substr(prefix.size());
    // "$HOMEDIR" names another variable.
    if (prefix != "~/" && !rest.empty() && rest[0] != '/') continue;
    return base::JoinPath(home, rest);
  }
  return value;
}

// Reads `path` line by line; the first assignment decides. A line longer
// than the limit ends the reading of this file, and so does the read limit.
// Only a regular file (a link to one included) is read: opening does not
// wait for a FIFO's writer nor take a terminal, and a device that never
// ends is not read at all.
std::optional<std::string> ScanStartupFile(const std::string& path, const logging::OpLogger& log) {
  auto file = fileops::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file examined is the very
  // one that is read below.
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log.Warn(
        fmt::format("skipping shell startup file {}: not a regular file", logging::Outside{path}));
    return std::nullopt;
  }
  size_t total = 0;
  std::string pending;
  char buf[8192];
  auto check = [&](std::string_view line) -> std::optional<std::string> {
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] == '#') return std::nullopt;
    std::string value;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), AssignmentPattern(),
                          &value)) {
      return StripQuotes(value);
    }
    return std::nullopt;
  };
  bool ended = false;
  while (total < kMaxStartupFile) {
    // The request shrinks near the limit, so `total` can reach kMaxStartupFile but not pass it.
    ssize_t n = ::read(file->fd(), buf, std::min(sizeof buf, kMaxStartupFile - total));
    if (n < 0 && errno == EINTR) continue;
    // Only a read of zero bytes marks the real end of the file. After an error or at the read
    // limit this stays false, and the unfinished last line is dropped.
    ended = n == 0;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxStartupLine) return std::nullopt;
      if (auto v = check(std::string_view(pending).substr(start, nl - start))) return v;
    }
    // Keeps just the partial line after the last newline, so a line split across two reads is
    // whole when it is checked.
    pending.erase(0, start);
    if (pending.size() > kMaxStartupLine) return std::nullopt;
  }
  // A last line cut at the read limit is not read as a whole one.
  if (ended && !pending.empty()) return check(pending);
  return std::nullopt;
}

}  // namespace

// A file that cannot be opened or holds no assignment just passes the search on to the next name.
// An assignment with an empty value still counts as found: it ends the search and yields an empty
// string, so callers must tell that apart from an empty optional.
std::optional<std::string> FindSDKPathInStartupFiles() {
  logging::OpLogger log(kLinkOperation);
  auto home = fileops::DefaultFS().UserHomeDir();
  if (!home) return std::nullopt;
  for (const char* name : {".bashrc", ".bash_profile", ".profile", ".zshrc", ".zprofile"}) {
    auto value = ScanStartupFile(base::JoinPath(*home, name), log);
    if (!value) continue;
    std::string expanded = ExpandHome(*value, *home);
    log.Debug("TAVRIN_SDK_PATH found in shell startup files: " + expanded);
    return expanded;
  }
  return std::nullopt;
}

bool IsVersionDirName(const std::string& name) { return RE2::FullMatch(name, VersionPattern()); }

namespace {

// Major and minor number of a version directory name (parseSemverVersion).
Result<std::pair<int, int>> ParseSemverVersion(const std::string& name) {
  std::string major, minor, patch;
  if (!RE2::FullMatch(name, VersionPattern(), &major, &minor, &patch)) {
    return errors::Fail(errors::New(fmt::format("invalid semver format: {}", name)));
  }
  auto to_int = [](const std::string& run) -> std::optional<int> {
    // Nine digits give at most 999999999, which fits a 32-bit int, so std::stoi cannot throw for
    // range. Longer runs are refused even when the number itself would fit.
    if (run.size() > 9) return std::nullopt;
    return std::stoi(run);
  };
  auto ma = to_int(major);
  if (!ma) return errors::Fail(errors::New(fmt::format("invalid major version: {}", major)));
  auto mi = to_int(minor);
  if (!mi) return errors::Fail(errors::New(fmt::format("invalid minor version: {}", minor)));
  // The patch run has to be digits but is never converted, so its length does not matter.
  return std::pair<int, int>{*ma, *mi};
}

}  // namespace

// Three rules are tried in order: a path ending in a version name gives its parent, a path holding
// a version directory gives itself, and otherwise the ancestors are searched for "tavrin/sdk".
Result<std::string> FindTavrinSDKDir(const std::string& search_path) {
  logging::OpLogger log(kLinkOperation);
  const std::string path = base::CleanPath(search_path);
  if (IsVersionDirName(base::BaseName(path))) return base::DirName(path);
  // A directory that cannot be read is no error here; the search goes on with the path text alone.
  if (auto entries = fileops::DefaultFS().ReadDir(path)) {
    for (const auto& e : *entries) {
      if (e.IsDir() && IsVersionDirName(e.name)) {
        log.Debug("Found directory containing SDK versions", {logging::String("path", path)});
        return path;
      }
    }
  }
  // For "/opt/tavrin/sdk/extra/bin" the first round moves up to "/opt/tavrin/sdk/extra", and the
  // second finds that its parent is "sdk" under "tavrin" and returns "/opt/tavrin/sdk". The loop
  // ends at the root, at "." or when the parent no longer changes.
  for (std::string current = path;;) {
    if (current.size() >= 10 && base::HasSuffix(current, "tavrin/sdk")) return current;
    std::string parent = base::DirName(current);
    if (base::BaseName(parent) == "sdk" && base::BaseName(base::DirName(parent)) == "tavrin") {
      return parent;
    }
    if (parent == current || parent == "." || parent == "/") break;
    current = parent;
  }
  return errors::Fail(errors::New(fmt::format(
      "could not find valid SDK directory structure in path: {}", logging::Outside{search_path})));
}

Result<std::vector<std::string>> DiscoverSDKs(const std::string& search_path) {
  logging::OpLogger log(kLinkOperation);
  log.Debug("Discovering SDKs", {logging::String("path", search_path)});
  auto base_dir = FindTavrinSDKDir(search_path);
  if (!base_dir)
    return errors::Fail(errors::Wrap(base_dir.error(), "failed to find tavrin/sdk directory"));
  log.Debug("Found SDK base directory", {logging::String("path", *base_dir)});
  auto entries = fileops::DefaultFS().ReadDir(*base_dir);
  if (!entries) return errors::Fail(errors::Wrap(entries.error(), "failed to read SDK directory"));
  std::vector<std::string> sdks;
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    auto parsed = ParseSemverVersion(e.name);
    if (!parsed) {
      log.Debug("Invalid version format", {logging::String("version", e.name)});
      continue;
    }
    // Minor numbers matter only under major 0: 0.19.9 is skipped, while 0.20.0 and 1.0.0 are kept.
    if (parsed->first == 0 && parsed->second < 20) {
      log.Debug("Skipping SDK below minimum version", {logging::String("version", e.name)});
      continue;
    }
    std::string path = base::JoinPath(*base_dir, e.name);
    log.Debug("Found SDK version",
              {logging::String("version", e.name), logging::String("path", path)});
    sdks.push_back(std::move(path));
  }
  // Finding nothing is a success with an empty list; errors are kept for a base directory that
  // cannot be found or read.
  if (sdks.empty()) {
    log.Debug("No SDK versions >= 0.20.0 found");
  } else {
    log.Debug("Discovery complete", {logging::Int("count", static_cast<int64_t>(sdks.size()))});
  }
  return sdks;
}

std::vector<std::string> ReorderSDKsForPriority(std::vector<std::string> sdks,
                                                const std::string& preferred) {
  logging::OpLogger log(kLinkOperation);
  if (sdks.empty()) return sdks;
  auto it = std::find_if(sdks.begin(), sdks.end(),
                         [&](const std::string& p) { return base::BaseName(p) == preferred; });
  if (it == sdks.end()) {
    log.Debug("Priority version not found in discovered SDKs");
    return sdks;
  }
  // The path is copied first because erase invalidates the iterator. The others keep their order:
  // 0.20.0, 0.21.0, 0.22.0 with 0.21.0 preferred becomes 0.20.0, 0.22.0, 0.21.0.
  std::string chosen = *it;
  log.Debug("Found priority SDK to move to end",
            {logging::String("version", preferred), logging::String("path", chosen)});
  sdks.erase(it);
  sdks.push_back(std::move(chosen));
  log.Debug("Reordered SDKs for priority linking",
            {logging::String("priorityVersion", preferred),
             logging::Int("totalSDKs", static_cast<int64_t>(sdks.size()))});
  return sdks;
}

// "/a/1.0.0/2.0.0" gives "2.0.0" because the last element wins, while "/a/1.0.0/2.0.0/bin" gives
// "1.0.0", the first match from the left.
std::string ExactPathVersion(const std::string& path) {
  std::string last = base::BaseName(base::CleanPath(path));
  if (IsVersionDirName(last)) return last;
  for (const auto& element : base::Split(path, "/")) {
    if (IsVersionDirName(element)) return element;
  }
  return "";
}

// The two settings fall back separately, so a configuration with a path but no channel keeps its
// path and gets "main". A configuration that cannot be read is logged and leads to both defaults,
// not to an error.
LinkSettings GetLinkSettings(config::ConfigManagerInterface& cm) {
  logging::OpLogger log(kLinkOperation);
  LinkSettings s;
  auto config = cm.GetConfig();
  if (!config) {
    log.Warn("Failed to get config, using defaults", {logging::ErrorAttr("error", config.error())});
  }
  if (config && !config->sdk_path.empty()) {
    s.install_dir = config->sdk_path;
    log.Debug("Using SDKPath from configuration", {logging::String("path", s.install_dir)});
  } else {
    s.install_dir = cm.GetDefaultSDKPath();
    log.Debug("Using default SDK path", {logging::String("path", s.install_dir)});
  }
  if (config && !config->default_channel.empty()) {
    s.channel = config->default_channel;
  } else {
    s.channel = "main";
    log.Debug("Using default channel", {logging::String("channel", s.channel)});
  }
  return s;
}

}  // namespace orvo::cli::sdk
