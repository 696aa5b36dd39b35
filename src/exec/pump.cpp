#include "exec/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "exec/deadline.h"

namespace orvo::exec {

namespace {

// Blocks SIGPIPE on this thread while we feed a child's input, so a child
// that stops reading gives EPIPE instead of ending the tool, and swallows a
// SIGPIPE raised meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Milliseconds to the deadline for poll: -1 without one, rounded up so the
// loop does not spin just before it.
int RemainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(left.count()) + 1;
}

// The earlier of two points in time; unset stands for never.
std::optional<Clock::time_point> Earlier(const std::optional<Clock::time_point>& a,
                                         const std::optional<Clock::time_point>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// How long the output of a child that has exited is still read: what it
// started may hold the pipes for its whole life (an installer's `sleep &`,
// a daemon that keeps standard error), and the run ends with the program.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

}  // namespace

bool Pump(Spawned& sp, const Command& cmd, int wake_fd) {
  std::string_view pending_input = cmd.std_in.kind() == Input::Kind::kData
                                       ? std::string_view(cmd.std_in.data())
                                       : std::string_view();
  std::optional<SigpipeGuard> guard;
  if (sp.stdin_write.get() >= 0) {
    guard.emplace();
    ::fcntl(sp.stdin_write.get(), F_SETFL, O_NONBLOCK);
    if (pending_input.empty()) sp.stdin_write.Reset();
  }
  // The read buffer only when there is output to drain (a forwarded command
  // inherits all three streams), and on the heap: a 64 KiB frame touches
  // stack pages the process has not used yet, each one more page fault.
  std::string buf;
  // The child's exit starts the last stretch of reading. It is seen through
  // a process descriptor (close-on-exec), or without one (old kernels)
  // looked for between short polls.
  Fd pidfd;
  if (sp.stdout_read.get() >= 0 || sp.stderr_read.get() >= 0 || sp.stdin_write.get() >= 0) {
    if (sp.stdout_read.get() >= 0 || sp.stderr_read.get() >= 0) buf.resize(64 * 1024);
    pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, sp.pid, 0)));
  }
  std::optional<Clock::time_point> drain_until;
  for (;;) {
    pollfd fds[5];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1, idx_pid = -1, idx_wake = -1;
    if (sp.stdin_write.get() >= 0) {
      idx_in = n;
      fds[n++] = {sp.stdin_write.get(), POLLOUT, 0};
    }
    if (sp.stdout_read.get() >= 0) {
      idx_out = n;
      fds[n++] = {sp.stdout_read.get(), POLLIN, 0};
    }
    if (sp.stderr_read.get() >= 0) {
      idx_err = n;
      fds[n++] = {sp.stderr_read.get(), POLLIN, 0};
    }
    if (n == 0) return false;
    if (!drain_until && pidfd.get() >= 0) {
      idx_pid = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (wake_fd >= 0) {
      idx_wake = n;
      fds[n++] = {wake_fd, POLLIN, 0};
    }
    int timeout = RemainingMs(Earlier(cmd.deadline, drain_until));
    if (!drain_until && pidfd.get() < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (idx_wake >= 0 && fds[idx_wake].revents) return true;
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(sp.stdin_write.get(), pending_input.data(), pending_input.size());
      if (w > 0) pending_input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) {
        sp.stdin_write.Reset();
      }
    }
    auto drain = [&](int idx, Fd& fd, const Output& o) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(fd.get(), buf.data(), buf.size());
      if (r > 0) {
        if (o.sink()) o.sink()(std::string_view(buf.data(), static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    };
    drain(idx_out, sp.stdout_read, cmd.std_out);
    drain(idx_err, sp.stderr_read, cmd.std_err);
    if (!drain_until &&
        (idx_pid >= 0 ? fds[idx_pid].revents != 0 : pidfd.get() < 0 && Ended(sp.pid))) {
      drain_until = Clock::now() + kDrainAfterExit;
    }
    if (Passed(cmd.deadline)) return false;
    if (Passed(drain_until)) {
      // What the child started and left holding the pipes is left running;
      // its next write to them gets SIGPIPE (or EPIPE).
      sp.stdin_write.Reset();
      sp.stdout_read.Reset();
      sp.stderr_read.Reset();
      return false;
    }
  }
}

}  // namespace orvo::exec
