/*
 * Runs a child process under ptrace and stops it just as it is about to open a path that the
 * caller's predicate accepts. The caller's callback then runs in the parent while the child stands
 * still, which makes a race between the two repeatable. RunHeldAtOpen prepares arguments,
 * environment and output files for a program and hands the rest to HoldAtOpen, which forks,
 * follows the system calls and collects the end status. A watchdog thread bounds the time the
 * child may take.
 */
#include "tests/support/held_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace orvo::test_support::trace {
namespace {

// The path argument of an open-family call at its entry, or nullopt for any
// other call.
bool OpenPathArgument(const __ptrace_syscall_info& info, uint64_t* address) {
  switch (info.entry.nr) {
#ifdef SYS_open
    case SYS_open:
      *address = info.entry.args[0];
      return true;
#endif
    // A directory descriptor comes first in these calls, so the path is the second argument. A
    // relative path is reported as written, not resolved.
    case SYS_openat:
#ifdef SYS_openat2
    case SYS_openat2:
#endif
      *address = info.entry.args[1];
      return true;
    default:
      return false;
  }
}

// A NUL-ended string of the stopped process `pid` at `address`.
std::string ReadString(pid_t pid, uint64_t address) {
  std::string out;
  char buf[256];
  while (out.size() < 65536) {
    // Never across a page end in one read: the next page may be unmapped.
    const size_t to_page_end = 4096 - (address % 4096);
    // At address 4000 the first read takes 96 bytes, up to 4096, and the next one may take the
    // full 256.
    const size_t want = std::min(sizeof buf, to_page_end);
    iovec local{buf, want};
    iovec remote{reinterpret_cast<void*>(address), want};
    const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    // An unreadable address ends the string with what was gathered so far, possibly nothing.
    if (n <= 0) break;
    const void* nul = std::memchr(buf, '\0', static_cast<size_t>(n));
    if (nul) {
      out.append(buf, static_cast<const char*>(nul) - buf);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    address += static_cast<uint64_t>(n);
  }
  return out;
}

// Kills the process `pid` when it still runs after `seconds`. Through a
// process descriptor, so that a process id reused after the wait is never
// hit.
class Watchdog {
 public:
  Watchdog(pid_t pid, int seconds)
      : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), thread_([this, seconds] {
          std::unique_lock lock(mu_);
          // wait_for returns the predicate's value, so it is false only when the time ran out
          // before the destructor set stopped_.
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; }) &&
              pidfd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so the thread cannot miss the wake-up between testing the flag and
      // going to sleep.
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }

 private:
  const int pidfd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  // Must stay the last member: the thread starts during construction and uses the members above,
  // which are initialised in declaration order.
  std::thread thread_;
};

void SetEnd(int status, HeldRun* run) {
  if (WIFEXITED(status)) run->exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run->term_signal = WTERMSIG(status);
}

// Rewinds first, because the child wrote through the same open file and left the shared position
// at the end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

HeldRun HoldAtOpen(const std::function<void()>& child, const OpenMatch& match,
                   const std::function<void()>& at_hold, int timeout_seconds) {
  HeldRun run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.why = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  // The child stops itself before running child(), which gives the parent time to set the trace
  // options. Exit code 126 means that tracing was refused, and 127 that child() returned.
  if (pid == 0) {
    // Only the main thread is traced: the removal runs there, and threads
    // the program starts stay untouched.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    child();
    ::_exit(127);
  }
  // Started after the fork, so the child has no copy of it. The time also runs during at_hold.
  Watchdog watchdog(pid, timeout_seconds);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    SetEnd(status, &run);
    run.why = "the child could not be traced";
    return run;
  }
  // TRACESYSGOOD marks system call stops with an extra bit, TRACEEXEC makes a successful exec
  // report an event stop, and EXITKILL ends the child if the tracer dies.
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
    run.why = std::string("ptrace: ") + std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return run;
  }
  run.traced = true;
  int deliver = 0;
  for (;;) {
    // Runs the child to its next system call entry or exit, or to a signal, handing over the
    // signal noted in the previous round.
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
    deliver = 0;
    if (::waitpid(pid, &status, __WALL) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      SetEnd(status, &run);
      return run;
    }
    const int sig = WSTOPSIG(status);
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      uint64_t address = 0;
      // Each call stops the child twice, at entry and at exit. Only at entry has the open not
      // happened yet, so whatever at_hold changes is what the open will meet.
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && OpenPathArgument(info, &address)) {
        const std::string path = ReadString(pid, address);
        if (match(path)) {
          run.held = true;
          run.held_path = path;
          at_hold();
          ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
          break;
        }
      }
    } else if (sig != SIGTRAP && sig != SIGSTOP) {
      deliver = sig;  // a signal of its own: passed on
    }
  }
  // Reached after the detach, when the child runs on untraced, or when tracing broke off. Either
  // way the child is reaped here if it has not been already.
  if (::waitpid(pid, &status, 0) == pid) SetEnd(status, &run);
  return run;
}

HeldRun RunHeldAtOpen(const std::string& binary, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      const OpenMatch& match, const std::function<void()>& at_hold) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These point into argv_s and env_s, which must not change from here on. The child gets only the
  // variables in `env` and inherits none.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Memory files rather than pipes: the child can write much output without anyone reading
  // meanwhile.
  const int out = ::memfd_create("held-out", MFD_CLOEXEC);
  const int err = ::memfd_create("held-err", MFD_CLOEXEC);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  HeldRun run = HoldAtOpen(
      [&] {
        // The copies made by dup2 stay open across exec, while the close-on-exec originals vanish.
        // Code 125 marks a failed setup.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(125);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
      },
      match, at_hold);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  ::close(out);
  ::close(err);
  ::close(in);
  return run;
}

}  // namespace orvo::test_support::trace
