#include "fileops/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/proofs.h"
#include "fileops/rows.h"
#include "fileops/state_dir.h"
#include "fileops/verdict.h"
#include "logging/outside.h"

namespace orvo::fileops {

namespace {

// The installation directory's rule for the links below its root: the row
// MayFollowLinkAt, asked with the root's owner (root working in a home
// another user owns meets that user's links) of the link and then of what
// the follow opened. A root that cannot be looked at lends nobody that
// trust.
Err FollowUsersLink(const LinkMet& met) {
  auto root = met.root.StatSelf();
  const uid_t install_owner = root ? root->st_uid : ::geteuid();
  Verdict may = MayFollowLinkAt(met.at, met.link, met.leads_to, install_owner);
  if (may.holds()) return nullptr;
  if (may.could_not_look()) return may.Error();
  if (met.leads_to) {
    return errors::New(fmt::format(
        "{}: {}, so it may lead where its owner could not write, and no such link is followed "
        "inside {}; remove it, or put the directory it leads to in its place",
        met.Described(), may.Text(), logging::Outside{met.root.Path()}));
  }
  return errors::New(fmt::format(
      "{}: {}, so someone else could have made or changed it, and no such link is followed "
      "inside {}; remove it, or put the directory it leads to in its place",
      met.Described(), may.Text(), logging::Outside{met.root.Path()}));
}

// Whether a removal below the installation directory whose root is found
// as `root` may take the entry `entry` out of `holder` (the row
// MayRemoveInstalledVersion's MayRemoveEntry, with the root's owner);
// refused naming whose it is.
Err JudgeRemoval(const struct stat& root, const struct stat& holder, const std::string& holder_path,
                 const struct stat& entry, const std::string& path) {
  if (MayRemoveEntry(holder, entry, root.st_uid)) return nullptr;
  if (::geteuid() == 0) {
    return errors::New(
        fmt::format("{} belongs to {}, neither root nor the installation directory's owner ({})",
                    logging::Outside{path}, OwnerText(entry.st_uid), OwnerText(root.st_uid)));
  }
  return errors::New(
      fmt::format("{} belongs to {}, and this user may not remove what it holds; remove it as {}",
                  logging::Outside{holder_path}, OwnerText(holder.st_uid),
                  holder.st_uid == 0 ? std::string("root") : "that user"));
}

// Whom root gives what it makes for the tool's state where the
// installation directory lies in a home another user owns (OpenStateDir
// tells, when it holds the root): shared by the layout's copies.
using HomeOwnerSeen = std::shared_ptr<std::optional<Owner>>;

// The installation directory's root, held as a directory of the tool's
// state: by handle from the home when it lies there (the links on the way
// judged, the folders made given to the home's owner), by its path
// elsewhere.
RootOpener OpenInstallRoot(std::string root, HomeOwnerSeen seen) {
  return [root = std::move(root), seen](bool create, mode_t mode) -> Result<Dir> {
    auto held = OpenStateDir(root, create, GiveFolders::kAll, mode);
    if (!held) return errors::Fail(held.error());
    *seen = held->give;
    return std::move(held->dir);
  };
}

// The installation's component and channel folders that a walk makes go
// to the home's owner, but only where the installation directory is
// theirs.
GivePolicy GiveComponentAndChannelFolders(HomeOwnerSeen seen) {
  return [seen](const Dir& root) -> std::optional<GiveMade> {
    if (!*seen) return std::nullopt;
    auto st = root.StatSelf();
    if (!st || st->st_uid != (*seen)->uid) return std::nullopt;
    return GiveMade{(*seen)->uid, (*seen)->gid, 1, 2};
  };
}

}  // namespace

// ---- InstallDir ----

InstallDir::InstallDir(std::shared_ptr<const DirChain> chain, std::string name)
    : chain_(std::move(chain)), name_(std::move(name)) {
  path_ = chain_ ? chain_->Last().PathOf(name_) : name_;
}

InstallDir InstallDir::InDirectoryOf(std::string path) {
  InstallDir dir;
  dir.path_ = base::CleanPath(path);
  dir.name_ = base::BaseName(dir.path_);
  return dir;
}

Result<Dir> InstallDir::Holder() const { return HolderMadeIf(false); }

Result<Dir> InstallDir::HolderMadeIf(bool create) const {
  if (chain_) {
    const Dir& last = chain_->Last();
    const int fd = ::fcntl(last.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errors::Fail(PathError("dup", last.Path(), errno));
    return Dir(File(fd, last.Path()), last.Path());
  }
  const std::string parent = base::DirName(path_);
  return Tree(parent).OpenDir(parent, create);
}

Result<Dir> InstallDir::Make(bool* made) const {
  auto holder = HolderMadeIf(true);
  if (!holder) return holder;
  return holder->OpenOrMake(name_, 0755, made);
}

Result<Dir> InstallDir::Open() const {
  auto holder = Holder();
  if (!holder) return holder;
  return holder->Open(name_);
}

Place InstallDir::AsPlace() const {
  if (chain_) return Place::In(chain_->Last(), name_);
  return Place::InDirectoryOf(path_);
}

// ---- InstallLayout ----

InstallLayout::InstallLayout(std::string root)
    : InstallLayout(root, std::make_shared<std::optional<Owner>>()) {}

InstallLayout::InstallLayout(std::string root, std::shared_ptr<std::optional<Owner>> seen)
    : Tree(root, FollowUsersLink, OpenInstallRoot(root, seen), GiveComponentAndChannelFolders(seen),
           JudgeRemoval) {}

Place InstallLayout::At(std::string path) const { return Place{*this, std::move(path)}; }

}  // namespace orvo::fileops
