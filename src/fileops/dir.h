// Writing inside a tree by handle. The tree's root is opened by its path
// once (a home may be a link); every directory below it is opened through
// the one above it, and every create, rename and removal names its entry
// relative to the directory that holds it. So a directory that is swapped
// for a link while the tool works stops the walk, naming the link, instead
// of sending a write or a removal elsewhere.
//
// The mechanism of every directory the tool works in: the one walk from a
// root by handle (Tree::Walk), the one lister (ListDir) and the one removal
// of a tree (Dir::RemoveTree, which never crosses a mount point). It knows
// no file of the tool by name: which links a walk may follow is a rule the
// tree is handed (LinkPolicy), and the installation directory hands it the
// rule of its users' own links (fileops/tree.h, InstallLayout).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "fileops/file.h"

namespace orvo::fileops {

// What a walk that followed a link leading nowhere (a directory moved away,
// a disk not mounted) unwraps to: what was at its end is not there.
extern const Err ErrLinkLeadsNowhere;

// The one lister: the entries of the directory open for reading at `fd`
// (`path` names it in errors, "readdirent <path>: ..."), "." and ".." left
// out, sorted by name, each with its type as the directory tells it (looked
// at without following a link where it tells none). `fd` stays open; the
// listing reads through a descriptor of its own.
Result<std::vector<DirEntry>> ListDir(int fd, const std::string& path);

// A directory held open, and the path the tool names it by in messages.
// Its descriptor is an O_PATH one: it serves as the directory of the *at
// calls below and is never read through.
class Dir {
 public:
  Dir() = default;
  Dir(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  // The directory `path` held by its path, links and all: for a directory
  // the tool is given by its path (a home, a folder of its own), whose
  // entries it then names through the handle.
  static Result<Dir> AtPath(const std::string& path);

  int fd() const { return file_.fd(); }
  bool is_open() const { return file_.is_open(); }
  const std::string& Path() const { return path_; }
  // The path of the entry `name` of this directory.
  std::string PathOf(std::string_view name) const;

  // The directory itself (fstat).
  Result<struct stat> StatSelf() const;
  // The entry `name`, looked at without following a link.
  Result<struct stat> Stat(std::string_view name) const;
  // The directory `name`, never through a link: "<path> is a symbolic
  // link" or "<path> is not a directory" when it is not one.
  Result<Dir> Open(std::string_view name) const;
  // Open, or made with `mode` (subject to the umask) when missing; `*made`
  // tells which.
  Result<Dir> OpenOrMake(std::string_view name, mode_t mode, bool* made = nullptr) const;
  // This directory opened for reading: to list it or lock it.
  Result<File> Reopen(int flags = O_RDONLY) const;
  // Changes this directory's mode through its handle.
  Err Chmod(mode_t mode) const;
  // A new regular file `name` (O_CREAT|O_EXCL|O_NOFOLLOW), open for
  // writing (`flags` added).
  Result<File> Create(std::string_view name, mode_t mode, int flags = 0) const;
  // A new regular file, or an existing one (a regular file, no link)
  // opened for writing and cut to length 0, keeping its mode.
  Result<File> CreateOrTruncate(std::string_view name, mode_t mode) const;
  // renameat2 of `from` in this directory to `to_name` in `to` (flags:
  // RENAME_NOREPLACE and friends).
  Err Rename(std::string_view from, const Dir& to, std::string_view to_name,
             unsigned flags = 0) const;
  Err Symlink(const std::string& target, std::string_view name) const;
  // Removes a file or a link.
  Err Unlink(std::string_view name) const;
  // Removes an empty directory.
  Err RemoveDir(std::string_view name) const;
  // The one removal of a tree: the entry `name` with everything below it,
  // never through a link. The tree is looked through for a mount point
  // first (a bind mount of the same file system too): one is refused,
  // naming it, before anything goes, since removing would delete the
  // mounted files, which are not the tree's own. Directories the owner
  // cannot list, enter or change (a package may ship them at 0000 or 0555)
  // are opened up first, through a handle of that very directory. Nothing
  // there is success.
  Err RemoveTree(std::string_view name) const;
  // The entries (ListDir).
  Result<std::vector<DirEntry>> List() const;
  // Whether the entry `name` is the directory `held` (same device and
  // inode).
  bool Holds(std::string_view name, const Dir& held) const;
  // Whether `other` holds the same directory.
  bool IsSame(const Dir& other) const;

 private:
  File file_;
  std::string path_;
};

// The directories from a tree's root down to one below it, each held open:
// what a walk hands back, and what removes the directories it leaves
// empty.
class DirChain {
 public:
  struct Level {
    Dir dir;
    std::string name;       // its name in the level above ("" for the root)
    bool made = false;      // this walk made it
    bool via_link = false;  // reached through a link the walk followed
  };

  DirChain() = default;
  explicit DirChain(Dir root);
  DirChain(DirChain&&) = default;
  DirChain& operator=(DirChain&&) = default;

  const Dir& Root() const { return levels_.front().dir; }
  const Dir& Last() const { return levels_.back().dir; }
  const std::vector<Level>& Levels() const { return levels_; }
  void Push(Level level) { levels_.push_back(std::move(level)); }
  // The last directory, the chain given up.
  Dir TakeLast() && { return std::move(levels_.back().dir); }

  // The one removal of emptied parents: removes the directories of the
  // chain below its root that are empty, deepest first, each by its name
  // in the directory above it (unlinkat with AT_REMOVEDIR). It stops at the
  // first that is not empty or no longer the one held, at one reached
  // through a link (the link and where it leads are the user's), and it
  // never removes the root. With `only_made`, only what this chain's walk
  // made goes (undoing a failed run), and the first it did not make stops
  // it too.
  void RemoveEmpty(bool only_made = false) const;

 private:
  std::vector<Level> levels_;
};

// A symbolic link that a walk met below the root, as its rule is asked
// about it.
struct LinkMet {
  const Dir& at;            // the directory that holds it
  const std::string& name;  // its name there
  const struct stat& link;  // what lstat found
  const Dir& root;          // the tree's root
  // What the follow opened (fstat of the handle it gave), once it is
  // followed; null while the link itself is judged.
  const struct stat* leads_to = nullptr;

  // "<path> is a symbolic link to <target>, owned by uid <n>".
  std::string Described() const;
};

// What a walk does with a link it meets below the root. It is asked twice:
// of the link (`leads_to` null), where null lets the walk follow it once
// (openat with O_PATH|O_DIRECTORY), and then of what that follow opened,
// where null lets the walk go on through that handle alone. An error
// refuses it, the handle is closed, and the walk fails with that error.
using LinkPolicy = std::function<Err(const LinkMet&)>;

// How a tree's root is held when the tree is first used: the directory
// `root`, made when missing and `create` (with `mode`). Without one the
// root is opened by its path, links and all.
using RootOpener = std::function<Result<Dir>(bool create, mode_t mode)>;

// To whom a walk gives the directories it makes: each made at a depth below
// the root (1 for the root's own entries) from `from` to `to` goes to
// `uid`:`gid` through its own descriptor, once that descriptor (opened
// with O_DIRECTORY|O_NOFOLLOW in the directory it was made in) shows it to
// be this user's, empty and on its parent's device.
struct GiveMade {
  uid_t uid = 0;
  gid_t gid = 0;
  size_t from = 1, to = static_cast<size_t>(-1);
};
// Asked once a walk holds the tree's root: to whom it gives what it makes,
// nobody when unset.
using GivePolicy = std::function<std::optional<GiveMade>(const Dir& root)>;

// The judge of each entry a removal would delete, asked by the look that
// comes before it: the entry found as `entry`, at `path`, in the directory
// found as `holder`, at `holder_path`, below the tree's root (found as
// `root`). Null lets the removal take it; an error refuses the whole
// removal before anything goes.
using RemovalJudge = std::function<Err(const struct stat& root, const struct stat& holder,
                                       const std::string& holder_path, const struct stat& entry,
                                       const std::string& path)>;

// A tree the tool writes in, reached by handle from its root. Copies share
// the root's handle, which is opened by its path on first use and kept.
class Tree {
 public:
  Tree() = default;
  // `links` is the rule for the links below the root; without one every
  // link below the root is refused ("... and no link is followed there").
  explicit Tree(std::string root, LinkPolicy links = nullptr);
  // The same, its root held by `open_root`, the directories its walks make
  // given as `give` says (none when unset), and each entry a removal below
  // it would delete asked of `judge` first (CheckNoMountPointBeneath).
  Tree(std::string root, LinkPolicy links, RootOpener open_root, GivePolicy give,
       RemovalJudge judge);
  // A tree whose root is the directory `held` holds open already (a
  // claim's directory): nothing is opened by its path, and every link
  // below it is refused.
  static Tree HeldAt(const Dir& held);

  const std::string& Root() const { return root_; }
  // Whether `path` lies inside the root by its path components (the root
  // itself excluded).
  bool Contains(std::string_view path) const;

  // The chain from the root down to `dir` (the root itself or a directory
  // inside it). With `create`, the root and the directories below it that
  // are missing are made with `mode`; without, a missing one fails with
  // the open's error (errors::IsNotExist sees it). A link on the way is
  // refused, naming it, unless this tree's rule follows it. The one walk
  // from a root by handle.
  Result<DirChain> Walk(std::string_view dir, bool create = false, mode_t mode = 0755) const;
  // The last directory of Walk.
  Result<Dir> OpenDir(std::string_view dir, bool create = false, mode_t mode = 0755) const;
  // Removes `path` (inside the root) with everything below it: the walk to
  // the directory holding it, then its removal there (Dir::RemoveTree); a
  // path that is not there, or below a directory that is not there, is
  // success. A link on the way refuses the removal ("refusing to remove
  // <path>: ...; nothing was removed").
  Err RemoveAll(std::string_view path) const;
  // Removes the directories above `path` that are empty, up to the first
  // that is not, never the root nor anything outside it (DirChain::
  // RemoveEmpty of the walk to the directory holding `path`).
  void RemoveEmptyParents(std::string_view path) const;

 private:
  struct Held;
  Result<Dir> HeldRoot(bool create, mode_t mode) const;

  std::string root_;
  LinkPolicy links_;
  RootOpener open_root_;
  GivePolicy give_;
  RemovalJudge judge_;
  std::shared_ptr<Held> held_;

  friend Err CheckNoMountPointBeneath(const Tree& tree, const std::string& path);
};

// The look that a removal makes before it removes anything, alone: the tree
// at `path` (its directory reached by handle from `tree`'s root, as
// Tree::RemoveAll reaches it) holds no mount point, and the tree's
// RemovalJudge, when it has one, takes each of its entries (`path` itself
// included). Null when it holds or nothing is there, else the refusal the
// removal would give. For a removal that moves the tree first and removes
// it later, so that a refusal comes before the move.
Err CheckNoMountPointBeneath(const Tree& tree, const std::string& path);

// A place a package source writes or removes: `path` inside `tree`.
struct Place {
  Tree tree;
  std::string path;

  // A place outside any installation (a download to a temporary file): the
  // tree is the directory that holds it.
  static Place InDirectoryOf(std::string path);
  // The entry `name` of the directory `dir` holds: whatever is made there
  // goes through that handle.
  static Place In(const Dir& dir, std::string_view name);

  std::string Name() const;
  // The chain down to the directory that holds the place.
  Result<DirChain> WalkToParent(bool create, mode_t mode = 0755) const;
  Err RemoveAll() const { return tree.RemoveAll(path); }
  void RemoveEmptyParents() const { tree.RemoveEmptyParents(path); }
};

}  // namespace orvo::fileops
