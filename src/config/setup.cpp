#include "config/setup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/paths.h"
#include "base/strfmt.h"
#include "config/env_registry.h"
#include "config/home.h"
#include "config/install_lock.h"
#include "config/migration.h"
#include "config/migration_journal.h"
#include "config/migration_leftovers.h"
#include "config/version_removal.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/output.h"
#include "logging/outside.h"
#include "validation/validation.h"

namespace orvo::config {

namespace {

constexpr const char* kOperation = "config";
constexpr size_t kMaxAnswer = 64 * 1024;

// Log records of the setup, tagged with its operation.
void Debug(std::string_view m, logging::Attrs a = {}) {
  logging::OpLogger(kOperation).Debug(m, std::move(a));
}
void Error(std::string_view m, logging::Attrs a = {}) {
  logging::OpLogger(kOperation).Error(m, std::move(a));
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
  // A human-only line: off standard output in JSON mode. The directory is
  // config.json's, which may be edited by hand.
  logging::HumanWrite(
      fmt::format("Current component installation directory: {}\n"
                  "Enter new component installation directory (press Enter to "
                  "keep current): ",
                  logging::Outside{current}));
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

// The nearest of `path` and its parents that exists.
std::string NearestExisting(const std::string& path) {
  std::string d = path;
  while (d != "/" && !fileops::DefaultFS().Lstat(d)) d = base::DirName(d);
  return d;
}

// The directories from `path` up to `existing` (excluded) that this run
// created, when nothing lies in them: a refused setup leaves no target
// behind.
void RemoveCreatedDirs(const std::string& path, const std::string& existing) {
  for (std::string d = path; d != existing && base::IsWithin(existing, d); d = base::DirName(d)) {
    if (::rmdir(d.c_str()) != 0) return;
  }
}

// Removes the directories a setup created for its target unless it
// succeeded.
class CreatedTarget {
 public:
  CreatedTarget(std::string path, std::string existing)
      : path_(std::move(path)), existing_(std::move(existing)) {}
  ~CreatedTarget() {
    if (!kept_ && path_ != existing_) RemoveCreatedDirs(path_, existing_);
  }
  CreatedTarget(const CreatedTarget&) = delete;
  CreatedTarget& operator=(const CreatedTarget&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  std::string existing_;
  bool kept_ = false;
};

// The chosen directory, and the nearest of it and its parents that existed
// before the setup created it.
struct ChosenDir {
  std::string path;
  std::string existing;
};

Result<ChosenDir> DetermineSDKPath(const SetupRequest& request, const Config& current,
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
  ChosenDir chosen{*abs, NearestExisting(*abs)};
  if (Err e = validation::ValidatePathWritable(*abs)) {
    RemoveCreatedDirs(chosen.path, chosen.existing);
    Error("SDK path is not writable");
    return errors::Fail(errors::Wrap(e, "SDK path is not writable"));
  }
  return chosen;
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

// The configuration as config.json holds it now.
Result<Config> LoadConfig(ConfigManager& cm) {
  auto config = cm.GetConfig();
  if (!config) {
    Error("Failed to load current configuration");
    return errors::Fail(errors::Wrap(config.error(), "failed to load current configuration"));
  }
  return config;
}

// The setup's lock, and the configuration read again under it.
struct LockedConfig {
  InstallTreeLock lock;
  Config config;
};

// From here on no other run writes below the installation directory, and
// the configuration is read again as it is now: a directory that another
// setup changed since `current` was read stops this one.
Result<LockedConfig> LockAndReadAgain(ConfigManager& cm, const Config& current) {
  auto lock = LockInstallTreeForSetup();
  if (!lock) {
    Error("Failed to lock the installation directory", {logging::ErrorAttr("error", lock.error())});
    return errors::Fail(lock.error());
  }
  cm.Reset();  // a rare command: read config.json again whatever its stamp says
  auto locked = LoadConfig(cm);
  if (!locked) return errors::Fail(locked.error());
  if (locked->sdk_path != current.sdk_path) {
    return errors::Fail(Fail(fmt::format(
        "the component installation directory changed to {} meanwhile; run the setup again",
        logging::Outside{locked->sdk_path})));
  }
  return LockedConfig{std::move(*lock), std::move(*locked)};
}

Err MigrationFailed(Err cause, const std::string& old_dir, const std::string& new_dir) {
  Error("Failed to migrate existing installations",
        {logging::ErrorAttr("error", cause), logging::String("old_sdk_path", old_dir),
         logging::String("new_sdk_path", new_dir)});
  return errors::Wrap(cause, "failed to migrate installations");
}

// The versions the registry of `old_dir` lists, moved to `new_dir`; none
// when the old directory or its registry does not exist.
Result<MigratedVersions> MoveInstallations(Migration& migration, ConfigManager& cm,
                                           const std::string& old_dir, const std::string& new_dir) {
  const std::string old_file = base::JoinPath(old_dir, kComponentsFileName);
  if (!fileops::PathExists(old_dir)) {
    Debug("Old SDK path does not exist, nothing to migrate",
          {logging::String("old_sdk_path", old_dir)});
    return MigratedVersions{};
  }
  if (!fileops::PathExists(old_file)) {
    Debug("No components.json to migrate", {logging::String("old_path", old_file)});
    return MigratedVersions{};
  }
  // What removals stopped after their move left in the channel directories
  // goes first, under the registry's lock: a version still recorded back in
  // its place, to move with the rest; one whose record is gone deleted.
  // Nothing of it may stay in a directory no run works in again.
  SweepChannelDirectories(cm, fileops::InstallLayout(old_dir));
  auto registry = cm.LoadComponentsConfig();
  if (!registry) {
    Error("Failed to load components configuration for migration");
    return errors::Fail(errors::Wrap(registry.error(), "failed to load components configuration"));
  }
  auto migrated = migration.MoveAll(*registry, cm);
  if (!migrated) return errors::Fail(MigrationFailed(migrated.error(), old_dir, new_dir));
  return std::move(*migrated);
}

// Only the directory changes: the settings other commands saved meanwhile
// (they do not take the install lock) stay as config.json has them. A save
// that fails takes the move back.
Err SaveNewDirectory(ConfigManager& cm, Migration& migration, const std::string& old_dir,
                     const std::string& new_dir, const std::string& config_path) {
  Err saved = cm.ReplaceSDKPath(old_dir, new_dir);
  if (saved) {
    Error("Failed to save updated configuration",
          {logging::ErrorAttr("error", saved), logging::String("config_file", config_path),
           logging::String("sdk_path", new_dir)});
    return migration.Abandon(errors::Wrap(saved, "failed to save configuration"));
  }
  return nullptr;
}

// The commit is durable before the originals of the copies go; when that
// cannot be made sure, they stay with the journal, and the next setup
// finishes the move.
void FinishMove(Migration& migration, const std::string& config_path) {
  if (Err e = SyncDirectory(base::DirName(config_path))) {
    logging::OpLogger(kOperation)
        .Warn("The configuration could not be made durable; the move is finished by the next setup",
              {logging::ErrorAttr("error", e)});
  } else {
    migration.Finish();
  }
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
  auto current = LoadConfig(cm);
  if (!current) return errors::Fail(current.error());
  auto chosen = DetermineSDKPath(request, *current, cm.GetDefaultSDKPath());
  if (!chosen) return errors::Fail(chosen.error());
  const std::string new_dir = chosen->path;
  CreatedTarget created(chosen->path, chosen->existing);
  // The question is behind us: from here an interrupt stops the move at its
  // next step, the move is taken back, and the process exits with 128 + the
  // signal.
  fileops::InterruptScope interruptible;

  auto locked = LockAndReadAgain(cm, *current);
  if (!locked) return errors::Fail(locked.error());
  const std::string old_dir = locked->config.sdk_path;
  Debug("Configuring SDK path",
        {logging::String("old_sdk_path", old_dir), logging::String("new_sdk_path", new_dir)});

  SetupResult result;
  result.sdk_path = new_dir;
  result.config_path = cm.GetConfigPath();
  // What an interrupted run left is finished or taken back first.
  Migration migration(locked->lock, MoveJournalPath(result.config_path), old_dir, new_dir);
  if (Err e = migration.Recover()) return errors::Fail(MigrationFailed(e, old_dir, new_dir));
  if (!old_dir.empty() && DifferentDirectories(old_dir, new_dir)) {
    auto migrated = MoveInstallations(migration, cm, old_dir, new_dir);
    if (!migrated) return errors::Fail(migrated.error());
    result.migrated_versions = std::move(*migrated);
  }

  if (Err e = SaveNewDirectory(cm, migration, old_dir, new_dir, result.config_path)) {
    return errors::Fail(e);
  }
  created.Keep();
  // config.json names the new directory: the move stands, whatever signal
  // comes now, and the run reports it.
  fileops::CommitWork();
  FinishMove(migration, result.config_path);
  // With no journal left, what moves by earlier builds left beside the
  // versions goes.
  RemoveEarlierBuildMoveCopies(locked->lock, MoveJournalPath(result.config_path), new_dir);
  Debug("SDK configuration updated successfully",
        {logging::String("config_file", result.config_path), logging::String("sdk_path", new_dir)});
  return result;
}

}  // namespace orvo::config
