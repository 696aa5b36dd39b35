// What moves of the installation directory leave behind, and the sweeps
// that remove it: the staging copies of this build's moves with the one
// maker of their names, the copies that moves by earlier builds left, and
// what a write of the new registry that a kill cut short leaves.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/staging.h"
#include "fileops/tree.h"

namespace orvo::config {

inline constexpr const char* kStagingMark = ".migrating-";

// The staging directory of a copy of the version `to`, made beside it in
// the directory held by `parent`: ".<version>.migrating-<pid>-<random>",
// locked while this run lives; the copy is made inside it and renamed into
// place when complete.
Result<fileops::StagingEntry> MakeStagingCopyDir(const fileops::Dir& parent, const std::string& to);

// True when `name` is a staging directory's name of the shape above.
bool IsStagingCopyName(std::string_view name);

// Removes the staging directories in the directory held by `dir` that a
// move which is gone left: names of the exact shape above, this user's, and
// held by no live run.
void RemoveStaleMoveCopies(const fileops::Dir& dir);

class InstallTreeLock;

// A write of the new registry that a kill cut short leaves its lock file and
// its temporary file. Nothing else writes this registry before the commit
// (the setup holds the install lock alone, `setup_lock`), so its lock file
// goes without being judged first, whichever build left it: the row
// fileops::CutShortRegistryWrite.
void RemoveCutShortWrite(const InstallTreeLock& setup_lock, const std::string& new_registry);

// Removes the staging copies that moves by earlier builds of the tool left,
// ".<version>.migrating-<pid>" (no random part, no lock of their own), each
// a full copy of a version, which neither a take-back nor a later move
// removes. Only a setup that holds the install lock alone (`setup_lock`)
// calls it, and it does nothing while a journal (`journal_path`) exists. A
// copy goes only when its name has exactly that shape, it stands beside the
// version of its name where components.json in `install_dir` records that
// version inside the directory, it is this user's directory (no link), and
// no process with its pid exists: earlier builds take no install lock, so
// the lock alone proves nothing against one that is moving. Failures only
// warn.
void RemoveEarlierBuildMoveCopies(const InstallTreeLock& setup_lock,
                                  const std::string& journal_path, const std::string& install_dir);

}  // namespace orvo::config
