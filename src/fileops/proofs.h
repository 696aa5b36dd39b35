// The proofs that an entry is the tool's own, or safe to run, or a
// project's to trust: whose it is, whether a link stands between a root
// and it, whether its name has the exact shape the tool gives what it
// makes, and whether a run still holds it. Every deleter, runner and trust
// check of the tool asks these.
//
// A check that cannot look (an lstat, a resolution or an owner look-up
// fails) refuses: it never passes. Only "nothing is there" is an answer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/errors.h"

namespace orvo::fileops {

// ---- liveness ----

// flock(2) on `fd` with `op` (LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB), tried
// again when a signal interrupts the wait; 0 or -1 with errno as flock sets
// it. What it proves: a kernel lock is held exactly as long as a descriptor
// of the open file it was taken on stays open in a live process, and the
// kernel lets go of it when that process ends, however it ends, in every
// pid namespace that shares the file system. So an exclusive lock taken
// with LOCK_NB on an entry proves that no live run holds it (its maker is
// gone, or let go), whatever the entry's age or the process id in its name;
// EWOULDBLOCK proves a live holder. The tool's locks all rest on it, each in
// its own shape: a staging entry or a version's place marker is locked
// itself, a state file's lock file beside it, "install.lock" in the tool
// home, and a project's directory for its requirements file.
int Flock(int fd, int op);

// Whether a process with id `pid` exists (one of another user's answers
// EPERM: it exists all the same). Only for what carries a process id and
// no lock (the shapes of earlier builds): an id proves less than a lock,
// since another process may have been given it since.
bool ProcessExists(pid_t pid);

}  // namespace orvo::fileops
