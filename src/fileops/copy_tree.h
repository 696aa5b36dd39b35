// Copying a directory tree to a new place, for moves that a rename cannot do
// (another file system).
#pragma once

#include <string>

#include "errors/errors.h"

namespace orvo::fileops {

// Copies `source` (a directory, a file or a symbolic link) to `destination`,
// which must not exist. Symbolic links are copied as links (never followed),
// regular files with their contents, and every entry keeps its permission
// bits (directories get theirs once their contents are in place). Devices,
// pipes and sockets are refused. On failure the partial copy stays for the
// caller to remove; `source` is never changed.
Err CopyTree(const std::string& source, const std::string& destination);

}  // namespace orvo::fileops
