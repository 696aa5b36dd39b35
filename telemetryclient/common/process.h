// Child processes for the library: posix_spawn with an explicit argument
// vector, no shell, close-on-exec pipes, an optional deadline after which
// the child is killed, and a detached start in a process group of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace telemetryclient::common {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The error a run gets when its deadline passed ("context deadline
// exceeded"); test with orvo::errors::Is.
extern const orvo::Err ErrDeadlineExceeded;

// A non-zero exit ("exit status 3") or a signal ("signal: killed").
class ExitError : public orvo::errors::Error {
 public:
  explicit ExitError(int wait_status) : status_(wait_status) {}
  std::string Message() const override;
  // The exit status, or -1 when the child was ended by a signal.
  int ExitCode() const;

 private:
  int status_;
};

enum class Capture {
  kNone,      // both output streams on the null device
  kSeparate,  // standard output and standard error collected apart
  kCombined,  // both into one text, in the order written
};

struct Command {
  std::string program = {};  // a path; see LookPath for bare names
  std::vector<std::string> args = {};
  bool new_process_group = false;
  Capture capture = Capture::kNone;
  std::optional<Deadline> deadline = {};
};

struct CommandOutput {
  std::string out;  // standard output, or the combined text
  std::string err;  // standard error (kSeparate only)
};

// Runs the command to its end. The output gathered so far is filled in also
// when the run fails. A deadline already passed starts nothing and fails
// with ErrDeadlineExceeded; a deadline passed during the run kills the child
// and fails with ErrDeadlineExceeded.
orvo::Err RunCommand(const Command& cmd, CommandOutput* output);

// Starts the program in a new process group of its own, standard streams on
// the null device, every other descriptor closed, and never waits for it.
orvo::Result<pid_t> StartDetached(const std::string& program, const std::vector<std::string>& args);

// The executable `name` found in the absolute directories of PATH
// (relative and empty entries are skipped), or a not-found error
// ("exec: \"name\": executable file not found in $PATH").
orvo::Result<std::string> LookPath(const std::string& name);

}  // namespace telemetryclient::common
