// The one home of the tool's locks and of its rule of liveness: whether a
// run still holds something is told by a kernel lock (flock) on an open
// file, taken by one try or by one wait; whether the name still leads to
// the file a lock was taken on by one check; a process id the tool reads
// back by one reader; and whether such a process still runs by one rule.
// Every kind of lock the tool keeps is a thin use of these: a state file's
// lock file (lock_file.h), "install.lock" in the tool home, a project's
// directory for its requirements file, and the staging entries and place
// markers a run locks for as long as it lives (staging.h).
#pragma once

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "fileops/context.h"
#include "fileops/file.h"
#include "fileops/verdict.h"

namespace orvo::fileops {

// ---- liveness ----

// flock(2) on `fd` with `op` (LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB), tried
// again when a signal interrupts the wait; 0 or -1 with errno as flock sets
// it. What it proves: a kernel lock is held exactly as long as a descriptor
// of the open file it was taken on stays open in a live process, and the
// kernel lets go of it when that process ends, however it ends, in every
// pid namespace that shares the file system. So an exclusive lock taken
// with LOCK_NB on an entry proves that no live run holds it (its maker is
// gone, or let go), whatever the entry's age or the process id in its name;
// EWOULDBLOCK proves a live holder. The tool's locks all rest on it, each in
// its own shape: a staging entry or a version's place marker is locked
// itself, a state file's lock file beside it, "install.lock" in the tool
// home, and a project's directory for its requirements file.
int Flock(int fd, int op);

// Whether a process with id `pid` exists: the one rule of the whole tool.
// One of another user's answers EPERM and exists all the same; an id that
// names no single process (0, negative: process groups) never does. Only
// for what carries a process id and no lock (the shapes of earlier builds,
// the telemetry service's lockfile): an id proves less than a lock, since
// another process may have been given it since.
bool ProcessExists(pid_t pid);

// The reason of a refusal while a live process holds the lock (or, for
// what carries a process id, while that process runs): what a waiter waits
// for.
extern const Err ErrHeldByALiveProcess;

// ---- one try ----

enum class LockMode { kShared, kExclusive };

// A kernel lock this process holds on an open file; closing the file (or
// destroying this object) lets go of it. Only TakeIfFree and TakeLock make
// one that holds.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) noexcept = default;

  bool held() const { return file_.is_open(); }
  int fd() const { return file_.fd(); }
  const File& file() const { return file_; }
  const std::string& name() const { return file_.name(); }
  LockMode mode() const { return mode_; }
  // Lets go of the lock (and of the file).
  void Release() { (void)file_.Close(); }

 private:
  friend Verdict TakeIfFree(File& f, LockMode mode, HeldLock* held);
  friend Result<HeldLock> TakeLock(File f, LockMode mode, const Context& ctx,
                                   const std::function<void()>& on_busy);
  HeldLock(File f, LockMode mode) : file_(std::move(f)), mode_(mode) {}

  File file_;
  LockMode mode_ = LockMode::kExclusive;
};

// The one try at the kernel lock of `f`, never waiting: it holds when the
// lock is this process's now, and `*held` (when given) takes `f` over; it
// is refused (ErrHeldByALiveProcess) while another open file of it holds
// it, which only a live process can; it could not look when flock fails
// otherwise (a file system without it). The liveness proof of every lock
// the tool takes or judges.
Verdict TakeIfFree(File& f, LockMode mode, HeldLock* held = nullptr);

// ---- the one wait ----

// What one attempt of a wait found.
enum class Attempt {
  kDone,   // it has what it waited for
  kAgain,  // the way was cleared (a stale entry went): the next at once
  kBusy,   // a live holder is in the way: the next after the next tick
};

// The wait of every lock the tool waits for: `attempt` is made at once, and
// then again as it asks, the busy ones on a 100 ms ticker, until it is done
// or fails (its error is returned) or `ctx` ends (ctx.Error() is returned:
// ErrDeadlineExceeded, ErrCanceled or ErrInterrupted). `on_busy`, when set,
// runs once, before the first wait (to say that the run waits).
Err WaitForLock(const Context& ctx, const std::function<Result<Attempt>()>& attempt,
                const std::function<void()>& on_busy = {});

// The kernel lock of `f` in `mode`, taken at once when it is free and else
// waited for, `on_busy` run once first. With a deadline the wait is
// WaitForLock's, trying again on its ticker until `ctx` ends (ctx.Error()
// is returned). Without one (Context::Background()) the wait is the
// kernel's: a blocking flock, which ends only when the holder lets go (the
// waiter is woken at once, and /proc/locks lists it meanwhile). The error
// is the failed look at once for a lock that cannot be used there at all.
Result<HeldLock> TakeLock(File f, LockMode mode, const Context& ctx,
                          const std::function<void()>& on_busy = {});

// ---- the name is still this handle's file ----

bool SameFile(const struct stat& a, const struct stat& b);
// Whether the entry `name` of the directory open at `dir_fd` (AT_FDCWD:
// `name` is a path), looked at without following a link, is the file `st`
// describes.
bool NameLeadsTo(int dir_fd, const std::string& name, const struct stat& st);
// Whether that entry is the file open at `f`: the check after a lock is
// taken on a file found or made at a name, since a sweep, a rival or a run
// that failed may have removed or replaced it before the lock was had. A
// lock on a file that is no longer at its name excludes nobody.
bool StillNamed(const File& f, int dir_fd, const std::string& name);

// ---- a process id read back ----

// How the text holding a process id was written.
enum class PidText {
  // In an entry's name, as the tool prints it: decimal digits, no sign, no
  // leading zero, between 1 and PID_MAX_LIMIT (no id the kernel hands out
  // is larger).
  kInName,
  // Alone in a lock file of an earlier build: decimal digits, then line
  // ends or blanks; between 1 and the largest pid_t.
  kAloneInFile,
  // The whole text, nothing trimmed (the telemetry service's lockfile): an
  // optional sign and decimal digits, any pid_t (a caller asks
  // ProcessExists, which no id below 1 passes).
  kWholeText,
};
// The process id `text` holds written `how`; nothing when it holds none.
std::optional<pid_t> ReadPid(std::string_view text, PidText how);

// The lock file of a file: "<path>.lock", beside the file the path finally
// names when it is a symbolic link.
std::string LockPathFor(const std::string& path);

}  // namespace orvo::fileops
