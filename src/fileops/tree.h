// The component installation directory as the tree the tool writes in:
// <root>/<component>/<channel>/<version>, reached by handle from its root
// (fileops/dir.h), where one kind of link is followed: the link a user
// leaves when moving a channel or a component directory (to another disk,
// say), when nobody else could have made or changed it and, for a link
// another user could have made or moved, only to a directory of that user
// nobody else may write. That rule is the table's row MayFollowLinkAt
// (fileops/rows.h), handed to the walk; any other link stops it. The root
// itself is reached from the home down by the same rule (state_dir.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fileops/dir.h"
#include "fileops/state_dir.h"

namespace orvo::fileops {

// The directory a version is installed into, as its install holds it (see
// config/version_install.h): the directory that holds the version's place,
// reached by handle from the installation directory and held for as long
// as the install lives, and the place's name in it. Whatever a package
// source, an extraction or a link makes there goes through that handle,
// wherever the installation directory's path leads meanwhile; nothing is
// made until a writer asks (a source that touches no disk makes nothing).
class InstallDir {
 public:
  InstallDir() = default;
  // The place `name` of the directory that `chain` (from the installation
  // directory down) ends in.
  InstallDir(std::shared_ptr<const DirChain> chain, std::string name);
  // A place outside any installation (a tool or a test): the directory
  // that holds it is opened by its path on first use.
  static InstallDir InDirectoryOf(std::string path);

  const std::string& Path() const { return path_; }
  const std::string& Name() const { return name_; }
  // The directory that holds the place, as held.
  Result<Dir> Holder() const;
  // The walk from the installation directory down to it (null for one
  // outside any installation).
  const std::shared_ptr<const DirChain>& Chain() const { return chain_; }
  // The version's directory, made with mode 0755 (subject to the umask)
  // when missing; `*made` tells whether this call made it.
  Result<Dir> Make(bool* made = nullptr) const;
  // The version's directory as it stands (never through a link).
  Result<Dir> Open() const;
  // The place itself, for what writes a file there (a download).
  Place AsPlace() const;

 private:
  // Outside any installation, the directory that holds the place is made
  // with `create` when missing.
  Result<Dir> HolderMadeIf(bool create) const;

  std::shared_ptr<const DirChain> chain_;
  std::string name_, path_;
};

// Built once per command from the configuration and handed to everything
// that installs, claims, extracts or removes there.
class InstallLayout : public Tree {
 public:
  InstallLayout() = default;
  explicit InstallLayout(std::string root);

  // The place of `path` in this installation.
  Place At(std::string path) const;

 private:
  InstallLayout(std::string root, std::shared_ptr<std::optional<Owner>> seen);
};

}  // namespace orvo::fileops
