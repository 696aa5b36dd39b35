#include "framework/prompt/raw_mode.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "fileops/interrupt.h"
#include "framework/prompt/select.h"

namespace orvo::framework::prompt {
namespace {

// Shared with the signal handlers, which may run on any thread: only plain
// data, set before the handlers are installed and cleared after they are
// removed.
struct termios g_saved;
struct termios g_raw_settings;
int g_tty_fd = -1;
int g_out_fd = -1;
// The pipe whose read end ResumeFd() gives; the continue handler writes one
// byte to it (a full pipe loses the byte: a redraw is pending anyway).
int g_resume_pipe[2] = {-1, -1};
volatile sig_atomic_t g_raw = 0;
fileops::EndSignalHandlers g_handlers;

// The job-control signals handled while raw mode lasts, with the
// dispositions they had before.
struct JobSignal {
  int sig;
  struct sigaction previous;
  bool installed;
};
JobSignal g_job[] = {{SIGTSTP, {}, false}, {SIGCONT, {}, false}};

// Async-signal-safe: write and tcsetattr only.
void GiveBack() {
  ssize_t unused = ::write(g_out_fd, kShowCursor.data(), kShowCursor.size());
  (void)unused;
  ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
}

// Async-signal-safe: takes raw mode again and hides the cursor, but only in
// the terminal's foreground (a background process that touched the
// terminal would be stopped again at once).
void TakeBack(bool redraw) {
  const pid_t foreground = ::tcgetpgrp(g_tty_fd);
  if (foreground == -1 || foreground != ::getpgrp()) return;
  if (::tcsetattr(g_tty_fd, TCSANOW, &g_raw_settings) != 0) return;
  ssize_t unused = ::write(g_out_fd, kHideCursor.data(), kHideCursor.size());
  g_raw = 1;
  if (redraw) unused = ::write(g_resume_pipe[1], "c", 1);
  (void)unused;
}

void OnSignal(int sig) {
  if (g_raw) {
    g_raw = 0;
    GiveBack();
  }
  // SA_RESETHAND put the default action back and SA_NODEFER left the
  // signal unblocked, so this ends the process with the signal's status.
  ::raise(sig);
}

// SIGTSTP: the terminal is given back, then the process stops with the
// signal's default action (so the shell sees a stop by SIGTSTP). SIGCONT is
// blocked meanwhile.
void OnStop(int) {
  const int saved_errno = errno;
  if (g_raw) {
    g_raw = 0;
    GiveBack();
  }
  struct sigaction dfl {};
  struct sigaction mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGTSTP, &dfl, &mine);
  sigset_t tstp, previous;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, &previous);
  // Stops here; in an orphaned process group (no shell left to continue
  // it) the kernel discards the stop and this returns at once.
  ::raise(SIGTSTP);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGTSTP, &mine, nullptr);
  // After a stop the continue waits, blocked, and its handler takes the
  // terminal when this one returns; without one there was no stop.
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && !sigismember(&pending, SIGCONT)) TakeBack(false);
  errno = saved_errno;
}

// SIGCONT, after a stop by SIGTSTP or by SIGSTOP alike.
void OnContinue(int) {
  const int saved_errno = errno;
  TakeBack(true);
  errno = saved_errno;
}

void InstallHandlers() {
  g_handlers.Install(OnSignal, SA_RESETHAND | SA_NODEFER, false);
  for (JobSignal& j : g_job) {
    j.installed = false;
    if (::sigaction(j.sig, nullptr, &j.previous) != 0) continue;
    // A signal the caller ignores stays ignored.
    if (j.previous.sa_handler == SIG_IGN && !(j.previous.sa_flags & SA_SIGINFO)) continue;
    struct sigaction sa {};
    sa.sa_handler = j.sig == SIGTSTP ? OnStop : OnContinue;
    // No SA_RESTART: nothing waits in a call that should go on unseen.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTSTP);
    sigaddset(&sa.sa_mask, SIGCONT);
    j.installed = ::sigaction(j.sig, &sa, nullptr) == 0;
  }
}

void RemoveHandlers() {
  for (JobSignal& j : g_job) {
    if (j.installed) ::sigaction(j.sig, &j.previous, nullptr);
    j.installed = false;
  }
  g_handlers.Restore();
}

// Made once and kept for the process's life: a handler still running on
// another thread while raw mode ends never writes to a descriptor number
// that was closed and reused. Emptied at each start.
Err OpenResumePipe() {
  if (g_resume_pipe[0] < 0 && ::pipe2(g_resume_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_resume_pipe[0] = g_resume_pipe[1] = -1;
    return errors::FromErrno(errno);
  }
  char buf[64];
  while (::read(g_resume_pipe[0], buf, sizeof buf) > 0) {
  }
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<RawMode>> RawMode::Enter(int tty_fd, int out_fd) {
  struct termios saved {};
  if (::tcgetattr(tty_fd, &saved) != 0) return errors::Fail(errors::FromErrno(errno));
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (Err e = OpenResumePipe()) return errors::Fail(e);

  g_saved = saved;
  g_raw_settings = raw;
  g_tty_fd = tty_fd;
  g_out_fd = out_fd;
  // Handlers first: a signal between the switch and their installation
  // would leave the terminal raw.
  InstallHandlers();
  g_raw = 1;
  if (::tcsetattr(tty_fd, TCSANOW, &raw) != 0) {
    int code = errno;
    g_raw = 0;
    RemoveHandlers();
    return errors::Fail(errors::FromErrno(code));
  }
  std::unique_ptr<RawMode> mode(new RawMode());
  mode->active_ = true;
  return mode;
}

RawMode::~RawMode() { Restore(); }

int RawMode::ResumeFd() const { return active_ ? g_resume_pipe[0] : -1; }

void RawMode::Restore() {
  if (!active_) return;
  active_ = false;
  // A signal arriving meanwhile waits until the old dispositions are back
  // (on another thread the handler may still run: restoring twice is
  // harmless).
  sigset_t block, previous;
  sigemptyset(&block);
  fileops::AddEndSignals(&block);
  sigaddset(&block, SIGTSTP);
  sigaddset(&block, SIGCONT);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  if (g_raw) {
    g_raw = 0;
    GiveBack();
  }
  RemoveHandlers();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace orvo::framework::prompt
