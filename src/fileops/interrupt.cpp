#include "fileops/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace orvo::fileops {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handler, which may run on any thread: lock-free atomics
// and a pipe made once and never closed, so the handler never writes to a
// descriptor that was closed or reused.
std::atomic<int> g_signal{0};
std::atomic<int> g_depth{0};
// Set once the outermost work has committed its result: an interrupt no
// longer changes the outcome.
std::atomic<bool> g_committed{false};
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

// Guards the dispositions saved by the outermost scope.
std::mutex& ScopeMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
EndSignalHandlers g_handlers;

void Wake() {
  int fd = g_wake_write.load();
  if (fd < 0) return;
  ssize_t unused = ::write(fd, "!", 1);  // a full pipe is readable already
  (void)unused;
}

// Async-signal-safe: atomics, write, sigaction and raise only.
void OnSignal(int sig) {
  const int saved_errno = errno;
  int expected = 0;
  if (g_signal.compare_exchange_strong(expected, sig)) {
    Wake();
    errno = saved_errno;
    return;
  }
  // Another signal while the clean-up runs: end now. The signal is blocked
  // while this handler runs, so it arrives with the default action as soon
  // as the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void EnsureWakePipe() {
  if (g_wake_read.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_wake_write.store(fds[1]);
  g_wake_read.store(fds[0]);
  if (g_signal.load() != 0) Wake();
}

}  // namespace

void AddEndSignals(sigset_t* set) {
  for (int s : kSignals) sigaddset(set, s);
}

void EndSignalHandlers::Install(void (*handler)(int), int sa_flags, bool block_all) {
  for (int i = 0; i < kCount; ++i) {
    installed_[i] = false;
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;  // the caller wants it ignored
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    if (block_all) AddEndSignals(&sa.sa_mask);
    sa.sa_flags = sa_flags;
    if (::sigaction(kSignals[i], &sa, &previous_[i]) == 0) installed_[i] = true;
  }
}

void EndSignalHandlers::Restore() {
  for (int i = 0; i < kCount; ++i) {
    if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
    installed_[i] = false;
  }
}

InterruptScope::InterruptScope() {
  std::lock_guard lock(ScopeMu());
  if (g_depth.load() > 0) {
    g_depth.fetch_add(1);
    return;
  }
  EnsureWakePipe();
  // Interrupted system calls restart: the work notices the mark through its
  // context and the wake descriptor, not through EINTR.
  g_handlers.Install(OnSignal, SA_RESTART, true);
  g_depth.store(1);
}

InterruptScope::~InterruptScope() {
  std::lock_guard lock(ScopeMu());
  if (g_depth.fetch_sub(1) > 1) return;
  // A signal arriving meanwhile waits until the old dispositions are back.
  sigset_t block, previous;
  sigemptyset(&block);
  AddEndSignals(&block);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);
  g_handlers.Restore();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Context WorkContext() { return Context::EndedByInterrupt(InterruptSignal); }

int InterruptSignal() { return g_committed.load() ? 0 : g_signal.load(); }

void CommitWork() {
  std::lock_guard lock(ScopeMu());
  if (g_depth.load() == 1) g_committed.store(true);
}

int64_t ExitCodeAfterInterrupt(int64_t code) {
  const int sig = InterruptSignal();
  return sig != 0 ? 128 + sig : code;
}

int InterruptWakeFd() {
  return g_depth.load() > 0 && !g_committed.load() ? g_wake_read.load() : -1;
}

void SimulateInterruptForTesting(int sig) {
  int expected = 0;
  if (g_signal.compare_exchange_strong(expected, sig)) Wake();
}

void ResetInterruptForTesting() {
  g_signal.store(0);
  g_committed.store(false);
  if (int fd = g_wake_read.load(); fd >= 0) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace orvo::fileops
