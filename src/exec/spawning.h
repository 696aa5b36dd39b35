// Starting a child with posix_spawn and reaping it, for the runs of this
// module (callers use exec.h): the descriptors the parent keeps, the
// children this process started itself, the wait for one's end.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include "errors/errors.h"
#include "exec/command.h"

namespace orvo::exec {

// A descriptor of this process, closed when it goes.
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

// What the parent keeps after the spawn: its pipe ends.
struct Spawned {
  pid_t pid = -1;
  Fd stdin_write;
  Fd stdout_read;
  Fd stderr_read;
};

// Starts the command: its streams as it names them (pipes for input data
// and sinks), in a process group of its own with `own_group`. StartError
// (or the command's lookup_error) when nothing ran.
Result<Spawned> Spawn(const Command& cmd, bool own_group);

// Whether this process started `pid` itself (else it was handed the child
// as the subreaper of long work).
bool StartedHere(pid_t pid);

// Whether the child has ended, without reaping it: its process id, and so
// its process group, stay reserved until waitpid.
bool Ended(pid_t pid);

// Waits for the child's end and reaps it: null on exit status 0, an
// ExitError on another status or a signal, the errno of a wait that failed.
Err WaitFor(pid_t pid);

}  // namespace orvo::exec
