// The proofs that an entry is the tool's own, or safe to run, or a
// project's to trust: whose it is, whether a link stands between a root
// and it, and whether its name has the exact shape the tool gives what it
// makes; whether a run still holds it is the lock module's (fileops/
// lock.h: Flock, ProcessExists). The functions of fileops/rows.h, one for
// each row of README.md's table "What the tool may delete, run or trust",
// are made of these.
//
// A check that looks answers with a Verdict: it holds, it is refused with
// what was found, or it could not look (an lstat, a resolution or an owner
// look-up failed), and a check that cannot look never passes. Only
// "nothing is there" is an answer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/verdict.h"

namespace orvo::fileops {

// ---- whose it is ----

// The entry is this user's: its owner is the effective user. Of what the
// tool reads back to act on (a move's journal) or keeps its state in (the
// fallback tool home) only this user's own counts.
bool IsThisUsers(const struct stat& st);

// May delete: the entry is this user's. Nothing of another user's is
// removed on the strength of its name, a marker or a journal, whatever its
// mode or its directory.
bool MayDelete(const struct stat& st);

// Someone besides the owner may change the entry: its group or others may
// write to it.
bool OthersMayWrite(const struct stat& st);

// What CheckOwnEntry asks of an entry.
struct OwnEntryRule {
  bool dir = false;           // a directory, else a regular file
  bool follow_link = false;   // a symbolic link is followed rather than refused
  bool check_writers = true;  // writable by its group or by others is refused
};

// May run (and may write into, for what a program the tool runs reads):
// the entry is this user's or root's, so nobody else can change it, and,
// unless the rule leaves it out, writable by neither its group nor others;
// a link is refused unless the rule follows it. Refused, naming the path: a
// link, another kind of entry, a foreign owner, other writers, or nothing
// there (ErrNotThere, the lstat's text); could not look: the lstat (stat
// when links are followed) failed otherwise.
Verdict CheckOwnEntry(const std::string& path, OwnEntryRule rule);

// May run: CheckOwnEntry of the directory that holds `program` (links
// followed) and of `program` itself (a regular file, no link).
Verdict CheckMayRun(const std::string& program);

// A project's file (a requirements file, a link with its name, a link's
// target), modelled on the kernel's fs.protected_regular: it may have been
// planted by someone else only when it lies in a directory that users other
// than that directory's owner may write to (world-writable, or
// group-writable with the sticky bit) and it is owned by neither this user
// (`me`), root, nor that directory's owner. Everywhere else the file is the
// project's, whoever owns it (a checkout mounted from the host into a
// container belongs to the host's user). The mode of the file itself is
// not asked: a shared checkout may be group-writable.
bool OthersMayHavePlanted(const struct stat& dir, uid_t entry_owner, uid_t me);

// Why a link may not be followed, or may not lead where it leads.
enum class LinkFault {
  kNone,
  // Before the follow (MayFollowLink):
  kNotALink,
  kLinkOwner,         // the link's owner is not trusted
  kDirectoryOwner,    // the owner of the directory that holds it is not trusted
  kDirectoryWriters,  // others may rename or replace entries of that directory
  // Once followed (MayLeadTo), for a link that counts as another user's:
  kTwoOthers,            // one other user owns the link, another its directory
  kNotToADirectory,      // what it leads to is no directory
  kToAnothersDirectory,  // a directory of someone other than whose link it counts as
  kToADirectoryOthersMayWrite,
};

// The answer of MayFollowLink and MayLeadTo: true when the link may be
// followed, else why not. The refusal's words are made from the fault.
struct LinkAnswer {
  LinkFault fault = LinkFault::kNone;
  explicit operator bool() const { return fault == LinkFault::kNone; }
};

// May follow a link inside the installation directory: what a user leaves
// who moved a channel or a component directory elsewhere (to another disk,
// say). The link and the directory that holds it are this user's, root's
// or the installation directory's owner's (`install_owner`: root working in
// a home another user owns meets that user's links), and nobody else can
// change what that directory holds: neither its group nor others may write
// to it, or it has the sticky bit, so only the owners of its entries may
// rename or remove them. Where such a link may lead is MayLeadTo's.
LinkAnswer MayFollowLink(const struct stat& dir, const struct stat& link, uid_t install_owner);

// The user besides this user and root whose link a link counts as, and why.
struct OthersLink {
  enum class Because {
    kTheirLink,       // they own the link
    kTheirDirectory,  // they own the directory that holds it
    kTheyMayWrite,    // the tree is theirs and the directory is writable by others
  };
  uid_t uid = 0;
  Because because = Because::kTheirLink;
};

// Whose link `link` (in the directory `dir`) counts as, when someone
// besides this user and root could have made it or moved it there: the
// link's owner when it is such a user, else the directory's owner when it
// is one, else `owner` (whose tree it lies in: the installation
// directory's owner, or the home's) when that is such a user and the
// directory's group or others may write to it. Nothing when the link is
// this user's or root's. A link root made in a directory of another user's
// counts as theirs: they could have moved it there.
std::optional<OthersLink> OthersLinkOwner(const struct stat& dir, const struct stat& link,
                                          uid_t owner);

// Where a link may lead once followed, `target` being what the follow
// opened: anywhere for a link of this user's or root's; for one that
// counts as another user's (OthersLinkOwner), only to a directory of that
// same user's that neither its group nor others may write to, a place that
// user could change anyway. Refused for a link of two such users (one owns
// the link, another its directory).
LinkAnswer MayLeadTo(const struct stat& dir, const struct stat& link, const struct stat& target,
                     uid_t owner);

// May remove the entry `entry` from the directory `dir` that holds it, in
// a removal below the installation directory of `install_owner`: as root,
// the entry is root's or that owner's (in a home another user owns, root
// deletes nothing of a third user's); as anyone else, this user may change
// `dir` (it is this user's, or its group or others bits let this user
// write to it and, with the sticky bit, the entry is this user's), so no
// removal half-fails on what another user (root) put there.
bool MayRemoveEntry(const struct stat& dir, const struct stat& entry, uid_t install_owner);

// ---- no link on the way ----

// No link between a root and an entry: every directory from just below
// `root` down to the one that holds `path`'s own entry is a directory,
// looked at without following links (the entry itself may be anything, a
// link included, and `root` may lie behind a link). A directory on the way
// that is not there is no fault: nothing can be reached through it. `path`
// must lie inside `root` by its path components. Refused: "<dir> is a
// symbolic link", "<dir> is not a directory", or that `path` lies outside;
// could not look: the lstat that failed. What removes or renames below the
// root walks down by handle as well (RemoveAllBeneath), so a link swapped
// in after this look stops that walk too.
Verdict CheckNoLinkBetween(const std::string& root, const std::string& path);

// A program run from a tree (a plugin of a component): `path` with every
// link resolved lies inside `root` with its links resolved, and is not
// `root` itself; links within the tree are fine. A program that is not
// there at all is no fault (nothing runs, and the run says so): it holds.
// Refused where the path leads outside, and `*resolved` (when given) gets
// where it leads; could not look for an entry that is there but leads
// nowhere, a loop, or a directory that cannot be searched.
Verdict CheckResolvesInside(const std::string& root, const std::string& path,
                            std::string* resolved = nullptr);

// ---- the shapes of names ----
//
// The temporary of a replacement, ".tmp-<file>-<n>", is the writer's own
// (fileops/replace.h: NewTemporaryName, IsTemporaryNameOf).

// A staging entry: "<prefix><pid>-<random><suffix>", the random part 16
// lowercase hexadecimal digits of a fresh random number and the pid this
// process's ("tavrin-install-4242-3f09a1c2b4d5e6f7"). `prefix` ends with the
// caller's label where it makes one.
std::string NewStagingName(std::string_view prefix, std::string_view suffix);
// Whether `name` has exactly the shape NewStagingName gives (a process id
// between 1 and the largest the kernel hands out, written without leading
// zeros). With `labelled`, a label of name characters (letters, digits, and
// . _ + ~ -) followed by "-" may come between prefix and process id.
bool IsStagingName(std::string_view name, std::string_view prefix, std::string_view suffix = "",
                   bool labelled = false);
// A staging entry that stands for the entry `entry` beside it (a version
// moved aside for its removal) and says so in its name:
// "<prefix><entry>-<pid>-<random>" ("2.0.0" in
// ".orvo-removing-2.0.0-4242-3f09a1c2b4d5e6f7"). None when `entry` is no
// path element ("", ".", "..", a "/") or the name would be longer than a
// directory entry's name may be.
std::optional<std::string> NewNamedStagingName(std::string_view prefix, std::string_view entry);
// The entry that `name`, of exactly the shape NewNamedStagingName gives for
// `prefix`, stands for: the part between `prefix` and "-<pid>-<random>",
// any path element; empty when `name` is not of that shape (the shape
// without a label, "<prefix><pid>-<random>", names no entry).
std::string EntryNamedBy(std::string_view name, std::string_view prefix);
// The older shape of a staging entry, which earlier builds made with no
// lock and no random part: exactly "<prefix><pid>" with the process id
// written as IsStagingName reads it; the pid, or 0 when `name` is not of
// that shape.
pid_t PidOfEarlierStagingName(std::string_view name, std::string_view prefix);

// Why the recorded path of version `version` of `component` on `channel`
// does not have the shape every path the tool records has, ending in
// <component>/<channel>/<version> (lexically, on the path as recorded); null
// when it has it.
Err CheckVersionDirShape(std::string_view path, std::string_view component,
                         std::string_view channel, std::string_view version);

}  // namespace orvo::fileops
