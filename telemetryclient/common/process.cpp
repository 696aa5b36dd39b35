/*
 * Runs child programs with posix_spawn, either to their end with optional capture and deadline, or
 * detached. Both ways set up descriptors 0 to 2, close the others, and pass spawn attributes and
 * an argument vector. RunCommand then polls the pipes and a process descriptor in one loop, so
 * output is drained while the child runs and cannot block it on a full pipe. StartDetached returns
 * the pid without waiting. LookPath turns a bare name into a path, which is needed because
 * posix_spawn does not search PATH.
 */
#include "telemetryclient/common/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strfmt.h"

extern char** environ;

namespace telemetryclient::common {

using orvo::Err;
namespace errors = orvo::errors;

// One shared object, returned both when the deadline has passed before the start and after a kill,
// so a caller can recognise it by identity.
const Err ErrDeadlineExceeded = errors::New("context deadline exceeded");

// The stored value is a raw wait status, not an exit code: on Linux 256 reads as "exit status 1",
// and 9 as "signal: killed".
std::string ExitError::Message() const {
  if (WIFEXITED(status_)) return fmt::format("exit status {}", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    std::string name = strsignal(WTERMSIG(status_));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status_);
}

// Gives -1 for a child ended by a signal, which has no exit code.
int ExitError::ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

namespace {

// Owns a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so just one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Err SpawnError(const std::string& program, int rc) {
  return errors::WithCause(fmt::format("failed to start {}: {}", program, std::strerror(rc)),
                           errors::FromErrno(rc));
}

// The pointers refer into the caller's strings, which must outlive the spawn call. The program
// itself becomes argv[0], and the closing null marks the end of the list.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawn attributes every child gets: default SIGPIPE, nothing blocked, and
// optionally a process group of its own.
class SpawnAttr {
 public:
  // Ignored signals and the signal mask survive an exec, so without these settings the child would
  // inherit the parent's.
  explicit SpawnAttr(bool new_group) {
    posix_spawnattr_init(&attr_);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &def);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attr_, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 means that the child's own pid becomes the group id.
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The actions run in the child in the order they were added, so the order of the calls here
// matters.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }
  void DevNull(int fd, int flags) {
    posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0);
  }
  void Dup(int from, int to) { posix_spawn_file_actions_adddup2(&fa_, from, to); }
  void CloseFrom(int fd) { posix_spawn_file_actions_addclosefrom_np(&fa_, fd); }

 private:
  posix_spawn_file_actions_t fa_;
};

// Result is a poll timeout: -1 waits without limit, 0 returns at once. With 250.7 ms left, the
// cast gives 250 and the result is 251.
int RemainingMs(const std::optional<Deadline>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so that the loop does not spin just before the deadline.
  return static_cast<int>(left.count()) + 1;
}

bool Passed(const std::optional<Deadline>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

}  // namespace

Err RunCommand(const Command& cmd, CommandOutput* output) {
  // Takes the output when the caller passes null. A caller's own buffers are appended to, not
  // cleared.
  CommandOutput local;
  CommandOutput& out = output ? *output : local;
  if (Passed(cmd.deadline)) return ErrDeadlineExceeded;

  Fd out_r, out_w, err_r, err_w;
  auto make_pipe = [](Fd& r, Fd& w) -> Err {
    int p[2];
    // Close-on-exec keeps the pipe ends out of children that other threads may start meanwhile.
    // The copies made by Dup do not carry the flag and stay open in the child.
    if (::pipe2(p, O_CLOEXEC) != 0) return errors::FromErrno(errno);
    r = Fd(p[0]);
    w = Fd(p[1]);
    return nullptr;
  };
  FileActions fa;
  fa.DevNull(0, O_RDONLY);
  switch (cmd.capture) {
    case Capture::kNone:
      fa.DevNull(1, O_WRONLY);
      fa.DevNull(2, O_WRONLY);
      break;
    case Capture::kSeparate:
      if (Err e = make_pipe(out_r, out_w)) return e;
      if (Err e = make_pipe(err_r, err_w)) return e;
      fa.Dup(out_w.get(), 1);
      fa.Dup(err_w.get(), 2);
      break;
    case Capture::kCombined:
      if (Err e = make_pipe(out_r, out_w)) return e;
      fa.Dup(out_w.get(), 1);
      fa.Dup(out_w.get(), 2);
      break;
  }
  // Must follow the Dup actions, since it closes the pipe ends they copy from.
  fa.CloseFrom(3);
  SpawnAttr attr(cmd.new_process_group);
  auto argv = Argv(cmd.program, cmd.args);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return SpawnError(cmd.program, rc);
  // The parent must drop its write ends, or its reads would never see the end of the output.
  out_w.Reset();
  err_w.Reset();

  // Becomes readable when the child exits, which wakes the poll even if no output arrives. It is
  // -1 where the call fails.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  int status = 0;
  auto reap = [&](bool block) {
    // Once reaped, the pid may be given to another process, so it must not be waited for again.
    if (exited) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exited = true;
      status = st;
    }
  };

  while (true) {
    std::vector<pollfd> fds;
    std::vector<std::string*> sinks;
    if (out_r.get() >= 0) {
      fds.push_back({out_r.get(), POLLIN, 0});
      sinks.push_back(&out.out);
    }
    if (err_r.get() >= 0) {
      fds.push_back({err_r.get(), POLLIN, 0});
      sinks.push_back(&out.err);
    }
    // The pipes come first, so index i fits both fds and sinks. The process descriptor is added
    // behind them and is not read.
    const size_t pipes = fds.size();
    if (!exited && pidfd.get() >= 0) fds.push_back({pidfd.get(), POLLIN, 0});
    // Ends only when the child is reaped and the pipes have reached their end, so output still
    // buffered at its exit is not lost.
    if (exited && pipes == 0) break;

    int timeout = RemainingMs(cmd.deadline);
    // Without a process descriptor the exit is noticed by polling.
    if (!exited && pidfd.get() < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < pipes; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      // One read for each ready pipe and pass. If more than 4096 bytes wait, the next poll returns
      // at once for the rest.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fds[i].fd == out_r.get() ? out_r : err_r).Reset();
      }
    }
    reap(false);
    if (Passed(cmd.deadline)) {
      if (!exited) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so a blocking wait is used here to leave no zombie. Output
        // read so far stays in the caller's buffers.
        reap(true);
        return ErrDeadlineExceeded;
      }
      // The child ended in time, so its own status decides the result, not the deadline.
      break;  // exited, but something else still holds the pipes
    }
  }
  // Does nothing if the child is already reaped; it waits only after a failed poll has left the
  // loop early.
  reap(true);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return std::make_shared<ExitError>(status);
  }
  return nullptr;
}

// The child gets its own process group, so terminal signals sent to the caller's group do not
// reach it. Success means only that it started; its exit status remains for the caller to collect.
orvo::Result<pid_t> StartDetached(const std::string& program,
                                  const std::vector<std::string>& args) {
  FileActions fa;
  fa.DevNull(0, O_RDONLY);
  fa.DevNull(1, O_WRONLY);
  fa.DevNull(2, O_WRONLY);
  fa.CloseFrom(3);
  SpawnAttr attr(/*new_group=*/true);
  auto argv = Argv(program, args);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return errors::Fail(SpawnError(program, rc));
  return pid;
}

// A name with a slash is checked as it stands, without a search. Otherwise the first match in PATH
// order wins.
orvo::Result<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    // Directories can pass the X_OK test too, hence the check for a regular file.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
  } else if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : orvo::base::Split(path, ":")) {
      // Relative entries would make the current directory decide what runs.
      if (dir.empty() || dir[0] != '/') continue;
      std::string candidate = dir + "/" + name;
      if (executable(candidate)) return candidate;
    }
  }
  // Carries ENOENT as its cause, so callers can treat a missing program like a missing file.
  return errors::Fail(
      errors::WithCause(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                        errors::FromErrno(ENOENT)));
}

}  // namespace telemetryclient::common
