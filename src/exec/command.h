// What a child is given: its program, resolved from PATH; its arguments,
// environment and directory; where its standard streams come from and go
// to; its bound. And what a run reports when the child failed or never ran.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace orvo::exec {

// Where a child's standard output or standard error goes.
class Output {
 public:
  enum class Kind { kNull, kInherit, kFd, kSink, kStdout };
  using Sink = std::function<void(std::string_view)>;

  Output() = default;  // the null device
  static Output Null() { return Output(); }
  // The tool's own descriptor of the same number (1 or 2).
  static Output Inherit();
  // An open descriptor of the tool (not closed by the run).
  static Output Fd(int fd);
  // Bytes are handed to `sink` on the calling thread as the child writes.
  static Output ToSink(Sink sink);
  // Appends to `*buffer` (which must outlive the run).
  static Output Buffer(std::string* buffer);
  // For standard error only: the same destination as standard output, so
  // both streams arrive in one text in the order the child wrote them.
  static Output SameAsStdout();
  // Output the user reads on the tool's descriptor `fd` (an installer's
  // chatter and prompts). At a terminal the child gets the descriptor
  // itself, and may draw on it as it likes. Anywhere else (a pipe, a file)
  // it gets a pipe that the run reads and writes on to `fd` as it arrives,
  // a prompt without its line end included; so the run's bound applies, and
  // a process the child leaves behind never holds the caller's pipe (`| cat`,
  // `$(...)`, a CI step's capture) past it.
  static Output PassedOnTo(int fd);

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  const Sink& sink() const { return sink_; }

 private:
  Kind kind_ = Kind::kNull;
  int fd_ = -1;
  Sink sink_;
};

// Where a child's standard input comes from.
class Input {
 public:
  enum class Kind { kNull, kInherit, kFd, kData };

  Input() = default;  // the null device: the child sees end of input at once
  static Input Null() { return Input(); }
  static Input Inherit();
  static Input Fd(int fd);
  static Input Data(std::string data);

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  const std::string& data() const { return data_; }

 private:
  Kind kind_ = Kind::kNull;
  int fd_ = -1;
  std::string data_;
};

// A prepared command: what SetupExecCommand builds and the Run functions
// start. Callers may set env, dir and the streams before running it.
struct Command {
  std::string path;               // resolved program path
  std::vector<std::string> args;  // argv; args[0] is the program as given
  // Unset: the tool's environment as it is when the command starts.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // empty: the tool's working directory
  Input std_in;     // default: the null device
  Output std_out;   // default: the null device
  Output std_err;   // default: the null device
  // Put the child in a process group of its own.
  bool new_process_group = false;
  // Close every descriptor above 2 in the child (descriptors handed in by the
  // caller, like --output-fd, are otherwise inherited).
  bool close_other_fds = false;
  // When set, a child still running at this time is killed (SIGKILL) and
  // the run fails with fileops::ErrDeadlineExceeded; a deadline already
  // passed starts nothing.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // For a child that stands in for the tool (a forwarded command, a plugin,
  // `exec`): while it runs the tool catches SIGINT, SIGTERM, SIGHUP and
  // SIGQUIT (those the caller left ignored stay ignored) and waits for it.
  // A signal another process sent to the tool is passed on once, to the
  // child alone; one the terminal sent to the whole foreground group is
  // not, the child has it already, and neither is one the child or a
  // process it started sent (its parents in /proc lead to the child or the
  // tool). A signal sent to the tool's whole group from outside the child's
  // tree reaches the child twice: from outside, it looks like one sent to
  // the tool alone. When the child then ends by a signal the
  // tool received, the tool ends by that signal too (the run does not
  // return); any other outcome is returned as usual.
  bool relay_signals = false;
  // Set when the program could not be found; running returns it unchanged.
  Err lookup_error;
};

// The child ran and ended with a non-zero status or by a signal.
class ExitError : public errors::Error {
 public:
  ExitError(int exit_code, int signal) : exit_code_(exit_code), signal_(signal) {}
  // "exit status 3" or "signal: killed".
  std::string Message() const override;
  // The exit status, or -1 when the child was ended by a signal.
  int ExitCode() const { return exit_code_; }
  // The signal that ended the child, or 0.
  int Signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;
};

// The child could not be found or started; nothing ran.
class StartError : public errors::FormattedError {
 public:
  using FormattedError::FormattedError;
};

// "executable file not found in $PATH", the cause of a failed look-up.
extern const Err ErrNotFound;

// Resolves a program name as the Commands do: a name with a "/" is checked
// as given; otherwise each absolute directory of `path_list` (a PATH text)
// is tried in order for an executable regular file. Empty and relative
// entries of PATH are skipped, so a program is never taken from the working
// directory by accident.
Result<std::string> LookPath(std::string_view name, std::string_view path_list);
// The same with the tool's own PATH.
Result<std::string> LookPath(std::string_view name);

// Builds a Command for `program` (resolved now from the tool's PATH) with
// `args` after it. A look-up failure is kept in lookup_error.
Command MakeCommand(std::string_view program, const std::vector<std::string>& args);

// The exit code a run reported: 0 for null, the ExitError's code (-1 for a
// signal), or nullopt when the program never ran (or another error).
std::optional<int> ExitCodeOf(const Err& err);

// The tool's current environment as a vector of "KEY=value" texts.
std::vector<std::string> CurrentEnviron();
}  // namespace orvo::exec
