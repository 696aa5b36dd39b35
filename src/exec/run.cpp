#include "exec/run.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "exec/deadline.h"
#include "exec/long_work.h"
#include "exec/pump.h"
#include "exec/signal_relay.h"
#include "exec/spawning.h"
#include "fileops/context.h"
#include "fileops/interrupt.h"

namespace orvo::exec {

Err Run(Command& cmd) {
  if (Passed(cmd.deadline)) return fileops::ErrDeadlineExceeded;
  // During long work a signal stops the child too, and nothing new starts
  // once the run is interrupted. Away from a terminal (or in a background
  // job) the child runs in a process group of its own, so whatever it
  // started can be stopped with it. As the terminal's foreground job the
  // child stays in the tool's group: in a group of its own it would be a
  // background job, stopped by the kernel the moment it reads the terminal
  // (an installer asking for a password); the terminal's Ctrl-C reaches the
  // whole foreground group anyway, and the tool stops the child itself.
  // Either way the tool is the subreaper of what the child starts, and an
  // interrupt kills all of it before the rollback.
  const int wake_fd = fileops::InterruptWakeFd();
  if (wake_fd >= 0 && fileops::InterruptSignal() != 0) return fileops::ErrInterrupted;
  const bool own_group = cmd.new_process_group || (wake_fd >= 0 && !ForegroundAtTerminal());
  if (wake_fd >= 0) BecomeSubreaper();
  if (cmd.relay_signals) return RunRelayingSignals(cmd, own_group);
  auto sp = Spawn(cmd, own_group);
  if (!sp) return sp.error();
  if (Pump(*sp, cmd, wake_fd)) {
    // Nobody reads any more: a child blocked on a full pipe must not hold
    // up its own end.
    sp->stdin_write.Reset();
    sp->stdout_read.Reset();
    sp->stderr_read.Reset();
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, sp->pid, 0)));
    return StopInterrupted(sp->pid, pidfd.get(), own_group);
  }
  if (cmd.deadline || wake_fd >= 0) return WaitUntil(sp->pid, cmd.deadline, wake_fd, own_group);
  return WaitFor(sp->pid);
}

Result<pid_t> StartDetached(Command cmd) {
  cmd.std_in = Input::Null();
  cmd.std_out = Output::Null();
  cmd.std_err = Output::Null();
  cmd.new_process_group = true;
  cmd.close_other_fds = true;
  auto sp = Spawn(cmd, true);
  if (!sp) return errors::Fail(sp.error());
  return sp->pid;
}

}  // namespace orvo::exec
