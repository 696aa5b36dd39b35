// What /proc shows of the processes now: each one's state and parent, and
// the line of parents above this process. The signal relay reads a parent
// inside its handler, so ReadStat allocates nothing and only opens, reads
// and closes.
#pragma once

#include <sys/types.h>

#include <vector>

namespace orvo::proctree {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  bool zombie = false;
};

// How many parents a walk up through /proc looks at before it gives up.
inline constexpr int kMaxAncestry = 4096;

// The state letter and the parent of a process, from "pid (name) S ppid ..."
// in /proc/<pid>/stat; false when it is gone or cannot be read. The name
// may hold anything, so the fields are read after its last ')'.
// Async-signal-safe (open, read and close only, no formatting), for the
// relay's signal handler.
bool ReadStat(pid_t pid, char* state, pid_t* parent);

// Every process /proc shows now, with its parent.
std::vector<ProcessEntry> ListProcesses();

// Whether this process runs below `pid`: `pid` is its parent, or its
// parent's parent, and so on, as /proc shows them now.
bool IsAncestor(pid_t pid);

}  // namespace orvo::proctree
