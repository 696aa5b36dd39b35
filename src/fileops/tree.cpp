#include "fileops/tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "fileops/file.h"
#include "fileops/rows.h"
#include "fileops/verdict.h"
#include "logging/outside.h"

namespace orvo::fileops {

namespace {

// The installation directory's rule for the links below its root: the row
// MayFollowLinkAt, asked with the root's owner (root working in a home
// another user owns meets that user's links). A root that cannot be looked
// at lends nobody that trust.
Err FollowUsersLink(const LinkMet& met) {
  auto root = met.root.StatSelf();
  const uid_t install_owner = root ? root->st_uid : ::geteuid();
  Verdict may = MayFollowLinkAt(met.at, met.link, install_owner);
  if (may.holds()) return nullptr;
  if (may.could_not_look()) return may.Error();
  return errors::New(fmt::format(
      "{}: {}, so someone else could have made or changed it, and no such link is followed "
      "inside {}; remove it, or put the directory it leads to in its place",
      met.Described(), may.Text(), logging::Outside{met.root.Path()}));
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

InstallLayout::InstallLayout(std::string root) : Tree(std::move(root), FollowUsersLink) {}

Place InstallLayout::At(std::string path) const { return Place{*this, std::move(path)}; }

}  // namespace orvo::fileops
