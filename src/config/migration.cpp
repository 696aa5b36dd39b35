#include "config/migration.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/install_lock.h"
#include "config/registry_cache.h"
#include "config/state_files.h"
#include "crypto/crypto.h"
#include "fileops/atomic.h"
#include "fileops/copy_tree.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "fileops/proofs.h"
#include "fileops/staging.h"
#include "fileops/tree.h"
#include "logging/logger.h"
#include "logging/op_logger.h"
#include "logging/outside.h"

namespace orvo::config {

namespace {

constexpr const char* kStagingMark = ".migrating-";
constexpr size_t kMaxJournalSize = 64 << 20;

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

std::optional<EntryIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return EntryIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// `to` is the copy the journal recorded for this entry.
bool IsRecordedCopy(const VersionMove& m) { return m.copy && IdentityOf(m.to) == m.copy; }

Result<std::string> Digest(std::string_view bytes) {
  auto sha = crypto::Sha256::New();
  if (!sha) return errors::Fail(sha.error());
  sha->Update(bytes.data(), bytes.size());
  return sha->FinalHex();
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether `bytes` are a registry this move wrote: the journal recorded their
// digest before writing them.
bool WrittenByThisMove(const MoveJournal& journal, const std::string& bytes) {
  auto d = Digest(bytes);
  return d && Contains(journal.registry_digests, *d);
}

bool IsHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The staging directory of a copy of the version `to`, made beside it in
// the directory held by `parent`: ".<version>.migrating-<pid>-<random>",
// locked while this run lives; the copy is made inside it and renamed into
// place when complete.
Result<fileops::StagingEntry> MakeStagingCopyDir(const fileops::Dir& parent,
                                                 const std::string& to) {
  return fileops::MakeStagingDirAt(parent, fmt::format(".{}{}", base::BaseName(to), kStagingMark));
}

// True when `name` is a staging directory's name of the shape above.
bool IsStagingCopyName(std::string_view name) {
  const size_t at = name.rfind(kStagingMark);
  if (at == std::string_view::npos || at < 2 || name[0] != '.') return false;
  return fileops::IsStagingName(name.substr(at), kStagingMark);
}

// Removes the staging directories in the directory held by `dir` that a
// move which is gone left: names of the exact shape above, this user's, and
// held by no live run.
void RemoveStaleMoveCopies(const fileops::Dir& dir) {
  fileops::RemoveStaleEntriesAt(
      dir, IsStagingCopyName, [](const std::string& path, const Err& err) {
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
  for (const auto& m : j.moves) {
    base::OJson entry = {{"from", m.from}, {"to", m.to}};
    if (m.copy) entry["copy"] = {{"dev", m.copy->dev}, {"ino", m.copy->ino}};
    moves.push_back(std::move(entry));
  }
  base::OJson doc = {{"pid", j.pid},
                     {"oldDir", j.old_dir},
                     {"newDir", j.new_dir},
                     {"moves", std::move(moves)},
                     {"registryDigests", j.registry_digests}};
  return base::EncodeJson(doc, base::JsonStyle::kState);
}

Result<MoveJournal> DecodeJournal(const std::string& bytes) {
  if (bytes.empty()) return errors::Fail(errors::New("it is empty"));
  auto json = base::ParseJson(bytes);
  if (!json) return errors::Fail(errors::Wrap(json.error(), "it is not valid JSON"));
  if (!json->is_object()) return errors::Fail(errors::New("it is not a JSON object"));
  MoveJournal j;
  base::JsonReader r(*json, "move journal");
  r.Read("pid", j.pid);
  r.Read("oldDir", j.old_dir);
  r.Read("newDir", j.new_dir);
  r.Read("registryDigests", j.registry_digests);
  if (Err e = r.Error()) return errors::Fail(e);
  const base::Json* moves = r.Find("moves");
  if (!moves || !moves->is_array()) return errors::Fail(errors::New("it holds no list of moves"));
  for (const auto& m : *moves) {
    if (!m.is_object()) return errors::Fail(errors::New("a move is not a JSON object"));
    VersionMove move;
    base::JsonReader mr(m, "move");
    mr.Read("from", move.from);
    mr.Read("to", move.to);
    if (const base::Json* copy = mr.Find("copy")) {
      EntryIdentity id;
      base::JsonReader cr(*copy, "copy");
      if (!cr.IsObject()) return errors::Fail(errors::New("a copy is not a JSON object"));
      cr.Read("dev", id.dev);
      cr.Read("ino", id.ino);
      if (Err e = cr.Error()) return errors::Fail(e);
      move.copy = id;
    }
    if (Err e = mr.Error()) return errors::Fail(e);
    j.moves.push_back(std::move(move));
  }
  for (const auto& m : j.moves) {
    if (!base::IsAbs(m.from) || base::CleanPath(m.from) != m.from || !base::IsAbs(m.to) ||
        base::CleanPath(m.to) != m.to) {
      return errors::Fail(errors::New("a move does not name two clean absolute paths"));
    }
  }
  for (const auto& d : j.registry_digests) {
    if (!IsHexDigest(d)) return errors::Fail(errors::New("a registry digest is not a SHA-256"));
  }
  auto absolute_clean = [](const std::string& p) {
    return !p.empty() && base::IsAbs(p) && base::CleanPath(p) == p && p != "/";
  };
  if (!absolute_clean(j.old_dir) || !absolute_clean(j.new_dir) || j.old_dir == j.new_dir) {
    return errors::Fail(errors::New("it does not name two different absolute directories"));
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

// No directory between a root and a path's own entry is a link or anything
// but a directory (a link there would send a rename or a removal
// elsewhere), and a look that fails refuses.
using fileops::CheckNoLinkBetween;

// Where a recorded version moves from and to: nullopt when it is kept
// outside the old directory and stays. Every name must be a plain path
// element and a recorded path inside the old directory must end in
// <component>/<channel>/<version>, as every path the tool records does.
struct Planned {
  std::string from, to;
};
Result<std::optional<Planned>> PlanVersion(const std::string& old_dir, const std::string& new_dir,
                                           const std::string& component, const std::string& channel,
                                           const std::string& version,
                                           const InstalledVersion& record) {
  auto refuse = [&](Err why) {
    return errors::Fail(errors::Wrap(
        why, fmt::format("cannot move {} channel {} version {}", logging::Outside{component},
                         logging::Outside{channel}, logging::Outside{version})));
  };
  if (Err e = base::CheckPathElement("component directory name", component)) return refuse(e);
  if (Err e = base::CheckPathElement("channel", channel)) return refuse(e);
  if (Err e = base::CheckPathElement("version", version)) return refuse(e);
  Planned p;
  p.to = base::JoinPath(new_dir, component, channel, version);
  if (record.path.empty()) {
    p.from = base::JoinPath(old_dir, channel, version);
  } else {
    const auto rel = RelativeInside(old_dir, record.path);
    if (!rel || !base::IsAbs(record.path)) return std::optional<Planned>();  // kept outside: stays
    if (rel->empty()) {
      return refuse(errors::New(fmt::format("its recorded path {} is the installation directory",
                                            logging::Outside{record.path})));
    }
    if (Err e = fileops::InstallLayout::CheckVersionDirShape(record.path, component, channel,
                                                             version)) {
      return refuse(errors::New(fmt::format(
          "its recorded path {} does not end in {}/{}/{}", logging::Outside{record.path},
          logging::Outside{component}, logging::Outside{channel}, logging::Outside{version})));
    }
    p.from = base::CleanPath(record.path);
  }
  if (Err e = CheckNoLinkBetween(old_dir, p.from)) return refuse(e);
  if (Err e = CheckNoLinkBetween(new_dir, p.to)) return refuse(e);
  return std::optional<Planned>(std::move(p));
}

// No path of the list lies inside another (a version moved into itself, or
// two entries sharing a tree).
Err CheckDisjoint(const std::vector<std::string>& paths) {
  std::set<std::string> all(paths.begin(), paths.end());
  if (all.size() != paths.size()) return errors::New("two entries name the same directory");
  for (const auto& p : paths) {
    for (std::string d = base::DirName(p); d != "/" && d != "."; d = base::DirName(d)) {
      if (all.contains(d)) {
        return errors::New(
            fmt::format("{} lies inside {}", logging::Outside{p}, logging::Outside{d}));
      }
    }
  }
  return nullptr;
}

// The components, channel and version of a destination: exactly three
// levels below `new_dir`.
std::optional<std::array<std::string, 3>> DestinationKeys(const std::string& new_dir,
                                                          const std::string& to) {
  const auto rel = RelativeInside(new_dir, to);
  if (!rel || rel->empty() || base::CleanPath(to) != to) return std::nullopt;
  const auto parts = base::Split(*rel, "/");
  if (parts.size() != 3) return std::nullopt;
  for (const auto& p : parts) {
    if (base::CheckPathElement("name", p)) return std::nullopt;
  }
  return std::array<std::string, 3>{parts[0], parts[1], parts[2]};
}

// Why `j` cannot be acted on from `configured_dir`, or nullptr.
Err CheckJournal(const MoveJournal& j, const std::string& configured_dir, bool* committed) {
  const std::string configured = base::CleanPath(configured_dir);
  if (configured_dir.empty() || (configured != j.old_dir && configured != j.new_dir)) {
    return errors::New(fmt::format(
        "config.json names {}, neither the directory it moves from ({}) nor the one it moves "
        "to ({})",
        logging::Outside{configured_dir}, logging::Outside{j.old_dir},
        logging::Outside{j.new_dir}));
  }
  *committed = configured == j.new_dir;
  const std::string registry_path = base::JoinPath(configured, kComponentsFileName);
  ComponentsConfig registry;
  if (!j.moves.empty()) {
    auto read = ReadComponentsFile(registry_path);
    if (!read) return errors::Wrap(read.error(), "its registry cannot be read");
    registry = std::move(*read);
  }
  std::vector<std::string> paths;
  for (const auto& m : j.moves) {
    auto not_recorded = [&](std::string_view why) {
      return errors::New(fmt::format("its move from {} to {} {}", logging::Outside{m.from},
                                     logging::Outside{m.to}, why));
    };
    const auto keys = DestinationKeys(j.new_dir, m.to);
    if (!keys)
      return not_recorded(
          "does not lead to a component/channel/version directory of the new directory");
    const auto& [component, channel, version] = *keys;
    const InstalledVersion* record = registry.Find(component, channel, version);
    if (!record)
      return not_recorded(
          fmt::format("is for a version {} does not record", logging::Outside{registry_path}));
    if (*committed) {
      // The new registry records each version at its destination; the
      // origin must be a version directory of the same names in the old
      // directory.
      if (base::CleanPath(record->path) != m.to) {
        return not_recorded(fmt::format("is not what {} records", logging::Outside{registry_path}));
      }
      InstalledVersion as_recorded;
      as_recorded.path = m.from;
      auto legacy = base::JoinPath(j.old_dir, channel, version);
      if (m.from != legacy) {
        auto planned = PlanVersion(j.old_dir, j.new_dir, component, channel, version, as_recorded);
        if (!planned) return errors::Wrap(planned.error(), "one of its moves is not the tool's");
        if (!*planned || (*planned)->from != m.from) {
          return not_recorded("does not come from a version directory of the old directory");
        }
      } else if (Err e = CheckNoLinkBetween(j.old_dir, legacy)) {
        return e;
      }
    } else {
      auto planned = PlanVersion(j.old_dir, j.new_dir, component, channel, version, *record);
      if (!planned) return errors::Wrap(planned.error(), "one of its moves is not the tool's");
      if (!*planned || (*planned)->from != m.from || (*planned)->to != m.to) {
        return not_recorded(fmt::format("is not what {} records", logging::Outside{registry_path}));
      }
    }
    paths.push_back(m.from);
    paths.push_back(m.to);
  }
  if (Err e = CheckDisjoint(paths)) return errors::Wrap(e, "its moves overlap");
  return nullptr;
}

// The refusal of a journal that cannot be acted on.
Err UnusableJournal(const std::string& journal_path, const Err& why) {
  return errors::WithCause(
      fmt::format("the journal {} of an unfinished move of the component installation directory "
                  "cannot be used: {}; nothing was moved or deleted. Check that every version is "
                  "where the components.json of the configured directory records it (a version "
                  "the move placed already lies under the directory it was moving to), then "
                  "remove the journal and run the command again",
                  logging::Outside{journal_path}, errors::Text(why)),
      why);
}

// Whether a setup holds the install lock now: a shared lock cannot be had.
bool SetupRunning() {
  auto f = fileops::File::Open(InstallTreeLockPath(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return false;
  if (fileops::Flock(f->fd(), LOCK_SH | LOCK_NB) == 0) return false;
  return errno == EWOULDBLOCK;
}

// A write of the new registry that a kill cut short leaves its lock file and
// its temporary file. Nothing else writes this registry before the commit
// (the setup holds the install lock alone), so its lock file goes without
// being judged first, whichever build left it.
void RemoveCutShortWrite(const std::string& new_registry) {
  const std::string lock = fileops::LockPathFor(new_registry);
  struct stat st {};
  if (::lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fileops::MayDelete(st)) {
    (void)::unlink(lock.c_str());
  }
  fileops::SweepTemporariesOf(new_registry);
}

}  // namespace

std::string MoveJournalPath(const std::string& config_path) {
  return config_path + ".move-journal";
}

Result<std::optional<MoveJournal>> ReadMoveJournal(const std::string& path) {
  auto fail = [&](Err why) { return errors::Fail(UnusableJournal(path, why)); };
  // O_NOFOLLOW: a link at the journal's place is refused, not followed;
  // O_NONBLOCK: a FIFO there must not wait for a writer.
  auto f = fileops::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) {
    if (errors::IsNotExist(f.error())) return std::optional<MoveJournal>();
    if (errors::IsErrno(f.error(), ELOOP)) return fail(errors::New("it is a symbolic link"));
    return fail(f.error());
  }
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return fail(fileops::PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(errors::New("it is a directory"));
  if (!S_ISREG(st.st_mode)) return fail(errors::New("it is not a regular file"));
  if (!fileops::MayDelete(st)) {
    return fail(errors::New(fmt::format("it belongs to another user (uid {})", st.st_uid)));
  }
  if (fileops::OthersMayWrite(st)) {
    return fail(
        errors::New(fmt::format("other users can write it (mode {:04o})", st.st_mode & 07777)));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxJournalSize) {
    return fail(errors::New("it is larger than any journal the tool writes"));
  }
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (bytes.size() + *n > kMaxJournalSize) {
      return fail(errors::New("it is larger than any journal the tool writes"));
    }
    bytes.append(buf, *n);
  }
  auto j = DecodeJournal(bytes);
  if (!j) return fail(j.error());
  return std::optional<MoveJournal>(std::move(*j));
}

Result<std::optional<PendingMove>> LoadMoveJournal(const std::string& journal_path,
                                                   const std::string& configured_dir) {
  auto read = ReadMoveJournal(journal_path);
  if (!read) return errors::Fail(read.error());
  if (!*read) return std::optional<PendingMove>();
  PendingMove move{std::move(**read), false};
  if (Err e = CheckJournal(move.journal, configured_dir, &move.committed)) {
    return errors::Fail(UnusableJournal(journal_path, e));
  }
  return std::optional<PendingMove>(std::move(move));
}

Err UnfinishedMoveError(ConfigManagerInterface& cm) {
  const std::string journal_path = MoveJournalPath(cm.GetConfigPath());
  if (!Exists(journal_path)) return nullptr;
  // The journal can be edited by hand: its names are outside text.
  auto read = ReadMoveJournal(journal_path);
  if (!read) return read.error();
  if (!*read) return nullptr;
  const MoveJournal& j = **read;
  const std::string what =
      fmt::format("a move of the component installation directory from {} to {}",
                  logging::Outside{j.old_dir}, logging::Outside{j.new_dir});
  if (SetupRunning()) {
    return errors::New(
        fmt::format("{} is running (pid {}); run the command again once it has "
                    "finished",
                    what, j.pid));
  }
  cm.Revalidate();
  auto config = cm.GetConfig();
  const std::string configured = config ? config->sdk_path : "";
  auto loaded = LoadMoveJournal(journal_path, configured);
  if (!loaded) return loaded.error();
  if (!*loaded) return nullptr;
  if ((*loaded)->committed) {
    return errors::New(fmt::format(
        "{} is not finished; run `orvo sdk config setup --non-interactive` to finish it", what));
  }
  return errors::New(fmt::format(
      "{} is not finished; run `orvo sdk config setup --component-path {}` to finish it, or name "
      "{} to take it back",
      what, logging::Outside{base::ShellWord(j.new_dir)},
      logging::Outside{base::ShellWord(j.old_dir)}));
}

Err SyncDirectory(const std::string& dir) {
  auto f = fileops::File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return f.error();
  return f->Sync();
}

namespace {

// The process id in the name of a staging copy of `version` that a move by
// an earlier build made, ".<version>.migrating-<pid>" with the pid as that
// build printed it; 0 when `name` is not exactly that.
pid_t EarlierBuildCopyPid(std::string_view name, const std::string& version) {
  return fileops::PidOfEarlierStagingName(name, "." + version + kStagingMark);
}

}  // namespace

void RemoveEarlierBuildMoveCopies(const InstallTreeLock& setup_lock,
                                  const std::string& journal_path, const std::string& install_dir) {
  if (!setup_lock.held()) return;
  // A journal names what a move of this build may still need.
  struct stat st {};
  if (::lstat(journal_path.c_str(), &st) == 0 || errno != ENOENT) return;
  const std::string dir = base::CleanPath(install_dir);
  auto registry = ReadComponentsFile(base::JoinPath(dir, kComponentsFileName));
  if (!registry) return;
  // The recorded versions inside the directory, by the directory that holds
  // them.
  std::map<std::string, std::set<std::string>> recorded;
  registry->ForEachVersion([&](const std::string& component, const std::string& channel,
                               const std::string& version, const InstalledVersion* record) {
    if (!record || !base::IsAbs(record->path)) return;
    const std::string path = base::CleanPath(record->path);
    const auto rel = RelativeInside(dir, path);
    if (!rel || rel->empty() ||
        fileops::InstallLayout::CheckVersionDirShape(path, component, channel, version) ||
        CheckNoLinkBetween(dir, path)) {
      return;
    }
    recorded[base::DirName(path)].insert(version);
  });
  for (const auto& [parent, versions] : recorded) {
    // Earlier builds take no install lock: one that is moving now is told by
    // its process, which is still there.
    fileops::RemoveEntriesOfGoneProcesses(
        dir, parent,
        [&versions](std::string_view name) {
          for (const auto& v : versions) {
            if (pid_t pid = EarlierBuildCopyPid(name, v)) return pid;
          }
          return pid_t{0};
        },
        [](const std::string& path, const Err& err) {
          if (err) {
            MoveLog().Warn("Failed to remove a staging copy that a move by an earlier build left",
                           {logging::String("path", path), logging::ErrorAttr("error", err)});
          } else {
            MoveLog().Debug("Removed a staging copy that a move by an earlier build left",
                            {logging::String("path", path)});
          }
        });
  }
}

Migration::Migration(std::string journal_path, std::string old_dir, std::string new_dir)
    : journal_path_(std::move(journal_path)),
      old_dir_(std::move(old_dir)),
      new_dir_(std::move(new_dir)) {}

Err Migration::WriteJournal() {
  auto bytes = EncodeJournal(*journal_);
  if (!bytes) return bytes.error();
  Err e = fileops::DefaultFileOps().AtomicWriteFile(journal_path_, *bytes, kStateFileMode);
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
  Migration other(journal_path_, earlier.old_dir, earlier.new_dir);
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
      if (ours) RemoveCutShortWrite(new_registry);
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
  (void)FS().RemoveAllBeneath(new_dir_, staging->Path());
  return e;
}

Placement DecidePlacement(const PlacementFacts& facts) {
  // An earlier run of this move placed it: renamed (the original is gone)
  // or the copy the journal recorded.
  if (facts.destination_there && facts.journaled &&
      (!facts.original_there || facts.recorded_copy)) {
    return Placement::kAlreadyPlaced;
  }
  if (!facts.original_there) return Placement::kGone;
  if (!facts.destination_there) return Placement::kMove;
  return facts.journaled ? Placement::kBesideOriginal : Placement::kDestinationTaken;
}

namespace {

// A record of the registry with its keys, changed in place by the plan.
struct KeyedRecord {
  const std::string& component;
  const std::string& channel;
  const std::string& version;
  InstalledVersion& record;
};

// Every record of `registry` in key order (component, channel, version);
// null components, channels and records are skipped.
std::vector<KeyedRecord> RecordsToPlan(ComponentsConfig& registry) {
  std::vector<KeyedRecord> out;
  for (auto& [component, entry] : registry.installed_components) {
    if (!entry) continue;
    for (auto& [channel, versions] : entry->channels) {
      if (!versions) continue;
      for (auto& [version, record] : versions->versions) {
        if (record) out.push_back({component, channel, version, *record});
      }
    }
  }
  return out;
}

// The first journal entry that moves to `to`, or null.
template <class Moves>
auto EntryMovingTo(Moves& moves, const std::string& to) -> decltype(&moves.front()) {
  auto it =
      std::find_if(moves.begin(), moves.end(), [&](const VersionMove& m) { return m.to == to; });
  return it == moves.end() ? nullptr : &*it;
}

// What lies at the two places of a version, and what the journal's entry
// for exactly this move (`journaled`, or null) says of it.
PlacementFacts FactsOf(const std::string& from, const std::string& to,
                       const VersionMove* journaled) {
  return {.original_there = Exists(from),
          .destination_there = Exists(to),
          .journaled = journaled != nullptr,
          .recorded_copy = journaled && IsRecordedCopy(*journaled)};
}

// Why a version of this placement cannot be moved, or null.
Err PlacementRefusal(Placement placement, const std::string& from, const std::string& to) {
  switch (placement) {
    case Placement::kBesideOriginal:
      return errors::New(fmt::format(
          "{} lies beside its original {} and the journal does not record it as this move's "
          "copy; both were left as they are: move {} away (keeping it if it is the only "
          "complete copy of the version) and run the setup again",
          logging::Outside{to}, logging::Outside{from}, logging::Outside{to}));
    case Placement::kDestinationTaken:
      return errors::New(fmt::format("destination already exists: {}", logging::Outside{to}));
    case Placement::kMove:
    case Placement::kAlreadyPlaced:
    case Placement::kGone:
      break;
  }
  return nullptr;
}

Err VersionFailed(Err why, const std::string& component, const std::string& channel,
                  const std::string& version) {
  return errors::Wrap(
      why, fmt::format("failed to migrate {} channel {} version {}", logging::Outside{component},
                       logging::Outside{channel}, logging::Outside{version}));
}

// Whether the move writes its registry at `path`: when nothing lies there
// or a registry this move wrote (the journal recorded its digest), not when
// what lies there lists exactly `bytes` already. Any other registry is
// another installation's and is never overwritten.
Result<bool> RegistryToWrite(const std::string& path, const std::string& bytes,
                             const std::optional<MoveJournal>& journal) {
  if (!Exists(path)) return true;
  auto there = fileops::DefaultFileOps().SafeReadFile(path);
  if (there && *there == bytes) return false;
  if (journal && there && WrittenByThisMove(*journal, *there)) return true;
  return errors::Fail(errors::New(
      fmt::format("{} already exists; choose a directory that holds no other installation",
                  logging::Outside{path})));
}

}  // namespace

struct Migration::PlannedVersion {
  std::string component, channel, version, from, to;
  bool move = false;  // false: an earlier run of this move placed it already
};

// What MoveAll does, worked out before anything changes, so that nothing
// moves when any part of it cannot.
struct Migration::Plan {
  std::vector<PlannedVersion> versions;  // in the registry's key order
  ComponentsConfig rewritten;            // the registry with the records at their new places
  MigratedVersions migrated;
  std::string new_registry;     // components.json in the new directory
  std::string registry_digest;  // of `rewritten` as written there
  bool write_registry = true;   // false: new_registry lists exactly `rewritten`
};

Result<Migration::Plan> Migration::PlanMove(const ComponentsConfig& registry) const {
  Plan plan;
  plan.rewritten = registry;
  // Every component is listed, also one none of whose versions moves.
  for (const auto& [component, entry] : registry.installed_components) {
    if (entry) plan.migrated[component];
  }
  std::vector<std::string> paths;
  for (const KeyedRecord& r : RecordsToPlan(plan.rewritten)) {
    auto planned = PlanVersion(old_dir_, new_dir_, r.component, r.channel, r.version, r.record);
    if (!planned) return errors::Fail(planned.error());
    if (!*planned) continue;  // kept outside the installation directory: stays
    const std::string from = (*planned)->from, to = (*planned)->to;
    const VersionMove* journaled = journal_ ? EntryMovingTo(journal_->moves, to) : nullptr;
    if (journaled && journaled->from != from) journaled = nullptr;
    const Placement placement = DecidePlacement(FactsOf(from, to, journaled));
    if (placement == Placement::kGone) {
      // Not there any more: the record keeps its place relative to the
      // directory.
      r.record.path = r.record.path.empty()
                          ? to
                          : base::JoinPath(new_dir_, *RelativeInside(old_dir_, r.record.path));
      continue;
    }
    if (Err why = PlacementRefusal(placement, from, to)) {
      return errors::Fail(VersionFailed(why, r.component, r.channel, r.version));
    }
    plan.versions.push_back(
        {r.component, r.channel, r.version, from, to, placement == Placement::kMove});
    paths.push_back(from);
    paths.push_back(to);
    r.record.path = to;
    plan.migrated[r.component][r.channel].push_back(r.version);
  }
  if (Err e = CheckDisjoint(paths)) {
    return errors::Fail(errors::Wrap(e, "the registry's versions overlap"));
  }

  plan.new_registry = base::JoinPath(new_dir_, kComponentsFileName);
  auto bytes = base::EncodeJson(plan.rewritten.ToJson(), base::JsonStyle::kState);
  if (!bytes) return errors::Fail(bytes.error());
  auto digest = Digest(*bytes);
  if (!digest) return errors::Fail(digest.error());
  plan.registry_digest = std::move(*digest);
  auto write = RegistryToWrite(plan.new_registry, *bytes, journal_);
  if (!write) return errors::Fail(write.error());
  plan.write_registry = *write;
  return plan;
}

// The journal names every move of the plan, and the digest of the registry
// it is about to write, before the first of them happens.
Err Migration::JournalPlan(const Plan& plan) {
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
Err Migration::CommitMove(const Plan& plan, ConfigManager& cm) {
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
    if (Err e = FS().Remove(new_registry)) {
      problems.push_back(fmt::format("{} could not be removed ({})", logging::Outside{new_registry},
                                     errors::Text(e)));
      return false;
    }
  }
  RemoveCutShortWrite(new_registry);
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
      e = FS().RemoveAllBeneath(journal_->new_dir, it->to);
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
  if (Err e = FS().Remove(journal_path_); e && !errors::IsNotExist(e)) return e;
  journal_.reset();
  return nullptr;
}

void Migration::Finish() {
  if (!journal_) return;
  for (const auto& m : journal_->moves) {
    // Only the original of a copy the journal recorded, with that very copy
    // in place; a renamed version has left already.
    if (IsRecordedCopy(m) && Exists(m.from)) {
      if (Err e = FS().RemoveAllBeneath(journal_->old_dir, m.from)) {
        MoveLog().Warn("Failed to remove old version directory",
                       {logging::String("path", m.from), logging::ErrorAttr("error", e)});
        continue;
      }
    }
    // The component and channel directories the version leaves empty.
    if (!Exists(m.from)) fileops::Tree(journal_->old_dir).RemoveEmptyParents(m.from);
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
  const fileops::Tree new_tree(journal_->new_dir);
  for (const auto& dir : DestinationDirs(journal_->new_dir, journal_->moves)) {
    if (auto held = new_tree.OpenDir(dir)) RemoveStaleMoveCopies(*held);
  }
  if (Err e = FS().Remove(journal_path_); e && !errors::IsNotExist(e)) {
    MoveLog().Warn("Failed to remove the journal of the move",
                   {logging::String("path", journal_path_), logging::ErrorAttr("error", e)});
  }
  journal_.reset();
}

}  // namespace orvo::config
