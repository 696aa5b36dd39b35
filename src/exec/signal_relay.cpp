#include "exec/signal_relay.h"

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "exec/pump.h"
#include "exec/spawning.h"
#include "proctree/proctree.h"

namespace orvo::exec {

namespace {

constexpr int kRelayed[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Shared with the handler, which may run on any thread: lock-free atomics
// only. Bit n stands for signal n.
std::atomic<pid_t> g_relay_child{0};
std::atomic<unsigned> g_relay_received{0};
std::atomic<unsigned> g_relay_pending{0};
// Who sent a pending signal, by its number: a process id; 0 or -1 (several
// senders) when unknown.
std::atomic<pid_t> g_relay_sender[32];

// Whether `sender` is the child, one of its descendants, or another process
// below this one (this process is the child's parent, and the subreaper of
// what long work left behind): the sender's parents are walked up through
// /proc until the child or this process is met. A sender that is gone or
// cannot be read counts as one from outside. Async-signal-safe.
bool SentFromTheChildsTree(pid_t sender, pid_t child) {
  const pid_t self = ::getpid();
  if (sender <= 0 || sender == self) return false;
  pid_t p = sender;
  for (int depth = 0; depth < proctree::kMaxAncestry; ++depth) {
    if (p == child) return true;
    char state = 0;
    pid_t parent = 0;
    if (!proctree::ReadStat(p, &state, &parent) || parent <= 0) return false;
    if (parent == self) return true;
    p = parent;
  }
  return false;
}

// Passes `sig`, sent by `sender` (0 or -1: unknown), on to the child,
// unless the child's own tree sent it. Async-signal-safe.
void PassOn(pid_t child, int sig, pid_t sender) {
  if (sender > 0 && SentFromTheChildsTree(sender, child)) return;
  ::kill(child, sig);
}

// Async-signal-safe: atomics, /proc reads and kill only.
void OnRelayedSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const unsigned bit = 1u << sig;
  g_relay_received.fetch_or(bit);
  // The terminal (the kernel) signals the whole foreground group, the child
  // with it. A signal that the child or a process it started sent either
  // went to a group the child is in, and reached it already, or was meant
  // for the tool alone. What another process sent to the tool is passed on,
  // once, to the child only (never to the group, which may be the tool's
  // own): from outside, a signal to the tool alone and one to its whole
  // group look the same, so the latter reaches the child twice.
  if (info == nullptr || info->si_code > 0) {
    errno = saved_errno;
    return;
  }
  // The sender is noted before the mark, so that whoever takes the mark
  // finds it; two different senders leave it unknown.
  pid_t none = 0;
  if (!g_relay_sender[sig].compare_exchange_strong(none, info->si_pid) && none != info->si_pid)
    g_relay_sender[sig].store(-1);
  g_relay_pending.fetch_or(bit);
  // Whoever clears the mark passes the signal on: here, or the starter once
  // the child exists (it may be started but not yet stored).
  const pid_t child = g_relay_child.load();
  if (child > 0 && (g_relay_pending.fetch_and(~bit) & bit))
    PassOn(child, sig, g_relay_sender[sig].exchange(0));
  errno = saved_errno;
}

class RelayHandlers {
 public:
  RelayHandlers() {
    g_relay_received.store(0);
    g_relay_pending.store(0);
    for (auto& sender : g_relay_sender) sender.store(0);
    for (size_t i = 0; i < std::size(kRelayed); ++i) {
      struct sigaction current {};
      if (::sigaction(kRelayed[i], nullptr, &current) != 0) continue;
      if (current.sa_handler == SIG_IGN) continue;  // the caller wants it ignored
      struct sigaction sa {};
      sa.sa_sigaction = OnRelayedSignal;
      sigemptyset(&sa.sa_mask);
      for (int r : kRelayed) sigaddset(&sa.sa_mask, r);
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      installed_[i] = ::sigaction(kRelayed[i], &sa, &previous_[i]) == 0;
    }
  }
  ~RelayHandlers() {
    for (size_t i = 0; i < std::size(kRelayed); ++i) {
      if (installed_[i]) ::sigaction(kRelayed[i], &previous_[i], nullptr);
    }
  }
  RelayHandlers(const RelayHandlers&) = delete;
  RelayHandlers& operator=(const RelayHandlers&) = delete;

 private:
  struct sigaction previous_[std::size(kRelayed)] = {};
  bool installed_[std::size(kRelayed)] = {};
};

// Ends this process by `sig` with its default action, as the child ended.
void RaiseDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

// The lowest signal of a received mask, or 0.
int FirstSignal(unsigned mask) {
  for (int sig : kRelayed) {
    if (mask & (1u << sig)) return sig;
  }
  return 0;
}

}  // namespace

Err RunRelayingSignals(Command& cmd, bool own_group) {
  Err outcome;
  unsigned received = 0;
  int died_of = 0;
  {
    RelayHandlers handlers;
    auto sp = Spawn(cmd, own_group);
    if (!sp) {
      received = g_relay_received.load();
      outcome = sp.error();
    } else {
      g_relay_child.store(sp->pid);
      // What came before the child was stored here is passed on now, unless
      // the child (started already) or what it started sent it.
      const unsigned early = g_relay_pending.exchange(0);
      for (int sig : kRelayed) {
        if (early & (1u << sig)) PassOn(sp->pid, sig, g_relay_sender[sig].exchange(0));
      }
      // Without a wake descriptor it returns only false; the child's status
      // below is the outcome.
      (void)Pump(*sp, cmd, -1);
      // Waited for without reaping: the process id stays the child's while
      // a late signal may still be passed on to it.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(sp->pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      g_relay_child.store(0);
      received = g_relay_received.load();
      outcome = WaitFor(sp->pid);
    }
  }
  if (const auto* exit = errors::As<ExitError>(outcome)) died_of = exit->Signal();
  // The child ended by a signal the tool got too (the terminal's Ctrl-C, a
  // supervisor's SIGTERM): the tool ends the same way, so a caller such as
  // a shell loop sees the signal. A start that failed after a signal ends
  // by that signal too.
  if (died_of != 0 && (received & (1u << died_of))) RaiseDefault(died_of);
  if (outcome && !errors::As<ExitError>(outcome) && received) RaiseDefault(FirstSignal(received));
  return outcome;
}

}  // namespace orvo::exec
