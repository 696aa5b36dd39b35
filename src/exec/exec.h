// The one seam through which the tool starts other programs. Children are
// started with posix_spawn on a path resolved here from PATH (never through a
// shell), with an explicit argument vector and environment; SIGPIPE and the
// signal mask are reset to their defaults in the child.
//
// The module's parts, one file each: command.h (what a child is given, the
// look-up of its program, the errors of a run), run.h (running it),
// executor.h (the seam the tool's code runs programs through). Inside the
// module: spawning.h (posix_spawn and the reaping of a child), pump.h (its
// input and output while it runs), long_work.h (what a child of long work
// started, and its stop), signal_relay.h (a child that stands in for the
// tool).
#pragma once

#include "exec/command.h"
#include "exec/executor.h"
#include "exec/run.h"
