#include "exec/spawning.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/outside.h"

namespace orvo::exec {

namespace {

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

}  // namespace

bool StartedHere(pid_t pid) {
  std::lock_guard lock(StartedMu());
  return Started().contains(pid);
}

namespace {

// The child's standard input: the null device, the tool's own, a copy of
// the caller's descriptor, or the read end of a pipe for the input data.
Err AddStandardInput(SpawnSetup& s, const Command& cmd, Pipe* pipe) {
  switch (cmd.std_in.kind()) {
    case Input::Kind::kNull:
      posix_spawn_file_actions_addopen(&s.fa_, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Kind::kInherit:
      break;
    case Input::Kind::kFd: {
      auto c = StableCopy(s, cmd.std_in.fd());
      if (!c) return SpawnStartError(cmd, EBADF);
      posix_spawn_file_actions_adddup2(&s.fa_, *c, 0);
      break;
    }
    case Input::Kind::kData:
      if (Err e = MakePipe(pipe)) return e;
      posix_spawn_file_actions_adddup2(&s.fa_, pipe->read.get(), 0);
      break;
  }
  return nullptr;
}

// The child's standard output (`target` 1) or standard error (2): the null
// device, the tool's own, a copy of the caller's descriptor, the write end
// of a pipe for a sink, or (standard error) standard output's.
Err AddOutput(SpawnSetup& s, const Command& cmd, const Output& o, int target, Pipe* pipe) {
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
}

// SIGPIPE is ignored in the tool; children get the default back, and an
// empty signal mask; with `own_group`, a process group of their own.
void SetSignalsAndGroup(SpawnSetup& s, bool own_group) {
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
}

// The texts as the null-terminated array of pointers that posix_spawn
// takes; valid while `texts` is.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn, tried again for a moment while the program is busy. A
// program this process has just written (a downloaded service or tool) is
// "busy" while a child that another thread is starting still holds the
// write descriptor it inherited: that lasts only until the child's own exec
// closes it.
int SpawnWhenNotBusy(pid_t* pid, const std::string& path, SpawnSetup& s, char* const* argv,
                     char* const* envp) {
  int rc = ::posix_spawn(pid, path.c_str(), &s.fa_, &s.attr_, argv, envp);
  for (int wait_ms = 1; rc == ETXTBSY && wait_ms <= 256; wait_ms *= 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    rc = ::posix_spawn(pid, path.c_str(), &s.fa_, &s.attr_, argv, envp);
  }
  return rc;
}

}  // namespace

Result<Spawned> Spawn(const Command& cmd, bool own_group) {
  if (cmd.lookup_error) return errors::Fail(cmd.lookup_error);
  SpawnSetup s;
  Pipe in_pipe, out_pipe, err_pipe;
  if (Err e = AddStandardInput(s, cmd, &in_pipe)) return errors::Fail(e);
  if (Err e = AddOutput(s, cmd, cmd.std_out, 1, &out_pipe)) return errors::Fail(e);
  if (Err e = AddOutput(s, cmd, cmd.std_err, 2, &err_pipe)) return errors::Fail(e);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa_, cmd.dir.c_str());
  if (cmd.close_other_fds) posix_spawn_file_actions_addclosefrom_np(&s.fa_, 3);
  SetSignalsAndGroup(s, own_group);

  std::vector<std::string> args = cmd.args;
  if (args.empty()) args.push_back(cmd.path);
  std::vector<std::string> env = cmd.env ? *cmd.env : CurrentEnviron();
  const std::vector<char*> argv = Pointers(args);
  const std::vector<char*> envp = Pointers(env);

  pid_t pid;
  std::unique_lock started(StartedMu());
  const int rc = SpawnWhenNotBusy(&pid, cmd.path, s, argv.data(), envp.data());
  if (rc != 0) return errors::Fail(SpawnStartError(cmd, rc));
  NoteStarted(pid);
  started.unlock();
  Spawned out;
  out.pid = pid;
  out.stdin_write = std::move(in_pipe.write);
  out.stdout_read = std::move(out_pipe.read);
  out.stderr_read = std::move(err_pipe.read);
  return out;
}

// Whether the child has ended, without reaping it: its process id, and so
// its process group, stay reserved until waitpid.
bool Ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno != EINTR;
  return info.si_pid == pid;
}

namespace {

Err StatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return nullptr;
    return std::make_shared<ExitError>(code, 0);
  }
  if (WIFSIGNALED(status)) return std::make_shared<ExitError>(-1, WTERMSIG(status));
  return std::make_shared<ExitError>(-1, 0);
}

}  // namespace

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

}  // namespace orvo::exec
