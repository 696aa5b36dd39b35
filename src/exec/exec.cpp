#include "exec/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/strfmt.h"
#include "fileops/context.h"
#include "fileops/interrupt.h"
#include "logging/logger.h"
#include "logging/output.h"
#include "logging/outside.h"
#include "proctree/proctree.h"

extern char** environ;

namespace orvo::exec {

const Err ErrNotFound = errors::Sentinel("executable file not found in $PATH");

// ---- streams ----

Output Output::Inherit() {
  Output o;
  o.kind_ = Kind::kInherit;
  return o;
}
Output Output::Fd(int fd) {
  Output o;
  o.kind_ = Kind::kFd;
  o.fd_ = fd;
  return o;
}
Output Output::ToSink(Sink sink) {
  Output o;
  o.kind_ = Kind::kSink;
  o.sink_ = std::move(sink);
  return o;
}
Output Output::Buffer(std::string* buffer) {
  return ToSink([buffer](std::string_view data) { buffer->append(data); });
}
Output Output::SameAsStdout() {
  Output o;
  o.kind_ = Kind::kStdout;
  return o;
}
Output Output::PassedOnTo(int fd) {
  if (::isatty(fd) == 1) return Fd(fd);
  return ToSink([fd](std::string_view bytes) { logging::PassOnChildOutput(fd, bytes); });
}

Input Input::Inherit() {
  Input i;
  i.kind_ = Kind::kInherit;
  return i;
}
Input Input::Fd(int fd) {
  Input i;
  i.kind_ = Kind::kFd;
  i.fd_ = fd;
  return i;
}
Input Input::Data(std::string data) {
  Input i;
  i.kind_ = Kind::kData;
  i.data_ = std::move(data);
  return i;
}

// ---- errors ----

std::string ExitError::Message() const {
  if (signal_ != 0) {
    std::string name = ::strsignal(signal_) ? ::strsignal(signal_) : "unknown signal";
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", exit_code_);
}

std::optional<int> ExitCodeOf(const Err& err) {
  if (!err) return 0;
  if (auto* e = errors::As<ExitError>(err)) return e->ExitCode();
  return std::nullopt;
}

// ---- look-up ----

namespace {

// 0 when `path` is an executable regular file (for us), else an errno value.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

Err LookupError(std::string_view name, Err cause) {
  return std::make_shared<StartError>(
      fmt::format("exec: {}: {}", base::Quote(name), errors::Text(cause)), std::move(cause));
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (int e = CheckExecutable(n)) return errors::Fail(LookupError(name, errors::FromErrno(e)));
    return n;
  }
  if (!n.empty()) {
    for (const auto& dir : base::Split(path_list, ":")) {
      // Empty and relative entries would resolve against the working
      // directory; they are skipped.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir.back() == '/' ? dir + n : dir + "/" + n;
      if (CheckExecutable(candidate) == 0) return candidate;
    }
  }
  return errors::Fail(LookupError(name, ErrNotFound));
}

Result<std::string> LookPath(std::string_view name) {
  const char* p = std::getenv("PATH");
  return LookPath(name, p ? p : "");
}

Command MakeCommand(std::string_view program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.path = std::string(program);
  cmd.args.reserve(args.size() + 1);
  cmd.args.emplace_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (program.find('/') == std::string_view::npos) {
    auto resolved = LookPath(program);
    if (resolved) {
      cmd.path = *resolved;
    } else {
      cmd.lookup_error = resolved.error();
    }
  }
  return cmd;
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// ---- running ----

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// Moves a descriptor that landed on 0, 1 or 2 (the tool's own standard
// streams were closed) above them, so the child's dup2 actions cannot clash.
int AboveStdStreams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Err MakePipe(Pipe* p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::FromErrno(errno);
  p->read = Fd(AboveStdStreams(fds[0]));
  p->write = Fd(AboveStdStreams(fds[1]));
  if (p->read.get() < 0 || p->write.get() < 0) return errors::FromErrno(EMFILE);
  return nullptr;
}

// What the parent keeps after the spawn: its pipe ends.
struct Spawned {
  pid_t pid = -1;
  Fd stdin_write;
  Fd stdout_read;
  Fd stderr_read;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  std::vector<Fd> keep_;  // parent copies of caller descriptors, closed after the spawn
};

Err SpawnStartError(const Command& cmd, int e) {
  Err cause = errors::FromErrno(e);
  return std::make_shared<StartError>(
      fmt::format("fork/exec {}: {}", logging::Outside{cmd.path}, cause->Message()), cause);
}

// Copies a caller's descriptor to a fresh close-on-exec number above 2, so
// that the dup2 actions can never overwrite each other's sources.
Result<int> StableCopy(SpawnSetup& s, int fd) {
  int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (c < 0) return errors::Fail(errors::FromErrno(errno));
  s.keep_.emplace_back(c);
  return c;
}

// The children this process started itself. Any other child it has was
// handed to it as the subreaper of long work: an orphan of what a child
// started.
std::mutex& StartedMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<pid_t>& Started() {
  static auto* started = new std::set<pid_t>;
  return *started;
}
// Called with StartedMu held since before the spawn, so that a child this
// process started is never seen without its note.
void NoteStarted(pid_t pid) { Started().insert(pid); }
bool StartedHere(pid_t pid) {
  std::lock_guard lock(StartedMu());
  return Started().contains(pid);
}

Result<Spawned> Spawn(const Command& cmd, bool own_group) {
  if (cmd.lookup_error) return errors::Fail(cmd.lookup_error);
  SpawnSetup s;
  Spawned out;
  Pipe in_pipe, out_pipe, err_pipe;

  // Standard input.
  switch (cmd.std_in.kind()) {
    case Input::Kind::kNull:
      posix_spawn_file_actions_addopen(&s.fa_, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Kind::kInherit:
      break;
    case Input::Kind::kFd: {
      auto c = StableCopy(s, cmd.std_in.fd());
      if (!c) return errors::Fail(SpawnStartError(cmd, EBADF));
      posix_spawn_file_actions_adddup2(&s.fa_, *c, 0);
      break;
    }
    case Input::Kind::kData:
      if (Err e = MakePipe(&in_pipe)) return errors::Fail(e);
      posix_spawn_file_actions_adddup2(&s.fa_, in_pipe.read.get(), 0);
      break;
  }
  // Standard output and standard error.
  auto add_output = [&](const Output& o, int target, Pipe* pipe) -> Err {
    switch (o.kind()) {
      case Output::Kind::kNull:
        posix_spawn_file_actions_addopen(&s.fa_, target, "/dev/null", O_WRONLY, 0);
        return nullptr;
      case Output::Kind::kInherit:
        return nullptr;
      case Output::Kind::kFd: {
        auto c = StableCopy(s, o.fd());
        if (!c) return SpawnStartError(cmd, EBADF);
        posix_spawn_file_actions_adddup2(&s.fa_, *c, target);
        return nullptr;
      }
      case Output::Kind::kSink:
        if (Err e = MakePipe(pipe)) return e;
        posix_spawn_file_actions_adddup2(&s.fa_, pipe->write.get(), target);
        return nullptr;
      case Output::Kind::kStdout:
        // Runs after standard output's own action, so 2 follows 1.
        if (target == 2) posix_spawn_file_actions_adddup2(&s.fa_, 1, 2);
        return nullptr;
    }
    return nullptr;
  };
  if (Err e = add_output(cmd.std_out, 1, &out_pipe)) return errors::Fail(e);
  if (Err e = add_output(cmd.std_err, 2, &err_pipe)) return errors::Fail(e);

  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa_, cmd.dir.c_str());
  if (cmd.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&s.fa_, 3);

  // SIGPIPE is ignored in the tool; children get the default back, and an
  // empty signal mask.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t def, mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&s.attr_, &def);
  posix_spawnattr_setsigmask(&s.attr_, &mask);
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr_, 0);
  }
  posix_spawnattr_setflags(&s.attr_, flags);

  std::vector<char*> argv;
  std::vector<std::string> args = cmd.args;
  if (args.empty()) args.push_back(cmd.path);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = cmd.env ? *cmd.env : CurrentEnviron();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  std::unique_lock started(StartedMu());
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &s.fa_, &s.attr_, argv.data(), envp.data());
  // A program this process has just written (a downloaded service or tool)
  // is "busy" while a child that another thread is starting still holds the
  // write descriptor it inherited: that lasts only until the child's own
  // exec closes it, so the start is tried again for a moment.
  for (int wait_ms = 1; rc == ETXTBSY && wait_ms <= 256; wait_ms *= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    rc = ::posix_spawn(&pid, cmd.path.c_str(), &s.fa_, &s.attr_, argv.data(), envp.data());
  }
  if (rc != 0) return errors::Fail(SpawnStartError(cmd, rc));
  NoteStarted(pid);
  started.unlock();
  out.pid = pid;
  out.stdin_write = std::move(in_pipe.write);
  out.stdout_read = std::move(out_pipe.read);
  out.stderr_read = std::move(err_pipe.read);
  return out;
}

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

using Clock = std::chrono::steady_clock;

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

bool Passed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// Whether the child has ended, without reaping it: its process id, and so
// its process group, stay reserved until waitpid.
bool Ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno != EINTR;
  return info.si_pid == pid;
}

// How long the output of a child that has exited is still read: what it
// started may hold the pipes for its whole life (an installer's `sleep &`,
// a daemon that keeps standard error), and the run ends with the program.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// Feeds the child's input and drains its output until the pipes close, the
// command's deadline passes, or the child has exited and kDrainAfterExit
// has passed since; the pipes are closed then. With a wake descriptor (long
// work that a signal can interrupt) it also returns once that becomes
// readable: true then.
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

Err StatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return nullptr;
    return std::make_shared<ExitError>(code, 0);
  }
  if (WIFSIGNALED(status)) return std::make_shared<ExitError>(-1, WTERMSIG(status));
  return std::make_shared<ExitError>(-1, 0);
}

Err WaitFor(pid_t pid) {
  // Waited for first, then reaped and forgotten in one step: the process id
  // cannot be reused by a child another thread starts between the two.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return errors::FromErrno(errno);
  }
  int status = 0;
  {
    std::lock_guard lock(StartedMu());
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return errors::FromErrno(errno);
    }
    Started().erase(pid);
  }
  return StatusError(status);
}

// ---- what a child of long work started ----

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

// Long work makes this process the subreaper of what its children start:
// an installer's child whose parent has ended stays below the tool, where
// an interrupt can still find and stop it.
void BecomeSubreaper() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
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

// ---- a child that stands in for the tool ----

constexpr int kRelayed[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Shared with the handler, which may run on any thread: lock-free atomics
// only. Bit n stands for signal n.
std::atomic<pid_t> g_relay_child{0};
std::atomic<unsigned> g_relay_received{0};
std::atomic<unsigned> g_relay_pending{0};
// Who sent a pending signal, by its number: a process id; 0 or -1 (several
// senders) when unknown.
std::atomic<pid_t> g_relay_sender[32];

// Whether `sender` is the child, one of its descendants, or another process
// below this one (this process is the child's parent, and the subreaper of
// what long work left behind): the sender's parents are walked up through
// /proc until the child or this process is met. A sender that is gone or
// cannot be read counts as one from outside. Async-signal-safe.
bool SentFromTheChildsTree(pid_t sender, pid_t child) {
  const pid_t self = ::getpid();
  if (sender <= 0 || sender == self) return false;
  pid_t p = sender;
  for (int depth = 0; depth < proctree::kMaxAncestry; ++depth) {
    if (p == child) return true;
    char state = 0;
    pid_t parent = 0;
    if (!proctree::ReadStat(p, &state, &parent) || parent <= 0) return false;
    if (parent == self) return true;
    p = parent;
  }
  return false;
}

// Passes `sig`, sent by `sender` (0 or -1: unknown), on to the child,
// unless the child's own tree sent it. Async-signal-safe.
void PassOn(pid_t child, int sig, pid_t sender) {
  if (sender > 0 && SentFromTheChildsTree(sender, child)) return;
  ::kill(child, sig);
}

// Async-signal-safe: atomics, /proc reads and kill only.
void OnRelayedSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const unsigned bit = 1u << sig;
  g_relay_received.fetch_or(bit);
  // The terminal (the kernel) signals the whole foreground group, the child
  // with it. A signal that the child or a process it started sent either
  // went to a group the child is in, and reached it already, or was meant
  // for the tool alone. What another process sent to the tool is passed on,
  // once, to the child only (never to the group, which may be the tool's
  // own): from outside, a signal to the tool alone and one to its whole
  // group look the same, so the latter reaches the child twice.
  if (info == nullptr || info->si_code > 0) {
    errno = saved_errno;
    return;
  }
  // The sender is noted before the mark, so that whoever takes the mark
  // finds it; two different senders leave it unknown.
  pid_t none = 0;
  if (!g_relay_sender[sig].compare_exchange_strong(none, info->si_pid) && none != info->si_pid)
    g_relay_sender[sig].store(-1);
  g_relay_pending.fetch_or(bit);
  // Whoever clears the mark passes the signal on: here, or the starter once
  // the child exists (it may be started but not yet stored).
  const pid_t child = g_relay_child.load();
  if (child > 0 && (g_relay_pending.fetch_and(~bit) & bit))
    PassOn(child, sig, g_relay_sender[sig].exchange(0));
  errno = saved_errno;
}

class RelayHandlers {
 public:
  RelayHandlers() {
    g_relay_received.store(0);
    g_relay_pending.store(0);
    for (auto& sender : g_relay_sender) sender.store(0);
    for (size_t i = 0; i < std::size(kRelayed); ++i) {
      struct sigaction current {};
      if (::sigaction(kRelayed[i], nullptr, &current) != 0) continue;
      if (current.sa_handler == SIG_IGN) continue;  // the caller wants it ignored
      struct sigaction sa {};
      sa.sa_sigaction = OnRelayedSignal;
      sigemptyset(&sa.sa_mask);
      for (int r : kRelayed) sigaddset(&sa.sa_mask, r);
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      installed_[i] = ::sigaction(kRelayed[i], &sa, &previous_[i]) == 0;
    }
  }
  ~RelayHandlers() {
    for (size_t i = 0; i < std::size(kRelayed); ++i) {
      if (installed_[i]) ::sigaction(kRelayed[i], &previous_[i], nullptr);
    }
  }
  RelayHandlers(const RelayHandlers&) = delete;
  RelayHandlers& operator=(const RelayHandlers&) = delete;

 private:
  struct sigaction previous_[std::size(kRelayed)] = {};
  bool installed_[std::size(kRelayed)] = {};
};

// Ends this process by `sig` with its default action, as the child ended.
void RaiseDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

// The lowest signal of a received mask, or 0.
int FirstSignal(unsigned mask) {
  for (int sig : kRelayed) {
    if (mask & (1u << sig)) return sig;
  }
  return 0;
}

Err RunRelayingSignals(Command& cmd, bool own_group) {
  Err outcome;
  unsigned received = 0;
  int died_of = 0;
  {
    RelayHandlers handlers;
    auto sp = Spawn(cmd, own_group);
    if (!sp) {
      received = g_relay_received.load();
      outcome = sp.error();
    } else {
      g_relay_child.store(sp->pid);
      // What came before the child was stored here is passed on now, unless
      // the child (started already) or what it started sent it.
      const unsigned early = g_relay_pending.exchange(0);
      for (int sig : kRelayed) {
        if (early & (1u << sig)) PassOn(sp->pid, sig, g_relay_sender[sig].exchange(0));
      }
      // Without a wake descriptor it returns only false; the child's status
      // below is the outcome.
      (void)Pump(*sp, cmd, -1);
      // Waited for without reaping: the process id stays the child's while
      // a late signal may still be passed on to it.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(sp->pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      g_relay_child.store(0);
      received = g_relay_received.load();
      outcome = WaitFor(sp->pid);
    }
  }
  if (const auto* exit = errors::As<ExitError>(outcome)) died_of = exit->Signal();
  // The child ended by a signal the tool got too (the terminal's Ctrl-C, a
  // supervisor's SIGTERM): the tool ends the same way, so a caller such as
  // a shell loop sees the signal. A start that failed after a signal ends
  // by that signal too.
  if (died_of != 0 && (received & (1u << died_of))) RaiseDefault(died_of);
  if (outcome && !errors::As<ExitError>(outcome) && received) RaiseDefault(FirstSignal(received));
  return outcome;
}

}  // namespace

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

// ---- the seam ----

Captured RealCommandExecutor::Execute(std::string_view program,
                                      const std::vector<std::string>& args) {
  Command cmd = SetupExecCommand(program, args);
  return ExecuteCommand(cmd);
}

Captured RealCommandExecutor::ExecuteCommand(Command& cmd) {
  Captured c;
  cmd.std_out = Output::Buffer(&c.stdout_bytes);
  cmd.std_err = Output::Buffer(&c.stderr_bytes);
  c.err = Run(cmd);
  // The buffers belong to this call; do not leave the command pointing at them.
  cmd.std_out = Output::Null();
  cmd.std_err = Output::Null();
  return c;
}

Err RealCommandExecutor::ExecuteWithStream(Output std_out, Output std_err, std::string_view program,
                                           const std::vector<std::string>& args) {
  Command cmd = SetupExecCommand(program, args);
  cmd.std_out = std::move(std_out);
  cmd.std_err = std::move(std_err);
  return Run(cmd);
}

CapturedStderr RealCommandExecutor::LoggedExecute(std::string_view program,
                                                  const std::vector<std::string>& args) {
  CapturedStderr c;
  // In JSON mode nothing of the child's output may mix with the result.
  Output out = logging::IsJSONMode() ? Output::Null() : Output::PassedOnTo(1);
  c.err = ExecuteWithStream(std::move(out), Output::Buffer(&c.stderr_bytes), program, args);
  return c;
}

Command RealCommandExecutor::SetupExecCommand(std::string_view program,
                                              const std::vector<std::string>& args) {
  return MakeCommand(program, args);
}

namespace {
std::atomic<CommandExecutor*> g_override{nullptr};
}

CommandExecutor& DefaultCommandExecutor() {
  static RealCommandExecutor* real = new RealCommandExecutor();
  if (CommandExecutor* o = g_override.load()) return *o;
  return *real;
}

ScopedDefaultCommandExecutor::ScopedDefaultCommandExecutor(CommandExecutor* executor)
    : previous_(g_override.exchange(executor)) {}
ScopedDefaultCommandExecutor::~ScopedDefaultCommandExecutor() { g_override.store(previous_); }

}  // namespace orvo::exec
