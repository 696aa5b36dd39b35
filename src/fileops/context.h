// A cancellation scope with an optional deadline, handed to operations that
// wait (lock acquisition, requests). Copies share one state, so cancelling
// any copy ends every wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "errors/errors.h"

namespace orvo::fileops {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends unless cancelled.
  static Context Background();
  // Ends when `timeout` has passed (or when cancelled earlier).
  static Context WithTimeout(Clock::duration timeout);
  static Context WithDeadline(Clock::time_point deadline);
  // Like Background(), and also ends with ErrInterrupted once
  // `interrupted` reads a signal (not 0): the mark of a signal that
  // interrupted long work (interrupt.h: WorkContext hands it its own).
  // `interrupted` is read on every look at the context and must be
  // lock-free.
  static Context EndedByInterrupt(int (*interrupted)());

  void Cancel() const;
  // True once the deadline passed or Cancel was called.
  bool Done() const;
  // Null while not done; otherwise ErrDeadlineExceeded, ErrCanceled or
  // ErrInterrupted.
  Err Error() const;
  bool HasDeadline() const;
  Clock::time_point Deadline() const;

  // Blocks until `until` is reached or the context ends, whichever is first.
  // Returns true when the context has ended.
  bool WaitUntil(Clock::time_point until) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool canceled = false;
    bool has_deadline = false;
    int (*interrupted)() = nullptr;  // EndedByInterrupt's mark
    Clock::time_point deadline{};
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// While one lives, the requests its thread makes are a lookup the command
// can go without (the component catalog, declared dependencies, a
// version's details, the update checks): the command accepts their
// failure, so a server that gives them no answer is not taken for one that
// answers nothing, and the requests the command needs are still sent
// (transport::Send). Scopes nest.
class OptionalLookupScope {
 public:
  OptionalLookupScope();
  ~OptionalLookupScope();
  OptionalLookupScope(const OptionalLookupScope&) = delete;
  OptionalLookupScope& operator=(const OptionalLookupScope&) = delete;
};
// Whether this thread is inside an OptionalLookupScope.
bool InOptionalLookup();

// "context deadline exceeded" / "context canceled".
extern const Err ErrDeadlineExceeded;
extern const Err ErrCanceled;
// "interrupted": the process received SIGINT, SIGTERM or SIGHUP during long
// work.
extern const Err ErrInterrupted;

}  // namespace orvo::fileops
