// Names of staging directories and temporary files. Their random part starts
// with the id of the process that made them:
//   <prefix><pid>-<random><suffix>      e.g. "tavrin-install-4242-1804289383"
// so a later run that works in the same place can tell what a run that is
// gone (killed, crashed, the machine switched off) left behind from the
// files of a run that still works, and remove only the former.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::fileops {

// `prefix` + this process's id + "-*" + `suffix`: a pattern for MkdirTemp,
// whose "*" becomes the random part.
std::string StagingPattern(std::string_view prefix, std::string_view suffix = "");
// The same for mkstemps: the random part is "XXXXXX".
std::string StagingTemplate(std::string_view prefix, std::string_view suffix = "");

// The process id in `name` when it is a staging name of `prefix` and
// `suffix`: the digits right before the last "-" of the random part (text
// that the prefix's caller put between prefix and id may hold "-" too).
// 0 when the name does not have that shape (names made before ids were
// part of them, too).
pid_t StagingOwner(std::string_view name, std::string_view prefix, std::string_view suffix = "");

// True when no process `pid` exists. A process of another user answers
// EPERM: it lives.
bool ProcessGone(pid_t pid);

// The paths of the entries of `dir` that a run which is gone left behind:
// `owner` reads the id of the process that made an entry out of its name (0
// when the name is no staging name of the caller's), and an entry counts
// when it belongs to this user and that process no longer exists, or, with
// `own_too`, is this process (for names without a random part, which this
// process is about to make again). Symbolic links count as themselves.
std::vector<std::string> StaleStagingEntries(const std::string& dir,
                                             const std::function<pid_t(std::string_view)>& owner,
                                             bool own_too = false);

// Removes the entries of `dir` whose names have the shape above, that belong
// to this user, and whose process is gone (kill(pid, 0) answers ESRCH). A
// live process's entries, another user's and names of any other shape are
// left alone; symbolic links are removed, never followed. Failures are
// ignored: a leftover that cannot go now waits for a later run. Each
// directory and prefix is swept once per process.
void RemoveStaleStaging(const std::string& dir, std::string_view prefix,
                        std::string_view suffix = "");

}  // namespace orvo::fileops
