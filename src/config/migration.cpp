#include "config/migration.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/paths.h"
#include "config/state_files.h"
#include "fileops/atomic.h"
#include "fileops/copy_tree.h"
#include "fileops/filesystem.h"
#include "fileops/staging.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"

namespace orvo::config {

namespace {

constexpr const char* kStagingMark = ".migrating-";

// The move's log records, tagged with the setup's operation.
logging::OpLogger MoveLog() { return logging::OpLogger("config"); }

fileops::FileSystem& FS() { return fileops::DefaultFS(); }

bool Exists(const std::string& path) { return FS().Lstat(path).has_value(); }

bool SameDir(const std::string& a, const std::string& b) {
  return base::CleanPath(a) == base::CleanPath(b);
}

// The path of `recorded` relative to `dir` when it lies inside it.
std::optional<std::string> RelativeInside(const std::string& dir, const std::string& recorded) {
  const std::string d = base::CleanPath(dir), p = base::CleanPath(recorded);
  if (!base::IsWithin(d, p)) return std::nullopt;
  if (p == d) return std::string();
  return p.substr(d == "/" ? 1 : d.size() + 1);
}

// The staging directory of a copy of the version `to`, made beside it:
// ".<version>.migrating-<pid>-<random>", locked while this run lives; the
// copy is made inside it and renamed into place when complete.
Result<fileops::StagingEntry> MakeStagingCopyDir(const std::string& to) {
  return fileops::MakeStagingDir(base::DirName(to),
                                 fmt::format(".{}{}", base::BaseName(to), kStagingMark));
}

// True when `name` is a staging directory's name of the shape above.
bool IsStagingCopyName(std::string_view name) {
  const size_t at = name.rfind(kStagingMark);
  if (at == std::string_view::npos || at < 2 || name[0] != '.') return false;
  return fileops::IsStagingName(name.substr(at), kStagingMark);
}

// Removes the staging directories in `dir` that a move which is gone left:
// names of the exact shape above, this user's, and held by no live run.
void RemoveStaleMoveCopies(const std::string& dir) {
  fileops::RemoveStaleEntries(dir, IsStagingCopyName, [](const std::string& path, const Err& err) {
    if (err) {
      MoveLog().Warn("Failed to remove a staging copy left by an earlier run",
                     {logging::String("path", path), logging::ErrorAttr("error", err)});
    } else {
      MoveLog().Debug("Removed a staging copy left by an earlier run",
                      {logging::String("path", path)});
    }
  });
}

Result<std::string> EncodeJournal(const MoveJournal& j) {
  base::OJson moves = base::OJson::array();
  for (const auto& m : j.moves) moves.push_back({{"from", m.from}, {"to", m.to}});
  base::OJson doc = {
      {"pid", j.pid}, {"oldDir", j.old_dir}, {"newDir", j.new_dir}, {"moves", std::move(moves)}};
  return base::EncodeJson(doc, base::JsonStyle::kState);
}

Result<MoveJournal> DecodeJournal(const std::string& bytes) {
  auto json = base::ParseJson(bytes);
  if (!json) return errors::Fail(json.error());
  MoveJournal j;
  base::JsonReader r(*json, "move journal");
  r.Read("pid", j.pid);
  r.Read("oldDir", j.old_dir);
  r.Read("newDir", j.new_dir);
  if (Err e = r.Error()) return errors::Fail(e);
  if (const base::Json* moves = r.Find("moves")) {
    if (!moves->is_array()) return errors::Fail(errors::New("moves is not a list"));
    for (const auto& m : *moves) {
      VersionMove move;
      base::JsonReader mr(m, "move");
      mr.Read("from", move.from);
      mr.Read("to", move.to);
      if (Err e = mr.Error()) return errors::Fail(e);
      j.moves.push_back(std::move(move));
    }
  }
  if (j.old_dir.empty() || j.new_dir.empty()) {
    return errors::Fail(errors::New("the journal names no directories"));
  }
  return j;
}

// The directories below `new_dir` that hold the destinations, deepest
// first (channel before component).
std::vector<std::string> DestinationDirs(const std::string& new_dir,
                                         const std::vector<VersionMove>& moves) {
  std::set<std::string> dirs;
  for (const auto& m : moves) {
    for (std::string d = base::DirName(m.to); base::IsWithin(new_dir, d) && !SameDir(d, new_dir);
         d = base::DirName(d)) {
      dirs.insert(d);
    }
  }
  std::vector<std::string> out(dirs.begin(), dirs.end());
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string MoveJournalPath(const std::string& config_path) {
  return config_path + ".move-journal";
}

Result<std::optional<MoveJournal>> ReadMoveJournal(const std::string& path) {
  auto bytes = fileops::DefaultFileOps().SafeReadFile(path);
  if (!bytes) {
    if (errors::IsNotExist(bytes.error())) return std::optional<MoveJournal>();
    return errors::Fail(bytes.error());
  }
  auto j = DecodeJournal(*bytes);
  if (!j) {
    return errors::Fail(errors::Wrap(j.error(), fmt::format("cannot read {}", path)));
  }
  return std::optional<MoveJournal>(std::move(*j));
}

Migration::Migration(std::string journal_path, std::string old_dir, std::string new_dir)
    : journal_path_(std::move(journal_path)),
      old_dir_(std::move(old_dir)),
      new_dir_(std::move(new_dir)) {}

Err Migration::WriteJournal() {
  auto bytes = EncodeJournal(*journal_);
  if (!bytes) return bytes.error();
  if (Err e = fileops::DefaultFileOps().AtomicWriteFile(journal_path_, *bytes, kStateFileMode)) {
    return errors::Wrap(e, "failed to write the journal of the move");
  }
  return nullptr;
}

Err Migration::Recover() {
  auto read = ReadMoveJournal(journal_path_);
  if (!read) {
    return errors::Wrap(read.error(), "failed to read the journal of an earlier move");
  }
  if (!*read) return nullptr;
  MoveJournal earlier = std::move(**read);
  const logging::Attrs where = {logging::String("old_sdk_path", earlier.old_dir),
                                logging::String("new_sdk_path", earlier.new_dir)};
  Migration other(journal_path_, earlier.old_dir, earlier.new_dir);
  other.journal_ = earlier;
  if (SameDir(old_dir_, earlier.new_dir)) {
    MoveLog().Info("Finishing an interrupted move of the installation directory", where);
    other.Finish();
    return nullptr;
  }
  if (SameDir(old_dir_, earlier.old_dir) && SameDir(new_dir_, earlier.new_dir)) {
    MoveLog().Info("Resuming an interrupted move of the installation directory", where);
    for (const auto& m : earlier.moves) owned_.insert(m.to);
    journal_ = std::move(earlier);
    return nullptr;
  }
  MoveLog().Info("Taking back an interrupted move of the installation directory", where);
  if (Err e = other.TakeBack()) {
    // The journal can be edited by hand: its names are outside text.
    return errors::Wrap(
        e, fmt::format("failed to take back the interrupted move from {} to {}",
                       logging::Outside{earlier.old_dir}, logging::Outside{earlier.new_dir}));
  }
  return nullptr;
}

Err Migration::MoveTree(const std::string& from, const std::string& to) {
  const std::string parent = base::DirName(to);
  if (Err e = FS().MkdirAll(parent, kDirMode)) {
    return errors::Wrap(e, fmt::format("failed to create channel directory {}", parent));
  }
  Err renamed = FS().Rename(from, to);
  if (!renamed) return nullptr;
  if (!errors::IsErrno(renamed, EXDEV)) return renamed;
  RemoveStaleMoveCopies(parent);
  auto staging = MakeStagingCopyDir(to);
  if (!staging) return staging.error();
  const std::string copy = base::JoinPath(staging->Path(), base::BaseName(to));
  Err e = fileops::CopyTree(from, copy, [this] { return Checkpoint(); });
  if (!e) e = Checkpoint();
  if (!e) e = FS().Rename(copy, to);
  // The copy, the interrupt or the rename is what is reported; a staging
  // copy that cannot be removed now is swept by the next move.
  (void)FS().RemoveAll(staging->Path());
  return e;
}

Result<MigratedVersions> Migration::MoveAll(const ComponentsConfig& registry, ConfigManager& cm) {
  if (Err e = FS().MkdirAll(new_dir_, kDirMode)) {
    return errors::Fail(errors::Wrap(e, "failed to create new SDK path"));
  }

  // The plan first, so that nothing moves when any part of it cannot.
  struct Step {
    std::string component, channel, version, from, to;
    bool move = false;  // false: an earlier run of this move placed it already
  };
  std::vector<Step> steps;
  MigratedVersions migrated;
  ComponentsConfig rewritten = registry;
  for (auto& [component, entry] : rewritten.installed_components) {
    if (!entry) continue;
    auto& per_channel = migrated[component];
    for (auto& [channel, versions] : entry->channels) {
      if (!versions) continue;
      for (auto& [version, record] : versions->versions) {
        if (!record) continue;
        const std::string to = base::JoinPath(new_dir_, component, channel, version);
        std::string from;
        if (record->path.empty()) {
          from = base::JoinPath(old_dir_, channel, version);
        } else if (RelativeInside(old_dir_, record->path)) {
          from = record->path;
        } else {
          continue;  // kept outside the installation directory: stays
        }
        const bool from_exists = Exists(from);
        const bool to_exists = Exists(to);
        const bool placed = to_exists && Owns(to);  // by an earlier run of this move
        if (!from_exists && !placed) {
          // Not there any more: the record keeps its place relative to the
          // directory.
          record->path = record->path.empty()
                             ? to
                             : base::JoinPath(new_dir_, *RelativeInside(old_dir_, record->path));
          continue;
        }
        if (to_exists && !placed) {
          return errors::Fail(errors::Wrap(
              errors::New(fmt::format("destination already exists: {}", logging::Outside{to})),
              fmt::format("failed to migrate {} channel {} version {}", logging::Outside{component},
                          logging::Outside{channel}, logging::Outside{version})));
        }
        steps.push_back({component, channel, version, from, to, !to_exists});
        record->path = to;
        per_channel[channel].push_back(version);
      }
    }
  }

  const std::string new_registry = base::JoinPath(new_dir_, kComponentsFileName);
  auto rewritten_bytes = base::EncodeJson(rewritten.ToJson(), base::JsonStyle::kState);
  if (!rewritten_bytes) return errors::Fail(rewritten_bytes.error());
  if (Exists(new_registry)) {
    // This move's own when an earlier run of it wrote it, or when it lists
    // exactly what this move records; any other registry is another
    // installation's and is never overwritten.
    auto there = fileops::DefaultFileOps().SafeReadFile(new_registry);
    const bool ours = journal_.has_value() || (there && *there == *rewritten_bytes);
    if (!ours) {
      return errors::Fail(errors::New(fmt::format(
          "{} already exists; choose a directory that holds no other installation", new_registry)));
    }
  }

  MoveJournal journal = journal_.value_or(MoveJournal{});
  journal.pid = ::getpid();
  journal.old_dir = old_dir_;
  journal.new_dir = new_dir_;
  for (const auto& s : steps) {
    if (!Owns(s.to)) journal.moves.push_back({s.from, s.to});
  }
  journal_ = std::move(journal);
  if (Err e = Checkpoint()) return errors::Fail(e);
  if (Err e = WriteJournal()) return errors::Fail(e);
  for (const auto& s : journal_->moves) owned_.insert(s.to);

  for (const auto& s : steps) {
    if (!s.move) continue;
    MoveLog().Debug("Migrating component version",
                    {logging::String("component", s.component),
                     logging::String("channel", s.channel), logging::String("version", s.version),
                     logging::String("from", s.from), logging::String("to", s.to)});
    Err e = Checkpoint();
    if (!e) e = MoveTree(s.from, s.to);
    if (e) {
      return errors::Fail(Abandon(errors::Wrap(
          e,
          fmt::format("failed to migrate {} channel {} version {}", logging::Outside{s.component},
                      logging::Outside{s.channel}, logging::Outside{s.version}))));
    }
  }
  Err saved = Checkpoint();
  if (!saved) saved = cm.SaveComponentsConfig(rewritten, new_registry);
  if (saved) {
    MoveLog().Error("Failed to migrate components.json",
                    {logging::ErrorAttr("error", saved), logging::String("old_path", old_dir_),
                     logging::String("new_path", new_dir_)});
    return errors::Fail(
        Abandon(errors::Wrap(errors::Wrap(saved, "failed to save updated components.json"),
                             "failed to migrate components.json")));
  }
  // Copies to another file system reach its disk before config.json names
  // it and the originals go: a power cut after the commit keeps them.
  if (struct stat a, b; ::stat(old_dir_.c_str(), &a) == 0 && ::stat(new_dir_.c_str(), &b) == 0 &&
                        a.st_dev != b.st_dev) {
    if (Err e = fileops::SyncFileSystemOf(new_dir_)) {
      return errors::Fail(Abandon(errors::Wrap(e, "failed to write the copied versions to disk")));
    }
  }
  MoveLog().Debug("Successfully migrated components.json",
                  {logging::String("from", base::JoinPath(old_dir_, kComponentsFileName)),
                   logging::String("to", new_registry)});
  return migrated;
}

Err Migration::Abandon(Err cause) {
  Err back = TakeBack();
  if (!back) return cause;
  return errors::WithCause(fmt::format("{}; {}, and the next `orvo sdk config setup` tries again",
                                       errors::Text(cause), errors::Text(back)),
                           cause);
}

Err Migration::TakeBack() {
  if (!journal_) return nullptr;
  bool complete = true;
  const auto& moves = journal_->moves;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (!Exists(it->to)) continue;
    Err e;
    if (Exists(it->from)) {
      e = FS().RemoveAll(it->to);  // a copy: the original never left
    } else if (!(e = FS().MkdirAll(base::DirName(it->from), kDirMode))) {
      e = FS().Rename(it->to, it->from);
    }
    if (e) {
      complete = false;
      MoveLog().Warn("Failed to move version back after a failed migration",
                     {logging::String("from", it->to), logging::String("to", it->from),
                      logging::ErrorAttr("error", e)});
    }
  }
  const std::string new_registry = base::JoinPath(journal_->new_dir, kComponentsFileName);
  if (Exists(new_registry)) {
    if (Err e = FS().Remove(new_registry)) {
      complete = false;
      MoveLog().Warn("Failed to remove the new components.json",
                     {logging::String("path", new_registry), logging::ErrorAttr("error", e)});
    }
  }
  // The directories this move made below the new one, when nothing else
  // lies in them.
  for (const auto& dir : DestinationDirs(journal_->new_dir, moves)) {
    RemoveStaleMoveCopies(dir);
    // Fails, as it should, on a directory that holds something else.
    (void)FS().Remove(dir);
  }
  if (!complete) return errors::New("some versions could not be moved back");
  if (Err e = FS().Remove(journal_path_); e && !errors::IsNotExist(e)) return e;
  journal_.reset();
  owned_.clear();
  return nullptr;
}

void Migration::Finish() {
  if (!journal_) return;
  for (const auto& m : journal_->moves) {
    // A copy's original; a renamed version has left already.
    if (!Exists(m.to) || !Exists(m.from)) continue;
    if (Err e = FS().RemoveAll(m.from)) {
      MoveLog().Warn("Failed to remove old version directory",
                     {logging::String("path", m.from), logging::ErrorAttr("error", e)});
    }
  }
  const std::string old_registry = base::JoinPath(journal_->old_dir, kComponentsFileName);
  if (Exists(old_registry)) {
    if (Err e = FS().Remove(old_registry)) {
      MoveLog().Warn("Failed to remove old components.json file",
                     {logging::String("path", old_registry), logging::ErrorAttr("error", e)});
    } else {
      MoveLog().Debug("Removed old components.json file", {logging::String("path", old_registry)});
    }
  }
  for (const auto& dir : DestinationDirs(journal_->new_dir, journal_->moves)) {
    RemoveStaleMoveCopies(dir);
  }
  if (Err e = FS().Remove(journal_path_); e && !errors::IsNotExist(e)) {
    MoveLog().Warn("Failed to remove the journal of the move",
                   {logging::String("path", journal_path_), logging::ErrorAttr("error", e)});
  }
  journal_.reset();
  owned_.clear();
}

}  // namespace orvo::config
