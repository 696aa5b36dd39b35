/*
 * Takes kernel locks on open files, waits for them, and answers the questions around them: does a
 * name still lead to the locked file, and which process id does a text hold. TakeIfFree makes the
 * single non-blocking try, and TakeLock builds on it, either blocking in the kernel or repeating
 * the try through WaitForLock. A caller that found its file by name calls StillNamed once the lock
 * is had, because the lock belongs to the open file and not to the name.
 */
#include "fileops/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "base/strfmt.h"
#include "logging/outside.h"

namespace orvo::fileops {

// ---- liveness ----

int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only runs the kernel's checks, so any failure other than ESRCH
  // still means the process is there.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

const Err ErrHeldByALiveProcess = errors::Sentinel("a live process holds it");

// ---- one try ----

Verdict TakeIfFree(File& f, LockMode mode, HeldLock* held) {
  const int op = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (Flock(f.fd(), op) != 0) {
    if (errno == EWOULDBLOCK) {
      return Verdict::Refused(fmt::format("a live process holds {}", logging::Outside{f.name()}),
                              ErrHeldByALiveProcess);
    }
    return Verdict::CouldNotLook(PathError("flock", f.name(), errno));
  }
  // The file moves out only on success; after a refusal `f` is intact for another try. Without
  // `held` the lock stays with the caller's `f`.
  if (held) *held = HeldLock(std::move(f), mode);
  return Verdict::Holds();
}

// ---- the one wait ----

namespace {
constexpr auto kTick = std::chrono::milliseconds(100);
}  // namespace

Err WaitForLock(const Context& ctx, const std::function<Result<Attempt>()>& attempt,
                const std::function<void()>& on_busy) {
  // The first attempt is made at once, and so is one after the way was
  // cleared; the others follow a 100 ms ticker.
  auto next_tick = Context::Clock::now();
  bool waited = false;
  for (;;) {
    if (Err e = ctx.Error()) return e;
    auto found = attempt();
    if (!found) return found.error();
    if (*found == Attempt::kDone) return nullptr;
    // Neither pauses nor moves the ticker, but the next round still checks `ctx` first.
    if (*found == Attempt::kAgain) continue;
    if (!waited && on_busy) on_busy();
    waited = true;
    // Steps from the previous tick, not from now: busy attempts aim at 100, 200, 300 ms after the
    // start, however long each one took.
    next_tick += kTick;
    if (ctx.WaitUntil(next_tick)) return ctx.Error();
  }
}

Result<HeldLock> TakeLock(File f, LockMode mode, const Context& ctx,
                          const std::function<void()>& on_busy) {
  HeldLock held;
  if (!ctx.HasDeadline()) {
    Verdict free = TakeIfFree(f, mode, &held);
    if (free.could_not_look()) return errors::Fail(free.Why());
    if (free.refused()) {
      if (on_busy) on_busy();
      // The last look at `ctx`, since the blocking flock below does not consult it.
      if (Err e = ctx.Error()) return errors::Fail(e);
      if (Flock(f.fd(), mode == LockMode::kShared ? LOCK_SH : LOCK_EX) != 0) {
        return errors::Fail(PathError("flock", f.name(), errno));
      }
      held = HeldLock(std::move(f), mode);
    }
    return held;
  }
  Err err = WaitForLock(
      ctx,
      [&]() -> Result<Attempt> {
        Verdict v = TakeIfFree(f, mode, &held);
        if (v.holds()) return Attempt::kDone;
        if (v.refused()) return Attempt::kBusy;
        return errors::Fail(v.Why());
      },
      on_busy);
  if (err) return errors::Fail(err);
  return held;
}

// ---- the name is still this handle's file ----

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool NameLeadsTo(int dir_fd, const std::string& name, const struct stat& st) {
  struct stat now {};
  // A symbolic link put at the name is compared by its own inode and so does not match; a missing
  // name gives false too.
  return ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}

bool StillNamed(const File& f, int dir_fd, const std::string& name) {
  struct stat held {};
  return ::fstat(f.fd(), &held) == 0 && NameLeadsTo(dir_fd, name, held);
}

// ---- a process id read back ----

namespace {

// PID_MAX_LIMIT: no process id the kernel hands out is larger.
constexpr long long kLargestPid = 4194304;

}  // namespace

std::optional<pid_t> ReadPid(std::string_view text, PidText how) {
  bool negative = false;
  long long largest = INT_MAX;
  switch (how) {
    case PidText::kInName:
      // At most 7 digits (PID_MAX_LIMIT has 7), no leading zero.
      if (text.size() > 7 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
      largest = kLargestPid;
      break;
    case PidText::kAloneInFile:
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
      break;
    case PidText::kWholeText:
      // A lone sign is left in place and then fails the digit check.
      if (text.size() > 1 && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
      }
      break;
  }
  if (!base::AllDigits(text)) return std::nullopt;
  long long value = 0;
  // The negative range reaches one further: -2147483648 is accepted, 2147483648 is not.
  const long long limit = negative ? largest + 1 : largest;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // Checking after each digit keeps `value` far from overflow however long the text is. In a
    // name, "4194305" passes the length test and is refused here.
    if (value > limit) return std::nullopt;
  }
  if (negative) return static_cast<pid_t>(-value);
  if (how != PidText::kWholeText && value == 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Beside the file finally written, so that writers reaching one file
// through different paths (a link and its target) share one lock.
std::string LockPathFor(const std::string& path) { return ResolveLinks(path) + ".lock"; }

}  // namespace orvo::fileops
