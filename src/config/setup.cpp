#include "config/setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/env_registry.h"
#include "config/home.h"
#include "fileops/copy_tree.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "logging/logger.h"
#include "validation/validation.h"

namespace orvo::config {

namespace {

constexpr const char* kOperation = "config";
constexpr mode_t kDirMode = 0755;
constexpr size_t kMaxAnswer = 64 * 1024;

// Log records of the setup, tagged with its operation; nothing without a
// process logger.
template <class F>
void WithLog(F&& f) {
  if (auto log = logging::WithOperation(kOperation)) f(*log);
}
void Debug(std::string_view m, logging::Attrs a = {}) {
  WithLog([&](auto& l) { l.Debug(m, std::move(a)); });
}
void Warn(std::string_view m, logging::Attrs a = {}) {
  WithLog([&](auto& l) { l.Warn(m, std::move(a)); });
}
void Error(std::string_view m, logging::Attrs a = {}) {
  WithLog([&](auto& l) { l.Error(m, std::move(a)); });
}

Err Fail(std::string message) { return errors::New(std::move(message)); }

// ---- choosing the directory ----

enum class ReadOutcome { kLine, kEnd, kError };

// One line from `fd`, byte by byte (nothing after the line end is taken).
ReadOutcome ReadLine(int fd, std::string* line, int* err) {
  line->clear();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return ReadOutcome::kError;
    }
    if (n == 0) return ReadOutcome::kEnd;
    if (c == '\n') return ReadOutcome::kLine;
    if (line->size() >= kMaxAnswer) {
      *err = E2BIG;
      return ReadOutcome::kError;
    }
    line->push_back(c);
  }
}

// The terminal device, when there is one: asked even when standard input
// is redirected.
std::optional<fileops::File> OpenTerminal() {
  struct stat st;
  if (::stat("/dev/tty", &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto tty = fileops::File::Open("/dev/tty", O_RDONLY);
  if (!tty) return std::nullopt;
  struct stat tst;
  if (::fstat(tty->fd(), &tst) != 0 || !S_ISCHR(tst.st_mode)) return std::nullopt;
  return std::move(*tty);
}

Result<std::string> PromptForSDKPath(const std::string& current) {
  // A human-only line: off standard output in JSON mode.
  const int out = logging::IsJSONMode() ? 2 : 1;
  base::WriteAll(out, fmt::format("Current component installation directory: {}\n"
                                  "Enter new component installation directory (press Enter to "
                                  "keep current): ",
                                  current));
  std::string line;
  int err = 0;
  if (auto tty = OpenTerminal()) {
    // A terminal that cannot be read keeps the current directory.
    if (ReadLine(tty->fd(), &line, &err) != ReadOutcome::kLine) return current;
  } else {
    switch (ReadLine(0, &line, &err)) {
      case ReadOutcome::kLine:
        break;
      case ReadOutcome::kEnd:
        return errors::Fail(Fail("failed to read input: EOF"));
      case ReadOutcome::kError:
        return errors::Fail(Fail(fmt::format("failed to read input: {}", std::strerror(err))));
    }
  }
  std::string answer = validation::SanitizeInput(line);
  return answer.empty() ? current : answer;
}

bool IsNameChar(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// $NAME and ${NAME} replaced by the variable's value (unset: nothing); a
// "$" not followed by a name stays.
std::string ExpandEnv(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    std::string name;
    size_t end = i + 1;
    if (s[end] == '{') {
      size_t close = s.find('}', end);
      if (close == std::string::npos) {
        out.push_back(s[i]);
        continue;
      }
      name = s.substr(end + 1, close - end - 1);
      end = close + 1;
    } else {
      while (end < s.size() && IsNameChar(s[end])) ++end;
      name = s.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out.push_back(s[i]);
        continue;
      }
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = end - 1;
  }
  return out;
}

Result<std::string> DetermineSDKPath(const SetupRequest& request, const Config& current,
                                     const std::string& default_dir) {
  const bool interactive = AskingAllowed(request.non_interactive, kOperation);
  std::string raw;
  if (!request.custom_sdk_path.empty()) {
    raw = request.custom_sdk_path;
  } else if (interactive) {
    auto answer = PromptForSDKPath(current.sdk_path);
    if (!answer) {
      Error("Failed to get SDK path from user input");
      return errors::Fail(errors::Wrap(answer.error(), "failed to get SDK path"));
    }
    raw = *answer;
  } else {
    raw = current.sdk_path.empty() ? default_dir : current.sdk_path;
  }
  const logging::Attr original = logging::String("original_path", request.custom_sdk_path);

  std::string path = validation::SanitizeInput(raw);
  if (path.empty()) {
    Error("SDK path is empty after sanitization", {original});
    return errors::Fail(Fail("SDK path cannot be empty"));
  }
  path = ExpandEnv(path);
  if (path.empty()) {
    Error("SDK path is empty after environment variable expansion", {original});
    return errors::Fail(Fail("SDK path cannot be empty"));
  }
  const std::string expanded = path;
  if (base::HasPrefix(path, "~/")) {
    auto home = fileops::DefaultFS().UserHomeDir();
    if (!home) {
      Error("Failed to get user home directory",
            {logging::ErrorAttr("error", home.error()), logging::String("sdk_path", path)});
      return errors::Fail(errors::Wrap(home.error(), "failed to expand home directory"));
    }
    path = base::JoinPath(*home, path.substr(2));
  }
  auto abs = base::AbsPath(path);
  if (!abs) {
    Error("Failed to convert SDK path to absolute path");
    return errors::Fail(errors::Wrap(abs.error(), "failed to convert path to absolute"));
  }
  if (*abs == "/") {
    Error("SDK path resolves to root directory",
          {original, logging::String("expanded_path", expanded),
           logging::String("absolute_path", *abs)});
    return errors::Fail(Fail("SDK path cannot be the root directory"));
  }
  // Before anything is created: the state files could not record the name.
  if (Err e = CheckUtf8Path("the component installation directory", *abs)) {
    Error("SDK path is not valid UTF-8");
    return errors::Fail(e);
  }
  if (Err e = validation::ValidateSDKPath(*abs)) {
    Error("SDK path validation failed after expansion");
    return errors::Fail(errors::Wrap(e, "invalid SDK path"));
  }
  if (Err e = validation::ValidatePathWritable(*abs)) {
    Error("SDK path is not writable");
    return errors::Fail(errors::Wrap(e, "SDK path is not writable"));
  }
  return abs;
}

// Another directory than `a`: lexically different and, when both exist,
// not the same directory on disk.
bool DifferentDirectories(const std::string& a, const std::string& b) {
  auto abs_a = base::AbsPath(a), abs_b = base::AbsPath(b);
  if (abs_a && abs_b && *abs_a == *abs_b) return false;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return !(sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
  }
  return true;
}

// ---- moving the installations ----

// One version moved by this run, so that a failure can move it back and a
// success can remove what a copy left behind.
struct Move {
  std::string from;
  std::string to;
  bool copied = false;  // the source tree is still at `from`
};

class Migration {
 public:
  Migration(std::string old_dir, std::string new_dir)
      : old_dir_(std::move(old_dir)), new_dir_(std::move(new_dir)) {}

  // Moves one version; `from` exists.
  Err MoveVersion(const std::string& from, const std::string& to) {
    auto& fs = fileops::DefaultFS();
    const std::string channel_dir = base::DirName(to);
    if (Err e = fs.MkdirAll(channel_dir, kDirMode)) {
      return errors::Wrap(e, fmt::format("failed to create channel directory {}", channel_dir));
    }
    if (fileops::PathExists(to)) return Fail(fmt::format("destination already exists: {}", to));
    if (::rename(from.c_str(), to.c_str()) == 0) {
      moves_.push_back({from, to, false});
      return nullptr;
    }
    if (errno != EXDEV) return fileops::PathError("rename", from, errno);
    // Another file system: a complete copy beside the destination, renamed
    // into place, so the destination never holds a partial tree.
    const std::string staging = base::JoinPath(
        channel_dir, fmt::format(".{}.migrating-{}", base::BaseName(to), ::getpid()));
    (void)fs.RemoveAll(staging);
    if (Err e = fileops::CopyTree(from, staging)) {
      (void)fs.RemoveAll(staging);
      return e;
    }
    if (::rename(staging.c_str(), to.c_str()) != 0) {
      Err e = fileops::PathError("rename", staging, errno);
      (void)fs.RemoveAll(staging);
      return e;
    }
    moves_.push_back({from, to, true});
    return nullptr;
  }

  // Puts back everything this run moved, newest first.
  void RollBack() {
    auto& fs = fileops::DefaultFS();
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      Err e = it->copied ? fs.RemoveAll(it->to) : fs.Rename(it->to, it->from);
      if (e) {
        Warn("Failed to move version back after a failed migration",
             {logging::String("from", it->to), logging::String("to", it->from),
              logging::ErrorAttr("error", e)});
      }
    }
    moves_.clear();
    if (!new_registry_.empty()) (void)fs.Remove(new_registry_);
  }

  // After config.json names the new directory: the trees copies left behind
  // and the old registry go.
  void RemoveOldCopies(const std::string& old_registry) {
    auto& fs = fileops::DefaultFS();
    for (const auto& m : moves_) {
      if (!m.copied) continue;
      if (Err e = fs.RemoveAll(m.from)) {
        Warn("Failed to remove old version directory",
             {logging::String("path", m.from), logging::ErrorAttr("error", e)});
      }
    }
    if (!old_registry.empty()) {
      if (Err e = fs.Remove(old_registry)) {
        Warn("Failed to remove old components.json file",
             {logging::String("path", old_registry), logging::ErrorAttr("error", e)});
      } else {
        Debug("Removed old components.json file", {logging::String("path", old_registry)});
      }
    }
  }

  void SetNewRegistry(std::string path) { new_registry_ = std::move(path); }

 private:
  std::string old_dir_;
  std::string new_dir_;
  std::vector<Move> moves_;
  std::string new_registry_;  // written by this run
};

// The path of `recorded` relative to `dir` when it lies inside it.
std::optional<std::string> RelativeInside(const std::string& dir, const std::string& recorded) {
  const std::string d = base::CleanPath(dir), p = base::CleanPath(recorded);
  if (!base::IsWithin(d, p)) return std::nullopt;
  if (p == d) return std::string();
  return p.substr(d == "/" ? 1 : d.size() + 1);
}

// Moves every recorded version under the old directory and writes the
// rewritten registry into the new one. On failure everything is moved back.
Result<MigratedVersions> MigrateInstallations(const std::string& old_dir,
                                              const std::string& new_dir,
                                              const ComponentsConfig& registry,
                                              ConfigManager& cm, Migration& migration) {
  MigratedVersions migrated;
  if (Err e = fileops::DefaultFS().MkdirAll(new_dir, kDirMode)) {
    return errors::Fail(errors::Wrap(e, "failed to create new SDK path"));
  }
  ComponentsConfig rewritten = registry;
  for (auto& [component, entry] : rewritten.installed_components) {
    if (!entry) continue;
    auto& per_channel = migrated[component];
    for (auto& [channel, versions] : entry->channels) {
      if (!versions) continue;
      for (auto& [version, record] : versions->versions) {
        if (!record) continue;
        const std::string target = base::JoinPath(new_dir, component, channel, version);
        std::string from;
        if (record->path.empty()) {
          from = base::JoinPath(old_dir, channel, version);
        } else if (RelativeInside(old_dir, record->path)) {
          from = record->path;
        } else {
          continue;  // kept outside the installation directory: stays
        }
        // The record follows the version to where it now lives; one that
        // is not there any more keeps its place relative to the directory.
        const std::string relocated =
            record->path.empty() ? target
                                 : base::JoinPath(new_dir, *RelativeInside(old_dir, record->path));
        if (!fileops::PathExists(from)) {
          record->path = relocated;
          continue;
        }
        Debug("Migrating component version",
              {logging::String("component", component), logging::String("channel", channel),
               logging::String("version", version), logging::String("from", from),
               logging::String("to", target)});
        if (Err e = migration.MoveVersion(from, target)) {
          migration.RollBack();
          return errors::Fail(errors::Wrap(
              e, fmt::format("failed to migrate {} channel {} version {}", component, channel,
                             version)));
        }
        record->path = target;
        per_channel[channel].push_back(version);
      }
    }
  }

  const std::string new_registry = base::JoinPath(new_dir, kComponentsFileName);
  migration.SetNewRegistry(new_registry);
  if (Err e = cm.SaveComponentsConfig(rewritten, new_registry)) {
    Error("Failed to migrate components.json",
          {logging::ErrorAttr("error", e), logging::String("old_path", old_dir),
           logging::String("new_path", new_dir)});
    migration.RollBack();
    return errors::Fail(errors::Wrap(
        errors::Wrap(e, "failed to save updated components.json"), "failed to migrate components.json"));
  }
  Debug("Successfully migrated components.json",
        {logging::String("from", base::JoinPath(old_dir, kComponentsFileName)),
         logging::String("to", new_registry)});
  return migrated;
}

}  // namespace

Result<SetupResult> SetupSDKConfig(const SetupRequest& request) {
  auto cm = NewDefaultConfigManager();
  return SetupSDKConfigWithManager(request, *cm);
}

Result<SetupResult> SetupSDKConfigWithManager(const SetupRequest& request, ConfigManager& cm) {
  Debug("Starting SDK configuration setup",
        {logging::String("custom_sdk_path", request.custom_sdk_path),
         logging::Bool("non_interactive", request.non_interactive)});
  auto current = cm.GetConfig();
  if (!current) {
    Error("Failed to load current configuration");
    return errors::Fail(errors::Wrap(current.error(), "failed to load current configuration"));
  }
  auto chosen = DetermineSDKPath(request, *current, cm.GetDefaultSDKPath());
  if (!chosen) return errors::Fail(chosen.error());
  const std::string old_dir = current->sdk_path;
  const std::string new_dir = *chosen;
  Debug("Configuring SDK path",
        {logging::String("old_sdk_path", old_dir), logging::String("new_sdk_path", new_dir)});

  SetupResult result;
  result.sdk_path = new_dir;
  result.config_path = cm.GetConfigPath();
  Migration migration(old_dir, new_dir);
  std::string old_registry;
  if (!old_dir.empty() && DifferentDirectories(old_dir, new_dir)) {
    auto fail = [&](Err cause) {
      Error("Failed to migrate existing installations",
            {logging::ErrorAttr("error", cause), logging::String("old_sdk_path", old_dir),
             logging::String("new_sdk_path", new_dir)});
      return errors::Fail(errors::Wrap(cause, "failed to migrate installations"));
    };
    result.migrated_versions = MigratedVersions{};
    const std::string old_file = base::JoinPath(old_dir, kComponentsFileName);
    const std::string new_file = base::JoinPath(new_dir, kComponentsFileName);
    if (!fileops::PathExists(old_dir)) {
      Debug("Old SDK path does not exist, nothing to migrate",
            {logging::String("old_sdk_path", old_dir)});
    } else if (!fileops::PathExists(old_file)) {
      Debug("No components.json to migrate", {logging::String("old_path", old_file)});
    } else if (fileops::PathExists(new_file)) {
      // Another installation's registry: never overwritten.
      return fail(Fail(fmt::format(
          "{} already exists; choose a directory that holds no other installation", new_file)));
    } else {
      auto registry = cm.LoadComponentsConfig();
      if (!registry) {
        Error("Failed to load components configuration for migration");
        return errors::Fail(
            errors::Wrap(registry.error(), "failed to load components configuration"));
      }
      auto migrated = MigrateInstallations(old_dir, new_dir, *registry, cm, migration);
      if (!migrated) return fail(migrated.error());
      result.migrated_versions = std::move(*migrated);
      old_registry = old_file;
    }
  }

  Config updated = *current;
  updated.sdk_path = new_dir;
  if (Err e = cm.SaveConfig(updated)) {
    Error("Failed to save updated configuration",
          {logging::ErrorAttr("error", e), logging::String("config_file", result.config_path),
           logging::String("sdk_path", new_dir)});
    migration.RollBack();
    return errors::Fail(errors::Wrap(e, "failed to save configuration"));
  }
  migration.RemoveOldCopies(old_registry);
  Debug("SDK configuration updated successfully",
        {logging::String("config_file", result.config_path), logging::String("sdk_path", new_dir)});
  return result;
}

}  // namespace orvo::config
