#include "config/migration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/paths.h"
#include "base/strfmt.h"
#include "config/migration_journal.h"
#include "config/migration_leftovers.h"
#include "config/migration_plan.h"
#include "config/state_files.h"
#include "fileops/atomic.h"
#include "fileops/copy_tree.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/rows.h"
#include "fileops/tree.h"
#include "logging/logger.h"
#include "logging/outside.h"

namespace orvo::config {

Err SyncDirectory(const std::string& dir) {
  auto f = fileops::File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return f.error();
  return f->Sync();
}

namespace {

// Removes a file the move keeps at its own name (its journal, a
// components.json it wrote or leaves behind) once the row OwnFileAtItsName
// holds for it, through the handle the row judged it by (and the
// file-system seam). Nothing there is success; a refusal or a look that
// failed is the row's error, and nothing goes.
Err RemoveOwnFile(const std::string& path) {
  auto dir = fileops::Dir::AtPath(base::DirName(path));
  if (!dir) return errors::IsNotExist(dir.error()) ? nullptr : dir.error();
  const std::string name = base::BaseName(path);
  fileops::Verdict may = fileops::OwnFileAtItsName(*dir, name);
  if (may.RefusedFor(fileops::ErrNotThere)) return nullptr;
  if (!may.holds()) return may.Error();
  return FS().UnlinkIn(*dir, name);
}

}  // namespace

Migration::Migration(const InstallTreeLock& setup_lock, std::string journal_path,
                     std::string old_dir, std::string new_dir)
    : setup_lock_(&setup_lock),
      journal_path_(std::move(journal_path)),
      old_dir_(std::move(old_dir)),
      new_dir_(std::move(new_dir)) {}

Err Migration::WriteJournal() {
  auto bytes = EncodeJournal(*journal_);
  if (!bytes) return bytes.error();
  // Root acts only on a journal of its own: it is never given away.
  Err e = fileops::DefaultFileOps().AtomicWriteOwnFile(journal_path_, *bytes, kStateFileMode);
  // What the journal records must be on disk before the step it allows.
  if (!e) e = SyncDirectory(base::DirName(journal_path_));
  if (e) return errors::Wrap(e, "failed to write the journal of the move");
  return nullptr;
}

Err Migration::Recover() {
  auto loaded = LoadMoveJournal(journal_path_, old_dir_);
  if (!loaded) return loaded.error();
  if (!*loaded) return nullptr;
  MoveJournal earlier = std::move((*loaded)->journal);
  const logging::Attrs where = {logging::String("old_sdk_path", earlier.old_dir),
                                logging::String("new_sdk_path", earlier.new_dir)};
  Migration other(*setup_lock_, journal_path_, earlier.old_dir, earlier.new_dir);
  other.journal_ = earlier;
  if ((*loaded)->committed) {
    MoveLog().Info("Finishing an unfinished move of the installation directory", where);
    other.Finish();
    return nullptr;
  }
  if (SameDir(new_dir_, earlier.new_dir)) {
    MoveLog().Info("Resuming an unfinished move of the installation directory", where);
    // What a kill during this move's write of the new registry left goes as
    // on a take-back, when the registry there is absent or this move's.
    const std::string new_registry = base::JoinPath(earlier.new_dir, kComponentsFileName);
    if (!earlier.registry_digests.empty()) {
      bool ours = !Exists(new_registry);
      if (!ours) {
        auto there = fileops::DefaultFileOps().SafeReadFile(new_registry);
        ours = there && WrittenByThisMove(earlier, *there);
      }
      if (ours) RemoveCutShortWrite(*setup_lock_, new_registry);
    }
    journal_ = std::move(earlier);
    return nullptr;
  }
  MoveLog().Info("Taking back an unfinished move of the installation directory", where);
  if (Err e = other.TakeBack()) {
    // The journal can be edited by hand: its names are outside text.
    return errors::Wrap(
        e, fmt::format("failed to take back the unfinished move from {} to {}",
                       logging::Outside{earlier.old_dir}, logging::Outside{earlier.new_dir}));
  }
  return nullptr;
}

Err Migration::MoveTree(VersionMove& move) {
  const std::string& from = move.from;
  const std::string& to = move.to;
  const std::string parent = base::DirName(to);
  // Both ends are reached by handle from their installation directories:
  // the directories made on the way, the rename, the copy and its staging
  // directory never go through a link below either of them.
  if (Err e = FS().MkdirAllBeneath(new_dir_, parent, kDirMode)) {
    return errors::Wrap(e, fmt::format("failed to create channel directory {}", parent));
  }
  Err renamed = FS().RenameBeneath(old_dir_, from, new_dir_, to);
  if (!renamed) return nullptr;
  if (!errors::IsErrno(renamed, EXDEV)) return renamed;
  const fileops::Tree old_tree(old_dir_), new_tree(new_dir_);
  auto source = old_tree.OpenDir(base::DirName(from));
  if (!source) return source.error();
  auto holder = new_tree.OpenDir(parent);
  if (!holder) return holder.error();
  RemoveStaleMoveCopies(*holder);
  auto staging = MakeStagingCopyDir(*holder, to);
  if (!staging) return staging.error();
  const std::string copy = base::JoinPath(staging->Path(), base::BaseName(to));
  auto into = holder->Open(staging->Name());
  Err e = into ? fileops::CopyTreeAt(*source, base::BaseName(from), *into, base::BaseName(to),
                                     [this] { return Checkpoint(); })
               : into.error();
  if (!e) e = Checkpoint();
  if (!e) {
    // The copy is recorded before it is put in place: only a destination
    // with this identity is ever taken for it, and only then may the
    // original go.
    auto st = into->Stat(base::BaseName(to));
    if (st) {
      move.copy =
          EntryIdentity{static_cast<uint64_t>(st->st_dev), static_cast<uint64_t>(st->st_ino)};
    }
    e = move.copy ? WriteJournal() : errors::New("the copy vanished");
  }
  if (!e) e = FS().RenameBeneath(new_dir_, copy, new_dir_, to);
  // The copy, the interrupt or the rename is what is reported; a staging
  // copy that cannot be removed now is swept by the next move.
  (void)FS().RemoveAllIn(new_tree, staging->Path());
  return e;
}

// The journal names every move of the plan, and the digest of the registry
// it is about to write, before the first of them happens.
Err Migration::JournalPlan(const MovePlan& plan) {
  MoveJournal journal = journal_.value_or(MoveJournal{});
  journal.pid = ::getpid();
  journal.old_dir = base::CleanPath(old_dir_);
  journal.new_dir = base::CleanPath(new_dir_);
  for (const auto& v : plan.versions) {
    if (!EntryMovingTo(journal.moves, v.to)) journal.moves.push_back({v.from, v.to, std::nullopt});
  }
  if (plan.write_registry && !Contains(journal.registry_digests, plan.registry_digest)) {
    journal.registry_digests.push_back(plan.registry_digest);
  }
  journal_ = std::move(journal);
  if (Err e = Checkpoint()) return e;
  return WriteJournal();
}

Err Migration::PlaceVersion(const PlannedVersion& v) {
  if (!v.move) return nullptr;
  MoveLog().Debug("Migrating component version",
                  {logging::String("component", v.component), logging::String("channel", v.channel),
                   logging::String("version", v.version), logging::String("from", v.from),
                   logging::String("to", v.to)});
  Err e = Checkpoint();
  // JournalPlan gave every version of the plan its entry.
  if (!e) e = MoveTree(*EntryMovingTo(journal_->moves, v.to));
  return e ? VersionFailed(e, v.component, v.channel, v.version) : nullptr;
}

// What config.json naming the new directory relies on: the rewritten
// registry in it and the copied versions on its disk.
Err Migration::CommitMove(const MovePlan& plan, ConfigManager& cm) {
  Err saved = Checkpoint();
  if (!saved && plan.write_registry) {
    saved = cm.SaveComponentsConfig(plan.rewritten, plan.new_registry);
  }
  if (saved) {
    MoveLog().Error("Failed to migrate components.json",
                    {logging::ErrorAttr("error", saved), logging::String("old_path", old_dir_),
                     logging::String("new_path", new_dir_)});
    return errors::Wrap(errors::Wrap(saved, "failed to save updated components.json"),
                        "failed to migrate components.json");
  }
  // Copies to another file system reach its disk before config.json names
  // it and the originals go: a power cut after the commit keeps them.
  if (struct stat a, b; ::stat(old_dir_.c_str(), &a) == 0 && ::stat(new_dir_.c_str(), &b) == 0 &&
                        a.st_dev != b.st_dev) {
    if (Err e = fileops::SyncFileSystemOf(new_dir_)) {
      return errors::Wrap(e, "failed to write the copied versions to disk");
    }
  }
  MoveLog().Debug("Successfully migrated components.json",
                  {logging::String("from", base::JoinPath(old_dir_, kComponentsFileName)),
                   logging::String("to", plan.new_registry)});
  return nullptr;
}

Result<MigratedVersions> Migration::MoveAll(const ComponentsConfig& registry, ConfigManager& cm) {
  if (Err e = FS().MkdirAll(new_dir_, kDirMode)) {
    return errors::Fail(errors::Wrap(e, "failed to create new SDK path"));
  }
  auto plan = PlanMove(registry);
  if (!plan) return errors::Fail(plan.error());
  if (Err e = JournalPlan(*plan)) return errors::Fail(e);
  for (const auto& version : plan->versions) {
    if (Err e = PlaceVersion(version)) return errors::Fail(Abandon(e));
  }
  if (Err e = CommitMove(*plan, cm)) return errors::Fail(Abandon(e));
  return std::move(plan->migrated);
}

Err Migration::Abandon(Err cause) {
  Err back = TakeBack();
  if (!back) return cause;
  return errors::WithCause(fmt::format("{}; {}", errors::Text(cause), errors::Text(back)), cause);
}

bool Migration::RemoveWrittenRegistry(std::vector<std::string>& problems) {
  const std::string& new_dir = journal_->new_dir;
  const std::string new_registry = base::JoinPath(new_dir, kComponentsFileName);
  if (journal_->registry_digests.empty()) return true;
  if (Exists(new_registry)) {
    auto there = fileops::DefaultFileOps().SafeReadFile(new_registry);
    if (!there || !WrittenByThisMove(*journal_, *there)) {
      // Not the one this move wrote: someone else's, and it stays, with
      // whatever its writers left beside it.
      return true;
    }
    if (Err e = RemoveOwnFile(new_registry)) {
      problems.push_back(fmt::format("{} could not be removed ({})", logging::Outside{new_registry},
                                     errors::Text(e)));
      return false;
    }
  }
  RemoveCutShortWrite(*setup_lock_, new_registry);
  return true;
}

Err Migration::TakeBack() {
  if (!journal_) return nullptr;
  std::vector<std::string> problems;
  const auto& moves = journal_->moves;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (!Exists(it->to)) continue;
    const bool from_exists = Exists(it->from);
    const bool copy = IsRecordedCopy(*it);
    Err e;
    if (copy && from_exists) {
      // The recorded copy: the original never left.
      e = FS().RemoveAllIn(fileops::Tree(journal_->new_dir), it->to);
    } else if (!copy && !from_exists) {
      // The renamed version.
      if (!(e = FS().MkdirAllBeneath(journal_->old_dir, base::DirName(it->from), kDirMode))) {
        e = FS().RenameBeneath(journal_->new_dir, it->to, journal_->old_dir, it->from);
      }
    } else if (copy) {
      problems.push_back(fmt::format("the original {} is gone and its copy {} stays",
                                     logging::Outside{it->from}, logging::Outside{it->to}));
      continue;
    } else {
      problems.push_back(
          fmt::format("{} lies beside its original {} and is not this move's copy: move it away",
                      logging::Outside{it->to}, logging::Outside{it->from}));
      continue;
    }
    if (e) {
      MoveLog().Warn("Failed to move version back after a failed migration",
                     {logging::String("from", it->to), logging::String("to", it->from),
                      logging::ErrorAttr("error", e)});
      problems.push_back(fmt::format("{} could not be moved back to {} ({})",
                                     logging::Outside{it->to}, logging::Outside{it->from},
                                     errors::Text(e)));
    }
  }
  RemoveWrittenRegistry(problems);
  // The directories this move made below the new one, when nothing else
  // lies in them.
  const fileops::Tree new_tree(journal_->new_dir);
  for (const auto& dir : DestinationDirs(journal_->new_dir, moves)) {
    if (auto held = new_tree.OpenDir(dir)) RemoveStaleMoveCopies(*held);
  }
  for (const auto& m : moves) new_tree.RemoveEmptyParents(m.to);
  if (!problems.empty()) {
    return errors::New(fmt::format(
        "some of the move could not be taken back, and its journal {} stays: {}; once that is "
        "resolved the next `orvo sdk config setup` tries again",
        logging::Outside{journal_path_}, base::Join(problems, "; ")));
  }
  if (Err e = RemoveOwnFile(journal_path_)) return e;
  journal_.reset();
  return nullptr;
}

void Migration::Finish() {
  if (!journal_) return;
  const fileops::Tree old_tree(journal_->old_dir);
  for (const auto& m : journal_->moves) {
    // Only the original of a copy the journal recorded, with that very copy
    // in place; a renamed version has left already.
    if (IsRecordedCopy(m) && Exists(m.from)) {
      if (Err e = FS().RemoveAllIn(old_tree, m.from)) {
        MoveLog().Warn("Failed to remove old version directory",
                       {logging::String("path", m.from), logging::ErrorAttr("error", e)});
        continue;
      }
    }
    // The component and channel directories the version leaves empty.
    if (!Exists(m.from)) old_tree.RemoveEmptyParents(m.from);
  }
  const std::string old_registry = base::JoinPath(journal_->old_dir, kComponentsFileName);
  // What a killed writer of the old registry left at its names goes with it:
  // its lock file is taken as every writer takes it (one that no writer
  // holds goes), its temporaries are swept under it, and the lock file goes
  // when it is let go.
  std::optional<LockedFile> old_lock;
  if (Exists(journal_->old_dir)) {
    old_lock.emplace(old_registry);
    if (Err e = old_lock->Lock()) {
      MoveLog().Warn("Failed to lock the old components.json file",
                     {logging::String("path", old_registry), logging::ErrorAttr("error", e)});
    }
  }
  if (Exists(old_registry)) {
    if (Err e = RemoveOwnFile(old_registry)) {
      MoveLog().Warn("Failed to remove old components.json file",
                     {logging::String("path", old_registry), logging::ErrorAttr("error", e)});
    } else {
      MoveLog().Debug("Removed old components.json file", {logging::String("path", old_registry)});
    }
  }
  old_lock.reset();
  const fileops::Tree new_tree(journal_->new_dir);
  for (const auto& dir : DestinationDirs(journal_->new_dir, journal_->moves)) {
    if (auto held = new_tree.OpenDir(dir)) RemoveStaleMoveCopies(*held);
  }
  if (Err e = RemoveOwnFile(journal_path_)) {
    MoveLog().Warn("Failed to remove the journal of the move",
                   {logging::String("path", journal_path_), logging::ErrorAttr("error", e)});
  }
  journal_.reset();
}

}  // namespace orvo::config