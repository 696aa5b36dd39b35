// What a child of long work started: the tool as the subreaper of it, the
// stop of an interrupted child with everything below it, the wait up to a
// deadline. For the runs of this module (callers use exec.h).
#pragma once

#include <sys/types.h>

#include <optional>

#include "errors/errors.h"
#include "exec/deadline.h"

namespace orvo::exec {

// Long work makes this process the subreaper of what its children start:
// an installer's child whose parent has ended stays below the tool, where
// an interrupt can still find and stop it.
void BecomeSubreaper();

// The run was interrupted: the child (with `group`, its whole process
// group) gets the signal the tool got, then, after a grace period or once
// the child has ended, what is left is killed; the child is reaped.
Err StopInterrupted(pid_t pid, int pidfd, bool group);

// Waits for the child up to `deadline` (none: for ever); past it the child
// is killed. With a wake descriptor an interrupt stops the child (and its
// group, with `group`).
Err WaitUntil(pid_t pid, std::optional<Clock::time_point> deadline, int wake_fd, bool group);

// Whether this process is the foreground job of its controlling terminal.
bool ForegroundAtTerminal();

}  // namespace orvo::exec
