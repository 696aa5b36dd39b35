// Holding a process at one of its opens, for tests of what it does when a
// path changes under it: the process runs traced (ptrace) and stops at the
// entry of the first open, openat or openat2 of its main thread whose path
// argument a test names; the test changes the tree while it is stopped
// there, and the process goes on untraced. No sleep, no race with the
// scheduler: the open has not run yet when the test acts.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvo::test_support::trace {

struct HeldRun {
  bool traced = false;  // false: tracing is not allowed here (`why` says so)
  std::string why;
  bool held = false;      // an open matched and `at_hold` ran
  std::string held_path;  // that open's path argument, as passed
  int exit_code = -1;     // exit status, or -1 when ended by a signal
  int term_signal = 0;    // the signal that ended it, else 0
  std::string out, err;   // what it wrote (RunHeldAtOpen)
};

// Decides on the path argument of an open (as passed: absolute, or relative
// to the descriptor or working directory it was given).
using OpenMatch = std::function<bool(const std::string& path)>;

// Runs `child` in a forked process, traced from its first instruction;
// `child` must end the process (_exit or exec). At the first matching open
// `at_hold` runs in this process, then the child goes on untraced.
HeldRun HoldAtOpen(const std::function<void()>& child, const OpenMatch& match,
                   const std::function<void()>& at_hold, int timeout_seconds = 60);

// HoldAtOpen of `binary` with `args`, exactly the environment `env` and the
// working directory `cwd`; standard input is /dev/null, standard output and
// error are captured.
HeldRun RunHeldAtOpen(const std::string& binary, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      const OpenMatch& match, const std::function<void()>& at_hold);

}  // namespace orvo::test_support::trace
