#include "fileops/tree.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

InstallLayout::InstallLayout(std::string root) : Tree(std::move(root), FollowUsersLink) {}

Place InstallLayout::At(std::string path) const { return Place{*this, std::move(path)}; }

}  // namespace orvo::fileops
