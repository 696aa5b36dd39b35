// Feeding a running child's input and passing its output on, for the runs
// of this module (callers use exec.h).
#pragma once

#include "exec/command.h"
#include "exec/spawning.h"

namespace orvo::exec {

// Feeds the child's input and drains its output until the pipes close, the
// command's deadline passes, or the child has exited and kDrainAfterExit
// has passed since; the pipes are closed then. With a wake descriptor (long
// work that a signal can interrupt) it also returns once that becomes
// readable: true then.
bool Pump(Spawned& sp, const Command& cmd, int wake_fd);

}  // namespace orvo::exec
