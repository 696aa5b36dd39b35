#include "framework/prompt/raw_mode.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "fileops/interrupt.h"
#include "framework/prompt/select.h"

namespace orvo::framework::prompt {
namespace {

// Shared with the signal handler, which may run on any thread: only plain
// data, set before the handlers are installed and cleared after they are
// removed.
struct termios g_saved;
int g_tty_fd = -1;
int g_out_fd = -1;
volatile sig_atomic_t g_raw = 0;
fileops::EndSignalHandlers g_handlers;

// Async-signal-safe: write and tcsetattr only.
void GiveBack() {
  ssize_t unused = ::write(g_out_fd, kShowCursor.data(), kShowCursor.size());
  (void)unused;
  ::tcsetattr(g_tty_fd, TCSANOW, &g_saved);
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

void InstallHandlers() { g_handlers.Install(OnSignal, SA_RESETHAND | SA_NODEFER, false); }

void RemoveHandlers() { g_handlers.Restore(); }

}  // namespace

Result<std::unique_ptr<RawMode>> RawMode::Enter(int tty_fd, int out_fd) {
  struct termios saved {};
  if (::tcgetattr(tty_fd, &saved) != 0) return errors::Fail(errors::FromErrno(errno));
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_saved = saved;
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

void RawMode::Restore() {
  if (!active_) return;
  active_ = false;
  // A signal arriving meanwhile waits until the old dispositions are back
  // (on another thread the handler may still run: restoring twice is
  // harmless).
  sigset_t block, previous;
  sigemptyset(&block);
  fileops::AddEndSignals(&block);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  if (g_raw) {
    g_raw = 0;
    GiveBack();
  }
  RemoveHandlers();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace orvo::framework::prompt
