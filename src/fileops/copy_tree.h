// Copying a directory tree to a new place, for moves that a rename cannot do
// (another file system).
#pragma once

#include <functional>
#include <string>

#include "errors/errors.h"

namespace orvo::fileops {

// Copies `source` (a directory, a file or a symbolic link) to `destination`,
// which must not exist. Symbolic links are copied as links (never followed),
// regular files with their contents, and every entry keeps its permission
// bits (directories get theirs once their contents are in place). Devices,
// pipes and sockets are refused. On failure the partial copy stays for the
// caller to remove; `source` is never changed. Holes in regular files stay
// holes: only the data regions are read and written, so a sparse file takes
// no more room in the copy than in the original.
// `between`, when given, is asked before each entry; its error stops the
// copy and is returned.
Err CopyTree(const std::string& source, const std::string& destination,
             const std::function<Err()>& between = {});

}  // namespace orvo::fileops
