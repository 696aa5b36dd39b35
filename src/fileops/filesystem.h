// The seam over the operating system's file and directory operations, so
// that code inspecting or changing the install tree can be driven with a
// substitute in tests.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "fileops/dir.h"
#include "fileops/file.h"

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
  // The file or link `name` of the directory `dir` (held), never a
  // directory: unlinked through the handle, so that a directory swapped on
  // the way after a row judged the entry sends the removal nowhere else.
  // Errors name it as Remove does.
  virtual Err UnlinkIn(const Dir& dir, const std::string& name) = 0;
  // A whole tree; symbolic links are removed, never followed; a missing path
  // is success: Tree::RemoveAll of `path` in the tree of the directory that
  // holds it.
  virtual Err RemoveAll(const std::string& path) = 0;
  // Tree::RemoveAll of `path` in `tree`: reached by handle from its root,
  // never through a link below it that the tree's rule does not follow.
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
  Err UnlinkIn(const Dir& dir, const std::string& name) override;
  Err RemoveAll(const std::string& path) override;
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

// A random number for the names of temporary files and directories: from a
// per-thread generator seeded once by the kernel. Names made with it do not
// collide by chance; the exclusive create catches any that do.
uint64_t RandomNameNumber();

// The mount point of the file system that holds `path` (links followed), as
// this process's mount table names it: for a message about that file
// system (one mounted read-only, say). Empty when it cannot be told.
std::string MountPointOf(const std::string& path);

}  // namespace orvo::fileops
