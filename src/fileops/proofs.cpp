/*
 * Decides, from file metadata and from the shape of names, whether an entry may be run, followed
 * or removed. The predicates on struct stat judge data the caller has already fetched; the
 * functions that return a Verdict look at the file system themselves and keep a refusal (the fact
 * is known to be false) apart from a failed look (nothing is known). The rest makes staging names
 * that carry a process id and a random part, and StagingLabelOf reads that shape back for
 * IsStagingName and EntryNamedBy, so NewStagingName and that parser must change together.
 */
#include "fileops/proofs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "base/strfmt.h"
#include "fileops/file.h"
#include "fileops/filesystem.h"
#include "fileops/lock.h"
#include "logging/outside.h"

namespace orvo::fileops {

using logging::Outside;

// ---- whose it is ----

bool IsThisUsers(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool MayDelete(const struct stat& st) { return IsThisUsers(st); }

// Goes by the mode bits alone: 0775 counts even when the group has no other member.
bool OthersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Checks run from existence to kind, owner and writers, and the first that fails gives the reason.
// Root's entries pass the owner check as this user's do.
Verdict CheckOwnEntry(const std::string& path, OwnEntryRule rule) {
  struct stat st {};
  int rc = rule.follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    Err look = PathError(rule.follow_link ? "stat" : "lstat", path, errno);
    // Absence is a refusal marked ErrNotThere, so that a caller can tell it from an entry that is
    // there but unfit; any other errno leaves the question open.
    if (errors::IsNotExist(look)) return Verdict::Refused(errors::Text(look), ErrNotThere);
    return Verdict::CouldNotLook(look);
  }
  // Reached only through lstat, since stat never reports a link. The kind check below would refuse
  // a link too, but without saying that it is one.
  if (S_ISLNK(st.st_mode))
    return Verdict::Refused(fmt::format("{} is a symbolic link", Outside{path}));
  if (rule.dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return Verdict::Refused(
        fmt::format("{} is not a {}", Outside{path}, rule.dir ? "directory" : "regular file"));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Verdict::Refused(
        fmt::format("{} is owned by uid {}, neither this user nor root", Outside{path}, st.st_uid));
  }
  if (rule.check_writers && OthersMayWrite(st)) {
    return Verdict::Refused(fmt::format("{} is writable by its group or by others", Outside{path}));
  }
  return Verdict::Holds();
}

// The directory may be reached through a link and is judged where it leads; the program itself is
// judged by lstat, so a program that is a link is refused.
Verdict CheckMayRun(const std::string& program) {
  Verdict dir = CheckOwnEntry(base::DirName(program), {.dir = true, .follow_link = true});
  if (!dir.holds()) return dir;
  return CheckOwnEntry(program, {});
}

// True for an entry of a third party in a shared directory. With a root-owned 1777 directory and
// me = 1000, an entry of uid 1001 gives true, while one of uid 1000 or of root gives false. The
// directory's own owner is not counted.
bool OthersMayHavePlanted(const struct stat& dir, uid_t entry_owner, uid_t me) {
  const bool shared = (dir.st_mode & S_IWOTH) != 0 ||
                      ((dir.st_mode & S_IWGRP) != 0 && (dir.st_mode & S_ISVTX) != 0);
  return shared && entry_owner != me && entry_owner != 0 && entry_owner != dir.st_uid;
}

namespace {

// Neither this user nor root.
bool SomeoneElse(uid_t uid) { return uid != ::geteuid() && uid != 0; }

}  // namespace

// Accepts this user, root and install_owner as owners of both the link and its directory. The
// directory matters as much as the link, because whoever controls it can swap the link for
// another. The first fault found is the one returned.
LinkAnswer MayFollowLink(const struct stat& dir, const struct stat& link, uid_t install_owner) {
  const auto trusted = [install_owner](uid_t uid) {
    return !SomeoneElse(uid) || uid == install_owner;
  };
  if (!S_ISLNK(link.st_mode)) return {LinkFault::kNotALink};
  if (!trusted(link.st_uid)) return {LinkFault::kLinkOwner};
  if (!trusted(dir.st_uid)) return {LinkFault::kDirectoryOwner};
  // With the sticky bit only the owners of its entries may rename or remove them.
  if (OthersMayWrite(dir) && (dir.st_mode & S_ISVTX) == 0) return {LinkFault::kDirectoryWriters};
  return {};
}

// The link's owner is named before the directory's. `owner` comes last and counts only where the
// mode lets group or others write: for a link and a 1777 directory that are both root's, owner
// 1001 gives {1001, kTheyMayWrite}.
std::optional<OthersLink> OthersLinkOwner(const struct stat& dir, const struct stat& link,
                                          uid_t owner) {
  using Because = OthersLink::Because;
  if (SomeoneElse(link.st_uid)) return OthersLink{link.st_uid, Because::kTheirLink};
  if (SomeoneElse(dir.st_uid)) return OthersLink{dir.st_uid, Because::kTheirDirectory};
  if (SomeoneElse(owner) && OthersMayWrite(dir)) return OthersLink{owner, Because::kTheyMayWrite};
  return std::nullopt;
}

// Limits another user's link to a directory of that same user: a link of uid 1001 in root's
// directory may lead only to a directory owned by 1001 that neither group nor others may write. A
// link no other user has a hand in gets the answer without a fault.
LinkAnswer MayLeadTo(const struct stat& dir, const struct stat& link, const struct stat& target,
                     uid_t owner) {
  const auto whose = OthersLinkOwner(dir, link, owner);
  if (!whose) return {};
  // Two different users could each decide where the link leads, so no single owner of the target
  // would answer for both.
  if (SomeoneElse(link.st_uid) && SomeoneElse(dir.st_uid) && link.st_uid != dir.st_uid) {
    return {LinkFault::kTwoOthers};
  }
  if (!S_ISDIR(target.st_mode)) return {LinkFault::kNotToADirectory};
  if (target.st_uid != whose->uid) return {LinkFault::kToAnothersDirectory};
  if (OthersMayWrite(target)) return {LinkFault::kToADirectoryOthersMayWrite};
  return {};
}

namespace {

// Whether this user (not root) may write to and search the directory `st`
// by its mode: as its owner, through one of this process's groups, or as
// anyone else.
bool ModeLetsThisUserChange(const struct stat& st) {
  constexpr mode_t kOwner = S_IWUSR | S_IXUSR, kGroup = S_IWGRP | S_IXGRP,
                   kOthers = S_IWOTH | S_IXOTH;
  // As in the kernel, the first class that matches decides alone: a member of the group of a 0707
  // directory is denied, although everyone else may write to it.
  if (st.st_uid == ::geteuid()) return (st.st_mode & kOwner) == kOwner;
  bool in_group = st.st_gid == ::getegid();
  if (!in_group) {
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    // A failed call returns -1, and the n > 0 test below keeps that from being used as the end of
    // the search.
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    in_group =
        n > 0 && std::find(groups.begin(), groups.begin() + n, st.st_gid) != groups.begin() + n;
  }
  if (in_group) return (st.st_mode & kGroup) == kGroup;
  return (st.st_mode & kOthers) == kOthers;
}

}  // namespace

bool MayRemoveEntry(const struct stat& dir, const struct stat& entry, uid_t install_owner) {
  const uid_t me = ::geteuid();
  if (me == 0) {
    // Mode bits do not stop root, so ownership is the limit here: with install_owner 1000, root
    // may remove entries of uid 0 and 1000 but not those of 1001.
    return install_owner == 0 || entry.st_uid == 0 || entry.st_uid == install_owner;
  }
  // A directory of this user's is opened up for its removal, whatever its
  // mode.
  if (dir.st_uid == me) return true;
  if (!ModeLetsThisUserChange(dir)) return false;
  // Under the sticky bit only the entry's owner is left to allow, since the directory's owner was
  // answered above.
  return (dir.st_mode & S_ISVTX) == 0 || entry.st_uid == me;
}

// ---- no link on the way ----

Verdict CheckNoLinkBetween(const std::string& root, const std::string& path) {
  const std::string top = base::CleanPath(root);
  const std::string clean = base::CleanPath(path);
  if (root.empty() || !base::IsWithin(top, clean)) {
    return Verdict::Refused(fmt::format("{} does not lie inside {}", Outside{clean}, Outside{top}));
  }
  if (clean == top) return Verdict::Holds();
  // Cuts the root and its slash: for root "/a/b" and path "/a/b/c/d/e" this leaves "c/d/e". The
  // root "/" has no further slash to skip, and under "." the path is already relative.
  const std::string rel = top == "." ? clean : clean.substr(top == "/" ? 1 : top.size() + 1);
  const auto parts = base::Split(rel, "/");
  std::string dir = top;
  // Stops before the last part, so "/a/b/c" and "/a/b/c/d" are looked at but neither the root nor
  // the final entry "e"; a link there is the caller's to judge.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir = base::JoinPath(dir, parts[i]);
    auto info = DefaultFS().Lstat(dir);
    if (!info) {
      // Nothing there: nothing below it can be reached through it either.
      if (errors::IsNotExist(info.error())) return Verdict::Holds();
      return Verdict::CouldNotLook(info.error());
    }
    if (info->IsSymlink()) {
      return Verdict::Refused(fmt::format("{} is a symbolic link", Outside{dir}));
    }
    if (!info->IsDir()) return Verdict::Refused(fmt::format("{} is not a directory", Outside{dir}));
  }
  return Verdict::Holds();
}

// `resolved` is written only when the path is refused for leading outside; in the other outcomes
// it keeps what the caller put there.
Verdict CheckResolvesInside(const std::string& root, const std::string& path,
                            std::string* resolved) {
  auto& fs = DefaultFS();
  auto real_root = fs.EvalSymlinks(root);
  if (!real_root) return Verdict::CouldNotLook(real_root.error());
  // Where the path leads: resolved whole, or, when its own entry (or one
  // above it) is not there at all, as far as the entries that are there.
  std::string at = base::CleanPath(path);
  std::string missing;  // the part below `at` that is not there
  for (;;) {
    auto real = fs.EvalSymlinks(at);
    if (real) {
      const std::string leads_to = missing.empty() ? *real : base::JoinPath(*real, missing);
      // Both sides are resolved paths, so a root that is itself reached through a link compares
      // correctly. Leading to the root itself is refused: the path has to end strictly below it.
      if (base::IsWithin(*real_root, leads_to) && leads_to != *real_root) {
        // Not there at all is no fault either: nothing runs.
        return Verdict::Holds();
      }
      if (resolved) *resolved = leads_to;
      return Verdict::Refused(fmt::format("{} resolves to {}, outside {}", Outside{path},
                                          Outside{leads_to}, Outside{root}));
    }
    if (!errors::IsNotExist(real.error())) return Verdict::CouldNotLook(real.error());
    // An entry that is there but cannot be resolved leads nowhere that can
    // be told (a dangling link): where it would lead is not known.
    auto entry = fs.Lstat(at);
    if (entry || !errors::IsNotExist(entry.error())) return Verdict::CouldNotLook(real.error());
    const std::string parent = base::DirName(at);
    // A path that is its own parent ends the climb, which would otherwise never stop.
    if (parent == at) return Verdict::CouldNotLook(real.error());
    // Puts the absent element in front of those already collected: for "/r/x/y" with no "x",
    // `missing` grows from "y" to "x/y" while `at` climbs to "/r", and the two are joined once
    // "/r" resolves.
    missing = missing.empty() ? base::BaseName(at) : base::JoinPath(base::BaseName(at), missing);
    at = parent;
  }
}

// ---- the shapes of names ----

namespace {

// Must equal the width of {:016x} in NewStagingName, or the names made there are no longer
// recognised.
constexpr size_t kRandomDigits = 16;

// A process id as the tool writes it in a name; 0 when `s` is not one.
pid_t PidOf(std::string_view s) { return ReadPid(s, PidText::kInName).value_or(0); }

bool IsRandomPart(std::string_view s) {
  return s.size() == kRandomDigits && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool LabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '~' || c == '-';
}

}  // namespace

std::string NewStagingName(std::string_view prefix, std::string_view suffix) {
  return fmt::format("{}{}-{:016x}{}", prefix, ::getpid(), RandomNameNumber(), suffix);
}

namespace {

// The parts of a name of NewStagingName's shape between `prefix` and
// "<pid>-<random><suffix>": absent when `name` is not of that shape, else
// the label before the pid, absent when there is none (its "-" too).
std::optional<std::optional<std::string_view>> StagingLabelOf(std::string_view name,
                                                              std::string_view prefix,
                                                              std::string_view suffix) {
  // Keeps prefix and suffix from overlapping in a short name and the length below from wrapping
  // around.
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // The least is one digit of process id, a dash and the random digits, 18 characters.
  if (middle.size() < kRandomDigits + 2) return std::nullopt;
  if (!IsRandomPart(middle.substr(middle.size() - kRandomDigits))) return std::nullopt;
  middle.remove_suffix(kRandomDigits);
  if (middle.back() != '-') return std::nullopt;
  middle.remove_suffix(1);
  // The last dash divides label from process id, so a label may hold dashes itself: "a-b-4242"
  // gives the label "a-b" and the id 4242.
  const size_t dash = middle.rfind('-');
  const std::string_view pid = dash == std::string_view::npos ? middle : middle.substr(dash + 1);
  if (PidOf(pid) == 0) return std::nullopt;
  // The typed empty value means "right shape, no label"; a plain nullopt here would say that the
  // name is not of the shape at all.
  if (dash == std::string_view::npos) return std::optional<std::string_view>();
  return std::optional<std::string_view>(middle.substr(0, dash));
}

}  // namespace

// A name without a label matches whatever `labelled` says. One with a label matches only when
// labels are allowed, and an empty label, as a stray leading dash leaves, is refused.
bool IsStagingName(std::string_view name, std::string_view prefix, std::string_view suffix,
                   bool labelled) {
  const auto parts = StagingLabelOf(name, prefix, suffix);
  if (!parts) return false;
  if (!*parts) return true;
  const std::string_view label = **parts;
  return labelled && !label.empty() && std::all_of(label.begin(), label.end(), LabelCharacter);
}

// Carries the entry's name as the label, for EntryNamedBy to read back with the same prefix. A
// name beyond NAME_MAX gives nothing instead of being cut, since a cut one would no longer name
// its entry.
std::optional<std::string> NewNamedStagingName(std::string_view prefix, std::string_view entry) {
  if (!base::PathElementReason(entry).empty()) return std::nullopt;
  std::string name = NewStagingName(fmt::format("{}{}-", prefix, entry), "");
  if (name.size() > NAME_MAX) return std::nullopt;
  return name;
}

// An empty result means that the name records no entry. The label is checked again as a path
// element because the name comes from outside, and the result may be joined to a directory.
std::string EntryNamedBy(std::string_view name, std::string_view prefix) {
  const auto parts = StagingLabelOf(name, prefix, "");
  if (!parts || !*parts || !base::PathElementReason(**parts).empty()) return "";
  return std::string(**parts);
}

// Here the process id is all that follows the prefix, with no random part; 0 means that the name
// is not of this form.
pid_t PidOfEarlierStagingName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  return PidOf(name.substr(prefix.size()));
}

// Compares the last three elements of the path with the record before a removal:
// "/x/tool/stable/1.2" fits only tool, stable and 1.2 in that order.
Err CheckVersionDirShape(std::string_view path, std::string_view component,
                         std::string_view channel, std::string_view version) {
  auto parts = base::Split(base::CleanPath(path), "/");
  const std::string_view want[] = {component, channel, version};
  bool shaped = parts.size() >= 3;
  for (size_t i = 0; shaped && i < 3; ++i) {
    // An empty field fails outright, so that an incomplete record cannot match an empty path
    // element.
    shaped = !want[i].empty() && parts[parts.size() - 3 + i] == want[i];
  }
  if (!shaped) {
    return errors::New(fmt::format(
        "refusing to remove {}: the recorded path of {}@{} of {} does not end in {}/{}/{}",
        base::Quote(path), Outside{channel}, Outside{version}, Outside{component},
        Outside{component}, Outside{channel}, Outside{version}));
  }
  return nullptr;
}

}  // namespace orvo::fileops
