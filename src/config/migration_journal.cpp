/*
 * Turns a move's journal into JSON and back, and decides whether a journal found on disk may be
 * acted on. ReadMoveJournal opens and reads the file and hands the bytes to DecodeJournal, which
 * judges the text by itself; LoadMoveJournal then has CheckJournal compare every move with
 * config.json's directory and the registry in it. A failure in either stage is wrapped by
 * UnusableJournal, so callers get one form of refusal. UnfinishedMoveError runs the same stages
 * and turns the result into advice on what to run.
 */
#include "config/migration_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/config_manager.h"
#include "config/install_lock.h"
#include "config/migration_plan.h"
#include "config/registry_cache.h"
#include "crypto/crypto.h"
#include "fileops/file.h"
#include "fileops/proofs.h"
#include "fileops/rows.h"
#include "logging/outside.h"

namespace orvo::config {

namespace {

// 64 MiB (67108864 bytes); a journal of exactly this size is still read.
constexpr size_t kMaxJournalSize = 64 << 20;

// lstat does not follow a symbolic link, so a link at the path yields its own identity, not its
// target's. Any failure of lstat, not just a missing entry, gives nullopt.
std::optional<EntryIdentity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return EntryIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool IsHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// The test of m.copy comes first because two empty optionals compare equal: without it, a move
// with no recorded copy and nothing at its destination would count as a copy.
bool IsRecordedCopy(const VersionMove& m) { return m.copy && IdentityOf(m.to) == m.copy; }

Result<std::string> Digest(std::string_view bytes) {
  auto sha = crypto::Sha256::New();
  if (!sha) return errors::Fail(sha.error());
  sha->Update(bytes.data(), bytes.size());
  return sha->FinalHex();
}

// When the digest cannot be computed the answer is false, so the bytes count as somebody else's.
bool WrittenByThisMove(const MoveJournal& journal, const std::string& bytes) {
  auto d = Digest(bytes);
  return d && Contains(journal.registry_digests, *d);
}

Result<std::string> EncodeJournal(const MoveJournal& j) {
  base::OJson moves = base::OJson::array();
  for (const auto& m : j.moves) {
    base::OJson entry = {{"from", m.from}, {"to", m.to}};
    // The key is left out for a move without a copy, and DecodeJournal takes its absence as no
    // copy recorded.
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

// Checks form only, without touching the file system. The readers gather errors over several Read
// calls, so Error() has to be asked before the values are used.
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
  // CheckJournal later compares these paths as plain strings, so each must have a single spelling:
  // /a/x/../b is refused because it cleans to /a/b.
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
  // Two equal directories would make it impossible to tell from config.json whether the move was
  // committed.
  if (!absolute_clean(j.old_dir) || !absolute_clean(j.new_dir) || j.old_dir == j.new_dir) {
    return errors::Fail(errors::New("it does not name two different absolute directories"));
  }
  return j;
}

// Sets *committed as soon as the configured directory matches one of the two, before the moves are
// checked, so its value means something only when nullptr is returned.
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
  // This is the old directory's registry before the commit and the new one's after it. With a move
  // from /a to /b and config.json naming /a, the registry in /a is read and each move must match
  // what it records.
  const std::string registry_path = base::JoinPath(configured, kComponentsFileName);
  ComponentsConfig registry;
  // A journal without moves needs no registry, so it passes even when that file cannot be read.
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
    // The names come from the destination path itself and are then looked up in the registry, so a
    // move is tied to one recorded version.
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
      // The registry now records the destination, so the origin is known only from the journal. It
      // is put into a record of its own to see whether PlanVersion would plan a move from that
      // same place.
      InstalledVersion as_recorded;
      as_recorded.path = m.from;
      // An origin may also lie at channel/version without the component, for example /a/stable/1.2
      // under /a. That path is built from the registry's names, so equality proves the shape and
      // only the check for links in between remains.
      auto legacy = base::JoinPath(j.old_dir, channel, version);
      if (m.from != legacy) {
        auto planned = PlanVersion(j.old_dir, j.new_dir, component, channel, version, as_recorded);
        if (!planned) return errors::Wrap(planned.error(), "one of its moves is not the tool's");
        if (!*planned || (*planned)->from != m.from) {
          return not_recorded("does not come from a version directory of the old directory");
        }
      } else if (fileops::Verdict way = fileops::CheckNoLinkBetween(j.old_dir, legacy);
                 !way.holds()) {
        return way.Error();
      }
    } else {
      // Before the commit the old registry still records the origin, so the plan is worked out
      // again from it and both ends must agree with the journal.
      auto planned = PlanVersion(j.old_dir, j.new_dir, component, channel, version, *record);
      if (!planned) return errors::Wrap(planned.error(), "one of its moves is not the tool's");
      if (!*planned || (*planned)->from != m.from || (*planned)->to != m.to) {
        return not_recorded(fmt::format("is not what {} records", logging::Outside{registry_path}));
      }
    }
    // Origins and destinations share one list, so one move's origin is also held against another
    // move's destination.
    paths.push_back(m.from);
    paths.push_back(m.to);
  }
  if (Err e = CheckDisjoint(paths)) return errors::Wrap(e, "its moves overlap");
  return nullptr;
}

// The text promises that nothing was moved or deleted, so this may be used only before a run
// changes anything.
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

std::string MoveJournalPath(const std::string& config_path) {
  return config_path + ".move-journal";
}

Result<std::optional<MoveJournal>> ReadMoveJournal(const std::string& path) {
  auto fail = [&](Err why) { return errors::Fail(UnusableJournal(path, why)); };
  fileops::File f;
  if (fileops::Verdict may = fileops::MayActOnJournal(path, &f); !may.holds()) {
    return fail(may.Error());
  }
  // A verdict that holds with no open file means there is no journal, which is not an error.
  if (!f.is_open()) return std::optional<MoveJournal>();
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return fail(fileops::PathError("stat", path, errno));
  // Size and content are both taken from the descriptor already opened, so replacing the path
  // meanwhile does not change which file is judged.
  if (static_cast<uint64_t>(st.st_size) > kMaxJournalSize) {
    return fail(errors::New("it is larger than any journal the tool writes"));
  }
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // The file can grow after fstat, so the limit is checked again before each append.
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
  // The false is only a start value; CheckJournal sets it through the pointer.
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
  // The journal can disappear between the Exists test and this read when a setup finishes, and
  // then nothing stands in the way.
  if (!*read) return nullptr;
  const MoveJournal& j = **read;
  const std::string what =
      fmt::format("a move of the component installation directory from {} to {}",
                  logging::Outside{j.old_dir}, logging::Outside{j.new_dir});
  // Asked before the full check, because a running setup may be changing the very config.json and
  // registry that CheckJournal compares.
  if (SetupHoldsInstallTree()) {
    return errors::New(
        fmt::format("{} is running (pid {}); run the command again once it has "
                    "finished",
                    what, j.pid));
  }
  cm.Revalidate();
  auto config = cm.GetConfig();
  // Without a readable configuration the name stays empty, which CheckJournal refuses.
  const std::string configured = config ? config->sdk_path : "";
  auto loaded = LoadMoveJournal(journal_path, configured);
  if (!loaded) return loaded.error();
  // The journal is read a second time here, so it may be gone by now as well.
  if (!*loaded) return nullptr;
  // After the commit the move can only be finished, so no directory is offered; before it, naming
  // the new directory resumes the move and naming the old one takes it back.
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

}  // namespace orvo::config
