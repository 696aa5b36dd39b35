// A child that stands in for the tool (Command::relay_signals): the
// signals the tool gets while it runs are passed on to it, and the tool
// ends by the signal the child ended by. For the runs of this module
// (callers use exec.h).
#pragma once

#include "errors/errors.h"
#include "exec/command.h"

namespace orvo::exec {

// Runs the command as Run does (without a wake descriptor), its signals
// relayed; when the child ends by a signal the tool received too, or its
// start failed after one, the tool ends by that signal (this does not
// return).
Err RunRelayingSignals(Command& cmd, bool own_group);

}  // namespace orvo::exec
