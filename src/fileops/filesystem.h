// The seam over the operating system's file and directory operations, so
// that code inspecting or changing the install tree can be driven with a
// substitute in tests.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "fileops/file.h"
#include "fileops/dir.h"

namespace orvo::fileops {

// Every operation does exactly the system operation named and returns its
// failure as a PathError ("<op> <path>: <system text>").
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Err Chmod(const std::string& path, mode_t mode) = 0;
  // The path with every symbolic link resolved (an absolute path).
  virtual Result<std::string> EvalSymlinks(const std::string& path) = 0;
  // Path of the running program.
  virtual Result<std::string> Executable() = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates missing parents; an existing directory is success.
  virtual Err MkdirAll(const std::string& path, mode_t mode) = 0;
  // A new directory (mode 0700) in `dir` named `pattern` with its last "*"
  // replaced by a random number (appended when there is no "*").
  virtual Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern) = 0;
  // Opened for reading only.
  virtual Result<File> Open(const std::string& path) = 0;
  virtual Result<std::string> ReadAll(Reader& r) = 0;
  // Entries sorted by name ("." and ".." left out).
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // A file or an empty directory.
  virtual Err Remove(const std::string& path) = 0;
  // A whole tree; symbolic links are removed, never followed; a missing path
  // is success.
  virtual Err RemoveAll(const std::string& path) = 0;
  // RemoveAllBeneath below.
  virtual Err RemoveAllBeneath(const std::string& root, const std::string& path) = 0;
  // Tree::RemoveAll of `path` in `tree`.
  virtual Err RemoveAllIn(const Tree& tree, const std::string& path) = 0;
  // MkdirAll of `path` (the root itself or inside it) by handle from
  // `root` (Tree::Walk): no link below the root is followed.
  virtual Err MkdirAllBeneath(const std::string& root, const std::string& path, mode_t mode) = 0;
  // Renames `from` (inside `from_root`) to `to` (inside `to_root`) between
  // the directories that hold them, each reached by handle from its root
  // (Tree::Walk); the destination is never replaced.
  virtual Err RenameBeneath(const std::string& from_root, const std::string& from,
                            const std::string& to_root, const std::string& to) = 0;
  virtual Err Rename(const std::string& old_path, const std::string& new_path) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // A link at `link_path` pointing to `target`; EINTR is retried.
  virtual Err Symlink(const std::string& target, const std::string& link_path) = 0;
  // $HOME; fails when it is unset or empty.
  virtual Result<std::string> UserHomeDir() = 0;
};

class RealFileSystem : public FileSystem {
 public:
  Err Chmod(const std::string& path, mode_t mode) override;
  Result<std::string> EvalSymlinks(const std::string& path) override;
  Result<std::string> Executable() override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Err MkdirAll(const std::string& path, mode_t mode) override;
  Result<std::string> MkdirTemp(const std::string& dir, const std::string& pattern) override;
  Result<File> Open(const std::string& path) override;
  Result<std::string> ReadAll(Reader& r) override;
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override;
  Err Remove(const std::string& path) override;
  Err RemoveAll(const std::string& path) override;
  Err RemoveAllBeneath(const std::string& root, const std::string& path) override;
  Err RemoveAllIn(const Tree& tree, const std::string& path) override;
  Err MkdirAllBeneath(const std::string& root, const std::string& path, mode_t mode) override;
  Err RenameBeneath(const std::string& from_root, const std::string& from,
                    const std::string& to_root, const std::string& to) override;
  Err Rename(const std::string& old_path, const std::string& new_path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Err Symlink(const std::string& target, const std::string& link_path) override;
  Result<std::string> UserHomeDir() override;
};

// The process-wide FileSystem (a RealFileSystem unless a test overrides it).
FileSystem& DefaultFS();

// Puts `fs` in place of DefaultFS() for the lifetime of this object (tests).
class ScopedDefaultFS {
 public:
  explicit ScopedDefaultFS(FileSystem* fs);
  ~ScopedDefaultFS();
  ScopedDefaultFS(const ScopedDefaultFS&) = delete;
  ScopedDefaultFS& operator=(const ScopedDefaultFS&) = delete;

 private:
  FileSystem* previous_;
};

// Free functions with the RealFileSystem behaviour, for code that needs no
// seam.
Err MkdirAll(const std::string& path, mode_t mode);
Err RemoveAll(const std::string& path);

// RemoveAll of `path`, reached from `root` without following a link below
// it: `root` is opened by its path once (it may lie behind a link), and
// every directory from there down to the one holding `path`'s entry is
// opened through the one above it, never through a link. `path` must lie
// inside `root` by its path components. A directory on the way that is a
// link (or turned into one since the caller looked) refuses the removal and
// nothing is removed; a missing path is success.
Err RemoveAllBeneath(const std::string& root, const std::string& path);

// RemoveAll of the entry `name` of the directory open at `dirfd` (which
// `dir_path` names in messages): the tree is looked through for a mount
// point first (one is refused, naming it, before anything goes), then
// removed below that handle, never through a link. Nothing there is
// success.
Err RemoveEntryBelow(int dirfd, const std::string& dir_path, const std::string& name);

// The look that a removal makes before it removes anything, alone: the tree
// at `path` (its directory reached by handle from `tree`'s root, as
// Tree::RemoveAll reaches it) holds no mount point. Null when it holds or
// nothing is there, else the refusal the removal would give. For a removal
// that moves the tree first and removes it later, so that a refusal comes
// before the move.
Err CheckNoMountPointBeneath(const Tree& tree, const std::string& path);

// A random number for the names of temporary files and directories: from a
// per-thread generator seeded once by the kernel. Names made with it do not
// collide by chance; the exclusive create catches any that do.
uint64_t RandomNameNumber();

// The mount point of the file system that holds `path` (links followed), as
// this process's mount table names it: for a message about that file
// system (one mounted read-only, say). Empty when it cannot be told.
std::string MountPointOf(const std::string& path);

}  // namespace orvo::fileops
