// Interrupts during long work. An install, an update, a migration or a
// download runs inside an InterruptScope. While one lives, SIGINT, SIGTERM
// and SIGHUP no longer end the process: the handler only marks the run as
// interrupted. Every context made by WorkContext() then ends with
// ErrInterrupted, so transfers, retry waits and the children started
// through exec stop, and the work leaves through its normal failure path
// (temporary files removed, rollback, the progress bar line ended). The
// entry point then exits with 128 + the signal (ExitCodeAfterInterrupt).
//
// A second signal while that clean-up runs ends the process at once with the
// signal's default action (what it leaves is removed by the next run, see
// staging.h); at a terminal a second Ctrl-C reaches the tool's children as
// well, since they share its foreground group (exec::Run). Outside every
// scope the signals keep their dispositions, and a signal the caller ignores
// (nohup) stays ignored.
//
// Use:
//   fileops::InterruptScope interruptible;   // before the long work starts
//   auto ctx = fileops::WorkContext();       // for requests and waits
//   ... if (Err e = ctx.Error()) <fail as any other step would> ...
// Scopes nest; only the outermost installs and removes the handlers. Open a
// scope after the questions a command asks where it can: a yes/no question
// asked inside one (tools::PromptYesNo) stops waiting at the signal and
// answers no, so the run goes on to its failure path.
#pragma once

#include <signal.h>

#include <cstdint>

#include "fileops/context.h"

namespace orvo::fileops {

// The signals that end a run from the terminal or the system: SIGINT,
// SIGTERM and SIGHUP. The handlers the tool puts on them (an interrupt
// scope's mark, the selection prompt's terminal restore) go through this:
// Install leaves a signal the caller ignores (nohup) ignored and keeps the
// old dispositions, Restore puts them back. Not thread-safe: callers hold
// their own lock or run on one thread.
class EndSignalHandlers {
 public:
  // `sa_flags` as sigaction takes them; with `block_all`, each handler runs
  // with all three signals blocked.
  void Install(void (*handler)(int), int sa_flags, bool block_all);
  void Restore();

 private:
  static constexpr int kCount = 3;
  struct sigaction previous_[kCount];
  bool installed_[kCount] = {};
};
// Adds the three signals to `set`.
void AddEndSignals(sigset_t* set);

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// A context without deadline that ends with ErrInterrupted once this
// process is interrupted inside a scope (and, like every context, when it
// is cancelled). Outside a scope it never ends by itself.
Context WorkContext();

// The signal that interrupted this process's long work, or 0. It stays set
// once set: the run is ending. After CommitWork it reads 0.
int InterruptSignal();

// The work has committed its result (a setup: config.json saved; an install
// or update: its last registry write): from here its result stands. An
// interrupt, earlier or later, no longer ends contexts or stops children,
// and the exit status is the result's, so what is printed and the status
// agree. Only the outermost scope's work commits: a step of a larger run
// (one install of several) calling it inside a nested scope changes
// nothing.
void CommitWork();

// 128 + InterruptSignal() after an interrupt (that came before a commit),
// else `code`.
int64_t ExitCodeAfterInterrupt(int64_t code);

// While a scope is active: a descriptor that becomes readable once the
// process is interrupted, for poll() beside other descriptors (never read
// it). -1 when no scope is active.
int InterruptWakeFd();

// Marks the process as interrupted by `sig` as the handler would (tests).
void SimulateInterruptForTesting(int sig);
// Forgets an interrupt, so one test program can try several (tests).
void ResetInterruptForTesting();

}  // namespace orvo::fileops
