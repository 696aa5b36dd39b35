// Waiting on what other processes do, for end-to-end tests: a directory's
// entries, a lock file's waiters, a process's end; and the id of a process
// that is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace orvo::testing::watch {

// Waits until `done()` holds, looking again whenever an entry of `dir`
// (which must exist) is created, moved in or removed; false after
// `timeout`.
bool WaitInDir(const std::filesystem::path& dir, const std::function<bool()>& done,
               std::chrono::seconds timeout = std::chrono::seconds(60));

// Whether a process waits for a lock on `file` (a "->" line of /proc/locks).
bool SomeoneWaitsFor(const std::filesystem::path& file);
// Waits until a process waits for a lock on `file`; false after `timeout`.
// /proc/locks cannot be waited on, so it is read again every 2 ms.
bool WaitUntilSomeoneWaitsFor(const std::filesystem::path& file,
                              std::chrono::seconds timeout = std::chrono::seconds(60));

// The process that holds a lock on `file` (not one that waits for it), as
// /proc/locks lists it; 0 when none does.
pid_t LockHolder(const std::filesystem::path& file);

// Whether a process is gone: no entry in /proc, or only its exit status left.
bool ProcessGone(pid_t pid);

// The id of a child of this process that has ended and was reaped: a
// process id that names no process on every host, whatever its pid_max
// (until the kernel hands the id out again, which it does last).
pid_t GonePid();

// Whether no process of the process group `pgid` runs any more (each one
// gone, or only its exit status left): a killed group has let go of its
// files and locks once this holds.
bool GroupGone(pid_t pgid);

// Whether every thread of a process is stopped (by SIGSTOP, say), so that a
// signal sent to it now stays pending until it goes on.
bool ProcessStopped(pid_t pid);

}  // namespace orvo::testing::watch
