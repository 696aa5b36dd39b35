// Running a prepared command: to its end, or started and left to run.
#pragma once

#include <sys/types.h>

#include "errors/errors.h"
#include "exec/command.h"

namespace orvo::exec {

// Starts the command and waits for it, feeding its input and delivering its
// output to the sinks meanwhile. Null on exit status 0; ExitError on a
// non-zero status or a signal; StartError (or lookup_error) when nothing ran;
// fileops::ErrDeadlineExceeded when the deadline ended it. The run ends
// when the child exits: what arrives on its pipes is read for at most 2 s
// more (or up to the deadline, when that comes first), then the pipes are
// closed. What the child started and left holding them is left running,
// and gets SIGPIPE at its next write to them.
// During long work (a fileops::InterruptScope) an interrupt passes the
// tool's signal on, kills what is left after a grace period, and fails the
// run with fileops::ErrInterrupted; once interrupted, nothing new starts.
// There the child runs in a process group of its own, which the signal
// reaches as a whole, unless the tool is the foreground job of its
// controlling terminal: then the child stays in the tool's group (so it may
// read the terminal) and only the child itself is signalled. After the
// grace period everything the child started is killed too, also what left
// its group or outlived its parent (the tool is their subreaper).
Err Run(Command& cmd);

// Starts the command without waiting for it: in a process group of its own,
// standard streams on the null device, every other descriptor closed. For
// services that outlive the tool. Returns the child's process id.
Result<pid_t> StartDetached(Command cmd);

}  // namespace orvo::exec
