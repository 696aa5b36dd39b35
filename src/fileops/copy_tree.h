// Copying a directory tree to a new place, for moves that a rename cannot do
// (another file system).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/dir.h"

namespace orvo::fileops {

// Copies `source` (a directory, a file or a symbolic link) to `destination`,
// which must not exist. Symbolic links are copied as links (never followed),
// regular files with their contents, and every entry keeps its permission
// bits (directories get theirs once their contents are in place). A source
// directory that its owner cannot list or enter (0000, say) is opened up
// for the copy and put back to its own mode before CopyTree returns,
// whether the copy succeeded or not. Devices, pipes and sockets are
// refused. On failure the partial copy stays for the caller to remove;
// `source` is left as it was. Holes in regular files stay
// holes: only the data regions are read and written, so a sparse file takes
// no more room in the copy than in the original.
// `between`, when given, is asked before each entry; its error stops the
// copy and is returned.
Err CopyTree(const std::string& source, const std::string& destination,
             const std::function<Err()>& between = {});
// CopyTree of the entry `name` of the directory held by `from` to the new
// entry `to_name` of the directory held by `to`: every entry of the copy is
// made, and every entry of the source read, through the handle of the
// directory that holds it, never through a link.
Err CopyTreeAt(const Dir& from, std::string_view name, const Dir& to, std::string_view to_name,
               const std::function<Err()>& between = {});

// Writes everything of the file system that holds `path` to its disk
// (syncfs): what a copy put there survives a power cut from then on.
Err SyncFileSystemOf(const std::string& path);

}  // namespace orvo::fileops
