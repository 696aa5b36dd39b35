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

// How long one poll waits: until the deadline or the end of the reading
// after the child's exit, whichever comes first (-1: for ever); while the
// exit is looked for without a process descriptor, at most 50 ms.
int PollTimeout(const std::optional<Clock::time_point>& deadline,
                const std::optional<Clock::time_point>& drain_until, bool has_pidfd) {
  int timeout = RemainingMs(Earlier(deadline, drain_until));
  if (!drain_until && !has_pidfd) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
  return timeout;
}

// The descriptors of one poll, each with its place in `fds` (-1: not
// watched).
struct Watched {
  pollfd fds[5] = {};
  int n = 0;
  int in = -1, out = -1, err = -1, pid = -1, wake = -1;

  int Add(int fd, short events) {
    fds[n] = {fd, events, 0};
    return n++;
  }
  bool Ready(int index) const { return index >= 0 && fds[index].revents != 0; }
};

bool AllClosed(const Spawned& sp) {
  return sp.stdin_write.get() < 0 && sp.stdout_read.get() < 0 && sp.stderr_read.get() < 0;
}

// What one poll waits on: the pipe ends still open, the child's process
// descriptor (-1: none, or its exit was seen) and the wake descriptor (-1:
// none).
Watched Watch(const Spawned& sp, int pidfd, int wake_fd) {
  Watched w;
  if (sp.stdin_write.get() >= 0) w.in = w.Add(sp.stdin_write.get(), POLLOUT);
  if (sp.stdout_read.get() >= 0) w.out = w.Add(sp.stdout_read.get(), POLLIN);
  if (sp.stderr_read.get() >= 0) w.err = w.Add(sp.stderr_read.get(), POLLIN);
  if (pidfd >= 0) w.pid = w.Add(pidfd, POLLIN);
  if (wake_fd >= 0) w.wake = w.Add(wake_fd, POLLIN);
  return w;
}

// Writes what the child's input takes now; its pipe is closed once all is
// written or the child stopped reading.
void FeedInput(Fd& stdin_write, std::string_view* pending) {
  ssize_t w = ::write(stdin_write.get(), pending->data(), pending->size());
  if (w > 0) pending->remove_prefix(static_cast<size_t>(w));
  if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending->empty()) {
    stdin_write.Reset();
  }
}

// Reads what an output pipe holds and hands it to the sink; the pipe is
// closed at its end or on an error.
void DrainOutput(Fd& fd, const Output& o, std::string& buf) {
  ssize_t r = ::read(fd.get(), buf.data(), buf.size());
  if (r > 0) {
    if (o.sink()) o.sink()(std::string_view(buf.data(), static_cast<size_t>(r)));
  } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.Reset();
  }
}

// Whether the child's exit shows in this round: its process descriptor
// became readable or, without one, a look finds it ended.
bool ExitSeen(const Watched& w, int pidfd, pid_t pid) {
  return w.pid >= 0 ? w.Ready(w.pid) : pidfd < 0 && Ended(pid);
}

// What the child started and left holding the pipes is left running; its
// next write to them gets SIGPIPE (or EPIPE).
void ClosePipes(Spawned& sp) {
  sp.stdin_write.Reset();
  sp.stdout_read.Reset();
  sp.stderr_read.Reset();
}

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
    if (AllClosed(sp)) return false;
    Watched w = Watch(sp, drain_until ? -1 : pidfd.get(), wake_fd);
    if (::poll(w.fds, static_cast<nfds_t>(w.n),
               PollTimeout(cmd.deadline, drain_until, pidfd.get() >= 0)) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w.Ready(w.wake)) return true;
    if (w.Ready(w.in)) FeedInput(sp.stdin_write, &pending_input);
    if (w.Ready(w.out)) DrainOutput(sp.stdout_read, cmd.std_out, buf);
    if (w.Ready(w.err)) DrainOutput(sp.stderr_read, cmd.std_err, buf);
    if (!drain_until && ExitSeen(w, pidfd.get(), sp.pid)) {
      drain_until = Clock::now() + kDrainAfterExit;
    }
    if (Passed(cmd.deadline)) return false;
    if (Passed(drain_until)) {
      ClosePipes(sp);
      return false;
    }
  }
}

}  // namespace orvo::exec
