// The component installation directory as the tree the tool writes in:
// <root>/<component>/<channel>/<version>, reached by handle from its root
// (fileops/dir.h), where one kind of link is followed: the link a user
// leaves when moving a channel or a component directory (to another disk,
// say), when nobody else could have made or changed it. That rule is the
// table's row MayFollowLinkAt (fileops/rows.h), handed to the walk; any
// other link stops it.
#pragma once

#include <string>

#include "fileops/dir.h"

namespace orvo::fileops {

// Built once per command from the configuration and handed to everything
// that installs, claims, extracts or removes there.
class InstallLayout : public Tree {
 public:
  InstallLayout() = default;
  explicit InstallLayout(std::string root);

  // The place of `path` in this installation.
  Place At(std::string path) const;
};

}  // namespace orvo::fileops
