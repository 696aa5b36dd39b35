#include "exec/long_work.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "exec/spawning.h"
#include "fileops/context.h"
#include "fileops/interrupt.h"
#include "proctree/proctree.h"

namespace orvo::exec {

namespace {

// Kills everything `child` started, however it was left: its live
// descendants, and the orphans handed to this process as their subreaper
// (children it did not start itself) with theirs, until none is left. A
// killed child of this process is reaped; `child` itself is left to the
// caller.
void KillDescendants(pid_t child) {
  const pid_t self = ::getpid();
  for (int round = 0; round < 1000; ++round) {
    std::multimap<pid_t, pid_t> below;
    std::vector<pid_t> roots{child};
    for (const auto& p : proctree::ListProcesses()) {
      below.emplace(p.parent, p.pid);
      if (p.parent == self && p.pid != child && !StartedHere(p.pid)) roots.push_back(p.pid);
    }
    std::vector<pid_t> tree;
    for (size_t i = 0; i < roots.size(); ++i) {
      const pid_t p = roots[i];
      if (p != child) tree.push_back(p);
      auto [from, to] = below.equal_range(p);
      for (auto it = from; it != to; ++it) {
        if (it->second != self) roots.push_back(it->second);
      }
    }
    if (tree.empty()) return;
    for (pid_t p : tree) ::kill(p, SIGKILL);
    // Those that are this process's children now are reaped (which waits
    // for their end); the others are looked for again once their parent,
    // killed too, has handed them over.
    for (pid_t p : tree) {
      int status = 0;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// How long an interrupted child (or its process group) may take to end after
// the signal was passed on, before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Waits until the child ends, `until` passes (false then) or, with a wake
// descriptor, the process is interrupted (false then too).
bool AwaitEnd(pid_t pid, int pidfd, Clock::time_point until, int wake_fd) {
  for (;;) {
    if (Ended(pid)) return true;
    if (Clock::now() >= until) return false;
    if (wake_fd >= 0 && fileops::InterruptSignal() != 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    const int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, pidfd >= 0 ? 1000 : 10));
    pollfd p[2];
    nfds_t n = 0;
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    if (wake_fd >= 0) p[n++] = {wake_fd, POLLIN, 0};
    ::poll(n ? p : nullptr, n, timeout);
  }
}

}  // namespace

// Long work makes this process the subreaper of what its children start:
// an installer's child whose parent has ended stays below the tool, where
// an interrupt can still find and stop it.
void BecomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

// The run was interrupted: the child (with `group`, its whole process
// group) gets the signal the tool got, then, after a grace period or once
// the child has ended, what is left is killed; the child is reaped.
Err StopInterrupted(pid_t pid, int pidfd, bool group) {
  const int sig = fileops::InterruptSignal();
  const auto send = [&](int s) { group ? ::killpg(pid, s) : ::kill(pid, s); };
  send(sig != 0 ? sig : SIGTERM);
  // Ended in time or not, what is left is killed next.
  (void)AwaitEnd(pid, pidfd, Clock::now() + kStopGrace, -1);
  send(SIGKILL);
  // Nothing the child started outlives the rollback that follows, also
  // what left its group or was left behind by a parent that has ended.
  KillDescendants(pid);
  // Only reaps the killed child: its status is not the outcome reported.
  (void)WaitFor(pid);
  return fileops::ErrInterrupted;
}

// Waits for the child up to `deadline` (none: for ever); past it the child
// is killed. With a wake descriptor an interrupt stops the child (and its
// group, with `group`).
Err WaitUntil(pid_t pid, std::optional<Clock::time_point> deadline, int wake_fd, bool group) {
  // A process descriptor (close-on-exec) becomes readable when the child
  // exits; without one (old kernels) the exit is noticed by polling.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const bool ended =
      AwaitEnd(pid, pidfd.get(), deadline.value_or(Clock::time_point::max()), wake_fd);
  if (ended) {
    const bool interrupted = wake_fd >= 0 && fileops::InterruptSignal() != 0;
    // What it started is stopped before the rollback.
    if (interrupted) KillDescendants(pid);
    Err status = WaitFor(pid);
    // A child that shares the tool's terminal gets its Ctrl-C too and may
    // end of it before the tool looks: that failure is the interrupt.
    if (status && interrupted) return fileops::ErrInterrupted;
    return status;
  }
  if (wake_fd >= 0 && fileops::InterruptSignal() != 0)
    return StopInterrupted(pid, pidfd.get(), group);
  ::kill(pid, SIGKILL);
  // Only reaps the killed child: its status is not the outcome reported.
  (void)WaitFor(pid);
  return fileops::ErrDeadlineExceeded;
}

// Whether this process is the foreground job of its controlling terminal.
bool ForegroundAtTerminal() {
  const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool foreground = ::tcgetpgrp(fd) == ::getpgrp();
  ::close(fd);
  return foreground;
}

}  // namespace orvo::exec
