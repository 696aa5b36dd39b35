/*
 * Works out what moving the installation directory would do, before anything is moved. PlanMove
 * walks the registry's records, PlanVersion gives each one inside the old directory its origin and
 * destination, and DecidePlacement weighs what lies on disk against the journal of an interrupted
 * run. The result is a rewritten copy of the registry, the list of versions with their paths, and
 * whether the new registry still has to be written. One refusal ends the whole plan, so a move
 * does not start on a registry it could only partly carry over.
 */
#include "config/migration_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "base/strfmt.h"
#include "config/migration.h"
#include "config/migration_journal.h"
#include "fileops/atomic.h"
#include "fileops/rows.h"
#include "fileops/tree.h"
#include "logging/outside.h"

namespace orvo::config {

logging::OpLogger MoveLog() { return logging::OpLogger("config"); }

fileops::FileSystem& FS() { return fileops::DefaultFS(); }

// Looks at the entry itself and does not follow links, so a dangling symbolic link counts as
// something that is there.
bool Exists(const std::string& path) { return FS().Lstat(path).has_value(); }

// Compares cleaned spellings only and never asks the disk: "/srv/old/" equals "/srv/old", but a
// path through a symbolic link differs from its target.
bool SameDir(const std::string& a, const std::string& b) {
  return base::CleanPath(a) == base::CleanPath(b);
}

// Nullopt means outside, an empty string means the directory itself; callers must tell these
// apart. For "/srv/old" and "/srv/old/orvo-sdk/main/1.0.0" the cut is at 8 + 1 = 9, giving
// "orvo-sdk/main/1.0.0". The root already ends in its slash, so only one character is cut there.
std::optional<std::string> RelativeInside(const std::string& dir, const std::string& recorded) {
  const std::string d = base::CleanPath(dir), p = base::CleanPath(recorded);
  if (!base::IsWithin(d, p)) return std::nullopt;
  if (p == d) return std::string();
  return p.substr(d == "/" ? 1 : d.size() + 1);
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Collects the parents of the destinations below `new_dir`, without `new_dir` itself.
// "/srv/new/orvo-sdk/main/1.0.0" yields "/srv/new/orvo-sdk/main" and "/srv/new/orvo-sdk". The set
// drops parents shared by several versions.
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
  // Longest path first. A directory's path is always longer than its parent's, so a caller working
  // through the list meets children before the directories that hold them.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Has three outcomes: an error when the record cannot be moved, an empty optional when the version
// is kept elsewhere and stays, or the cleaned pair of paths.
Result<std::optional<Planned>> PlanVersion(const std::string& old_dir, const std::string& new_dir,
                                           const std::string& component, const std::string& channel,
                                           const std::string& version,
                                           const InstalledVersion& record) {
  auto refuse = [&](Err why) {
    return errors::Fail(errors::Wrap(
        why, fmt::format("cannot move {} channel {} version {}", logging::Outside{component},
                         logging::Outside{channel}, logging::Outside{version})));
  };
  // The three keys come from the registry and become path elements in the join below, so they are
  // checked before a path is built from them.
  if (Err e = base::CheckPathElement("component directory name", component)) return refuse(e);
  if (Err e = base::CheckPathElement("channel", channel)) return refuse(e);
  if (Err e = base::CheckPathElement("version", version)) return refuse(e);
  Planned p;
  p.to = base::JoinPath(new_dir, component, channel, version);
  // A record without a path is looked for at channel/version directly under the old directory,
  // with no component level: "/srv/old/main/1.0.0". Its destination still gets the component, as
  // for the others.
  if (record.path.empty()) {
    p.from = base::JoinPath(old_dir, channel, version);
  } else {
    const auto rel = RelativeInside(old_dir, record.path);
    if (!rel || !base::IsAbs(record.path)) return std::optional<Planned>();  // kept outside: stays
    // The recorded path is the whole installation directory; moving it as one version would take
    // the other versions and the registry along.
    if (rel->empty()) {
      return refuse(errors::New(fmt::format("its recorded path {} is the installation directory",
                                            logging::Outside{record.path})));
    }
    if (Err e = fileops::CheckVersionDirShape(record.path, component, channel, version)) {
      return refuse(errors::New(fmt::format(
          "its recorded path {} does not end in {}/{}/{}", logging::Outside{record.path},
          logging::Outside{component}, logging::Outside{channel}, logging::Outside{version})));
    }
    p.from = base::CleanPath(record.path);
  }
  // No link on either way: one would send a rename or a removal elsewhere,
  // and a look that fails refuses.
  if (fileops::Verdict may = fileops::MayMoveInstalledVersion(old_dir, p.from, new_dir, p.to);
      !may.holds()) {
    return refuse(may.Error());
  }
  return std::optional<Planned>(std::move(p));
}

// Duplicates show as a set smaller than the list. Nesting is found by climbing from each path
// through its parents: with "/a" and "/a/b/c" listed, the climb from the latter passes "/a/b" and
// stops at "/a". Paths are compared as strings, so they must be clean already.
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

// Reads component, channel and version back out of a destination, the reverse of the join in
// PlanVersion. The spelling must already be clean, and exactly three elements are accepted: a path
// ending in "1.0.0/bin" has four and gives nullopt.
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

// Decides from the facts alone, without looking at the disk. The order matters: a journaled
// destination with its original gone must be recognised as placed before the test for a missing
// original would call it kGone. With both present, the journal's entry alone is not enough; the
// destination must also be the recorded copy.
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
  // The members refer into the registry given to RecordsToPlan, so it must outlive them and keep
  // these entries while they are in use. Writing through `record` changes that registry.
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
  // Lists each placement without a default, so a compiler can warn when a new one is added and not
  // considered here.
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

// Whether the move writes its registry at `path`: when nothing lies there
// or a registry this move wrote (the journal recorded its digest), not when
// what lies there lists exactly `bytes` already. Any other registry is
// another installation's and is never overwritten.
Result<bool> RegistryToWrite(const std::string& path, const std::string& bytes,
                             const std::optional<MoveJournal>& journal) {
  if (!Exists(path)) return true;
  // A file that cannot be read matches neither test below and ends in the refusal, as an unknown
  // registry does. Equal bytes are tested first, because then nothing needs writing whether or not
  // a journal exists.
  auto there = fileops::DefaultFileOps().SafeReadFile(path);
  if (there && *there == bytes) return false;
  if (journal && there && WrittenByThisMove(*journal, *there)) return true;
  return errors::Fail(errors::New(
      fmt::format("{} already exists; choose a directory that holds no other installation",
                  logging::Outside{path})));
}

}  // namespace

Err VersionFailed(Err why, const std::string& component, const std::string& channel,
                  const std::string& version) {
  return errors::Wrap(
      why, fmt::format("failed to migrate {} channel {} version {}", logging::Outside{component},
                       logging::Outside{channel}, logging::Outside{version}));
}

Result<MovePlan> Migration::PlanMove(const ComponentsConfig& registry) const {
  MovePlan plan;
  // The plan edits this copy; `registry` keeps the old paths.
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
    // The lookup goes by destination only. An entry with the same destination but another origin
    // describes a different move, so it says nothing about what lies here.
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
    // Origins and destinations go into one list, so CheckDisjoint also catches a destination
    // inside another version's origin, as can happen when one directory lies within the other.
    paths.push_back(from);
    paths.push_back(to);
    r.record.path = to;
    plan.migrated[r.component][r.channel].push_back(r.version);
  }
  if (Err e = CheckDisjoint(paths)) {
    return errors::Fail(errors::Wrap(e, "the registry's versions overlap"));
  }

  plan.new_registry = base::JoinPath(new_dir_, kComponentsFileName);
  // Encoded only after the loop has settled the paths: the digest and the comparison with the file
  // on disk must both be about the final bytes.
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

}  // namespace orvo::config
