// Replacing a file in one step: readers see the old or the new contents,
// never a partial file. The new contents go to a temporary file beside the
// one replaced (".tmp-<file>-<n>", the one shape the tool gives such a
// temporary, which the sweep of what a killed writer left reads back),
// are synced and given their mode, and are renamed over it. The mechanism
// under every write of a state file (fileops/atomic.h); which lock a
// writer holds meanwhile is the caller's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/errors.h"

namespace orvo::fileops {

// The temporary file of a replacement of the file `file_name` (in the same
// directory): ".tmp-<file_name>-<n>", n a fresh random number below 10^10,
// written in decimal without leading zeros.
std::string NewTemporaryName(std::string_view file_name);
// Whether `entry` has exactly the shape NewTemporaryName gives names for
// `file_name`.
bool IsTemporaryNameOf(std::string_view entry, std::string_view file_name);

// The temporary file of a replacement of the file `file_name` in the
// directory open at `dir_fd`: a name from NewTemporaryName, opened for
// writing with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600. Its
// descriptor with `*name` its name in that directory, or -1 with errno.
int MakeTemporaryFileAt(int dir_fd, std::string_view file_name, std::string* name);

// Replaces the file at `path` with `data` and exactly `mode`: a link at
// the path stays a link, and its target is what gets replaced, with the
// temporary file beside it so that the rename stays within one file
// system; the directory is made (0755) when missing. Errors are
// FileOperationErrors naming the step.
Err ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Whose the file a replacement makes is, beyond this user's.
struct ReplacedOwner {
  // A new file (nothing at the name) gets this user and group.
  std::optional<std::pair<uid_t, gid_t>> new_file;
  // A replaced file keeps its owner and group when it is a regular file
  // with one link, looked at in the directory by handle.
  bool keep_old = false;
};

// Replaces the file `name` in the directory open at `dir_fd` (`dir` names
// it in errors) with `data` and exactly `mode`, through a fresh temporary
// beside it (O_CREAT|O_EXCL|O_NOFOLLOW), given its owner as `owner` says
// before the rename, never following a link at `name` (one there is
// replaced as a name). Errors are FileOperationErrors naming the step.
Err ReplaceFileAt(int dir_fd, const std::string& dir, const std::string& name,
                  std::string_view data, mode_t mode, const ReplacedOwner& owner);

// Replaces the file `name` in the directory open at `dir_fd` (`dir` names
// that directory in errors) with `data`, never creating a directory and
// never following a link at `name`. A new file gets `new_mode` and this
// user. An existing file keeps its owner, group and mode: the temporary
// file beside it gets them before the rename. Where that cannot be done
// (this user is not root and does not own the file, or cannot give it the
// file's group, or cannot make a file in the directory), an existing regular
// file is rewritten in place instead, which keeps them too but lets a
// reader see it half written.
Err ReplaceFileKeepingOwner(int dir_fd, const std::string& dir, const std::string& name,
                            std::string_view data, mode_t new_mode);

}  // namespace orvo::fileops
